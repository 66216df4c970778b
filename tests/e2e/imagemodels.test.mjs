// The Models page's image and video tab in the real window: headings and
// rows in table order, the recommendation mark, a quantisation missing its
// parts with its box, a download with progress from a stand-in HuggingFace,
// and the model chooser for a file whose model cannot be told.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync, existsSync, openSync, closeSync, ftruncateSync, writeSync, readFileSync, statSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { Session } from './harness.mjs';

const gguf = (n) => Buffer.concat([Buffer.from('GGUF'), Buffer.from([3, 0, 0, 0]), Buffer.alloc(16), randomBytes(n)]);
const json = '{"__metadata__":{}}';
const len = Buffer.alloc(8);
len.writeBigUInt64LE(BigInt(json.length));
const VAE = Buffer.concat([len, Buffer.from(json), randomBytes(4000)]);
// The one model whose file names are checked against the listing first.
const FILES = {
  'QuantStack/Qwen-Image-2.1-GGUF': { 'qwen_image_2.1-Q4_K.gguf': gguf(6 * 1024 * 1024) },
  'Qwen/Qwen3-VL-8B-Instruct-GGUF': {
    'Qwen3VL-8B-Instruct-Q4_K_M.gguf': gguf(1100000),
    'mmproj-Qwen3VL-8B-Instruct-F16.gguf': gguf(1100000),
  },
  'Comfy-Org/Qwen-Image-2.1': { 'vae/qwen_image_2.1_vae_bf16.safetensors': VAE },
};
const RATE = 2 * 1024 * 1024;

function hfApi(req, res) {
  const u = new URL(req.url, 'http://x');
  if (u.pathname === '/api/models') {
    res.setHeader('content-type', 'application/json');
    res.end('[]');
    return;
  }
  for (const [repo, files] of Object.entries(FILES)) {
    if (u.pathname === `/api/models/${repo}`) {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify({ id: repo, siblings: Object.entries(files).map(([f, b]) => ({ rfilename: f, lfs: { size: b.length } })) }));
      return;
    }
    for (const [f, body] of Object.entries(files)) {
      if (u.pathname !== `/${repo}/resolve/main/${f}`) continue;
      let from = 0;
      const m = /^bytes=(\d+)-$/.exec(req.headers.range || '');
      if (m) from = Number(m[1]);
      const rest = body.subarray(from);
      res.statusCode = m ? 206 : 200;
      if (m) res.setHeader('content-range', `bytes ${from}-${body.length - 1}/${body.length}`);
      res.setHeader('content-length', rest.length);
      let off = 0;
      const piece = RATE / 10;
      const timer = setInterval(() => {
        if (off >= rest.length) {
          clearInterval(timer);
          res.end();
          return;
        }
        res.write(rest.subarray(off, off + piece));
        off += piece;
      }, 100);
      res.on('close', () => clearInterval(timer));
      return;
    }
  }
  res.statusCode = 404;
  res.end('{}');
}

// A model file of the given size that takes no room: a GGUF head, then a hole.
function sparse(path, size) {
  mkdirSync(dirname(path), { recursive: true });
  const fd = openSync(path, 'w');
  writeSync(fd, gguf(64));
  ftruncateSync(fd, size);
  closeSync(fd);
}

let s, hf, home;

// A screenshot into $SX_SHOT_DIR (when set) after the page had a moment.
async function shot(name, wait = 400) {
  await new Promise((r) => setTimeout(r, wait));
  await s.shot(`imagemodels-${name}.png`);
}

before(async () => {
  hf = await new Promise((r) => { const srv = http.createServer(hfApi); srv.listen(0, '127.0.0.1', () => r(srv)); });
  s = await Session.start({
    width: 1400, height: 1000,
    env: {
      SARVENIX_HF_ENDPOINT: `http://127.0.0.1:${hf.address().port}`,
      SARVENIX_HF_MIRROR: 'http://127.0.0.1:9', SARVENIX_MODELSCOPE: 'http://127.0.0.1:9', SARVENIX_GITHUB_API: 'http://127.0.0.1:9',
    },
    prepare: (h) => {
      home = h;
      mkdirSync(join(h, 'data', 'Sarvenix'), { recursive: true });
      writeFileSync(join(h, 'data', 'Sarvenix', 'settings.json'), JSON.stringify({
        models_dir: join(h, 'models'), hf_mirror: 'off',
        gpu_override: { vendor: 'nvidia', name: 'RTX 测试卡', vram_gb: 12 },
      }));
      // Z-Image Turbo Q4_K: the main file whole, its parts missing.
      sparse(join(h, 'models', 'image', 'z-image-turbo', 'z_image_turbo-Q4_K.gguf'), 3864250304);
      sparse(join(h, 'picked', 'mystery-model.gguf'), 2 * 1024 * 1024);
    },
  });
  await s.waitFor('typeof S === "object" && typeof imageModelsPane === "function"');
});

after(async () => {
  try {
    if (s) await s.close();
  } finally {
    hf && hf.close();
  }
});

