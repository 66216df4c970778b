// Replies that come long after their call, in the real window: a download
// whose every line serves an older file fails after half a minute of
// passes, with no other call meanwhile; then bursts of quick calls and of
// failures whose texts differ in length. The window goes on answering and
// the partial file stays as it was.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { Session, processesOf, rangedHead } from './harness.mjs';

const REPO = 'acme/Old-GGUF';
const FILE = 'Old-Q4_K_M.gguf';
// The listing names the newer version; every line still serves the older,
// 1,000 bytes shorter.
const NOW = Buffer.concat([Buffer.from('GGUF'), Buffer.from([3, 0, 0, 0]), Buffer.alloc(16), randomBytes(6292533 - 24)]);
const OLD = Buffer.concat([NOW.subarray(0, 24), randomBytes(6291533 - 24)]);
const KEPT = 3000000;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const fileRequests = [];

function listen(address, handler) {
  return new Promise((res, rej) => {
    const srv = http.createServer(handler);
    srv.on('error', rej);
    srv.listen(0, address, () => res(srv));
  });
}

// Ranged answers as a file server gives them.
function serve(req, res, data) {
  const body = rangedHead(req, res, data);
  if (body) res.end(body);
}

// HuggingFace: its API and its file store.
function hub(req, res) {
  const u = new URL(req.url, 'http://x');
  if (u.pathname === `/api/models/${REPO}`) {
    res.setHeader('content-type', 'application/json');
    res.end(JSON.stringify({ siblings: [{ rfilename: 'README.md', size: 10 }, { rfilename: FILE, size: NOW.length, lfs: { size: NOW.length } }] }));
  } else if (u.pathname === `/${REPO}/resolve/main/${FILE}`) {
    fileRequests.push(`hub ${req.headers.range || ''}`);
    serve(req, res, OLD);
  } else if (u.pathname === '/api/models') {
    res.setHeader('content-type', 'application/json');
    res.end('[]');
  } else {
    res.statusCode = 404;
    res.end('{}');
  }
}

// A download server: the same older file under its own path.
function node(name) {
  return (req, res) => {
    if (req.url === '/ping') return res.end('pong');
    if (new URL(req.url, 'http://x').pathname === `/hf/${REPO}/resolve/main/${FILE}`) {
      fileRequests.push(`${name} ${req.headers.range || ''}`);
      return serve(req, res, OLD);
    }
    res.statusCode = 404;
    res.end();
  };
}

let s, hf, home;
const nodes = [];
const dir = () => join(home, 'models', REPO.replace('/', '__'));
const id = `${REPO}:Q4_K_M`;
const slot = `[data-dl="${id}"]`;

before(async () => {
  hf = await listen('127.0.0.1', hub);
  for (const a of ['127.0.0.2', '127.0.0.3', '127.0.0.4']) nodes.push(await listen(a, node(a)));
  s = await Session.start({
    env: { SARVENIX_HF_ENDPOINT: `http://127.0.0.1:${hf.address().port}`, SARVENIX_HF_MIRROR: 'http://127.0.0.1:9' },
    prepare: (h) => {
      home = h;
      mkdirSync(join(h, 'data', 'Sarvenix'), { recursive: true });
      writeFileSync(join(h, 'data', 'Sarvenix', 'settings.json'), JSON.stringify({
        models_dir: join(h, 'models'), hf_mirror: 'off',
        accel_lines: nodes.map((n) => `http://${n.address().address}:${n.address().port}`),
      }));
      mkdirSync(dir(), { recursive: true });
      writeFileSync(join(dir(), FILE + '.part'), NOW.subarray(0, KEPT));
      writeFileSync(join(dir(), FILE + '.part.meta'), JSON.stringify({ size: NOW.length, mismatch: 0 }));
    },
  });
  await s.waitFor('typeof S === "object" && typeof searchPane === "function"');
});

after(async () => {
  try {
    if (s) await s.close();
  } finally {
    hf && hf.close();
    for (const n of nodes) n.close();
  }
});

// Quick calls: the repository's quantisations, and failures whose texts run
// from a few characters to a few hundred, in ASCII and in Chinese, from a
// task thread (bad arguments) and from the window's own (an unknown name).
async function burst(seed) {
  return s.execAsync(`
    const repo = ${JSON.stringify(REPO)};
    const calls = [];
    for (let i = 0; i < 30; i++) calls.push(invoke('repo_quants', { repo }).then((r) => Array.isArray(r) && r.length > 0, () => false));
    for (let n = 1 + ${seed} % 7; n < 400; n += 13) {
      calls.push(invoke('download_model', { repo, quant: 'Q4_K_M', vision: (n % 2 ? 'v' : '下').repeat(n) }).then(() => 'ok', (e) => String(e).length));
      calls.push(invoke('no_such_command_' + 'x'.repeat(n)).then(() => 'ok', (e) => String(e).length));
    }
    const out = await Promise.all(calls);
    return { quants: out.slice(0, 30).every(Boolean), failed: out.slice(30).filter((v) => typeof v === 'number').length, all: out.length - 30 };
  `);
}

const running = () => processesOf(home).filter((p) => p.cmd.split(' ')[0] === s.bin).length > 0;

async function failOnce() {
  const before = fileRequests.length;
  await s.click(`${slot} [data-act="download"]`);
  await s.waitFor(`S.downloads[${JSON.stringify(id)}] && S.downloads[${JSON.stringify(id)}].status === 'downloading'`, 10000);
  // No call at all while the passes run, for longer than the page's script
  // context is kept without one; then quick calls while the download's own
  // call still waits.
  await sleep(12500);
  const b = await burst(fileRequests.length);
  assert.ok(b.quants, 'the quick calls are answered');
  assert.equal(b.failed, b.all, 'every bad call fails with its text');
  await s.waitFor(`S.downloads[${JSON.stringify(id)}].status === 'error'`, 90000);
  assert.ok(fileRequests.length > before, 'the lines were asked');
}

test('late replies and bursts of calls of every length leave the window answering and the part intact', { timeout: 360000 }, async () => {
  await s.exec(`S.modelsTab = 'search'; go('models'); actions.openRepo({ repo: ${JSON.stringify(REPO)} }); return null;`);
  await s.waitFor(`!!document.querySelector('${slot} [data-act="download"]')`, 20000);

  await failOnce();
  await failOnce();
  assert.ok(await s.exec(`return !!document.querySelector('${slot} .dl-err .dl-msg');`), 'the failure is shown');

  // Half a minute more of calls, with pauses as long as the context's life.
  for (let round = 0; round < 3; round++) {
    const b = await burst(round);
    assert.ok(b.quants && b.failed === b.all, `round ${round}`);
    await sleep(11000);
    assert.ok(running(), 'the program still runs');
  }
  assert.deepEqual(await s.invoke('repo_quants', { repo: REPO }).then((r) => Array.isArray(r.ok)), true);
  assert.equal(await s.exec('return document.title.length > 0;'), true);
  assert.ok(running(), 'the program still runs');

  assert.ok(!existsSync(join(dir(), FILE)), 'the older file is never installed');
  const part = readFileSync(join(dir(), FILE + '.part'));
  assert.equal(part.length, KEPT);
  assert.ok(part.equals(NOW.subarray(0, KEPT)), 'the part is as it was');
});
