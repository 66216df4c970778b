// The Run page in the real window against the stand-in engine: choose a
// model, start it, watch the loading stages, reach the address card, stop;
// then a server that crashes once ready is restarted automatically, and with
// automatic restarts off the chat page shows the crash banner.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, readFileSync, chmodSync, renameSync, existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { createServer } from 'node:net';
import { Session, BIN, tinyGguf as gguf } from './harness.mjs';

const STANDIN = resolve(BIN, '..', 'tests', 'server', 'llama-server');

function freePort() {
  return new Promise((res) => {
    const srv = createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => res(port));
    });
  });
}

let s;
let home;
let model;
const shots = process.env.SX_SHOT_DIR;
const shot = async (name) => {
  // The first capture of a session can show a frame from before the last redraw.
  if (shots) await s.screenshot();
  if (shots) writeFileSync(join(shots, name), Buffer.from(await s.screenshot(), 'base64'));
};
// The stand-in's behaviour for its next start.
const behave = (lines) => writeFileSync(join(home, 'engine.env'), lines.map((l) => 'export ' + l + '\n').join(''));

before(async () => {
  const port = await freePort();
  s = await Session.start({
    width: 1366,
    height: 900,
    prepare: (h) => {
      home = h;
      const data = join(h, 'data', 'Sarvenix');
      const eng = join(data, 'engines', 'llama-b10470-bin');
      mkdirSync(eng, { recursive: true });
      const script = join(eng, 'llama-server');
      writeFileSync(script, `#!/bin/sh\n. '${join(h, 'engine.env')}'\nexec '${STANDIN}' "$@"\n`);
      chmodSync(script, 0o755);
      writeFileSync(join(data, 'engines', 'engine.json'), JSON.stringify({ tag: 'b10470', variant: 'cpu', server_path: script }));
      const dir = join(h, 'models', 'org__E2E-GGUF');
      mkdirSync(dir, { recursive: true });
      model = join(dir, 'E2E-Q4_K_M.gguf');
      writeFileSync(model, gguf());
      writeFileSync(join(data, 'settings.json'), JSON.stringify({ models_dir: join(h, 'models'), port }));
      writeFileSync(join(h, 'engine.env'), 'export FAKE_LLAMA_LOAD_MS=2500\n');
    },
  });
  await s.waitFor('typeof S === "object" && typeof go === "function" && S.settings != null');
});
after(async () => { if (s) await s.close(); });

test('choose, start, watch the stages, reach the address, stop', async () => {
  await s.exec('go("run"); return null;');
  await s.waitFor('S.run.plan != null && S.run.path != null', 30000);
  assert.equal(await s.exec('return S.run.path;'), model);
  await s.waitFor('!!document.querySelector(".run-plan .layer")', 10000);
  await shot('run-plan.png');

  // While the engine loads, the busy marks change a few times a second,
  // never at the display's rate: under software rendering each frame
  // composites the whole window on the CPU the engine needs. They are read
  // each time the page changes while it loads: the load can be over before
  // a test on a busy machine looks.
  await s.record('loading', `document.getElementById('runLoad') && S.run.load && S.run.load.running ? document.getAnimations()
    .filter((a) => a.playState === 'running' && a.effect && a.effect.getComputedTiming().iterations === Infinity)
    .map((a) => {
      // A CSS animation's timing is on each keyframe; a stepped one changes
      // only at its steps.
      const t = a.effect.getComputedTiming();
      const segments = a.effect.getKeyframes().slice(0, -1).map((k) => k.easing);
      const steps = segments.map((e) => /^steps\\((\\d+)/.exec(e));
      const stepped = t.easing === 'linear' && steps.length > 0 && steps.every(Boolean);
      return { on: a.effect.target && (a.effect.target.id || a.effect.target.className), easing: segments.join(' '), stepped,
        perSecond: stepped ? steps.reduce((n, m) => n + Number(m[1]), 0) / (t.duration / 1000) : -1 }; }) : null`);
  await s.click('#runStart');
  await shot('run-loading.png');
  await s.waitFor('S.server.ready && !S.run.starting', 30000);
  const loading = (await s.recorded('loading')).filter(Boolean);
  assert.ok(loading.length > 0, 'the loading card was shown');
  assert.ok(loading.some((endless) => endless.some((a) => a.on === 'run-dot')), 'the busy dot shows the load: ' + JSON.stringify(loading));
  for (const a of loading.flat()) assert.ok(a.stepped && a.perSecond <= 4, 'changes too often: ' + JSON.stringify(a));
  const card = await s.exec('return document.querySelector(".run-status").textContent;');
  const port = await s.exec('return S.server.port;');
  assert.ok(card.includes(`http://127.0.0.1:${port}/v1`), card);
  assert.match(card, /运行中 · /);
  const logs = await s.exec('return S.logs.length;');
  assert.ok(logs > 3);
  await shot('run-ready.png');

  await s.click('[data-act="runStop"]');
  await s.waitFor('!S.server.running', 10000);
  assert.equal(await s.exec('return !!document.querySelector("#runStart");'), true);
});