test('the tab: rows, a missing-parts box, a download with progress, the model chooser', { timeout: 90000 }, async () => {
  // Hardware detection first, so the page is idle when the tab opens.
  await s.waitFor('S.overview != null', 30000);
  await s.exec(`S.modelsTab = 'image'; go('models'); return null;`);
  await s.waitFor(`document.querySelectorAll('.img-row').length === 13`, 30000);
  const heads = await s.exec(`return [...document.querySelectorAll('.img-h')].map((h) => h.textContent);`);
  assert.deepEqual(heads, ['画图模型', '视频模型']);
  const rows = await s.exec(`return [...document.querySelectorAll('.img-row')].map((r) => r.dataset.model);`);
  assert.deepEqual(rows, ['qwen-image-2.1', 'minimax-h3-image', 'z-image-turbo', 'qwen-image', 'flux1-schnell', 'flux2-klein-4b',
    'qwen-image-edit', 'wan2.1-t2v-1.3b', 'wan2.2-ti2v-5b', 'ltx-2.3', 'minimax-h3', 'minimax-h3-ref', 'wan2.2-i2v-a14b']);
  const marks = await s.exec(`return [...document.querySelectorAll('.img-row')].map((r) =>
    [r.dataset.model, r.querySelectorAll('option').length, [...r.querySelectorAll('option')].filter((o) => o.textContent.includes('（推荐）')).length]);`);
  for (const [id, n, rec] of marks) assert.equal(rec, n > 1 ? 1 : 0, id);
  // The engine is not installed yet: the notice stands where its line would.
  assert.match(await s.text('.img-pane'), /先安装画图 \/ 视频引擎/);

  const z = '.img-row[data-model="z-image-turbo"]';
  assert.match(await s.text(`${z} .c-act`), /缺组件/);
  const box = await s.text(`${z} .img-missing`);
  assert.match(box, /主体文件已经有了，还缺 2 个组件才能用：/);
  assert.match(box, /Qwen3-4B-Instruct-2507-Q4_K_M\.gguf/);
  assert.match(box, /补齐缺少的组件（2\.6 GB）/);
  assert.match(await s.text(`${z} .c-fit`), /流畅/);
  await s.exec(`document.querySelector('${z}').scrollIntoView({ block: 'start' }); return null;`);
  await shot('tab', 1000);

  // A download of Qwen-Image 2.1 Q4_K, its file names checked against the listing.
  const q = '.img-row[data-model="qwen-image-2.1"]';
  await s.exec(`S.img.sel['qwen-image-2.1'] = 'Q4_K'; render(); return null;`);
  const slot = `[data-dl="img:qwen-image-2.1:Q4_K"]`;
  // A percentage in the box while it runs (over in a few seconds).
  await s.record('progress', `/^\\d+(\\.\\d)?%$/.test((document.querySelector('${slot} .dl-top b') || {}).textContent || '')`);
  await s.click(`${q} [data-act="downloadImageModel"]`);
  await shot('progress');
  // The fixture files are small, so the row still offers the download: the
  // finished download is told by its toast and the files on disk.
  await s.waitFor(`document.getElementById('toast').textContent === '模型下载完成'`, 50000);
  await s.waitFor(`!document.querySelector('${slot} .dl-box')`, 15000);
  assert.ok((await s.recorded('progress')).includes(true), 'the progress was shown');
  const main = join(home, 'models', 'image', 'qwen-image-2.1', 'qwen_image_2.1-Q4_K.gguf');
  assert.ok(readFileSync(main).equals(FILES['QuantStack/Qwen-Image-2.1-GGUF']['qwen_image_2.1-Q4_K.gguf']));
  assert.ok(existsSync(join(home, 'models', 'image', 'common', 'qwen_image_2.1_vae_bf16.safetensors')));

  // A file no rule names: the chooser, then the import under the chosen model.
  const picked = join(home, 'picked', 'mystery-model.gguf');
  await s.exec(`importImageFile(null, ${JSON.stringify(picked)}); return null;`);
  await s.waitFor(`/这个文件是哪个模型？/.test(document.getElementById('modal-host').textContent)`, 15000);
  assert.match(await s.text('#modal-host'), /mystery-model\.gguf/);
  await shot('chooser');
  await s.exec(`document.getElementById('imgImportSel').value = 'flux2-klein-4b'; return null;`);
  await s.click('[data-act="importImageChosen"]');
  await s.waitFor(`document.getElementById('modal-host').textContent === ''`, 15000);
  await s.waitFor(`/已导入：FLUX\\.2 klein 4B/.test(document.getElementById('toast').textContent)`, 15000);
  const target = join(home, 'models', 'image', 'flux2-klein-4b', 'mystery-model.gguf');
  assert.ok(existsSync(target));
  assert.ok(existsSync(picked), 'the picked file stays');
  assert.equal(statSync(target).ino, statSync(picked).ino, 'a hard link on one file system');
  const f = '.img-row[data-model="flux2-klein-4b"]';
  await s.waitFor(`[...document.querySelectorAll('${f} option')].some((o) => o.textContent.startsWith('本地 · mystery-model.gguf'))`, 15000);
  await shot('imported');
});
