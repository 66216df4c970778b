// The Image and Video pages and the board in the real window, with the
// program's own image engine running the stand-in sd-server for a picture
// and a video model installed in the home: a picture generated from the
// Image page (loading and step status, the new card first, the file in the
// works folder, its gallery record), a second one stopped ("已停止", the
// engine gone, and the next one made again); a video from the Video page,
// and one cancelled; three pasted pictures on the board.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync, existsSync, readdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { Session, waitFor } from './harness.mjs';
import { png } from './png.mjs';
import { prepareMediaHome, behaveSd, galleryOf, enginesOf, IMAGE_MODEL, VIDEO_MODEL, STANDIN_PNG } from './media_home.mjs';

// A w×h picture in one colour with a darker band, so each is told apart.
function banded(w, h, [r, g, b]) {
  return png(w, h, (x, y) => {
    const band = y > h * 0.6 && y < h * 0.8 ? 0.5 : 1;
    return [r * band, g * band, b * band];
  });
}

let s;
let paths;

before(async () => {
  s = await Session.start({
    width: 1600,
    height: 1000,
    prepare: (h) => {
      paths = prepareMediaHome(h, { video: true });
      // Slow enough steps that the status line can be watched.
      behaveSd(h, { FAKE_SD_STEP_MS: 250 });
    },
  });
  await s.waitFor('typeof S === "object" && typeof go === "function" && S.settings != null');
  // Every text the Image page's status line shows, in order.
  await s.exec(`window.__status = [];
    new MutationObserver(() => {
      for (const el of document.querySelectorAll('[data-img-status]')) {
        const t = el.textContent.trim();
        if (t && window.__status[window.__status.length - 1] !== t) window.__status.push(t);
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
    return null;`);
});
after(async () => { if (s) await s.close(); });

const imageStatus = async () => (await s.invoke('image_status')).ok;
const seen = () => s.exec('return window.__status.splice(0);');

