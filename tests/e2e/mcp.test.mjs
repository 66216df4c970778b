// The real window: the "files" template added in the MCP manager, saved and
// connected, then a chat against the stand-in provider that reads a file
// through the server's tool after the user allowed it.
import { test } from 'node:test';
import { execFileSync, spawn } from 'node:child_process';
import net from 'node:net';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { BIN, Session, processesOf, waitFor, writeProviders } from './harness.mjs';
import { startProvider, scriptedModel } from '../apis/standin_provider.mjs';

const SCRIPTED = resolve(dirname(fileURLToPath(import.meta.url)), '..', 'mcp', 'scripted_server.mjs');
const CLOSE = resolve(BIN, '..', 'tests', 'shell', 'wm_close');
const PEERS = resolve(dirname(fileURLToPath(import.meta.url)), '..', 'mcp', 'peers', 'node_modules', '@modelcontextprotocol');

test('files template: save, connect, and a chat reads a file after confirmation', async () => {
  const work = mkdtempSync(join(tmpdir(), 'sx-mcp-e2e-'));
  const docs = join(work, 'docs');
  mkdirSync(docs);
  const note = join(docs, 'note.txt');
  writeFileSync(note, 'MCP 文件内容 42\n');
  // The template starts the server through npx; this one runs the installed
  // copy instead of fetching it.
  const bin = join(work, 'bin');
  mkdirSync(bin);
  writeFileSync(join(bin, 'npx'), `#!/bin/sh
[ "$1" = "-y" ] && shift
pkg="$1"; shift
case "$pkg" in
  @modelcontextprotocol/server-filesystem) exec node "${join(PEERS, 'server-filesystem', 'dist', 'index.js')}" "$@" ;;
esac
echo "no such package here: $pkg" >&2
exit 127
`);
  chmodSync(join(bin, 'npx'), 0o755);

  const prov = await startProvider({ toolCall: { match: /read_text_file/, arguments: { path: note } } });
  const s = await Session.start({
    width: 1366,
    height: 768,
    env: { PATH: bin + ':' + process.env.PATH },
    prepare: (home) => {
      const dir = join(home, 'data', 'Sarvenix');
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, 'apis.json'), JSON.stringify([
        { id: 'tools', name: '工具', base_url: prov.url + '/tools/v1', key: 'k-tools', model: 'm' },
      ]), { mode: 0o600 });
    },
  });
  try {
    await s.waitFor('typeof S === "object" && typeof go === "function" && typeof actions.openMcp === "function"');
    // The chat's tool menu (where "管理" opens the manager) is not in this build yet.
    await s.execAsync('await actions.openMcp({}); return null;');
    await s.waitFor('document.getElementById("mcp-text")');
    await s.click('[data-act="mcpTpl"][data-k="files"]');
    await s.exec(`const ed = document.getElementById('mcp-text');
      ed.value = ed.value.replace('/home/你的用户名/Documents', ${JSON.stringify(docs)}); return null;`);
    await s.click('[data-act="mcpSave"]');
    try {
      await s.waitFor(`(() => { const b = document.querySelector('.mcp-card[data-server="files"] .mcp-badge');
        return b && b.textContent === '已连接'; })()`, 60000);
    } catch (e) {
      throw new Error(e.message + '\nstatus: ' + JSON.stringify(await s.invoke('mcp_status')) +
        '\nerr: ' + (await s.exec('return mcpUi.err + " | " + (document.getElementById("mcp-list") || {}).innerHTML + " | " + JSON.stringify(MCP.list.map((x) => x.state)) + " | " + mcpUi.timer;')));
    }
    if (process.env.SX_SHOT_DIR) writeFileSync(join(process.env.SX_SHOT_DIR, 'mcp-manager.png'), Buffer.from(await s.screenshot(), 'base64'));
    assert.match(await s.exec(`return document.querySelector('.mcp-card[data-server="files"] .mcp-kind').textContent;`),
      /本机程序 · secure-filesystem-server/);
    const file = join(s.home, 'data', 'Sarvenix', 'mcp.json');
    assert.equal(statSync(file).mode & 0o777, 0o600);
    await s.click('.mcp-foot [data-act="mcpClose"]');
    await s.waitFor('!document.getElementById("mcp-host")');

    await s.execAsync(`await loadApis(); S.src = { type: 'api', id: 'tools', model: '' }; S.useTools = true;
      S.chats = []; S.chatId = null; go('chat'); return null;`);
    await s.type('#msgInput', '读一下 note.txt');
    await s.click('.composer .send');
    await s.waitFor('document.getElementById("confirm-allow")', 20000);
    assert.equal(await s.text('#confirm-title'), '模型想调用「files」的工具 read_text_file');
    await s.click('#confirm-allow');
    await s.waitFor('!S.streaming', 20000);
    const last = await s.exec(`const m = curChat().messages[curChat().messages.length - 1];
      return { content: m.content, steps: m.steps.map((x) => [x.label, x.status, x.result]) };`);
    assert.deepEqual(last.steps, [['files · read_text_file「' + (note.length > 30 ? note.slice(0, 30) + '…' : note) + '」', 'done', 'MCP 文件内容 42\n']]);
    assert.equal(last.content, '工具结果：MCP 文件内容 42\n');
    await s.waitFor(`/MCP 文件内容 42/.test(document.querySelector('.msgs, #msgs, main').textContent)`, 10000);
    const posts = prov.requests.filter((r) => r.method === 'POST');
    assert.equal(posts.length, 2);
    assert.ok(JSON.parse(posts[0].body).tools.some((t) => t.function.name === 'mcp_files__read_text_file'));
  } finally {
    await s.close();
    await prov.close();
    rmSync(work, { recursive: true, force: true });
  }
});

