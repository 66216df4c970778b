// The page's web process killed under a running program (a crash, the
// out-of-memory killer, a stray signal, here SIGKILL as `kill -9` sends it):
// the window loads the page again with what is saved and says so, the work
// the dead page had asked for is ended rather than left running for nobody
// (but not the running model, nor a download, which the new page shows as
// they are), and a page that keeps dying is not reloaded in a loop.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Session, freePort, processesOf, rangedHead, reattach, waitFor, webProcessCpu, writeProviders } from './harness.mjs';
import { behaveLlama, enginesOf, prepareMediaHome } from './media_home.mjs';
import { startProvider } from '../apis/standin_provider.mjs';

const SCRIPTED = resolve(dirname(fileURLToPath(import.meta.url)), '..', 'mcp', 'scripted_server.mjs');

let prov;
before(async () => { prov = await startProvider(); });
after(async () => { if (prov) await prov.close(); });

const providers = (home) => writeProviders(home, [
  { id: 'slow', name: '慢', base_url: prov.url + '/slow/v1', key: 'k', model: 'm' },
]);

const webProcesses = (s) => [...webProcessCpu(s.home).keys()];

// Kills every web process of the session as `kill -9` does; their ids.
function killPage(s) {
  const pids = webProcesses(s);
  assert.ok(pids.length, 'the page has a web process to kill');
  for (const pid of pids) process.kill(pid, 'SIGKILL');
  return pids;
}

// Waits until the window shows a page again in a web process other than the
// dead ones (the driver, whose session the page's end ended, attached anew).
async function newPage(s, dead, what) {
  await waitFor(() => webProcesses(s).some((p) => !dead.includes(p)), 20000, `a new web process ${what}`);
  await reattach(s);
}

async function pageBack(s, dead, what) {
  await newPage(s, dead, what);
  await s.waitFor('typeof invoke === "function" && typeof S === "object" && document.readyState === "complete"', 20000);
}

test('a killed page comes back with its chats and the sentence, the answer it streamed ended and marked unfinished', async () => {
  const s = await Session.start({ width: 1120, height: 720, prepare: providers });
  try {
    await s.waitFor('typeof S === "object" && S.chatStore === "ready"', 15000);
    await s.execAsync(`await loadApis(); S.src = { type: 'api', id: 'slow', model: '' };
      S.chats = []; S.chatId = null; go('chat'); return null;`);
    await s.type('#msgInput', '页面停止之前的问题');
    await s.click('.composer .send');
    await s.waitFor(`S.streaming && /第5段/.test(curChat().messages[1].content)`, 15000);
    const folder = join(s.home, 'data', 'Sarvenix', 'chats');
    const saved = () => existsSync(folder) && readdirSync(folder).some((f) => f.endsWith('.json') && /第3段/.test(readFileSync(join(folder, f), 'utf8')));
    await waitFor(saved, 10000, 'the partial answer in the data folder');
    const stream = prov.requests.find((r) => r.url.includes('/slow/'));
    assert.ok(stream && !stream.closed, 'the answer is still streaming');
    // A local engine's answer streams to the page itself, not through the
    // program: one such stream beside it.
    await s.exec(`fetch(arguments[0], { method: 'POST', headers: { 'content-type': 'text/plain' },
        body: JSON.stringify({ model: 'm', stream: true, messages: [{ role: 'user', content: '本地' }] }) })
      .then((r) => { const rd = r.body.getReader(); const more = () => rd.read().then((x) => { if (!x.done) more(); }); more(); });
      return null;`, [prov.url + '/slow/v1/chat/completions']);
    const streams = () => prov.requests.filter((r) => r.method === 'POST' && r.url.includes('/slow/'));
    await waitFor(() => streams().length === 2, 10000, 'the page\'s own stream');
    const local = streams()[1];

    // A question of the page's own on the screen, which its end leaves
    // nobody to answer.
    await s.exec(`alert('页面停止之前的提示'); return null;`);
    await waitFor(() => s.otherWindows().length === 1, 10000, 'the page\'s message box');

    const dead = killPage(s);
    // Nobody reads the rest of the answers: their servers are let go of long
    // before they would have sent the last piece (30 s in all).
    for (const [what, r] of [['the provider stream', stream], ['the page\'s own stream', local]]) {
      await waitFor(() => r.closed, 10000, `${what} to be dropped`);
      assert.ok(r.closed.pieces < r.closed.of, `${what} dropped half-way: ${JSON.stringify(r.closed)}`);
    }

    await pageBack(s, dead, 'after the kill');
    await waitFor(() => s.otherWindows().length === 0, 10000, 'the dead page\'s message box to go');
    await s.waitFor('S.chatStore === "ready"', 15000);
    // Said in a plain sentence.
    await s.waitFor(`/页面意外停止，已重新载入/.test(document.getElementById('toast').textContent)`, 10000);
    // The chat as last saved, its answer over and marked as cut.
    const c = await s.exec(`const c = S.chats.find((x) => x.title === '页面停止之前的问题');
      return c && { q: c.messages[0].content, a: c.messages[1].content, done: c.messages[1].done, unfinished: c.messages[1].unfinished, streaming: !!S.streaming };`);
    assert.ok(c, 'the chat is there after the reload');
    assert.equal(c.q, '页面停止之前的问题');
    assert.match(c.a, /^第0段 第1段 第2段 第3段/);
    assert.deepEqual([c.done, c.unfinished, c.streaming], [true, true, false]);
    await s.exec(`S.chatId = S.chats.find((x) => x.title === '页面停止之前的问题').id; go('chat'); return null;`);
    await s.waitFor(`/第3段/.test(document.getElementById('msgs').textContent)`, 5000);
    assert.match(await s.text('#msgs .msg.ai .meta'), /这个回答没写完/);
  } finally {
    await s.close();
  }
});