test('the launch command follows a port another program takes while the page stays open; the start runs what it shows', async () => {
  behave(['FAKE_LLAMA_LOAD_MS=200']);
  await s.exec('go("run"); return null;');
  await s.waitFor('S.run.plan != null && !!document.querySelector(".run-cmd")', 30000);
  await s.click('.run-args summary');
  const shown = () => s.exec('return document.querySelector(".run-cmd").textContent;');
  const before = / --port (\d+)$/.exec(await shown());
  assert.ok(before, await shown());
  const port = Number(before[1]);
  // Another program listens on that port; the page is not left.
  const other = createServer();
  await new Promise((r) => other.listen(port, '127.0.0.1', r));
  try {
    await s.waitFor(`document.querySelector(".run-cmd").textContent.endsWith(" --port ${port + 1}")`, 15000);
    await shot('run-port-taken.png');
    await s.click('#runStart');
    await s.waitFor('!!document.getElementById("runLoad")', 15000);
    await shot('run-port-starting.png');
    await s.waitFor('S.server.ready && !S.run.starting', 30000);
    assert.equal(await s.exec('return S.server.port;'), port + 1);
    assert.match(await shown(), new RegExp(` --port ${port + 1}$`));
    await s.click('[data-act="runStop"]');
    await s.waitFor('!S.server.running', 10000);
  } finally {
    await new Promise((r) => other.close(r));
  }
  // The port free again: so says the page, still without being left.
  await s.waitFor(`document.querySelector(".run-cmd").textContent.endsWith(" --port ${port}")`, 15000);
});

test('a crash after ready restarts the model; with restarts off the banner shows', async () => {
  behave(['FAKE_LLAMA_LOAD_MS=200', 'FAKE_LLAMA_CRASH_AFTER_MS=3000']);
  await s.exec('go("run"); settle(startModel({})); return null;');
  await s.waitFor('S.server.ready && !S.run.starting', 30000);
  // The crash, then the automatic restart reaching ready again.
  await s.waitFor('S.crashTimes.length === 1 && S.server.ready && !S.run.starting', 30000);
  assert.equal(await s.exec('return S.crash;'), null);

  await s.exec('S.settings.auto_restart = false; go("chat"); return null;');
  await s.waitFor('S.crash != null', 30000);
  const crash = await s.exec('return S.crash;');
  assert.equal(crash.model_path, model);
  assert.equal(crash.gpu_error, false);
  await s.waitFor('!!document.querySelector(".crash-banner")', 5000);
  const banner = await s.exec('return document.querySelector(".crash-banner").textContent;');
  assert.match(banner, /模型进程意外退出/);
  await shot('run-crash-banner.png');
  behave(['FAKE_LLAMA_LOAD_MS=200']);
  await s.click('.crash-banner [data-act="restartModel"]');
  await s.waitFor('S.server.ready && S.page === "chat" && S.crash == null', 30000);
});

