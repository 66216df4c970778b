// What the window itself costs while the engine works, in the real window
// under Xvfb (software rendering, as on a VM or a machine without a working
// GPU driver): the CPU of the program's own processes (sarvenix and its
// WebKit web and network processes, from /proc/<pid>/stat) in cores, over a
// few seconds of each phase -- a model loading (the stand-in engine holds
// its load), the model running idle, an answer streaming (the stand-in
// streams it a character at a time) -- as the page is and with every
// animation and transition switched off. Then start -> ready through the
// page with the Run page showing, against the bare stand-in engine started
// with the same arguments.
// Usage: node bench/window/run.mjs [build folder]   (prints figures)
// Targets: each phase at most 0.3 core; the start within 100 ms of the bare engine.
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync, chmodSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { join, resolve } from 'node:path';
import http from 'node:http';
import { Session, freePort, processesOf, waitFor, tinyGguf } from '../../tests/e2e/harness.mjs';

const build = resolve(process.argv[2] || 'build');
const STANDIN = join(build, 'tests', 'server', 'llama-server');
const SECONDS = Number(process.env.SX_BENCH_SECONDS || 3);
const HZ = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()) || 100;
const OWN = new Set(['sarvenix', 'WebKitWebProces', 'WebKitNetworkPr', 'WebKitGPUProces']);
const NOANIM = '*,*::before,*::after{animation:none!important;transition:none!important}';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const ROUNDS = 7;
const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];

function ticks(pid) {
  try {
    const st = readFileSync(`/proc/${pid}/stat`, 'latin1');
    const f = st.slice(st.lastIndexOf(')') + 2).split(' ');
    return Number(f[11]) + Number(f[12]);
  } catch (_) {
    return null;
  }
}
function comm(pid) {
  try { return readFileSync(`/proc/${pid}/comm`, 'latin1').trim(); } catch (_) { return ''; }
}

// Cores used by the program's processes (and, apart, by the X server) over
// `seconds`.
async function cores(s, seconds = SECONDS) {
  const pids = processesOf(s.home).map((p) => p.pid).filter((p) => OWN.has(comm(p)));
  const x = s.x.proc.pid;
  const a = new Map(pids.map((p) => [p, ticks(p)]));
  const ax = ticks(x);
  const t0 = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const dt = Number(process.hrtime.bigint() - t0) / 1e9;
  let used = 0;
  const by = {};
  for (const p of pids) {
    const b = ticks(p);
    if (b == null || a.get(p) == null) continue;
    used += b - a.get(p);
    const c = comm(p).replace(/^WebKit(\w{3}).*/, '$1');
    by[c] = (by[c] || 0) + (b - a.get(p)) / HZ / dt;
  }
  return { own: used / HZ / dt, x: (ticks(x) - ax) / HZ / dt, by };
}

const animOff = (s, off) => s.exec(`let st = document.getElementById('bench-noanim');
  if (${off} && !st) { st = document.createElement('style'); st.id = 'bench-noanim'; st.textContent = ${JSON.stringify(NOANIM)}; document.head.appendChild(st); }
  if (!${off} && st) st.remove();
  return null;`);

// One phase: as the page is, then with animations off, then as is again
// (the phase may drift while it lasts; the two "as is" figures bracket it).
async function phase(s, name, still) {
  const on1 = await cores(s);
  await animOff(s, true);
  await sleep(300);
  const off = await cores(s);
  await animOff(s, false);
  const on2 = await cores(s);
  if (still && !(await s.exec(`return !!(${still});`))) console.log(`  (note: the ${name} phase ended while measured)`);
  const on = (on1.own + on2.own) / 2;
  console.log(`${name.padEnd(22)} ${on.toFixed(2).padStart(6)} cores  (animations off ${off.own.toFixed(2)})` +
    `   Xvfb ${((on1.x + on2.x) / 2).toFixed(2)} / ${off.x.toFixed(2)}` +
    `   [${on1.own.toFixed(2)}, ${on2.own.toFixed(2)}]  ${on <= 0.3 ? 'ok' : 'OVER 0.3'}` +
    `   (${Object.entries(on2.by).map(([k, v]) => k + ' ' + v.toFixed(2)).join(', ')})`);
  return { on, off: off.own };
}

function prepare(home, port) {
  const data = join(home, 'data', 'Sarvenix');
  const eng = join(data, 'engines', 'llama-b10470-bin');
  mkdirSync(eng, { recursive: true });
  const script = join(eng, 'llama-server');
  writeFileSync(script, `#!/bin/sh\n. '${join(home, 'engine.env')}'\nexec '${STANDIN}' "$@"\n`);
  chmodSync(script, 0o755);
  writeFileSync(join(data, 'engines', 'engine.json'), JSON.stringify({ tag: 'b10470', variant: 'cpu', server_path: script }));
  const dir = join(home, 'models', 'org__Bench-GGUF');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'Bench-Q4_K_M.gguf'), tinyGguf());
  writeFileSync(join(data, 'settings.json'), JSON.stringify({ models_dir: join(home, 'models'), port }));
  writeFileSync(join(home, 'engine.env'), '');
}
const behave = (home, vars) =>
  writeFileSync(join(home, 'engine.env'), Object.entries(vars).map(([k, v]) => `export ${k}='${v}'\n`).join(''));

