// The Models page's search tab in the real window: search a stand-in
// HuggingFace, open a repository, download a quantisation over a stand-in
// node relay, pause, resume to the end, and check the file on disk.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { Session, rangedHead } from './harness.mjs';

const REPO = 'acme/Tiny-7B-GGUF';
const FILE = 'Tiny-7B-Q4_K_M.gguf';
// A GGUF head (version 3, no tensors, no entries) and 6 MiB of data.
const MODEL = Buffer.concat([
  Buffer.from('GGUF'), Buffer.from([3, 0, 0, 0]), Buffer.alloc(16), randomBytes(6 * 1024 * 1024),
]);
const SHA = createHash('sha256').update(MODEL).digest('hex');
const RATE = 1536 * 1024; // bytes per second: four seconds for the file
// The first answer stops here, well past the 2 MiB of the starting state,
// until the test has paused: the pause never races the end of the transfer.
const HOLD_AT = 4.5 * 1024 * 1024;
let holding = false;
let release;
const released = new Promise((r) => { release = r; });

const requests = [];

function listen(handler) {
  return new Promise((res) => {
    const srv = http.createServer(handler);
    srv.listen(0, '127.0.0.1', () => res(srv));
  });
}

// HuggingFace's API: one search and one listing.
function hfApi(req, res) {
  requests.push({ who: 'hf', url: req.url, headers: req.headers });
  const u = new URL(req.url, 'http://x');
  res.setHeader('content-type', 'application/json');
  if (u.pathname === '/api/models' && u.searchParams.get('limit') === '1' && !u.searchParams.has('filter')) {
    res.end('[]');  // the reachability probe at start
  } else if (u.pathname.includes('/resolve/main/')) {
    res.statusCode = 503;  // the file store is busy: the download goes over the node
    res.end('{}');
  } else if (u.pathname === '/api/models' && u.searchParams.get('filter') === 'gguf') {
    res.end(JSON.stringify([{ id: REPO, downloads: 12345, likes: 67, lastModified: '2025-01-01' }]));
  } else if (u.pathname === `/api/models/${REPO}` && u.searchParams.get('blobs') === 'true') {
    res.end(JSON.stringify({ id: REPO, siblings: [
      { rfilename: 'README.md', size: 100 },
      { rfilename: FILE, size: MODEL.length, lfs: { size: MODEL.length } },
      { rfilename: 'Tiny-7B-Q8_0.gguf', lfs: { size: 12 * MODEL.length } },
    ] }));
  } else {
    res.statusCode = 404;
    res.end('{}');
  }
}

// A node relaying HuggingFace files: ranged answers, paced.
function nodeRelay(req, res) {
  requests.push({ who: 'node', url: req.url, headers: req.headers });
  if (req.url !== `/hf/${REPO}/resolve/main/${FILE}`) {
    res.statusCode = 404;
    res.end();
    return;
  }
  const body = rangedHead(req, res, MODEL);
  if (!body) return;
  // The first download is held part-way; a resume goes through.
  const from = res.statusCode === 206 ? Number(/^bytes=(\d+)-/.exec(req.headers.range)[1]) : 0;
  let off = 0;
  let closed = false;
  res.on('close', () => { closed = true; });
  const send = async (to) => {
    while (!closed && off < to) {
      const n = Math.min(RATE / 10, to - off);
      res.write(body.subarray(off, off + n));
      off += n;
      await new Promise((r) => setTimeout(r, 100));
    }
  };
  (async () => {
    if (from === 0) {
      await send(HOLD_AT);
      holding = true;
      await released;
    }
    await send(body.length);
    if (!closed) res.end();
  })();
}

let s, hf, node, home;

// Pictures of the steps, when asked for.
async function shot(name) {
  if (!process.env.SX_SHOT_DIR) return;
  // The first capture can show a frame from before the last redraw.
  await s.screenshot();
  writeFileSync(join(process.env.SX_SHOT_DIR, `search-${name}.png`), Buffer.from(await s.screenshot(), 'base64'));
}

before(async () => {
  hf = await listen(hfApi);
  node = await listen(nodeRelay);
  const nodeBase = `http://127.0.0.1:${node.address().port}`;
  s = await Session.start({
    env: {
      SARVENIX_HF_ENDPOINT: `http://127.0.0.1:${hf.address().port}`,
      // Nothing of these may leave the machine.
      SARVENIX_HF_MIRROR: 'http://127.0.0.1:9', SARVENIX_MODELSCOPE: 'http://127.0.0.1:9',
      SARVENIX_GITHUB_API: 'http://127.0.0.1:9',
    },
    prepare: (h) => {
      home = h;
      mkdirSync(join(h, 'data', 'Sarvenix'), { recursive: true });
      writeFileSync(join(h, 'data', 'Sarvenix', 'settings.json'), JSON.stringify({
        models_dir: join(h, 'models'), accel_lines: [nodeBase], hf_mirror: 'off',
      }));
    },
  });
  await s.waitFor('typeof S === "object" && typeof searchPane === "function"');
});

