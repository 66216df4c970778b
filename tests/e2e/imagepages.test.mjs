// What the Image page keeps and tells in the real window, with the program's
// own image engine running the stand-in sd-server: the board chosen stays
// chosen after a reload; a form filled and saved survives "已下载 · 去画图"
// on the Models page after a reload; and an engine that refuses one of the
// options it was given names it in the page's error text, above the help it
// prints after it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Session } from './harness.mjs';
import { prepareMediaHome, behaveSd, IMAGE_MODEL } from './media_home.mjs';

let s;

before(async () => {
  s = await Session.start({ width: 1400, height: 950, prepare: (h) => prepareMediaHome(h, { video: false }) });
  await s.waitFor('typeof S === "object" && typeof go === "function" && S.settings != null');
});
after(async () => { if (s) await s.close(); });

// Reloads the page and waits for the new one (the old one marks itself).
async function reload() {
  await s.exec('window.__old = true; location.reload(); return null;');
  await s.waitFor('!window.__old && typeof S === "object" && typeof go === "function" && document.readyState === "complete"', 15000);
}

// A field of the Image page's form changed as a user leaves it changed.
async function setField(field, value) {
  await s.exec(`const el = document.querySelector('.img-form [data-field="' + arguments[0] + '"]');
    el.value = arguments[1]; el.dispatchEvent(new Event('change', { bubbles: true })); return null;`, [field, value]);
}

const storedForm = () => s.exec(`return JSON.parse(localStorage.getItem('imgForm') || 'null');`);

// Chooses a tab of the Image page, reloads, opens the Image page again and
// answers the mode it opened in.
async function chooseAndReload(mode, shown) {
  await s.click(`.img-page [data-act="imgMode"][data-mode="${mode}"]`);
  await s.waitFor(shown);
  await reload();
  await s.exec(`go('image'); return null;`);
  await s.waitFor(shown, 15000);
  return s.exec('return S.img.mode;');
}

test('画布 chosen, the page reloaded: the Image page opens on the board', async () => {
  await s.exec(`go('image'); return null;`);
  await s.waitFor(`document.querySelector('.img-page [data-act="imgMode"][data-mode="canvas"]')`, 15000);
  assert.equal(await chooseAndReload('canvas', `document.getElementById('cvBoard')`), 'canvas');
  assert.equal(await s.text('.img-page .tab.on'), '画布');
  await s.shot('image-board-after-reload.png');
  // And back: the form is what the next reload shows.
  assert.equal(await chooseAndReload('form', `document.querySelector('.img-form')`), 'form');
});

test('a saved form survives "已下载 · 去画图" after a reload', async () => {
  // Filled in on the Image page as a user does: prompt, ratio, steps, count, seed.
  await s.exec(`S.img.mode = 'form'; go('image'); return null;`);
  await s.waitFor(`document.querySelector('.img-form textarea[data-field="prompt"]')`, 15000);
  await s.type('.img-form textarea[data-field="prompt"]', '雨后的石板路，灯笼');
  await s.click('.img-form [data-act="imgField"][data-field="size"][data-value="16:9"]');
  await s.waitFor(`document.querySelector('.img-form [data-field="size"][data-value="16:9"].on')`);
  for (const [field, value] of [['count', '2'], ['steps', '12'], ['seed', '42']]) await setField(field, value);
  const saved = await storedForm();
  assert.equal(saved.prompt, '雨后的石板路，灯笼');
  assert.deepEqual([saved.size, saved.count, saved.steps, saved.seed], ['16:9', '2', '12', '42']);

  // A new page load: the form is not built yet when the Models page sends the user over.
  await reload();
  await s.exec(`S.modelsTab = 'image'; go('models'); return null;`);
  const row = `.img-row[data-model="${IMAGE_MODEL.id}"]`;
  await s.waitFor(`document.querySelector('${row} [data-act="useImageModel"]')`, 30000);
  assert.match(await s.text(`${row} [data-act="useImageModel"]`), /已下载 · 去画图/);
  await s.click(`${row} [data-act="useImageModel"]`);
  await s.waitFor(`S.page === 'image' && document.querySelector('.img-form textarea[data-field="prompt"]')`, 15000);
  assert.equal(await s.exec(`return document.querySelector('.img-form textarea[data-field="prompt"]').value;`), '雨后的石板路，灯笼');
  const after = await storedForm();
  for (const k of ['prompt', 'size', 'count', 'steps', 'seed']) assert.deepEqual(after[k], saved[k], k);
  assert.equal(after.model, `${IMAGE_MODEL.id}|${IMAGE_MODEL.quant}`);
  // The next change of the form keeps the rest too.
  await s.type('.img-form textarea[data-field="prompt"]', '。');
  const next = await storedForm();
  assert.equal(next.prompt, '雨后的石板路，灯笼。');
  for (const k of ['size', 'count', 'steps', 'seed', 'model']) assert.deepEqual(next[k], after[k], k);
  await s.shot('image-form-kept.png');
});

test('an option the engine refuses is named in the page\'s error, above the help it prints', async () => {
  // This engine's help lacks an option every start passes: it refuses it
  // with one line and then prints its whole help, as the real one does.
  behaveSd(s.home, { FAKE_SD_HELP_DROP: '--cfg-scale' });
  await s.exec(`S.img.mode = 'form'; go('image'); return null;`);
  await s.waitFor(`document.getElementById('genBtn') && !document.getElementById('genBtn').disabled`, 15000);
  await s.click('#genBtn');
  await s.waitFor(`!S.img.busy && S.img.error`, 30000);
  // The program's words name the engine's reason; the engine's lines follow as written.
  const own = await s.exec(`return document.querySelector('[data-img-status="image"] .img-err-own').textContent;`);
  assert.equal(own, '画图引擎退出了：error: unknown argument: --cfg-scale\n最后的日志：');
  const shown = await s.exec(`return document.querySelector('[data-img-status="image"] pre').textContent;`);
  assert.match(shown, /^error: unknown argument: --cfg-scale\n/);
  assert.equal((await s.invoke('image_status')).ok.running, false);
  await s.shot('image-unknown-argument.png');
});