// A server that answered the handshake and then stopped reading its input,
// sent a call too large for the pipe: the call ends at its time-out, a
// restart does not hang, a window closed while such a call is still writing
// lets the program end, and the next start opens a window.
test('a server that stops reading holds up neither a call, a restart nor the exit', async () => {
  const s = await Session.start({
    prepare: (home) => {
      const dir = join(home, 'data', 'Sarvenix');
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, 'mcp.json'), JSON.stringify({ mcpServers: { deaf: { command: 'node', args: [SCRIPTED, 'deaf'], timeout: 10 } } }),
        { mode: 0o600 });
    },
  });
  const home = s.home;
  const bigCall = `invoke('mcp_call', { server: 'deaf', tool: 'echo', args: { message: 'x'.repeat(300000) } })`;
  const ready = async () => {
    await waitFor(async () => {
      const r = await s.invoke('mcp_status');
      return r.ok && r.ok[0] && r.ok[0].state === 'ready';
    }, 30000, 'the server connected');
    // It stops reading a moment after its tool list.
    await new Promise((r) => setTimeout(r, 300));
  };
  try {
    await s.waitFor('typeof invoke === "function"');
    await ready();
    let t0 = Date.now();
    const call = await s.execAsync(`try { return { ok: await ${bigCall} }; } catch (e) { return { err: e }; }`);
    assert.equal(call.err, '等了 10 秒还没有结果，已放弃');
    assert.ok(Date.now() - t0 < 14000, `the call took ${Date.now() - t0} ms`);
    t0 = Date.now();
    const again = await s.invoke('mcp_restart', { name: 'deaf' });
    assert.ok(again.ok, JSON.stringify(again.err));
    assert.ok(Date.now() - t0 < 5000, `the restart took ${Date.now() - t0} ms`);
    await ready();
    await s.exec(`${bigCall}.catch(() => {}); return null;`);
    await new Promise((r) => setTimeout(r, 500));
    // Closed as by the window's close button (the driver's own close leaves
    // the window up).
    execFileSync(CLOSE, [s.xwin().id], { env: { ...process.env, DISPLAY: s.x.display }, timeout: 5000 });
    // The program ends on its own (the driver would kill it later), and its
    // server with it.
    const left = () => processesOf(home).filter((p) => p.cmd.split(' ')[0] === BIN || p.cmd.includes(SCRIPTED));
    await waitFor(() => left().length === 0, 10000, 'the program and its server to end after the window closed');
  } finally {
    // Fails when the program or its server is still running.
    await s.close({ keepHome: true });
  }
  const next = await Session.start({ home });
  try {
    assert.equal(await next.exec('return document.readyState;'), 'complete');
  } finally {
    await next.close();
  }
});