after(async () => {
  try {
    if (s) await s.close();
  } finally {
    hf && hf.close();
    node && node.close();
  }
});

test('search, open a repository, download with pause and resume', { timeout: 60000 }, async () => {
  await s.exec(`S.modelsTab = 'search'; go('models'); return null;`);
  await s.waitFor(`!!document.getElementById('sq')`);
  await s.click('#sq');
  await s.type('#sq', 'tiny 7b');
  await s.click('form[data-submit="search"] button[type="submit"]');
  await s.waitFor(`!!document.querySelector('.hf-hit [data-act="openRepo"]')`, 15000);
  assert.equal(await s.text('.hf-hit .hf-name'), REPO);
  assert.equal(await s.text('.hf-hit .hf-sub'), '下载 12,345 · 赞 67');
  await shot('hits');
  assert.ok(requests.some((r) => r.who === 'hf' && r.url.startsWith('/api/models?search=tiny%207b&filter=gguf')));

  await s.click('.hf-hit [data-act="openRepo"]');
  await s.waitFor(`!!document.querySelector('.hf-quant [data-act="download"]')`, 30000);
  const rows = await s.exec(`return [...document.querySelectorAll('.hf-quant .hf-name')].map((e) => e.textContent);`);
  assert.deepEqual(rows, ['Q4_K_M', 'Q8_0']);
  await shot('quants');

  await s.click(`.hf-quant [data-act="download"][data-quant="Q4_K_M"]`);
  const slot = `[data-dl="${REPO}:Q4_K_M"]`;
  // Past the starting state: a percentage and a route in the box.
  await s.waitFor(`/^\\d+(\\.\\d)?%$/.test((document.querySelector('${slot} .dl-top b') || {}).textContent || '')`, 20000);
  assert.match(await s.exec(`return document.querySelector('${slot} .dl-meta').textContent;`), /高速下载/);
  await shot('progress');

  // The server holds the transfer: no more progress redraws the box.
  for (const end = Date.now() + 20000; !holding && Date.now() < end;) await new Promise((r) => setTimeout(r, 20));
  assert.ok(holding, 'the transfer reached the hold');
  await s.waitFor(`!!document.querySelector('${slot} .dl-pause')`);
  await s.click(`${slot} .dl-pause`);
  // Paused, not failed: the box says so and keeps what arrived.
  await s.waitFor(`(document.querySelector('${slot} .dl-top b') || {}).textContent === '已暂停'`, 15000);
  // The paused record comes first; the command's own end follows at once.
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(await s.exec(`return (document.querySelector('${slot} .dl-top b') || {}).textContent;`), '已暂停');
  assert.equal(await s.exec(`return !!document.querySelector('${slot} .dl-err');`), false);
  assert.equal(await s.exec(`return !!document.querySelector('${slot} [data-act="download"]');`), true);
  await shot('paused');
  const part = join(home, 'models', 'acme__Tiny-7B-GGUF', FILE + '.part');
  assert.ok(existsSync(part), 'the partial file stays');
  release();

  await s.click(`${slot} [data-act="download"]`);
  await s.waitFor(`!!document.querySelector('${slot} .dl-finished')`, 30000);
  await shot('done');
  const file = join(home, 'models', 'acme__Tiny-7B-GGUF', FILE);
  assert.equal(createHash('sha256').update(readFileSync(file)).digest('hex'), SHA);
  const ranged = requests.filter((r) => r.who === 'node' && r.headers.range);
  assert.ok(ranged.length >= 1, 'the second download resumed with a Range request');
  // A few small ranges of the part (the last KiB before its end first) are
  // asked first, to see that the line still has the same file, then the rest
  // from where the part ended.
  const open = ranged.filter((r) => /^bytes=\d+-$/.test(r.headers.range));
  assert.ok(open.length >= 1 && open.every((r) => Number(/^bytes=(\d+)-$/.exec(r.headers.range)[1]) > 0), 'it resumed where the part ended');
  assert.ok(ranged.every((r) => /^bytes=\d+-\d*$/.test(r.headers.range)), 'only ranges were asked');
});