test('the shell commands and the MCP call a killed page was waiting on end with it', async () => {
  const s = await Session.start({
    width: 1120,
    height: 720,
    prepare: (home) => {
      mkdirSync(join(home, 'data', 'Sarvenix'), { recursive: true });
      writeFileSync(join(home, 'data', 'Sarvenix', 'mcp.json'),
        JSON.stringify({ mcpServers: { slow: { command: 'node', args: [SCRIPTED, 'slow'], autoApprove: true } } }), { mode: 0o600 });
    },
  });
  const mcp = async (tool) => {
    const r = await s.invoke('mcp_call', { server: 'slow', tool, args: {} });
    assert.ok(r.ok, JSON.stringify(r.err));
    return JSON.parse(r.ok.text);
  };
  try {
    const ws = join(s.home, 'ws');
    mkdirSync(ws);
    await s.waitFor('typeof invokeStoppable === "function"', 15000);
    await waitFor(async () => {
      const r = await s.invoke('mcp_status', {});
      return r.ok && r.ok[0] && r.ok[0].state === 'ready';
    }, 30000, 'the MCP server connected');
    // A tool call of a minute, as an Agent's step makes it.
    await s.exec(`invoke('mcp_call', { server: 'slow', tool: 'slow', args: { ms: 60000 } }).catch(() => {}); return null;`);
    await waitFor(async () => (await mcp('waiting')) === 1, 15000, 'the MCP call at its server');
    // A chat's shell tool (stoppable by its answer, so called with an id) and
    // an Agent's (called without one): each would touch its marker in a
    // minute.
    const cases = [
      { marker: join(ws, 'chat-tool-ran'), call: `invokeStoppable('tool_run_command', { command: arguments[0] }, new AbortController().signal)` },
      { marker: join(ws, 'agent-tool-ran'), call: `invoke('agent_tool', { ws: arguments[1], name: 'run_command', args: { command: arguments[0], timeout: 120 }, level: 'ws' })` },
    ];
    for (const [k, c] of cases.entries()) {
      await s.exec(`${c.call}.catch(() => {}); return null;`, [`sleep ${61 + k}; touch '${c.marker}'`, ws]);
    }
    const sleeps = () => processesOf(s.home).filter((p) => /^sleep 6[12]$/.test(p.cmd));
    await waitFor(() => sleeps().length === cases.length, 15000, 'both commands running');

    const dead = killPage(s);
    await waitFor(() => sleeps().length === 0, 15000, 'the commands to end with the page');
    await pageBack(s, dead, 'after the kill');
    // The server is told the call is off, as a stop tells it.
    await waitFor(async () => (await mcp('seen')).length === 1, 15000, 'the MCP server told of the cancel');
    for (const c of cases) assert.equal(existsSync(c.marker), false, `${c.marker} never made`);
    // The program still runs commands for the page that came back.
    const r = await s.invoke('tool_run_command', { command: 'echo still here' });
    assert.match(String(r.ok), /still here/);
  } finally {
    await s.close();
  }
});

