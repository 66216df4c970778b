// The download-server card in the real window, against two stand-in nodes
// on their own loopback addresses.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdirSync, writeFileSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Session, waitFor } from './harness.mjs';

let s;
const nodes = [];

// A node answering "/ping" after `delay` ms, counting the pings.
function node(address, delay) {
  return new Promise((res, rej) => {
    const n = { pings: 0, address };
    n.server = http.createServer((req, resp) => {
      if (req.url === '/ping') n.pings++;
      setTimeout(() => resp.end('pong'), delay);
    });
    n.server.on('error', rej);
    n.server.listen(0, address, () => {
      n.url = `http://${address}:${n.server.address().port}`;
      res(n);
    });
  });
}

before(async () => {
  nodes.push(await node('127.0.0.2', 0), await node('127.0.0.3', 150));
  s = await Session.start({
    prepare: (home) => {
      const dir = join(home, 'data', 'Sarvenix');
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, 'settings.json'), JSON.stringify({ accel_lines: nodes.map((n) => n.url) }));
    },
  });
  await s.waitFor('typeof S === "object" && S.settings != null');
});

after(async () => {
  try {
    if (s) await s.close();
  } finally {
    for (const n of nodes) n.server.close();
  }
});

const rowsExpr = `[...document.querySelectorAll('#nodeBox .node-row')].map((r) => r.textContent)`;

test('opening Settings measures both servers; the faster is marked', async () => {
  await s.click('#nav-settings');
  await s.waitFor(`S.serverPings && !S.lineTesting && document.querySelectorAll('#nodeBox .node-row').length === 2`, 15000);
  const rows = await s.exec(`return ${rowsExpr};`);
  assert.match(rows[0], /^下载服务器 1\d+ ms最快使用$/);
  assert.match(rows[1], /^下载服务器 2\d+ ms使用$/);
  const pings = await s.exec('return S.serverPings;');
  assert.deepEqual(pings.map((p) => [p.line, p.line_name, p.index, p.ip, p.ok]), [
    [nodes[0].url, '线路1', 1, '127.0.0.2', true],
    [nodes[1].url, '线路2', 1, '127.0.0.3', true],
  ]);
  assert.ok(pings[1].ms >= 150, `slow node measured ${pings[1].ms} ms`);
  assert.equal(nodes[0].pings, 3);
  assert.equal(await s.text('#nodeBox .node-foot'),
    '当前：自动分配服务器。ping 值越低意味着网络越稳定，但不代表下载速度越快，建议切换不同的服务器试试。');
  if (process.env.SX_SHOT_DIR) {
    // The first picture of a session can show an earlier frame.
    await s.screenshot();
    writeFileSync(join(process.env.SX_SHOT_DIR, 'nodes-card.png'), Buffer.from(await s.screenshot(), 'base64'));
  }
});

test('"使用" pins the server and is stored; "改回自动" returns to automatic', async () => {
  await s.click('#nodeBox .node-row:nth-of-type(3) [data-act="useServer"]');
  await s.waitFor(`document.querySelectorAll('#nodeBox .node-row')[1].textContent.endsWith('使用中')`);
  assert.equal(await s.exec(`return $('#toast').textContent;`), '已切换，之后的下载走这台服务器');
  assert.match(await s.text('#nodeBox .node-foot'), /^当前：下载服务器 2（连不上时自动换其他服务器）。/);
  const file = join(s.home, 'data', 'Sarvenix', 'settings.json');
  const stored = JSON.parse(readFileSync(file, 'utf8'));
  assert.equal(stored.preferred_line, nodes[1].url);
  assert.equal(stored.preferred_ip, '127.0.0.3');
  if (process.env.SX_SHOT_DIR) writeFileSync(join(process.env.SX_SHOT_DIR, 'nodes-card-pinned.png'), Buffer.from(await s.screenshot(), 'base64'));

  await s.click('#nodeBox [data-act="autoServer"]');
  await s.waitFor(`!document.querySelector('#nodeBox [data-act="autoServer"]')`);
  assert.match(await s.text('#nodeBox .node-foot'), /^当前：自动分配服务器。/);
  assert.equal(JSON.parse(readFileSync(file, 'utf8')).preferred_line, '');
});

test('a double click on "测试延迟" runs one test', async () => {
  const before = nodes.map((n) => n.pings);
  await s.exec(`window.__clicks = 0; document.addEventListener('pointerdown', () => { window.__clicks++; }, true); return null;`);
  await s.doubleClick('#nodeBox [data-act="testLines"]');
  // Not testing is also how the page was before the click: the test is over
  // once both servers saw its pings and the page says so.
  await waitFor(() => nodes.every((n, i) => n.pings - before[i] >= 3), 15000, 'the pings of a test');
  await s.waitFor('S.lineTesting === false', 15000);
  await s.waitFor(`$('#nodeBox [data-act="testLines"]').textContent === '测试延迟'`);
  assert.equal(await s.exec('return window.__clicks;'), 2);
  assert.deepEqual(nodes.map((n, i) => n.pings - before[i]), [3, 3]);
});
