// Drives the real Sarvenix window under Xvfb through WebKitWebDriver.
// Every wait is bounded; everything started here is stopped in close().
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import assert from 'node:assert/strict';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import net from 'node:net';
import http from 'node:http';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const BIN = resolve(process.env.SARVENIX_BIN || 'build/sarvenix');
const DEAD = 'http://127.0.0.1:9';

export async function freePort() {
  return new Promise((res, rej) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => res(p)); });
    s.on('error', rej);
  });
}

export async function waitFor(pred, ms, what) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await pred()) return;
    await sleep(50);
  }
  throw new Error(`timed out waiting for ${what}`);
}

async function request(method, url, body, ms = 30000) {
  const ctl = new AbortController();
  const t = setTimeout(() => ctl.abort(), ms);
  try {
    const r = await fetch(url, {
      method,
      headers: body ? { 'content-type': 'application/json' } : undefined,
      body: body ? JSON.stringify(body) : undefined,
      signal: ctl.signal,
    });
    const j = await r.json();
    if (j.value && j.value.error) throw new Error(`${j.value.error}: ${j.value.message}`);
    return j.value;
  } finally {
    clearTimeout(t);
  }
}

// Processes started for a session: its home folder is in their environment
// (everything the program starts inherits it) or on their command line.
export function processesOf(home) {
  const out = [];
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid) || Number(pid) === process.pid) continue;
    try {
      const env = readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0');
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0').filter(Boolean);
      // A zombie has given everything back; its parent reaps it.
      if (/^\d+ \(.*\) Z /.test(readFileSync(`/proc/${pid}/stat`, 'latin1'))) continue;
      if (env.includes(`HOME=${home}`) || cmd.some((a) => a.includes(home))) out.push({ pid: Number(pid), cmd: cmd.join(' ') });
    } catch (_) {
      // Gone meanwhile, or not ours to read.
    }
  }
  return out;
}

// The runner's environment in a UTF-8 locale, whatever the runner's own (LANG
// may be unset): GTK gives a window's title to X in the locale's encoding
// only where that can carry it, and X tools read titles through the locale.
export function utf8Env() {
  const { LC_ALL, LC_CTYPE, LC_MESSAGES, ...env } = process.env;
  return { ...env, LANG: 'C.UTF-8' };
}

// The fields of a process's stat line after its name, its state first
// (then its parent, its process group, …), or null once it is gone.
export function statFields(pid) {
  try {
    return readFileSync(`/proc/${pid}/stat`, 'latin1').replace(/^.*\) /, '').split(' ');
  } catch (_) {
    return null;
  }
}

// CPU time (clock ticks) of a session's web processes, by process id.
export function webProcessCpu(home) {
  const out = new Map();
  for (const p of processesOf(home)) {
    if (!/WebKitWebProcess/.test(p.cmd)) continue;
    const f = statFields(p.pid);
    if (f) out.set(p.pid, Number(f[11]) + Number(f[12]));
  }
  return out;
}

