// Downloads in the real window against loopback lines that misbehave: one
// stale line, asked on every pass, never gets its older file installed; and a
// refused second start of a running download leaves it pausable.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync, readFileSync, existsSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { Session, rangedHead } from './harness.mjs';

// The listing names the newer version; the line still serves the older one.
const STALE_REPO = 'acme/Stale-GGUF';
const STALE_FILE = 'Stale-Q4_K_M.gguf';
const NOW = Buffer.concat([Buffer.from('GGUF'), Buffer.from([3, 0, 0, 0]), Buffer.alloc(16), randomBytes(6292533 - 24)]);
const OLD = Buffer.concat([Buffer.from('GGUF'), Buffer.from([3, 0, 0, 0]), Buffer.alloc(16), randomBytes(6291533 - 24)]);
const KEPT = 6292000;

// A download that runs long enough to be started twice and paused: held
// part-way until the test has paused it.
const SLOW_REPO = 'acme/Slow-GGUF';
const SLOW_FILE = 'Slow-Q4_K_M.gguf';
const SLOW = Buffer.concat([Buffer.from('GGUF'), Buffer.from([3, 0, 0, 0]), Buffer.alloc(16), randomBytes(8 * 1024 * 1024)]);
const RATE = 1024 * 1024; // bytes per second: eight seconds for the file
// The slow answer stops here until the test has paused, so the pause never
// races the end of the transfer, however late the test looks.
const HOLD_AT = 4 * 1024 * 1024;
let release;
const released = new Promise((r) => { release = r; });

const requests = [];
let slowClosedEarly = null; // when the slow answer's connection went, before its end

function listen(handler) {
  return new Promise((res) => {
    const srv = http.createServer(handler);
    srv.listen(0, '127.0.0.1', () => res(srv));
  });
}

function listing(file, size) {
  return JSON.stringify({ siblings: [{ rfilename: 'README.md', size: 10 }, { rfilename: file, size, lfs: { size } }] });
}

// HuggingFace: its API and its file store, the one line of these downloads.
function hub(req, res) {
  requests.push({ url: req.url, range: req.headers.range || '', auth: req.headers.authorization || '' });
  const u = new URL(req.url, 'http://x');
  if (u.pathname === '/api/models' && u.searchParams.get('limit') === '1') {
    res.setHeader('content-type', 'application/json');
    res.end('[]');
  } else if (u.pathname === `/api/models/${STALE_REPO}`) {
    res.setHeader('content-type', 'application/json');
    res.end(listing(STALE_FILE, NOW.length));
  } else if (u.pathname === `/api/models/${SLOW_REPO}`) {
    res.setHeader('content-type', 'application/json');
    res.end(listing(SLOW_FILE, SLOW.length));
  } else if (u.pathname === `/${STALE_REPO}/resolve/main/${STALE_FILE}`) {
    serve(req, res, OLD, 0);
  } else if (u.pathname === `/${SLOW_REPO}/resolve/main/${SLOW_FILE}`) {
    serve(req, res, SLOW, RATE, HOLD_AT);
  } else {
    res.statusCode = 404;
    res.end('{}');
  }
}

// Ranged answers as a file server gives them, paced when a rate is given,
// and held at the byte `hold` of the file until `release`.
function serve(req, res, data, rate, hold = Infinity) {
  const body = rangedHead(req, res, data);
  if (!body) return;
  if (!rate) {
    res.end(body);
    return;
  }
  const from = res.statusCode === 206 ? Number(/^bytes=(\d+)-/.exec(req.headers.range)[1]) : 0;
  let off = 0;
  let ended = false;
  res.on('close', () => {
    if (!ended) slowClosedEarly = Date.now();
  });
  (async () => {
    while (!res.destroyed && off < body.length) {
      if (from + off >= hold) await released;
      const n = Math.min(rate / 10, body.length - off);
      res.write(body.subarray(off, off + n));
      off += n;
      await new Promise((r) => setTimeout(r, 100));
    }
    if (!res.destroyed) {
      ended = true;
      res.end();
    }
  })();
}

let s, hf, home;

const folder = (repo) => join(home, 'models', repo.replace('/', '__'));

async function openRepo(repo) {
  await s.exec(`S.modelsTab = 'search'; go('models'); actions.openRepo({ repo: ${JSON.stringify(repo)} }); return null;`);
  await s.waitFor(`!!document.querySelector('.hf-quant [data-act="download"][data-quant="Q4_K_M"]')`, 20000);
}