// Closing the window ends the servers as they expect to be ended: one that
// saves its state when its input ends, and one that saves it when asked to
// end, both keep it.
test('closing the window lets the servers end on their own terms', async () => {
  const markers = mkdtempSync(join(tmpdir(), 'sx-mcp-end-'));
  const saves = join(markers, 'saves'), holds = join(markers, 'holds-on');
  const s = await Session.start({
    prepare: (home) => {
      const dir = join(home, 'data', 'Sarvenix');
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, 'mcp.json'), JSON.stringify({
        mcpServers: {
          saves: { command: 'node', args: [SCRIPTED, 'saves', saves] },
          holds: { command: 'node', args: [SCRIPTED, 'holds-on', holds] },
        },
      }), { mode: 0o600 });
    },
  });
  const home = s.home;
  try {
    await s.waitFor('typeof invoke === "function"');
    await waitFor(async () => {
      const r = await s.invoke('mcp_status');
      return r.ok && r.ok.length === 2 && r.ok.every((e) => e.state === 'ready');
    }, 30000, 'both servers connected');
    execFileSync(CLOSE, [s.xwin().id], { env: { ...process.env, DISPLAY: s.x.display }, timeout: 5000 });
    const left = () => processesOf(home).filter((p) => p.cmd.split(' ')[0] === BIN || p.cmd.includes(SCRIPTED));
    await waitFor(() => left().length === 0, 10000, 'the program and its servers to end after the window closed');
    assert.match(readFileSync(saves, 'utf8'), /^start \d+\neof\n$/);
    assert.match(readFileSync(holds, 'utf8'), /^start \d+\nterm\n$/);
  } finally {
    await s.close();
    rmSync(markers, { recursive: true, force: true });
  }
});

// Waits (bounded) until the first configured server is connected.
async function firstServerReady(s) {
  await waitFor(async () => {
    const r = await s.invoke('mcp_status');
    return r.ok && r.ok[0] && r.ok[0].state === 'ready';
  }, 30000, 'the server connected');
}

// The user stops an answer a second into an auto-approved tool call that
// takes 30 s: the answer ends at once, the server is told that the user
// cancelled the call, and a message sent right after goes out and is
// answered.
test('the stop during a tool call ends it at once, and the next message goes out', async () => {
  const agent = scriptedModel({
    等一下: [{ calls: [['mcp_slow__slow', '{"ms":30000}']] }, { content: '等完了。' }],
    还在吗: [{ content: '在。' }],
  });
  const prov = await startProvider({ agent });
  const s = await Session.start({
    width: 1366,
    height: 768,
    prepare: (home) => {
      writeProviders(home, [{ id: 'agent', name: '替身', base_url: prov.url + '/agent/v1', key: 'k', model: 'm' }]);
      writeFileSync(join(home, 'data', 'Sarvenix', 'mcp.json'),
        JSON.stringify({ mcpServers: { slow: { command: 'node', args: [SCRIPTED, 'slow'], autoApprove: true } } }), { mode: 0o600 });
    },
  });
  try {
    await s.waitFor('typeof S === "object" && typeof go === "function"');
    await firstServerReady(s);
    await s.execAsync(`await loadApis(); setSrc({ type: 'api', id: 'agent', model: '' }); S.useTools = true;
      S.chats = []; S.chatId = null; go('chat'); return null;`);
    await s.type('#msgInput', '等一下');
    await s.keys('\uE007');
    try {
      await s.waitFor(`S.streaming && curChat().messages[1] && curChat().messages[1].steps.length === 1 &&
        curChat().messages[1].steps[0].status === 'running'`, 20000);
    } catch (e) {
      throw new Error(e.message + '\nchat: ' + JSON.stringify(await s.exec('return curChat() && curChat().messages;')) +
        '\nrequests: ' + JSON.stringify(prov.requests.map((r) => r.method + ' ' + r.url)));
    }
    await new Promise((r) => setTimeout(r, 1000));
    await s.click('.composer .send.stop');
    // Not when the server answers, 29 s later.
    await s.waitFor('!S.streaming', 10000);
    assert.deepEqual(await s.exec(`return curChat().messages[1].steps.map((x) => [x.label, x.status, x.result]);`),
      [['slow · slow', 'stopped', '已停止']]);
    const seen = await s.invoke('mcp_call', { server: 'slow', tool: 'seen', args: {} });
    assert.ok(seen.ok, JSON.stringify(seen.err));
    assert.deepEqual(JSON.parse(seen.ok.text).map((x) => x.reason), ['user cancelled']);

    const posts = () => prov.requests.filter((r) => r.method === 'POST').length;
    const before = posts();
    await s.type('#msgInput', '还在吗');
    await s.keys('\uE007');
    await s.waitFor('!S.streaming && curChat().messages.length === 4 && curChat().messages[3].done', 20000);
    assert.equal(posts(), before + 1);
    assert.equal(await s.exec('return curChat().messages[3].content;'), '在。');
    assert.equal(await s.exec(`return document.getElementById('msgInput').value;`), '');
  } finally {
    await s.close();
    await prov.close();
  }
});

