// A job over two lines in the real window, shown in English: a line that
// cannot give the file now (a time-out answer) hands the job to the next
// line, and when no line has the file the failure names every line and what
// it answered, in the page's language, in the box and in its toast.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { randomBytes } from 'node:crypto';
import { mkdirSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { Session, rangedHead } from './harness.mjs';

const HELD = 'acme/Held-GGUF';
const GONE = 'acme/Gone-GGUF';
const fileOf = (repo) => `${repo.split('/')[1].replace('-GGUF', '')}-Q4_K_M.gguf`;
const MODEL = Buffer.concat([Buffer.from('GGUF'), Buffer.from([3, 0, 0, 0]), Buffer.alloc(16), randomBytes(3 * 1024 * 1024)]);

const asked = { hub: [], node: [] };

function listen(handler) {
  return new Promise((res) => {
    const srv = http.createServer(handler);
    srv.listen(0, '127.0.0.1', () => res(srv));
  });
}

// HuggingFace: its API answers, its file store times every request out.
function hub(req, res) {
  const u = new URL(req.url, 'http://x');
  res.setHeader('content-type', 'application/json');
  if (u.pathname.includes('/resolve/main/')) {
    asked.hub.push(u.pathname);
    res.statusCode = 408;
    res.end('{}');
  } else if (u.pathname === '/api/models' && u.searchParams.get('limit') === '1') {
    res.end('[]');
  } else if (u.pathname === `/api/models/${HELD}` || u.pathname === `/api/models/${GONE}`) {
    const repo = u.pathname.slice('/api/models/'.length);
    const size = MODEL.length;
    res.end(JSON.stringify({ siblings: [{ rfilename: 'README.md', size: 10 }, { rfilename: fileOf(repo), size, lfs: { size } }] }));
  } else {
    res.statusCode = 404;
    res.end('{}');
  }
}

// The node line has one of the two files.
function node(req, res) {
  asked.node.push(req.url);
  if (req.url === `/hf/${HELD}/resolve/main/${fileOf(HELD)}`) {
    const body = rangedHead(req, res, MODEL);
    if (body) res.end(body);
    return;
  }
  res.statusCode = 404;
  res.end();
}

let s, hf, nd, home;

async function openRepo(repo) {
  await s.exec(`S.modelsTab = 'search'; go('models'); actions.openRepo({ repo: ${JSON.stringify(repo)} }); return null;`);
  await s.waitFor(`!!document.querySelector('.hf-quant [data-act="download"][data-quant="Q4_K_M"]')`, 20000);
}

before(async () => {
  hf = await listen(hub);
  nd = await listen(node);
  s = await Session.start({
    env: {
      SARVENIX_HF_ENDPOINT: `http://127.0.0.1:${hf.address().port}`, SARVENIX_HF_MIRROR: 'http://127.0.0.1:9',
      LANGUAGE: 'en_US',
    },
    prepare: (h) => {
      home = h;
      mkdirSync(join(h, 'data', 'Sarvenix'), { recursive: true });
      writeFileSync(join(h, 'data', 'Sarvenix', 'settings.json'), JSON.stringify({
        models_dir: join(h, 'models'), accel_lines: [`http://127.0.0.1:${nd.address().port}`], hf_mirror: 'off',
      }));
    },
  });
  await s.waitFor('typeof S === "object" && typeof searchPane === "function" && LANG === "en"');
  // The hub is known reachable: its line comes first, before the node.
  await s.invoke('network_status', { refresh: true });
});

after(async () => {
  try {
    if (s) await s.close();
  } finally {
    hf && hf.close();
    nd && nd.close();
  }
});

test('a line that times the request out hands the job to the next line', { timeout: 60000 }, async () => {
  await openRepo(HELD);
  const slot = `[data-dl="${HELD}:Q4_K_M"]`;
  await s.click(`${slot} [data-act="download"]`);
  const dest = join(home, 'models', HELD.replace('/', '__'), fileOf(HELD));
  await s.waitFor(`!!document.querySelector('${slot} .dl-finished') || !!document.querySelector('${slot} .dl-err')`, 40000);
  assert.equal(await s.exec(`return !!document.querySelector('${slot} .dl-err');`), false, 'no failure');
  assert.ok(existsSync(dest) && readFileSync(dest).equals(MODEL), 'the node line delivered the file');
  assert.deepEqual(asked.hub, [`/${HELD}/resolve/main/${fileOf(HELD)}`], 'the hub was asked once, first');

  // The check of a finished file against its listed digest, as the box
  // shows it while it runs: its own title, its bar and its counts.
  await s.exec(`const el = document.querySelector('${slot}');
    el.innerHTML = dlHtml({ id: '${HELD}:Q4_K_M', status: 'downloading', done: 1.5e9, total: 4e9, speed: 0,
      file_index: 0, file_count: 1, message: '校验文件…', route: '官方源' }); return null;`);
  await s.waitFor(`document.querySelector('${slot} .dl-top b').textContent === 'Checking the file…'`, 5000).catch(() => {});
  assert.equal(await s.exec(`return document.querySelector('${slot} .dl-top b').textContent;`), 'Checking the file…');
  assert.equal(await s.exec(`return document.querySelector('${slot} .dl-bar > i').style.width;`), '37.5%');
  await s.shot('download-checking-en.png');
});

test('when no line has the file, the failure says what each line answered, in English', { timeout: 90000 }, async () => {
  await openRepo(GONE);
  const slot = `[data-dl="${GONE}:Q4_K_M"]`;
  await s.click(`${slot} [data-act="download"]`);
  // Four passes with their pauses between them.
  await s.waitFor(`!!document.querySelector('${slot} .dl-err')`, 70000);
  const want = 'The download failed on every line: Official source: The server timed out (HTTP 408); ' +
    'Fast download · Line1: File not found (HTTP 404). Click Download again later to try again';
  // The page translates what it shows right after: wait for it, and let the
  // assertion below show what was read if it never comes.
  await s.waitFor(`document.querySelector('${slot} .dl-err .dl-msg').textContent === ${JSON.stringify(want)}`, 5000)
    .catch(() => {});
  assert.equal(await s.exec(`return document.querySelector('${slot} .dl-err .dl-msg').textContent;`), want);
  assert.equal(await s.exec(`return document.querySelector('#toast').textContent;`), want);
  await s.shot('download-failures-en.png');
});