test('a picture from the Image page: loading and step status, the new card first, the file and its record', async () => {
  await s.exec(`S.img.mode = 'form'; go('image'); return null;`);
  await s.waitFor("document.querySelector('.img-form') && document.querySelector('.gen-empty')", 15000);
  assert.match(await s.text('.img-form select'), new RegExp(`${IMAGE_MODEL.name} · ${IMAGE_MODEL.quant}`));
  await s.type('.img-form textarea[data-field="prompt"]', '一只橘猫在樱花树下睡觉');
  await s.waitFor("!document.getElementById('genBtn').disabled");
  await s.click('#genBtn');
  await s.waitFor('!S.img.busy && S.img.history.length === 1', 30000);

  const texts = await seen();
  assert.ok(texts.some((t) => /^正在加载画图模型…（第一次要几十秒） \d+s$/.test(t)), texts.join(' | '));
  const steps = texts.map((t) => /^正在生成 · 第 (\d+)\/(\d+) 步 · \d+s$/.exec(t)).filter(Boolean);
  assert.ok(steps.length >= 2, texts.join(' | '));
  assert.ok(steps.every((m) => m[2] === String(IMAGE_MODEL.steps)));
  assert.ok(Number(steps.at(-1)[1]) > Number(steps[0][1]), 'the step count goes up');

  // The card, drawn from the file the engine made.
  await s.waitFor("[...document.querySelectorAll('.gen-card img')].some((i) => i.complete && i.naturalWidth > 0)", 10000);
  const card = await s.exec(`const c = document.querySelector('.img-gallery .gen-card');
    return { prompt: c.querySelector('.gen-prompt').textContent, meta: c.querySelector('.gen-meta').textContent,
      src: c.querySelector('img').src, width: c.querySelector('img').naturalWidth,
      inline: document.querySelector('.img-gallery').outerHTML.includes('data:'),
      n: document.querySelectorAll('.img-gallery .gen-card').length };`);
  assert.equal(card.prompt, '一只橘猫在樱花树下睡觉');
  assert.match(card.meta, /^Z-Image Turbo Q4_K · 1024×1024 · \d+s$/);
  // A small picture of the work, loaded from its address: the page carries
  // no picture bytes.
  assert.match(card.src, /^sarvenix:\/\/localhost\/__card\?p=/);
  assert.ok(card.width > 0);
  // The small JPEG the program made of the work, not the file.
  assert.equal(await s.execAsync(`const r = await fetch(document.querySelector('.img-gallery .gen-card img').src);
    return r.headers.get('content-type');`), 'image/jpeg');
  assert.equal(card.inline, false);
  assert.equal(card.n, 1);
  // The address serves nothing outside the works folder.
  writeFileSync(join(s.home, 'outside.png'), STANDIN_PNG);
  const outside = await s.execAsync(`const img = new Image(); img.src = '/__card?p=' + encodeURIComponent(arguments[0]);
    return await new Promise((r) => { img.onload = () => r('loaded'); img.onerror = () => r('refused'); });`, [join(s.home, 'outside.png')]);
  assert.equal(outside, 'refused');
  // A page of cards asked for at once: a few are read at a time, and every
  // one is answered.
  assert.equal(await s.execAsync(`const src = document.querySelector('.img-gallery .gen-card img').src;
    const one = (i) => new Promise((r) => { const img = new Image(); img.onload = () => r(1); img.onerror = () => r(0);
      img.src = src + '&n=' + i; });
    return (await Promise.all(Array.from({ length: 24 }, (_, i) => one(i)))).reduce((a, b) => a + b, 0);`), 24);

  // The file in the works folder (the desktop's pictures folder) and its record.
  const [rec] = galleryOf(paths);
  assert.equal(dirname(rec.path), paths.works);
  assert.match(rec.path, /\/Sarvenix_\d+_1\.png$/);
  assert.deepEqual(readFileSync(rec.path), STANDIN_PNG);
  assert.deepEqual({ ...rec, path: '', time: 0, seed: 0, secs: 0 }, {
    path: '', prompt: '一只橘猫在樱花树下睡觉', negative_prompt: '', model: 'Z-Image Turbo Q4_K', width: 1024, height: 1024,
    steps: IMAGE_MODEL.steps, cfg_scale: 1, seed: 0, time: 0, secs: 0, kind: 'image', frames: 0, fps: 0,
  });
  assert.ok(rec.secs >= (IMAGE_MODEL.steps * 250) / 1000 * 0.9, 'the record keeps the time the picture took: ' + rec.secs);

  // The engine stays loaded for the next picture.
  assert.deepEqual(await imageStatus(), { running: true, ready: true, model: IMAGE_MODEL.id, quant: IMAGE_MODEL.quant, port: (await imageStatus()).port });
  assert.match(await s.text('.img-page .page-head'), /停止画图引擎/);
  await s.shot('image-page.png');
});