// The driver ends its session when the page's web process dies. Another
// driver is attached to the running program, through the inspector server
// the first one started it with, and the session goes on with it.
export async function reattach(s) {
  const server = processesOf(s.home).map((p) => {
    try {
      return readFileSync(`/proc/${p.pid}/environ`, 'latin1').split('\0').find((e) => e.startsWith('WEBKIT_INSPECTOR_SERVER='));
    } catch (_) {
      return null;
    }
  }).find(Boolean);
  assert(server, 'the program has an inspector server');
  try { s.driver.kill('SIGKILL'); } catch (_) {}
  s.port = await freePort();
  s.driver = spawn('WebKitWebDriver', [`--port=${s.port}`, `--target=${server.split('=')[1]}`], { env: s.env, stdio: ['ignore', 'ignore', 'pipe'] });
  s.reap();
  s.driver.stderr.on('data', (d) => { s.driverLog += d; });
  s.base = `http://127.0.0.1:${s.port}`;
  await waitFor(async () => {
    try { const r = await request('GET', `${s.base}/status`, null, 1000); return r && r.ready; } catch (_) { return false; }
  }, 15000, 'WebKitWebDriver');
  const v = await request('POST', `${s.base}/session`, { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': {} } } }, 30000);
  s.id = v.sessionId;
  s.url = `${s.base}/session/${s.id}`;
}

function u32(n) { const b = Buffer.alloc(4); b.writeUInt32LE(n); return b; }
function u64(n) { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(n)); return b; }
function str(s) { const b = Buffer.from(s, 'utf8'); return Buffer.concat([u64(b.length), b]); }

// One tensor's info (name, dimensions, type, data offset): a model holds its
// weights in tensors, and a file without any is refused.
export function ggufTensor(name, dims, type = 12) {
  return Buffer.concat([str(name), u32(dims.length), ...dims.map(u64), u32(type), u64(0)]);
}

// A small GGUF header of a llama-shaped model.
export function tinyGguf() {
  const kv = [
    [str('general.architecture'), u32(8), str('llama')],
    [str('general.name'), u32(8), str('E2E Model')],
    [str('llama.block_count'), u32(4), u32(32)],
    [str('llama.context_length'), u32(4), u32(8192)],
    [str('llama.embedding_length'), u32(4), u32(4096)],
    [str('llama.attention.head_count'), u32(4), u32(32)],
    [str('llama.attention.head_count_kv'), u32(4), u32(8)],
  ];
  return Buffer.concat([Buffer.from('GGUF'), u32(3), u64(1), u64(kv.length), ...kv.flat(),
    ggufTensor('token_embd.weight', [4096, 32000]), Buffer.alloc(4096)]);
}

// The head of a ranged answer as a file server gives it ("bytes=N-" or
// "bytes=N-M"): 416 past the end (answered here, null returned), else 206
// or a whole 200 with its length set; the body still to send is returned.
export function rangedHead(req, res, data) {
  const m = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range || '');
  const from = m ? Number(m[1]) : 0;
  const to = m && m[2] !== '' ? Math.min(Number(m[2]), data.length - 1) : data.length - 1;
  res.setHeader('content-type', 'application/octet-stream');
  if (m && from >= data.length) {
    res.statusCode = 416;
    res.setHeader('content-range', `bytes */${data.length}`);
    res.end();
    return null;
  }
  const body = data.subarray(from, to + 1);
  res.statusCode = m ? 206 : 200;
  if (m) res.setHeader('content-range', `bytes ${from}-${to}/${data.length}`);
  res.setHeader('content-length', body.length);
  return body;
}

export class Xvfb {
  static async start(width = 1920, height = 1080) {
    for (let n = 90 + Math.floor(Math.random() * 400); ; n++) {
      if (existsSync(`/tmp/.X11-unix/X${n}`) || existsSync(`/tmp/.X${n}-lock`)) continue;
      const proc = spawn('Xvfb', [`:${n}`, '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'], { stdio: 'ignore' });
      const x = new Xvfb(proc, n);
      try {
        // A busy machine can take a while to bring the server up. Another
        // run may have picked the same number a moment before: its socket
        // appears too, but only the server that holds the lock is ours (ours
        // then ends, and the next number is tried).
        await waitFor(() => (x.holdsLock() && existsSync(`/tmp/.X11-unix/X${n}`)) || proc.exitCode !== null, 30000, 'Xvfb');
      } catch (e) { await x.stop(); throw e; }
      if (proc.exitCode === null) return x;
      x.removeLeftovers();
    }
  }
  constructor(proc, n) { this.proc = proc; this.n = n; this.display = `:${n}`; }
  // SIGTERM lets the server remove its lock file and socket; one that does
  // not end in time is killed, and what it left is removed, so displays
  // are not used up by stale locks over many runs.
  async stop() {
    const p = this.proc;
    if (p.exitCode === null && p.signalCode === null) {
      const ended = new Promise((r) => p.once('exit', r));
      try { p.kill('SIGTERM'); } catch (_) {}
      const late = await Promise.race([ended.then(() => false), sleep(3000).then(() => true)]);
      if (late) {
        try { p.kill('SIGKILL'); } catch (_) {}
        await Promise.race([ended, sleep(2000)]);
      }
    }
    this.removeLeftovers();
  }
  // The display's lock names the server that holds it.
  holdsLock() {
    try { return Number(readFileSync(`/tmp/.X${this.n}-lock`, 'utf8').trim()) === this.proc.pid; } catch (_) { return false; }
  }
  // Only what this server made.
  removeLeftovers() {
    if (!this.holdsLock()) return;
    const lock = `/tmp/.X${this.n}-lock`;
    try { rmSync(lock, { force: true }); } catch (_) {}
    try { rmSync(`/tmp/.X11-unix/X${this.n}`, { force: true }); } catch (_) {}
  }
}