// A SIGKILL of the engine (what the kernel's out-of-memory killer sends)
// while a chat answer streams: the model comes back by itself, the Run log
// says what happened, and neither page is left saying the crash stands.
test('a SIGKILL of the engine while it answers is logged and restarted; the Run page shows it', async () => {
  // A story that goes on for longer than any busy machine takes to see it begin.
  behave(['FAKE_LLAMA_LOAD_MS=200', 'FAKE_LLAMA_TOKEN_MS=200', 'FAKE_LLAMA_ANSWER=' + '从前有座山山里有座庙庙里有个老和尚在讲故事'.repeat(10)]);
  await s.exec(`S.settings.auto_restart = true; S.crash = null; S.crashTimes = []; S.run.path = arguments[0]; go("run");
    settle(startModel({})); return null;`, [model]);
  await s.waitFor('S.server.ready && !S.run.starting', 30000);
  const engine = () => Number(readFileSync(join(home, 'data', 'Sarvenix', 'llama-server.pid'), 'utf8').split(' ')[0]);
  const first = engine();
  await s.exec(`S.src = { type: 'local' }; S.chats = []; S.chatId = null; go('chat'); return null;`);
  await s.type('#msgInput', '讲个长故事');
  await s.click('.composer .send');
  // The answer has begun (and stays begun, whenever the test looks).
  await s.waitFor('curChat().messages.length === 2 && curChat().messages[1].content.length > 0', 10000);
  process.kill(first, 'SIGKILL');
  await s.waitFor('S.crashTimes.length === 1 && S.server.ready && !S.run.starting && !S.streaming', 30000);
  assert.notEqual(engine(), first);
  // The answer's own note says why it broke off; no banner stays over a model that is back.
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(await s.exec('return S.crash;'), null);
  await s.exec('go("run"); return null;');
  await s.waitFor('!!document.getElementById("logs")', 5000);
  const run = await s.exec(`return { head: document.querySelector('.run-head h2').textContent,
    log: document.getElementById('logs').textContent };`);
  assert.equal(run.head, '正在运行');
  assert.match(run.log, /^\[Sarvenix\] 模型进程意外退出（结束信号 SIGKILL），正在自动重启（第 1 次）/);

  // With restarts off the crash stands on the Run page as on the chat page.
  await s.exec('S.settings.auto_restart = false; return null;');
  process.kill(engine(), 'SIGKILL');
  await s.waitFor('S.crash != null && !S.server.running', 30000);
  await s.waitFor('!!document.querySelector(".run-page .crash-banner")', 5000);
  assert.equal(await s.exec(`return document.querySelector('.run-head h2').textContent;`), '模型进程意外退出');
  assert.match(await s.exec(`return document.getElementById('logs').textContent;`), /\[Sarvenix\] 模型进程意外退出（结束信号 SIGKILL）/);
  await s.exec('S.settings.auto_restart = true; S.crash = null; return null;');
  behave(['FAKE_LLAMA_LOAD_MS=200']);
});

test('a running model the library no longer lists stays stoppable; removing the running model stops it first', async () => {
  behave(['FAKE_LLAMA_LOAD_MS=200']);
  await s.exec('go("run"); return null;');
  await s.waitFor('S.run.path != null', 30000);
  await s.exec('settle(startModel({})); return null;');
  await s.waitFor('S.server.ready && !S.run.starting', 30000);

  // The file goes away under the running engine: the library is empty, the
  // server runs on, and the Run page still shows it with its stop button.
  const aside = join(home, 'aside.gguf');
  renameSync(model, aside);
  await s.exec('settle(loadLocal()); return null;');
  await s.waitFor('Array.isArray(S.local) && S.local.length === 0', 15000);
  await s.exec('go("run"); return null;');
  await s.waitFor('!!document.querySelector(".run-page .run-status")', 10000);
  assert.match(await s.exec('return document.querySelector(".run-page").textContent;'), /还没有模型/);
  await shot('run-empty-running.png');
  await s.click('.run-page [data-act="runStop"]');
  await s.waitFor('!S.server.running', 10000);
  await s.waitFor('!document.querySelector(".run-page .run-status")', 10000);

  // Back in the library and running: removing it from the Models page asks,
  // stops the server, then deletes the file.
  renameSync(aside, model);
  await s.exec('settle(loadLocal()); return null;');
  await s.waitFor('Array.isArray(S.local) && S.local.length === 1', 15000);
  await s.exec('go("run"); return null;');
  await s.waitFor('S.run.path != null', 30000);
  await s.exec('settle(startModel({})); return null;');
  await s.waitFor('S.server.ready && !S.run.starting', 30000);
  await s.exec('window.__asked = []; window.confirm = async (m) => { window.__asked.push(m); return true; }; S.modelsTab = "local"; go("models"); return null;');
  await s.waitFor('!!document.querySelector(\'[data-act="removeLocal"]\')', 10000);
  await s.click('[data-act="removeLocal"]');
  await s.waitFor('!S.server.running && Array.isArray(S.local) && S.local.length === 0', 15000);
  const asked = await s.exec('return window.__asked;');
  assert.equal(asked.length, 1);
  assert.match(asked[0], /正在运行/);
  assert.equal(existsSync(model), false);
});
