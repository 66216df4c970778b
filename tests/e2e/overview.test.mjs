// The start of the real program: the network status and a newer catalog
// arrive from loopback stand-ins, and the Overview loads without a
// "not found" toast.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFileSync, existsSync, mkdirSync, mkdtempSync, writeFileSync, rmSync, statSync, statfsSync } from 'node:fs';
import { join } from 'node:path';
import { Session } from './harness.mjs';

const CATALOG = JSON.stringify({
  version: 99990101,
  models: [{
    id: 'tiny-e2e', name: 'Tiny E2E', org: 'Test', repo: 'test/Tiny-E2E-GGUF', desc: 'x', tags: [],
    params_b: 0.5, layers: 24, kv_heads: 2, head_dim: 64, ctx_max: 32768, quants: ['Q4_K_M'],
  }],
}, null, 1) + '\n';

let s;
let srv;
const asked = [];

before(async () => {
  srv = http.createServer((req, res) => {
    asked.push(req.url);
    if (req.url === '/catalog.json') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(CATALOG);
    } else {
      res.writeHead(200);
      res.end('ok');
    }
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${srv.address().port}`;
  s = await Session.start({
    env: { SARVENIX_CATALOG_SERVICE: base, SARVENIX_HF_ENDPOINT: base, SARVENIX_GITHUB_API: base, SARVENIX_HF_MIRROR: base },
  });
});
after(async () => {
  try {
    if (s) await s.close();
  } finally {
    if (srv) await new Promise((r) => srv.close(r));
  }
});

test('at start the Overview loads and no command is missing', async () => {
  await s.waitFor('S.overview != null', 20000);
  const st = await s.exec(`return { toast: $('#toast').textContent, o: S.overview };`);
  assert.doesNotMatch(st.toast, /not found/);
  assert.equal(typeof st.o.conclusion.headline, 'string');
  assert.ok(st.o.conclusion.headline.length > 0);
  assert.ok(Array.isArray(st.o.recs) && st.o.recs.length <= 3);
  assert.equal(st.o.engine, null);
  assert.ok(Array.isArray(st.o.hardware.gpus));
  const hw = await s.invoke('get_hardware', { refresh: false });
  // The driver hands objects back with keys of its own order.
  assert.deepEqual(Object.keys(hw.ok).sort(), ['backend', 'cpu', 'disks', 'gpus', 'memory', 'primary_gpu']);
});

test('the start-up task publishes the network status and stores the newer catalog', async () => {
  await s.waitFor('S.net && S.net.checked === true', 20000);
  assert.deepEqual(await s.exec('return S.net;'), { hf_ok: true, gh_ok: true, mirror_ok: true, checked: true });
  const file = join(s.home, 'data', 'Sarvenix', 'catalog.json');
  const end = Date.now() + 15000;
  while (!existsSync(file) && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
  assert.equal(readFileSync(file, 'utf8'), CATALOG);
  const cat = await s.invoke('get_catalog', {});
  assert.deepEqual(cat.ok.map((e) => e.rec.model.id), ['tiny-e2e']);
  assert.equal(asked.filter((u) => u === '/catalog.json').length, 1);
});

// A models folder on a file system the hardware list leaves out (an
// in-memory one here, as a removable disk would be): the Overview's models
// drive is that file system with its own figures, not the root disk that
// prefixes every folder.
test('the models drive is the file system the models folder is on', async (t) => {
  let shm = null;
  try {
    if (statSync('/dev/shm').dev !== statSync('/').dev) shm = mkdtempSync('/dev/shm/sx-e2e-');
  } catch (_) {
    // No such file system here.
  }
  if (!shm) {
    t.skip('no in-memory file system of its own at /dev/shm');
    return;
  }
  const models = join(shm, 'models');
  let s2;
  try {
    s2 = await Session.start({
      prepare: (h) => {
        const data = join(h, 'data', 'Sarvenix');
        mkdirSync(data, { recursive: true });
        writeFileSync(join(data, 'settings.json'), JSON.stringify({ models_dir: models }));
      },
    });
    await s2.waitFor("S.overview != null && S.page === 'overview' && document.querySelector('#main .fact') != null", 30000);
    const st = await s2.exec(`return { listed: S.overview.hardware.disks.map((d) => d.mount), disk: S.overview.models_disk,
      row: [...document.querySelectorAll('#main .fact')].map((f) => f.textContent).find((x) => x.startsWith('模型盘')) || null,
      free: S.overview.models_disk ? fmtSize(S.overview.models_disk.available_bytes) : null };`);
    assert.ok(!st.listed.includes('/dev/shm'), 'the hardware list leaves it out: ' + st.listed.join(' '));
    const fsz = statfsSync(models);
    assert.equal(st.disk.mount, '/dev/shm');
    assert.equal(st.disk.total_bytes, fsz.blocks * fsz.bsize);
    assert.ok(st.row && st.row.startsWith('模型盘/dev/shm剩余 ' + st.free + '，'), st.row);
  } finally {
    try {
      if (s2) await s2.close();
    } finally {
      rmSync(shm, { recursive: true, force: true });
    }
  }
});