// A process beside this one that ends what a session still open had
// started once this process is gone, however it ended (the runner's time
// limit kills a test file that hangs): see reaper.mjs. It is told of each
// session as it opens and closes.
let reaper = null;
function tellReaper(message) {
  if (!reaper) {
    // Its own process group: a Ctrl+C that ends the run does not end it first.
    reaper = spawn(process.execPath, [fileURLToPath(new URL('./reaper.mjs', import.meta.url))],
      { stdio: ['pipe', 'ignore', 'ignore'], detached: true });
    reaper.unref();
    reaper.stdin.unref();
    reaper.stdin.on('error', () => {});
  }
  reaper.stdin.write(JSON.stringify(message) + '\n');
}

// API providers as the program keeps them, for a session's `prepare`.
// A script for the page: each shown quantisation selector of the Models page
// against the text of its widest choice.
export const QUANTS_JS = `const c = document.createElement('canvas').getContext('2d');
  return [...document.querySelectorAll('.c-quant select')].filter((s) => s.getClientRects().length).map((s) => {
    c.font = getComputedStyle(s).font;
    const text = Math.max(...[...s.options].map((o) => c.measureText(o.textContent).width));
    return { width: s.getBoundingClientRect().width, text, label: s.options[s.selectedIndex].textContent };
  });`;

export function writeProviders(home, list) {
  const dir = join(home, 'data', 'Sarvenix');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'apis.json'), JSON.stringify(list), { mode: 0o600 });
}

// Whether something listens on the loopback port.
function listening(port) {
  return new Promise((res) => {
    const c = net.connect(port, '127.0.0.1');
    c.once('connect', () => { c.destroy(); res(true); });
    c.once('error', () => res(false));
  });
}

// A terminal of its own with an interactive bash on it, as a person has one
// (util-linux's `script` holds the terminal's other side): what is typed
// goes to the terminal (Ctrl+C as '\x03'), and closing it hangs up the
// shell, which passes the hang-up on to each of its jobs' process groups.
export class Terminal {
  static start(env, cwd) {
    const t = new Terminal();
    t.out = '';
    t.proc = spawn('script', ['-qfec', 'exec bash --norc --noprofile -i', '/dev/null'],
      { env: { ...env, PS1: '$ ' }, cwd, stdio: ['pipe', 'pipe', 'ignore'] });
    t.proc.stdout.on('data', (d) => { t.out += d; });
    t.proc.stdin.on('error', () => {});
    return t;
  }
  type(text) { this.proc.stdin.write(text); }
  // The terminal's window closed: its side of the terminal goes.
  async close() {
    const p = this.proc;
    if (p.exitCode !== null || p.signalCode !== null) return;
    const ended = new Promise((r) => p.once('exit', r));
    try { p.kill('SIGKILL'); } catch (_) {}
    await Promise.race([ended, sleep(5000)]);
  }
}

// The program itself, however it was started: not the relay it leaves in
// the group it was started in, nor the copy of it that watches its children.
export function programOf(s) {
  return processesOf(s.home).filter((p) => p.cmd.split(' ')[0] === BIN || p.cmd.split(' ')[0] === s.bin).filter((p) => {
    try {
      return !['sarvenix-watch', 'sarvenix-relay'].includes(readFileSync(`/proc/${p.pid}/comm`, 'latin1').trim());
    } catch (_) {
      return false;
    }
  });
}