test('stop during a picture: "已停止", the engine gone, and the next picture made again', async () => {
  // The engine stopped from the page head while idle: no job, no message.
  // Its next start takes its time over each step (16 s for the picture), so
  // the stop below lands while the picture is being made even on a busy
  // machine.
  behaveSd(s.home, { FAKE_SD_STEP_MS: 2000 });
  await s.click('.img-page .page-head [data-act="stopImage"]');
  await s.waitFor(`!S.img.status.running && !/停止画图引擎/.test(document.querySelector('.img-page .page-head').textContent)`);
  assert.equal((await imageStatus()).running, false);
  assert.equal(await s.exec(`return document.querySelector('[data-img-status="image"]').textContent;`), '');
  await s.click('#genBtn');
  await s.waitFor(`S.img.progress && S.img.progress[0] >= 2`, 20000);
  assert.ok((await seen()).some((t) => /^正在加载画图模型/.test(t)));
  await s.shot('image-generating.png');
  await s.click('.img-form button[data-act="stopImage"]');
  await s.waitFor(`!S.img.busy && /已停止/.test(document.querySelector('[data-img-status="image"]').textContent)`, 10000);
  assert.equal(await s.exec(`return document.querySelector('[data-img-status="image"] .img-err-own').textContent;`), '已停止');
  // The request the kill ended is not reported as the engine's failure.
  assert.doesNotMatch(await s.exec("return $('#toast').textContent;"), /画图引擎/);
  assert.deepEqual(await imageStatus(), { running: false, ready: false, model: '', quant: '', port: 0 });
  assert.equal(enginesOf(s.home).sd, 0);
  // The engine's stopped answer was not taken for an error, and nothing was recorded.
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await s.exec(`return document.querySelector('[data-img-status="image"] .img-err-own').textContent;`), '已停止');
  assert.equal(galleryOf(paths).length, 1);
  assert.equal(readdirSync(paths.works).filter((f) => f.endsWith('.png')).length, 1);
  assert.doesNotMatch(await s.text('.img-page .page-head'), /停止画图引擎/);

  // The next picture loads the engine again and lands on top.
  behaveSd(s.home, { FAKE_SD_STEP_MS: 250 });
  await s.exec(`document.querySelector('.img-form textarea[data-field="prompt"]').value = ''; return null;`);
  await s.type('.img-form textarea[data-field="prompt"]', '雪山下的湖');
  await s.click('#genBtn');
  await s.waitFor('!S.img.busy && S.img.history.length === 2', 30000);
  assert.ok((await seen()).some((t) => /^正在加载画图模型/.test(t)));
  const list = galleryOf(paths);
  assert.deepEqual(list.map((r) => r.prompt), ['雪山下的湖', '一只橘猫在樱花树下睡觉']);
  assert.ok(existsSync(list[0].path) && list[0].path !== list[1].path);
  await s.waitFor("[...document.querySelectorAll('.img-gallery .gen-card img')].filter((i) => i.complete && i.naturalWidth > 0).length === 2", 10000);
  assert.deepEqual(await s.exec(`return [...document.querySelectorAll('.img-gallery .gen-prompt')].map((e) => e.textContent);`),
    ['雪山下的湖', '一只橘猫在樱花树下睡觉']);
  assert.equal((await imageStatus()).ready, true);
});

test('the Video page: a video from the form lands in its gallery, a second one is cancelled', async () => {
  await s.exec(`go('video'); return null;`);
  await s.waitFor("document.querySelector('.img-form') && /生成视频/.test(document.querySelector('.page-head').textContent)");
  assert.match(await s.text('.img-form select'), new RegExp(`${VIDEO_MODEL.name} · ${VIDEO_MODEL.quant}`));
  // The picture model is loaded: the video model takes its place.
  await s.type('.img-form textarea[data-field="prompt"]', '海浪拍打礁石，日落');
  await s.click('#genBtn');
  await s.waitFor('!S.img.busy && S.img.history.length === 3', 30000);
  const [rec] = galleryOf(paths);
  assert.equal(rec.kind, 'video');
  assert.match(rec.path, /\/Sarvenix_\d+\.webm$/);
  assert.equal(dirname(rec.path), paths.works);
  // Two seconds at the model's 16 frames a second, as the engine reported them back.
  assert.deepEqual([rec.width, rec.height, rec.frames, rec.fps, rec.model], [832, 480, VIDEO_MODEL.fps * 2 + 1, VIDEO_MODEL.fps, 'Wan2.1 文生视频 1.3B FP16']);
  assert.equal((await imageStatus()).model, VIDEO_MODEL.id);
  await s.waitFor("document.querySelectorAll('.img-gallery .gen-card').length === 1", 10000);
  assert.match(await s.text('.img-gallery .gen-meta'), /^Wan2\.1 文生视频 1\.3B FP16 · 832×480 · 2\.1 秒 · 用时 \d+s$/);
  assert.equal(await s.exec("return $('#toast').textContent;"), '视频生成好了');
  await s.shot('video-page.png');

  // A video cancelled while the engine works on it: "已取消", nothing kept,
  // the engine still loaded. (The engine is started again to take its time.)
  const requests = join(s.home, 'sd-requests.log');
  behaveSd(s.home, { FAKE_SD_JOB_POLLS: 600, FAKE_SD_REQUEST_LOG: requests });
  await s.click('.img-page .page-head [data-act="stopImage"]');
  await s.waitFor('!S.img.status.running');
  await s.click('#genBtn');
  // Cancelling reaches a job the engine has accepted and is being asked about.
  await waitFor(() => existsSync(requests) && /"path":"\/sdcpp\/v1\/jobs\/[^"/]+"/.test(readFileSync(requests, 'utf8')), 20000, 'the first poll');
  assert.equal(await s.exec('return S.img.busy;'), 'generating');
  await s.click('.img-form button[data-act="cancelVideo"]');
  await s.waitFor(`!S.img.busy`, 15000);
  assert.equal(await s.exec(`return document.querySelector('[data-img-status="video"] .img-err-own').textContent;`), '已取消');
  assert.match(readFileSync(requests, 'utf8'), /"method":"POST","path":"\/sdcpp\/v1\/jobs\/[^"/]+\/cancel"/);
  assert.equal(galleryOf(paths).length, 3);
  assert.equal(readdirSync(paths.works).filter((f) => f.endsWith('.webm')).length, 1);
  const st = await imageStatus();
  assert.deepEqual([st.running, st.ready, st.model], [true, true, VIDEO_MODEL.id]);
  assert.equal(enginesOf(s.home).sd, 1);
});