test('a page that dies three times within a minute is not reloaded again; the window says so and its button brings it back', async () => {
  const s = await Session.start({ width: 1120, height: 720 });
  try {
    await s.waitFor('typeof S === "object"', 15000);
    const dead = [];
    for (const n of [1, 2]) {
      dead.push(...killPage(s));
      await pageBack(s, dead, `after end ${n}`);
    }
    dead.push(...killPage(s));
    // The third end: the window's own notice instead of a fourth page.
    await newPage(s, dead, 'after the third end');
    await s.waitFor(`location.href.endsWith('/stopped.html') && document.getElementById('stopped-retry')`, 20000);
    assert.equal(await s.exec('return typeof invoke;'), 'undefined');
    assert.match(await s.text('#stopped-notice'), /页面在一分钟内多次意外停止，已不再自动重新载入/);
    assert.equal(await s.text('#stopped-retry'), '重新载入页面');
    await s.click('#stopped-retry');
    await s.waitFor('typeof invoke === "function" && typeof S === "object" && location.href.endsWith("/index.html")', 20000);
    assert.equal((await s.invoke('get_settings')).err, undefined);
    // Brought back by the person, it is reloaded again should it die once more.
    dead.push(...killPage(s));
    await pageBack(s, dead, 'after an end following the button');
    await s.waitFor(`/页面意外停止，已重新载入/.test(document.getElementById('toast').textContent)`, 10000);
  } finally {
    await s.close();
  }
});

// A download that runs past the page's end: paced, and from the byte
// HOLD_AT on trickling until the test lets it go on, so it is still under
// way however long the page takes to come back (a trickle, not a stop: the
// downloader gives a line up after half a minute without a byte).
const REPO = 'acme/Long-GGUF';
const FILE = 'Long-Q4_K_M.gguf';
const LONG = Buffer.concat([Buffer.from('GGUF'), Buffer.from([3, 0, 0, 0]), Buffer.alloc(16), randomBytes(8 * 1024 * 1024)]);
const RATE = 1024 * 1024; // bytes per second
const HOLD_AT = 4 * 1024 * 1024;

function hub() {
  let release;
  const h = { released: new Promise((r) => { release = r; }), held: false };
  h.release = release;
  h.srv = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    // The listing of the model, and the search the program asks to see the
    // site is reachable.
    const api = { [`/api/models/${REPO}`]: { siblings: [{ rfilename: FILE, size: LONG.length, lfs: { size: LONG.length } }] }, '/api/models': [] };
    if (api[u.pathname]) {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify(api[u.pathname]));
      return;
    }
    if (u.pathname !== `/${REPO}/resolve/main/${FILE}`) {
      res.statusCode = 404;
      res.end('{}');
      return;
    }
    const body = rangedHead(req, res, LONG);
    if (!body) return;
    const from = LONG.length - body.length;
    let free = false;
    h.released.then(() => { free = true; });
    (async () => {
      for (let off = 0; !res.destroyed && off < body.length;) {
        const held = from + off >= HOLD_AT && !free;
        if (held) h.held = true;
        const n = Math.min(held ? 1024 : RATE / 10, body.length - off);
        res.write(body.subarray(off, off + n));
        off += n;
        await new Promise((r) => setTimeout(r, held ? 300 : 100));
      }
      res.end();
    })();
  });
  return new Promise((r) => h.srv.listen(0, '127.0.0.1', () => r(h)));
}