// One program under one driver on its own display, with its own home folder.
export class Session {
  // `home`: run in the home folder of an earlier session (closed with
  // keepHome), as the same user starting the program again.
  // `prompts`: the driver's handling of page dialogs it did not open
  // ("ignore" leaves them up, as a user would meet them).
  // `wm`: a window manager to run on the display first (e.g. 'openbox').
  // `shell`: the program is started as a person starts it, by this command
  // line typed into an interactive bash on a terminal of the session's own
  // (`{bin}` stands for the program with its arguments, e.g. 'nohup {bin} &');
  // the driver then attaches to it, and `s.terminal` types and closes.
  static async start({ width = 1920, height = 1080, args = [], env = {}, prepare = null, binOverride = null, home = null, prompts = null, wm = null, shell = null } = {}) {
    const bin = binOverride || BIN;
    if (!existsSync(bin)) throw new Error(`no program at ${bin}`);
    const s = new Session();
    s.bin = bin;
    s.home = home || mkdtempSync(join(tmpdir(), 'sx-e2e-'));
    mkdirSync(join(s.home, 'data'), { recursive: true });
    // What the program and its web processes leave in their runtime and
    // temporary folders (the sound server's sockets, temporary files) goes
    // with the home.
    mkdirSync(join(s.home, 'run'), { recursive: true, mode: 0o700 });
    mkdirSync(join(s.home, 'tmp'), { recursive: true });
    if (prepare) prepare(s.home);
    try {
      s.net = http.createServer((req, res) => res.end('ok'));
      await new Promise((r) => s.net.listen(0, '127.0.0.1', r));
      s.x = await Xvfb.start(width, height);
      s.reap();
    } catch (e) {
      // Nothing of a session that never started may keep the test file open.
      await s.close().catch(() => {});
      throw e;
    }
    s.reach = `http://127.0.0.1:${s.net.address().port}`;
    s.env = {
      ...utf8Env(), DISPLAY: s.x.display, HOME: s.home, XDG_DATA_HOME: join(s.home, 'data'),
      XDG_CONFIG_HOME: join(s.home, 'config'), XDG_CACHE_HOME: join(s.home, 'cache'),
      XDG_RUNTIME_DIR: join(s.home, 'run'), TMPDIR: join(s.home, 'tmp'),
      // Sound goes nowhere: the JACK sink keeps a registry under a fixed name
      // in /dev/shm whatever the environment says.
      GST_PLUGIN_FEATURE_RANK: 'jackaudiosink:NONE,jackaudiosrc:NONE',
      NO_AT_BRIDGE: '1', DBUS_SESSION_BUS_ADDRESS: 'disabled:',
      // The page follows the system language; tests read its own (Chinese)
      // texts unless they choose another.
      LANGUAGE: 'zh_CN',
      // Nothing of a test may leave the machine. The start-up task probes
      // HuggingFace, its mirror and GitHub: unless a test brings stand-ins of
      // its own, they answer from here as a network where all is reachable.
      SARVENIX_HF_ENDPOINT: s.reach, SARVENIX_HF_MIRROR: s.reach, SARVENIX_GITHUB_API: s.reach,
      SARVENIX_GITHUB: DEAD, SARVENIX_MODELSCOPE: DEAD, ...env,
    };
    if (wm) {
      s.wm = spawn(wm, wm === 'openbox' ? ['--sm-disable'] : [], { env: s.env, stdio: 'ignore' });
      s.reap();
      const env = { ...process.env, DISPLAY: s.x.display };
      // Up once it has taken the screen: it names itself on the root window.
      await waitFor(() => {
        try { return /window id/.test(execFileSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env, timeout: 5000 }).toString()); } catch (_) { return false; }
      }, 15000, wm).catch(async (e) => { await s.close().catch(() => {}); throw e; });
    }
    s.port = await freePort();
    let target = [];
    if (shell) {
      const inspector = await freePort();
      const quoted = [bin, '--automation', ...args].map((a) => `'${a.replaceAll("'", "'\\''")}'`).join(' ');
      s.terminal = Terminal.start({ ...s.env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` }, join(s.home, 'tmp'));
      s.reap();
      s.terminal.type(shell.replaceAll('{bin}', quoted) + '\n');
      target = [`--target=127.0.0.1:${inspector}`];
      await waitFor(() => listening(inspector), 30000, 'the program started from the terminal to take the driver')
        .catch(async (e) => { const out = s.terminal.out; await s.close().catch(() => {}); throw new Error(`${e.message}\n${out}`); });
    }
    s.driver = spawn('WebKitWebDriver', [`--port=${s.port}`, ...target], { env: s.env, stdio: ['ignore', 'ignore', 'pipe'] });
    s.reap();
    s.driverLog = '';
    s.driver.stderr.on('data', (d) => { s.driverLog += d; });
    s.base = `http://127.0.0.1:${s.port}`;
    try {
      await waitFor(async () => {
        try { const r = await request('GET', `${s.base}/status`, null, 1000); return r && r.ready; } catch (_) { return false; }
      }, 15000, 'WebKitWebDriver');
      const v = await request('POST', `${s.base}/session`, {
        capabilities: { alwaysMatch: {
          'webkitgtk:browserOptions': { binary: bin, args: ['--automation', ...args] },
          ...(prompts ? { unhandledPromptBehavior: prompts } : {}),
        } },
      }, 30000);
      s.id = v.sessionId;
      s.url = `${s.base}/session/${s.id}`;
      await s.waitFor('typeof invoke === "function" && document.readyState === "complete"', 15000);
    } catch (e) {
      const left = await s.close().then(() => '', (c) => `\n${c.message}`);
      throw new Error(`${e.message}\n${s.driverLog}${left}`);
    }
    return s;
  }

  // Tells the reaper what to end should this process go with the session open.
  reap() {
    const started = [this.x && this.x.proc, this.wm, this.driver, this.terminal && this.terminal.proc].filter(Boolean);
    tellReaper({ open: this.home, display: this.x ? this.x.n : null, xvfb: this.x ? this.x.proc.pid : null,
      started: started.map((p) => [p.pid, p.spawnargs[0]]) });
  }
  exec(script, args = []) { return request('POST', `${this.url}/execute/sync`, { script, args }); }
  // Runs an async function body; `done` is the last argument.
  execAsync(body, args = []) {
    return request('POST', `${this.url}/execute/async`, {
      script: `const done = arguments[arguments.length - 1]; (async () => { ${body} })().then(done, (e) => done({ __error: String(e && e.message || e) }));`,
      args,
    });
  }
  // Calls a command through the page interface; resolves {ok} or {err}.
  invoke(name, args = {}) {
    return this.execAsync(`try { return { ok: await invoke(${JSON.stringify(name)}, ${JSON.stringify(args)}) }; } catch (e) { return { err: e }; }`);
  }
  async waitFor(expr, ms = 10000) {
    await waitFor(async () => { try { return !!(await this.exec(`return !!(${expr});`)); } catch (_) { return false; } }, ms, expr);
  }
  // From now on, keeps in the page each value the page expression `expr`
  // takes as the page's markup changes (a value equal to the one before is
  // kept once). What the page shows only while something runs (a live line,
  // a progress, a busy mark) can come and go between two looks of a test on
  // a busy machine: the test waits for the end, then reads `recorded(name)`.
  async record(name, expr) {
    await this.exec(`const kept = []; let last;
      const look = () => { let v = null; try { v = (${expr}); } catch (_) {}
        const j = JSON.stringify(v === undefined ? null : v); if (j !== last) { last = j; kept.push(JSON.parse(j)); } };
      const watch = new MutationObserver(look);
      watch.observe(document.documentElement, { subtree: true, childList: true, characterData: true, attributes: true });
      (window.__records = window.__records || {})[arguments[0]] = { kept, watch }; look(); return null;`, [name]);
  }
  // What `record(name)` kept, and it stops keeping.
  async recorded(name) {
    return this.exec(`const r = window.__records[arguments[0]]; r.watch.disconnect(); return r.kept;`, [name]);
  }
  async find(css) {
    const v = await request('POST', `${this.url}/element`, { using: 'css selector', value: css });
    return Object.values(v)[0];
  }
  // A redraw between finding the element and clicking it replaces the
  // element: find it again.
  async click(css) {
    for (let i = 0; ; i++) {
      try {
        const id = await this.find(css);
        return await request('POST', `${this.url}/element/${id}/click`, {});
      } catch (e) {
        // A box is laid out when it first comes into view (answerview.js):
        // until the next frame its buttons cannot be clicked.
        const later = /^element not interactable/.test(e.message);
        if (i >= (later ? 20 : 4) || !(later || /^stale element reference/.test(e.message))) throw e;
        if (later) await sleep(50);
      }
    }
  }
  // A redraw between finding the element and reading or typing into it
  // replaces the element (a busy machine makes that likelier): find it
  // again, a few times at most.
  async onElement(css, act) {
    for (let i = 0; ; i++) {
      try {
        return await act(await this.find(css));
      } catch (e) {
        if (i >= 4 || !/^stale element reference/.test(e.message)) throw e;
      }
    }
  }
  async type(css, text) { return this.onElement(css, (id) => request('POST', `${this.url}/element/${id}/value`, { text })); }
  // Two clicks of the real pointer in quick succession on the element's centre.
  async doubleClick(css) {
    const r = await this.exec(`const b = document.querySelector(arguments[0]).getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2];`, [css]);
    const press = [{ type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }];
    const move = { type: 'pointerMove', origin: 'viewport', x: Math.round(r[0]), y: Math.round(r[1]) };
    return request('POST', `${this.url}/actions`, {
      actions: [{ type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' }, actions: [move, ...press, ...press] }],
    });
  }
  async text(css) { return this.onElement(css, (id) => request('GET', `${this.url}/element/${id}/text`)); }
  async keys(value) {
    return request('POST', `${this.url}/actions`, {
      actions: [{ type: 'key', id: 'kb', actions: [...value].flatMap((k) => [{ type: 'keyDown', value: k }, { type: 'keyUp', value: k }]) }],
    });
  }
  // Keys pressed together (e.g. ['\uE009', 'v'] for Ctrl+V), let go in reverse.
  async chord(keys) {
    return request('POST', `${this.url}/actions`, {
      actions: [{ type: 'key', id: 'kb', actions: [...keys.map((k) => ({ type: 'keyDown', value: k })), ...[...keys].reverse().map((k) => ({ type: 'keyUp', value: k }))] }],
    });
  }
  // Saves a screenshot into $SX_SHOT_DIR (when set) once the page has painted.
  async shot(name) {
    if (!process.env.SX_SHOT_DIR) return;
    await this.execAsync('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;');
    writeFileSync(join(process.env.SX_SHOT_DIR, name), Buffer.from(await this.screenshot(), 'base64'));
  }
  rect() { return request('GET', `${this.url}/window/rect`); }
  setRect(rect) { return request('POST', `${this.url}/window/rect`, rect); }
  // The window as the screen shows it (base64 PNG). Taken from the X server,
  // not the driver: without a GPU the window paints its page without
  // compositing, and the driver's screenshot then never answers.
  async screenshot() {
    const env = { ...process.env, DISPLAY: this.x.display };
    const png = execFileSync('import', ['-window', this.xwin().id, 'png:-'], { env, timeout: 20000, maxBuffer: 256 << 20 });
    return png.toString('base64');
  }
  // X11 facts of the main window (xwininfo/xprop from x11-utils).
  xwin() {
    const env = { ...process.env, DISPLAY: this.x.display };
    const info = execFileSync('xwininfo', ['-name', 'Sarvenix', '-int'], { env, timeout: 5000 }).toString();
    const id = /Window id: (\d+)/.exec(info)[1];
    const num = (k) => Number(new RegExp(`${k}:\\s+(-?\\d+)`).exec(info)[1]);
    const hints = execFileSync('xprop', ['-id', id, 'WM_HINTS'], { env, timeout: 5000 }).toString();
    return { id, x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'), width: num('Width'), height: num('Height'), hints };
  }
  // Colours [r, g, b] at points of the page (its CSS pixels), as the screen
  // shows them: also what lies over the page, such as the code preview's
  // own view, which the driver's screenshot does not see.
  screenPixels(points) {
    const w = this.xwin();
    const env = { ...process.env, DISPLAY: this.x.display };
    const file = join(this.home, 'screen-' + Date.now() + '.png');
    execFileSync('import', ['-window', 'root', file], { env, timeout: 20000 });
    try {
      return points.map(([x, y]) => execFileSync('convert', [file, '-format', '%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]',
        '-crop', `1x1+${Math.round(w.x + x)}+${Math.round(w.y + y)}`, 'info:'], { timeout: 10000 }).toString().split(',').map(Number));
    } finally {
      rmSync(file, { force: true });
    }
  }
  // The id of a shown window of this display whose title matches `title` (a
  // regular expression, as xdotool takes it), or '' while there is none.
  findWindow(title) {
    const env = { ...utf8Env(), DISPLAY: this.x.display };
    try {
      return execFileSync('xdotool', ['search', '--onlyvisible', '--name', title], { env, timeout: 5000 }).toString().trim().split('\n')[0];
    } catch (_) {
      return '';
    }
  }
  // Closes every shown window of the display but the main one, as a close
  // button does: a dialog a failing test left up would take the input of
  // the tests after it.
  closeDialogs() {
    const env = { ...utf8Env(), DISPLAY: this.x.display };
    for (const id of this.otherWindows()) {
      try { execFileSync(resolve(BIN, '..', 'tests', 'shell', 'wm_close'), [id], { env, timeout: 5000 }); } catch (_) {}
    }
  }
  // The ids of the display's shown windows but the main one.
  otherWindows() {
    const env = { ...utf8Env(), DISPLAY: this.x.display };
    let main = '';
    try { main = this.xwin().id; } catch (_) {}
    try {
      return execFileSync('xdotool', ['search', '--onlyvisible', '--name', '.'], { env, timeout: 5000 })
        .toString().trim().split('\n').filter((i) => i && i !== main);
    } catch (_) {
      return [];  // none is shown
    }
  }
  async closeWindow() {
    try { await request('DELETE', `${this.url}/window`, null, 10000); } catch (_) {}
  }
  // Closes the main window as its close button does (WM_DELETE_WINDOW), so
  // the program goes through its own close path, and waits until it has
  // ended. (closeWindow only ends the driver's session.)
  async quit(ms = 20000) {
    const bin = this.bin;
    const running = () => processesOf(this.home).filter((p) => p.cmd.split(' ')[0] === bin);
    assert(running().length, 'the program runs before it is closed');
    execFileSync(resolve(BIN, '..', 'tests', 'shell', 'wm_close'), [this.xwin().id],
      { env: { ...process.env, DISPLAY: this.x.display }, timeout: 5000 });
    await waitFor(() => running().length === 0, ms, 'the program to end after its window was closed');
  }
  // Stops the engine the test may have started, ends the session, and
  // fails when anything started for the session outlives it. `keepHome`
  // leaves the home folder for a later session.
  async close({ keepHome = false } = {}) {
    try {
      if (this.url) {
        await request('POST', `${this.url}/execute/async`, {
          script: `const done = arguments[arguments.length - 1]; invoke('stop_model', {}).then(() => done(null), () => done(null));`,
          args: [],
        }, 15000).catch(() => {});
        await request('DELETE', this.url, null, 5000).catch(() => {});
      }
    } finally {
      // What still runs of a job of its shell then gets the hang-up, as
      // when a person closes the terminal.
      if (this.terminal) await this.terminal.close();
      try { this.driver && this.driver.kill('SIGKILL'); } catch (_) {}
      try { this.wm && this.wm.kill('SIGKILL'); } catch (_) {}
      if (this.x) await this.x.stop();
      this.net && this.net.close();
    }
    let left = [];
    let doing = '';
    if (this.home) {
      const end = Date.now() + 15000;
      while ((left = processesOf(this.home)).length && Date.now() < end) await sleep(100);
      // What each was doing, looked at before it is killed.
      if (left.length) doing = await leftoversReport(left);
      for (const p of left) { try { process.kill(p.pid, 'SIGKILL'); } catch (_) {} }
      if (!keepHome) try { rmSync(this.home, { recursive: true, force: true }); } catch (_) {}
    }
    if (this.home) tellReaper({ closed: this.home });
    if (left.length) {
      // The program's error output passes through its driver's, or goes to
      // the terminal it was started from.
      const said = tail((this.driverLog || '') + (this.terminal ? this.terminal.out : ''));
      throw new Error(`still running after the session ended:\n${left.map((p) => `${p.pid} ${p.cmd}`).join('\n')}\n\n${doing}` +
        `\n\nthe last lines the driver and the program wrote:\n${said || '(none)'}`);
    }
  }
}

// The program called `name` that the PATH leads to, or null.
function onPath(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    if (dir && existsSync(join(dir, name))) return join(dir, name);
  }
  return null;
}

// Keeps the end of a text that may run long: its last `lines` lines, each
// cut to a length a failure message can carry.
function tail(text, lines = 40, width = 400) {
  return text.split('\n').filter((l) => l.trim()).slice(-lines)
    .map((l) => (l.length > width ? l.slice(0, width) + ' …' : l)).join('\n');
}

function cut(text, max) { return text.length > max ? `${text.slice(0, max)}\n… (${text.length - max} more characters)` : text; }

// Each thread of the process as the kernel sees it: its name, its state,
// the kernel function it waits in, and (readable by root only) its kernel
// stack. Nothing here stops the process.
function threadsOf(pid) {
  const read = (f) => { try { return readFileSync(f, 'latin1').trim(); } catch (_) { return ''; } };
  let tids;
  try { tids = readdirSync(`/proc/${pid}/task`).map(Number).sort((a, b) => a - b); } catch (_) { return '  gone meanwhile'; }
  const status = read(`/proc/${pid}/status`);
  const field = (k) => (new RegExp(`^${k}:\\s*(.*)$`, 'm').exec(status) || [])[1] || '?';
  // A kill that has not taken yet (a thread that cannot be woken holds the
  // process) stays pending.
  const pending = ['ShdPnd', 'SigPnd'].map((k) => BigInt(`0x${field(k) === '?' ? '0' : field(k)}`)).reduce((a, b) => a | b);
  const names = [[9, 'SIGKILL'], [15, 'SIGTERM'], [1, 'SIGHUP'], [2, 'SIGINT']].filter(([n]) => pending & (1n << BigInt(n - 1))).map(([, n]) => n);
  const out = [`  ${field('Name')}, ${field('State')}, parent ${field('PPid')}${names.length ? `, ${names.join(' and ')} pending` : ''}, ${tids.length} threads:`];
  for (const tid of tids.slice(0, 100)) {
    const dir = `/proc/${pid}/task/${tid}`;
    const state = (/\) (\S)/.exec(read(`${dir}/stat`)) || [])[1] || '?';
    const wchan = read(`${dir}/wchan`);
    const call = read(`${dir}/syscall`).split(' ')[0];
    out.push(`    thread ${tid} "${read(`${dir}/comm`)}" ${state}${wchan && wchan !== '0' ? ` in ${wchan}` : ''}${call ? ` (system call ${call})` : ''}`);
    // Every stack ends in the same entry from user space: left out.
    for (const line of read(`${dir}/stack`).split('\n')) if (line && !/\] (do_syscall_64|entry_SYSCALL)/.test(line)) out.push(`      ${line}`);
  }
  if (tids.length > 100) out.push(`    … and ${tids.length - 100} more threads`);
  return cut(out.join('\n'), 32000);
}

// Every thread's own stack from gdb, which stops the process for as long
// as it takes to read them. Bounded by `ms`: a gdb that does not end then
// is killed, and what it wrote by then is kept.
function gdbStacks(gdb, pid, ms) {
  return new Promise((res) => {
    let text = '';
    // Symbols come from this machine alone: a debuginfod server would be a
    // request beyond it.
    const g = spawn(gdb, ['-batch', '-nx', '-iex', 'set debuginfod enabled off', '-p', String(pid), '-ex', 'thread apply all bt 40'],
      { env: { ...process.env, DEBUGINFOD_URLS: '' }, stdio: ['ignore', 'pipe', 'pipe'] });
    const keep = (d) => { if (text.length < 200000) text += d; };
    g.stdout.on('data', keep);
    g.stderr.on('data', keep);
    const late = setTimeout(() => { try { g.kill('SIGKILL'); } catch (_) {} }, ms);
    const done = (why) => {
      clearTimeout(late);
      // What gdb says of its own loading is no part of the stacks.
      const lines = text.split('\n').filter((l) => l.trim() && !/^\[(New LWP|Thread debugging|Inferior \d+ .*detached)|^Using host libthread_db|^\d+\t/.test(l));
      res(cut(`  gdb${why}:\n${lines.map((l) => `    ${l}`).join('\n')}`, 96000));
    };
    g.on('error', (e) => done(` could not run (${e.message})`));
    g.on('close', (code, sig) => done(sig ? ` was ended after ${ms / 1000} s` : ''));
  });
}

// What each process a session left behind was doing, for the failure that
// names it: its threads' states and kernel waits, and each thread's stack
// where gdb is installed (`gdb`: its path, or null). Some at most, each
// bounded, all at once.
export async function leftoversReport(left, { gdb = onPath('gdb'), gdbMs = 30000 } = {}) {
  const shown = left.slice(0, 6);
  const parts = await Promise.all(shown.map(async (p) => {
    const threads = threadsOf(p.pid);
    const stacks = gdb ? await gdbStacks(gdb, p.pid, gdbMs) : '  (no gdb on the PATH: no stacks of its own)';
    return `process ${p.pid} ${p.cmd}\n${threads}\n${stacks}`;
  }));
  if (left.length > shown.length) parts.push(`(${left.length - shown.length} more not shown)`);
  return parts.join('\n\n');
}