before(async () => {
  hf = await listen(hub);
  s = await Session.start({
    env: { SARVENIX_HF_ENDPOINT: `http://127.0.0.1:${hf.address().port}`, SARVENIX_HF_MIRROR: 'http://127.0.0.1:9' },
    prepare: (h) => {
      home = h;
      mkdirSync(join(h, 'data', 'Sarvenix'), { recursive: true });
      writeFileSync(join(h, 'data', 'Sarvenix', 'settings.json'), JSON.stringify({
        models_dir: join(h, 'models'), accel_lines: [], hf_mirror: 'off',
      }));
      // Most of the newer version is already on disk.
      const dir = join(h, 'models', STALE_REPO.replace('/', '__'));
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, STALE_FILE + '.part'), NOW.subarray(0, KEPT));
      writeFileSync(join(dir, STALE_FILE + '.part.meta'), JSON.stringify({ size: NOW.length, mismatch: 0 }));
    },
  });
  await s.waitFor('typeof S === "object" && typeof searchPane === "function"');
});

after(async () => {
  try {
    if (s) await s.close();
  } finally {
    hf && hf.close();
  }
});

test('one click on a stale line: every pass fails, the old file is never installed', { timeout: 90000 }, async () => {
  await openRepo(STALE_REPO);
  const slot = `[data-dl="${STALE_REPO}:Q4_K_M"]`;
  await s.click(`${slot} [data-act="download"]`);
  // Four passes with their pauses between them.
  await s.waitFor(`!!document.querySelector('${slot} .dl-err')`, 60000);
  const msg = await s.exec(`return document.querySelector('${slot} .dl-err .dl-msg').textContent;`);
  // One line only: nothing tells the user to switch lines.
  assert.equal(msg, '所有线路都下载失败：官方源：服务器上的文件和已下载的部分版本不一致（6291533/6292533），请稍后再试。已下载的部分会保留，稍后再点下载会接着下');
  assert.ok(!(await s.exec(`return !!document.querySelector('${slot} .dl-finished');`)), 'no finished mark');
  await s.shot('download-lines-stale.png');

  const dir = folder(STALE_REPO);
  assert.ok(!existsSync(join(dir, STALE_FILE)), 'the old file is not installed');
  const part = readFileSync(join(dir, STALE_FILE + '.part'));
  assert.equal(part.length, KEPT);
  assert.ok(part.equals(NOW.subarray(0, KEPT)), 'the part is as it was');
  const asked = requests.filter((r) => r.url.includes(`/${STALE_REPO}/resolve/`)).map((r) => r.range);
  assert.deepEqual(asked, Array(4).fill(`bytes=${KEPT}-`), 'four resumes, never the whole older file');
});

test('a refused second start leaves the running download pausable', { timeout: 60000 }, async () => {
  await openRepo(SLOW_REPO);
  const id = `${SLOW_REPO}:Q4_K_M`;
  const slot = `[data-dl="${id}"]`;
  await s.click(`${slot} [data-act="download"]`);
  await s.waitFor(`/^\\d+(\\.\\d)?%$/.test((document.querySelector('${slot} .dl-top b') || {}).textContent || '')`, 20000);

  // Another start of the same id, as any caller of the command could make.
  const second = await s.execAsync(
    `try { await invoke('download_model', { repo: ${JSON.stringify(SLOW_REPO)}, quant: 'Q4_K_M', vision: true }); return 'started'; } catch (e) { return errText(e); }`);
  assert.equal(second, '这个文件正在下载中，请等当前下载结束或暂停后再试');
  // The running download's box is untouched: no failure, the pause button there.
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(await s.exec(`return !!document.querySelector('${slot} .dl-err');`), false);
  await s.waitFor(`!!document.querySelector('${slot} .dl-pause')`);
  await s.shot('download-lines-refused.png');

  const paused = Date.now();
  await s.click(`${slot} .dl-pause`);
  await s.waitFor(`(document.querySelector('${slot} .dl-top b') || {}).textContent === '已暂停'`, 10000);
  // From here the line would send the rest of the file to a connection left open.
  const freed = Date.now();
  release();
  await s.shot('download-lines-paused.png');
  // The transfer stops: its connection goes long before the file's end.
  for (const end = Date.now() + 5000; slowClosedEarly === null && Date.now() < end;) await new Promise((r) => setTimeout(r, 50));
  assert.ok(slowClosedEarly !== null && slowClosedEarly - paused < 4000, 'the transfer stopped after the pause');
  const dir = folder(SLOW_REPO);
  const part = join(dir, SLOW_FILE + '.part');
  assert.ok(existsSync(part), 'the partial file stays');
  const kept = statSync(part).size;
  assert.ok(kept > 0 && kept < SLOW.length);
  // Past the time the rest of the file would have taken, nothing more arrived.
  await new Promise((r) => setTimeout(r, Math.max(0, freed + ((SLOW.length - HOLD_AT) / RATE + 2) * 1000 - Date.now())));
  assert.equal(statSync(part).size, kept);
  assert.ok(!existsSync(join(dir, SLOW_FILE)), 'not finished behind the pause');
});