test('a killed page comes back with the model still running and the download going on to its end', { timeout: 180000 }, async () => {
  const hf = await hub();
  const port = await freePort();
  let paths;
  const s = await Session.start({
    width: 1366,
    height: 900,
    env: { SARVENIX_HF_ENDPOINT: `http://127.0.0.1:${hf.srv.address().port}`, SARVENIX_HF_MIRROR: 'http://127.0.0.1:9' },
    prepare: (h) => {
      paths = prepareMediaHome(h, { video: false, chat: true, port });
      const file = join(paths.data, 'settings.json');
      writeFileSync(file, JSON.stringify({ ...JSON.parse(readFileSync(file, 'utf8')), accel_lines: [], hf_mirror: 'off' }));
      behaveLlama(h, { FAKE_LLAMA_LOAD_MS: 200 });
    },
  });
  const slot = `[data-dl="${REPO}:Q4_K_M"]`;
  const openRepo = async () => {
    await s.exec(`S.modelsTab = 'search'; go('models'); actions.openRepo({ repo: arguments[0] }); return null;`, [REPO]);
    await s.waitFor(`!!document.querySelector('${slot}')`, 20000);
  };
  const engine = () => Number(readFileSync(join(paths.data, 'llama-server.pid'), 'utf8').split(' ')[0]);
  try {
    await s.waitFor('typeof S === "object" && typeof go === "function" && S.settings != null', 15000);
    await s.exec('go("run"); return null;');
    await s.waitFor('S.run.path != null', 30000);
    // Started as the Run page's button starts it (a click on a button the
    // page is still drawing again can land on the one it replaces).
    await s.exec('settle(startModel({})); return null;');
    await s.waitFor('S.server.ready && !S.run.starting', 30000);
    const pid = engine();
    const logged = await s.exec('return S.logs.filter((l) => l.trim()).slice(-1)[0];');
    assert.ok(logged, 'the engine\'s log is shown');

    await openRepo();
    await s.click(`${slot} [data-act="download"]`);
    await s.waitFor(`/^\\d+(\\.\\d)?%$/.test((document.querySelector('${slot} .dl-top b') || {}).textContent || '')`, 20000);
    await waitFor(() => hf.held, 20000, 'the download half-way');

    const dead = killPage(s);
    await pageBack(s, dead, 'after the kill');
    await s.waitFor(`/页面意外停止，已重新载入/.test(document.getElementById('toast').textContent)`, 10000);

    // The model as it was: the same engine, shown running.
    await s.exec('go("run"); return null;');
    await s.waitFor('!!document.querySelector(".run-status")', 15000);
    const run = await s.exec(`return { head: document.querySelector('.run-head h2').textContent,
      card: document.querySelector('.run-status').textContent, live: !!document.querySelector('.run-status .pulse.live'),
      stop: !!document.querySelector('[data-act="runStop"]') };`);
    assert.equal(run.head, '正在运行');
    assert.match(run.card, new RegExp(`^运行中 · .*http://127\\.0\\.0\\.1:${port}/v1`));
    assert.deepEqual([run.live, run.stop], [true, true]);
    const st = (await s.invoke('server_status', {})).ok;
    assert.deepEqual([st.running, st.ready, st.model_path], [true, true, paths.chatModel]);
    assert.equal(engine(), pid, 'the engine was not restarted');
    assert.deepEqual(enginesOf(s.home).llama, 1);
    assert.ok(existsSync(`/proc/${pid}`), 'the engine runs on');
    // Its log as far as the program keeps it.
    assert.equal(await s.exec(`return document.getElementById('logs').textContent.includes(arguments[0]);`, [logged]), true,
      'the engine\'s log is shown again');

    // The download as it goes on, in its row: its bar where it is, from the
    // first look at the new page to the end, and then the finished mark.
    await openRepo();
    await s.record('row', `(() => { const b = document.querySelector('${slot} .dl-top b');
      if (b) return { label: b.textContent, pause: !!document.querySelector('${slot} .dl-pause') };
      return document.querySelector('${slot}').textContent; })()`);
    hf.release();
    const file = join(paths.models, REPO.replace('/', '__'), FILE);
    await waitFor(() => existsSync(file), 60000, 'the download to finish');
    assert.ok(readFileSync(file).equals(LONG), 'the file whole, as the server sent it');
    await s.waitFor(`!document.querySelector('${slot} .dl-box') && /下载完成/.test(document.querySelector('${slot}').textContent)`, 15000);
    const seen = await s.recorded('row');
    const bars = seen.slice(0, seen.findIndex((b) => typeof b === 'string'));
    assert.ok(bars.length >= 2 && bars.every((b) => b && b.pause && /^\d+(\.\d)?%$/.test(b.label)), `a running bar all along: ${JSON.stringify(seen)}`);
    const pct = bars.map((b) => parseFloat(b.label));
    assert.ok(pct[0] >= 45 && pct.every((v, i) => i === 0 || v > pct[i - 1]), `from where it was, onwards: ${JSON.stringify(seen)}`);
    assert.match(seen.at(-1), /^下载完成/);
  } finally {
    try {
      await s.close();
    } finally {
      hf.srv.close();
    }
  }
});