// The reference server over streamable HTTP on a loopback port below the
// ephemeral range (another is tried when that one is taken), started again
// on the same port by `restart`.
async function everythingHttp() {
  const js = join(PEERS, 'server-everything', 'dist', 'index.js');
  const LOOPBACK = resolve(dirname(fileURLToPath(import.meta.url)), '..', 'mcp', 'loopback_only.mjs');
  const open = (port) => new Promise((done) => {
    const c = net.connect(port, '127.0.0.1', () => { c.destroy(); done(true); });
    c.on('error', () => done(false));
  });
  const srv = { port: 0, child: null };
  const startOn = async (port) => {
    // A port another program listens on answers at once: the server's own
    // failure to listen there might come only after the wait below on a busy
    // machine, and the test would talk to that other program.
    if (await open(port)) return false;
    const child = spawn('node', ['--import', LOOPBACK, js, 'streamableHttp'], { env: { ...process.env, PORT: String(port) }, stdio: 'ignore' });
    let ended = false;
    child.on('exit', () => { ended = true; });
    for (let i = 0; i < 300 && !ended && !(await open(port)); i++) await new Promise((r) => setTimeout(r, 20));
    // A server that could not listen ends at once.
    await new Promise((r) => setTimeout(r, 200));
    if (ended) return false;
    srv.port = port;
    srv.child = child;
    return true;
  };
  for (let i = 0; i < 3 && !srv.child; i++) await startOn(20000 + Math.floor(Math.random() * 12000));
  srv.kill = async () => {
    if (!srv.child || srv.child.exitCode !== null) return;
    const gone = new Promise((r) => srv.child.on('exit', r));
    srv.child.kill('SIGKILL');
    await gone;
  };
  srv.restart = async () => {
    await srv.kill();
    return startOn(srv.port);
  };
  return srv;
}

// The reference server restarted on its port no longer knows the session:
// the next call connects again and goes through, and the manager's status
// stays true to it.
test('a streamable HTTP server restarted on its port is used again', async () => {
  const srv = await everythingHttp();
  assert.ok(srv.child, 'the reference server listens');
  const s = await Session.start({
    prepare: (home) => {
      const dir = join(home, 'data', 'Sarvenix');
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, 'mcp.json'), JSON.stringify({ mcpServers: { http: { url: `http://127.0.0.1:${srv.port}/mcp` } } }),
        { mode: 0o600 });
    },
  });
  const call = (message) => s.execAsync(`try { return { ok: await invoke('mcp_call', { server: 'http', tool: 'echo', args: { message: ${JSON.stringify(message)} } }) }; } catch (e) { return { err: String(e) }; }`);
  try {
    await s.waitFor('typeof invoke === "function"');
    await firstServerReady(s);
    assert.deepEqual(await call('before'), { ok: { text: 'Echo: before', images: [], is_error: false } });
    assert.ok(await srv.restart(), `port ${srv.port} was taken meanwhile`);
    assert.deepEqual(await call('after'), { ok: { text: 'Echo: after', images: [], is_error: false } });
    const st = (await s.invoke('mcp_status')).ok[0];
    assert.equal(st.state, 'ready');
  } finally {
    await s.close();
    await srv.kill();
  }
});