function health(port) {
  return new Promise((res) => {
    const r = http.get({ host: '127.0.0.1', port, path: '/health', timeout: 1000 }, (rs) => { rs.resume(); res(rs.statusCode); });
    r.on('error', () => res(0));
    r.on('timeout', () => { r.destroy(); res(0); });
  });
}

// The stand-in alone with the arguments the program gave it: exec -> /health 200.
async function bareStart(argv, env, port) {
  const t0 = process.hrtime.bigint();
  const child = spawn(STANDIN, argv, { env: { ...process.env, ...env }, stdio: 'ignore' });
  try {
    await waitFor(async () => (await health(port)) === 200, 30000, 'the bare engine to be ready');
    return Number(process.hrtime.bigint() - t0) / 1e6;
  } finally {
    child.kill('SIGKILL');
    await new Promise((r) => (child.exitCode !== null || child.signalCode ? r() : child.once('exit', r)));
  }
}

if (!existsSync(STANDIN)) throw new Error('no stand-in engine at ' + STANDIN);
const port = await freePort();
let home;
const s = await Session.start({
  width: 1366, height: 900, binOverride: join(build, 'sarvenix'),
  prepare: (h) => { home = h; prepare(h, port); },
});
try {
  await s.waitFor('typeof S === "object" && typeof go === "function" && S.settings != null && S.chatStore === "ready"', 30000);
  await s.exec('go("run"); return null;');
  await s.waitFor('S.run.plan != null && S.run.path != null', 30000);
  console.log(`window CPU in cores over ${SECONDS} s (sarvenix + WebKit processes; Xvfb apart), as is (animations off):`);

  // Loading: the stand-in holds its load long enough for all three windows.
  const answer = Array.from({ length: 60 }, (_, i) => `第${i}句：本地模型正在一个字一个字地回答。`).join('\n\n');
  behave(home, { FAKE_LLAMA_LOAD_MS: String((SECONDS * 3 + 8) * 1000), FAKE_LLAMA_TOKEN_MS: '15', FAKE_LLAMA_ANSWER: answer });
  await s.exec('settle(startModel({})); return null;');
  await s.waitFor('!!document.getElementById("runLoad") && S.server.running && !S.server.ready', 20000);
  // Past the start's own work (the page drawn anew, the first log lines).
  await sleep(2000);
  await phase(s, 'model loading', 'S.server.running && !S.server.ready');
  await s.waitFor('S.server.ready && !S.run.starting', 60000);

  // Idle: the Run page with the model running; then the chat page.
  await sleep(1500);
  await phase(s, 'running idle (Run)');
  await s.exec(`S.src = { type: 'local' }; S.chatId = null; newChat(); go('chat'); return null;`);
  await sleep(1500);
  await phase(s, 'running idle (chat)');

  // Streaming: about 15 ms a character for a long answer.
  await s.type('#msgInput', '请慢慢回答');
  await s.click('.composer .send');
  await s.waitFor('S.streaming && curChat().messages[1] && curChat().messages[1].content.length > 5', 20000);
  await phase(s, 'answer streaming', 'S.streaming');
  await s.waitFor('!S.streaming', 120000);

  // Start -> ready through the page with the Run page showing, against the
  // bare engine with the same arguments.
  const record = join(home, 'argv.rec');
  const quick = { FAKE_LLAMA_LOAD_MS: '300', FAKE_LLAMA_RECORD_FILE: record };
  behave(home, quick);
  await s.execAsync('await stopModel(); go("run"); return null;');
  await s.waitFor('!S.server.running && !!document.querySelector("#runStart")', 20000);
  const app = [], bare = [];
  for (let i = 0; i < ROUNDS; i++) {
    rmSync(record, { force: true });
    const ms = await s.execAsync(`const t0 = performance.now(); await startModel({});
      if (!S.server.ready) throw new Error('not ready: ' + S.run.error); return performance.now() - t0;`);
    if (typeof ms !== 'number') throw new Error('start failed: ' + JSON.stringify(ms));
    app.push(ms);
    const argv = readFileSync(record, 'latin1').split('\n')[0].split('\0').filter(Boolean);
    const p = Number(argv[argv.indexOf('--port') + 1]);
    await s.execAsync('await stopModel(); return null;');
    await s.waitFor('!S.server.running', 20000);
    bare.push(await bareStart(argv, { FAKE_LLAMA_LOAD_MS: '300' }, p));
  }
  const d = med(app) - med(bare);
  console.log(`start -> ready (Run page): sarvenix ${med(app).toFixed(0)} ms, bare engine ${med(bare).toFixed(0)} ms, ` +
    `difference ${d.toFixed(0)} ms  ${d <= 100 ? 'ok' : 'OVER 100 ms'}   (medians of ${ROUNDS}; best ${Math.min(...app).toFixed(0)} / ${Math.min(...bare).toFixed(0)} ms; all: ${app.map((v) => v.toFixed(0)).join(' ')} / ${bare.map((v) => v.toFixed(0)).join(' ')})`);
  console.log('targets: each phase at most 0.3 core; start within 100 ms of the bare engine');
} finally {
  await s.close();
}
