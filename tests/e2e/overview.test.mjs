// The start of the real program: the network status and a newer catalog
// arrive from loopback stand-ins, and the Overview loads without a
// "not found" toast.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFileSync, existsSync } from 'node:fs';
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
