// The Image and Video pages and the board in the real window: pasted
// pictures stored by the native side, read back and laid out on the board.
// (Generating needs the image engine and its model table in the page; those
// parts are stood in for here by a catalog of two installed models.)
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, mkdirSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { Session } from './harness.mjs';
import { png } from './png.mjs';

// A w×h picture in one colour with a darker band, so each is told apart.
function banded(w, h, [r, g, b]) {
  return png(w, h, (x, y) => {
    const band = y > h * 0.6 && y < h * 0.8 ? 0.5 : 1;
    return [r * band, g * band, b * band];
  });
}

const STAND_IN = `
  window.installedImageModels = (kind) => (kind === 'video'
    ? [{ model: { id: 'wan2.2-5b', name: 'Wan2.2 5B', kind: 'video', fps: 24, hd: true, i2v: true, steps: 20 }, q: { label: 'Q4_K_M' }, key: 'wan2.2-5b|Q4_K_M' }]
    : [{ model: { id: 'z-image', name: 'Z-Image Turbo', kind: 'image', steps: 8, cfg: 1 }, q: { label: 'Q4_0' }, key: 'z-image|Q4_0' },
       { model: { id: 'qwen-image-edit', name: 'Qwen-Image-Edit', kind: 'image', edit: true, edit_only: true, steps: 20 }, q: { label: 'Q4_0' }, key: 'qwen-image-edit|Q4_0' }]);
  S.img.catalog = [];
  S.img.engine = { tag: 'master-1', variant: 'cpu' };
  S.img.loras = [];
`;

const shotDir = process.env.SX_SHOTS || '';

async function shot(s, name) {
  // Two frames, so what was just drawn is painted before the picture is taken.
  await s.execAsync('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); await new Promise((r) => setTimeout(r, 300)); return true;');
  const b64 = await s.screenshot();
  assert.ok(b64 && b64.length > 1000);
  if (shotDir) {
    mkdirSync(shotDir, { recursive: true });
    writeFileSync(join(shotDir, name + '.png'), Buffer.from(b64, 'base64'));
  }
}

test('the board: three pasted pictures in one row, both pages drawn', async () => {
  const s = await Session.start({ width: 1600, height: 1000 });
  try {
    await s.exec(STAND_IN + `S.img.history = []; S.img.mode = 'form'; go('image'); return true;`);
    await s.waitFor("document.querySelector('.img-form') && document.querySelector('.gen-empty')");
    assert.match(await s.text('.img-page .page-head'), /画图/);
    await s.exec("const t = document.querySelector('textarea[data-field=\"prompt\"]'); t.value = '一只橘猫在樱花树下睡觉'; t.dispatchEvent(new Event('input', { bubbles: true })); return true;");
    await shot(s, 'image-page');

    // Three pictures pasted: stored as uploads in the works folder, added to the board.
    const colours = [[220, 120, 60], [60, 140, 220], [90, 180, 90]];
    const urls = colours.map((c, i) => 'data:image/png;base64,' + banded(400 + i * 100, 300, c).toString('base64'));
    const saved = JSON.parse(await s.execAsync(`
      const out = [];
      for (const u of ${JSON.stringify(urls)}) out.push(await invoke('save_upload_image', { data: u }));
      return JSON.stringify(out);`));
    assert.equal(saved.length, 3);
    for (const p of saved) {
      assert.match(p, /\/uploads\/upload_\d+(-\d+)?\.png$/);
      assert.ok(existsSync(p));
    }
    assert.equal(new Set(saved).size, 3);
    await s.exec(`S.img.mode = 'canvas'; go('image'); return true;`);
    await s.waitFor("document.getElementById('cvBoard')");
    await s.execAsync(`await canvasAddPaths(${JSON.stringify(saved)}); await fillThumbs(); return true;`);
    await s.waitFor("document.querySelectorAll('.cv-item.sel img[data-filled]').length === 3", 15000);
    const items = JSON.parse(await s.exec("return JSON.stringify(canvasState().items.map((i) => [i.x, i.y, i.w, i.h]));"));
    assert.deepEqual(items.map((i) => i[0] - items[0][0]), [0, 344, 688]);
    assert.deepEqual(items.map((i) => i[3]), [240, 192, 160]);
    assert.match(await s.text('.cv-tools'), /移除选中（3）/);
    await shot(s, 'board');

    await s.exec(`go('video'); return true;`);
    await s.waitFor("document.querySelector('.img-form') && /生成视频/.test(document.querySelector('.page-head').textContent)");
    assert.match(await s.text('.img-form'), /第一帧图片（可选）/);
    await shot(s, 'video-page');
  } finally {
    await s.close();
  }
});