test('the board: three pasted pictures in one row', async () => {
  await s.exec(`go('image'); return null;`);
  // Three pictures pasted: stored as uploads in the works folder, added to the board.
  const colours = [[220, 120, 60], [60, 140, 220], [90, 180, 90]];
  const urls = colours.map((c, i) => 'data:image/png;base64,' + banded(400 + i * 100, 300, c).toString('base64'));
  const saved = JSON.parse(await s.execAsync(`
    const out = [];
    for (const u of ${JSON.stringify(urls)}) out.push(await invoke('save_upload_image', { data: u }));
    return JSON.stringify(out);`));
  assert.equal(saved.length, 3);
  for (const p of saved) {
    assert.equal(dirname(p), join(paths.works, 'uploads'));
    assert.match(p, /\/upload_\d+(-\d+)?\.png$/);
    assert.ok(existsSync(p));
  }
  assert.equal(new Set(saved).size, 3);
  await s.click('.img-page [data-act="imgMode"][data-mode="canvas"]');
  await s.waitFor("document.getElementById('cvBoard')");
  await s.execAsync(`await canvasAddPaths(${JSON.stringify(saved)}); await fillThumbs(); return true;`);
  await s.waitFor("document.querySelectorAll('.cv-item.sel img[data-filled]').length === 3", 15000);
  const items = JSON.parse(await s.exec("return JSON.stringify(canvasState().items.map((i) => [i.x, i.y, i.w, i.h]));"));
  assert.deepEqual(items.map((i) => i[0] - items[0][0]), [0, 344, 688]);
  assert.deepEqual(items.map((i) => i[3]), [240, 192, 160]);
  assert.match(await s.text('.cv-tools'), /移除选中（3）/);
  // Fitted to the window, the whole row is in view.
  await s.click('.cv-tools [data-act="cvFit"]');
  const inView = await s.exec(`const b = document.getElementById('cvBoard').getBoundingClientRect();
    return [...document.querySelectorAll('.cv-item')].every((e) => { const r = e.getBoundingClientRect();
      return r.left >= b.left && r.right <= b.right && r.top >= b.top && r.bottom <= b.bottom; });`);
  assert.equal(inView, true);
  await s.shot('board.png');
  await s.click('.img-page [data-act="imgMode"][data-mode="form"]');
});
