// Loads the page into a jsdom window the way the web view does: the index
// page's markup, the native shell's globals (as stand-ins the test controls),
// then every script of the index page in its order, as classic scripts that
// share one global scope.
import { readFileSync, existsSync, mkdtempSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import vm from 'node:vm';
import { JSDOM, VirtualConsole } from 'jsdom';

export const UI_DIR = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'ui');

const REPO = join(UI_DIR, '..');
let openccText = null;

// The Traditional Chinese converter is written at build time from OpenCC's
// tables; tests write their own copy the same way, once per process, in a
// folder that goes once the script is read.
export function openccScript() {
  if (openccText === null) {
    const dir = mkdtempSync(join(tmpdir(), 'sx-opencc-'));
    try {
      const file = join(dir, 'opencc-cn2t.js');
      execFileSync('cmake', [
        '-DTOOL=opencc_dict', '-DDATA=/usr/share/opencc',
        `-DTEMPLATE=${join(REPO, 'scripts', 'i18n', 'opencc-cn2t.in.js')}`,
        `-DWORK=${dir}`, `-DOUT=${file}`,
        '-P', join(REPO, 'cmake', 'opencc_run.cmake'),
      ]);
      openccText = readFileSync(file, 'utf8');
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }
  return openccText;
}

export function readUi(name) {
  if (name === 'opencc-cn2t.js' && !existsSync(join(UI_DIR, name))) return openccScript();
  return readFileSync(join(UI_DIR, name), 'utf8');
}

// The script files of the index page, in the order the page runs them.
export function scriptOrder(html = readUi('index.html')) {
  return [...html.matchAll(/<script\b[^>]*\bsrc="([^"]+)"[^>]*>/g)].map((m) => m[1]);
}

// Lets pending promise callbacks and zero-delay timers run.
export async function flush(win, rounds = 4) {
  for (let i = 0; i < rounds; i++) await new Promise((r) => win.setTimeout(r, 0));
}

/**
 * options:
 *   commands: map of command name -> value, or function(args) returning a value,
 *             a promise, or throwing; a missing name rejects like the shell does.
 *   storage:  local-storage entries set before any script runs (raw texts).
 *   fullscreen: initial full-screen state of the window.
 *   version:  what getVersion answers (an Error instance rejects).
 *   extra:    scripts run after the index page's scripts, as a later page file would.
 *   start:    wait for the page's own start-up (default true).
 *   prefersDark: whether the desktop asks for dark colours (page.setSystemDark changes it).
 *   languages: the browser's preferred languages (default ["zh-CN"], the
 *             page's own language, so nothing is translated unless asked).
 *   mcpStartRefresh: let the MCP status reads the page schedules at start-up run.
 */
export async function loadPage(options = {}) {
  const { commands = {}, storage = {}, fullscreen = false, version = '3.2.0', extra = [], start = true, languages = ['zh-CN'], prefersDark = false, mcpStartRefresh = false } = options;
  const html = readUi('index.html');
  // Errors thrown inside the page's listeners are collected, not printed;
  // closing the page fails on any that the test did not take.
  const errors = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on('jsdomError', (e) => errors.push(e));
  virtualConsole.on('error', (...a) => errors.push(a));
  const dom = new JSDOM(html, {
    url: 'http://localhost/index.html',
    runScripts: 'outside-only',
    pretendToBeVisual: true,
    virtualConsole,
  });
  const win = dom.window;
  const ctx = dom.getInternalVMContext();

  for (const [k, v] of Object.entries(storage)) win.localStorage.setItem(k, v);
  Object.defineProperty(win.navigator, 'languages', { configurable: true, get: () => languages.slice() });
  Object.defineProperty(win.navigator, 'language', { configurable: true, get: () => languages[0] });
  // The desktop's colour scheme as the web view reports it.
  const media = { dark: prefersDark, listeners: new Set() };
  win.matchMedia = (q) => ({
    media: q,
    get matches() {
      return /prefers-color-scheme:\s*dark/.test(q) ? media.dark : false;
    },
    addEventListener: (type, fn) => media.listeners.add(fn),
    removeEventListener: (type, fn) => media.listeners.delete(fn),
  });
  // A script the page writes into the document while it is parsed (the
  // language pack) runs right after the script that wrote it.
  const written = [];
  win.document.write = (html) => {
    for (const m of String(html).matchAll(/<script\b[^>]*\bsrc="([^"]+)"/g)) written.push(m[1]);
  };

  const calls = [];
  const listeners = new Map();
  const state = { fullscreen, timers: [] };

  win.invoke = (name, args) => {
    calls.push({ name, args });
    if (!Object.hasOwn(commands, name)) return Promise.reject(`Command ${name} not found`);
    const h = commands[name];
    try {
      return Promise.resolve(typeof h === 'function' ? h(args) : h);
    } catch (e) {
      return Promise.reject(e);
    }
  };
  win.listen = (name, handler) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return () => listeners.get(name).delete(handler);
  };
  win.appWindow = {
    isFullscreen: async () => state.fullscreen,
    setFullscreen: async (v) => {
      state.fullscreen = !!v;
    },
  };
  win.getVersion = () => (version instanceof Error ? Promise.reject(version) : Promise.resolve(version));
  win.alert = () => {};
  win.confirm = async () => true;
  // Keeps the delay of every timer the page sets, so tests can read a toast's duration.
  // The MCP servers' status is read again 1.5 s and 8 s after start-up; on a
  // busy machine that read would land inside whichever test is running and
  // among the commands it counts, so those two reads are left out unless a
  // test asks for them (mcpStartRefresh).
  const realSetTimeout = win.setTimeout.bind(win);
  win.setTimeout = (fn, ms, ...rest) => {
    state.timers.push(ms);
    if (!mcpStartRefresh && typeof fn === 'function' && String(fn) === '() => MCP.refresh()') return 0;
    return realSetTimeout(fn, ms, ...rest);
  };

  const started = new Promise((r) => win.document.addEventListener('DOMContentLoaded', r, { once: true }));
  const runFile = (src) => new vm.Script(readUi(src), { filename: join(UI_DIR, src) }).runInContext(ctx);
  for (const src of scriptOrder(html)) {
    runFile(src);
    while (written.length) runFile(written.shift());
  }
  // A language pack asked for while running (a switch of language) is read
  // from the page folder, as the web view would load it.
  if (win.__i18n) win.__i18n.loadScript = async (src) => runFile(src);
  extra.forEach((code, i) => new vm.Script(code, { filename: `extra-${i}.js` }).runInContext(ctx));
  if (start) {
    await started;
    await flush(win);
  }

  const page = {
    dom,
    win,
    doc: win.document,
    started, // settles once the page's own start-up has begun
    calls,
    state,
    errors,
    // Evaluates an expression in the page's global scope (reaches its const globals too).
    get: (expr) => vm.runInContext(expr, ctx),
    run: (code) => vm.runInContext(code, ctx),
    emit: (name, payload) => {
      for (const h of listeners.get(name) || []) h({ event: name, payload });
    },
    listening: (name) => (listeners.get(name) || new Set()).size,
    flush: (rounds) => flush(win, rounds),
    key: (key, target = win.document.body, init = {}) => {
      const e = new win.KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init });
      target.dispatchEvent(e);
      return e;
    },
    click: (el) => {
      const e = new win.MouseEvent('click', { bubbles: true, cancelable: true, button: 0 });
      el.dispatchEvent(e);
      return e;
    },
    toastText: () => {
      const t = win.document.getElementById('toast');
      return t.classList.contains('show') ? t.textContent : null;
    },
    lastTimer: () => state.timers[state.timers.length - 1],
    setSystemDark: (v) => {
      media.dark = !!v;
      for (const fn of media.listeners) fn({ matches: media.dark });
    },
    // Hands over the errors so far, for a test that expects some.
    takeErrors: () => errors.splice(0),
    checkErrors: () => {
      const left = errors.splice(0);
      if (left.length) {
        const text = left.map((e) => (e && e.detail && e.detail.stack) || (e && e.stack) || String(e)).join('\n');
        throw new Error(`uncaught page error(s):\n${text}`);
      }
    },
    close: () => {
      win.close();
      page.checkErrors();
    },
  };
  return page;
}

// What the native side answers at the page's start-up when all goes well.
export const START_COMMANDS = {
  get_settings: { port: 8080 },
  server_status: { running: false, ready: false },
  get_overview: { engine: null },
  list_local: [],
  // The Models page reads the catalog when it opens.
  get_catalog: [],
  // The chats in the data folder: none stored yet; saves are taken.
  chats_load: { present: false, chats: [], set_aside: [], folder: '/data/chats' },
  chats_save: null,
};

// Runs fn with a loaded page (start-up commands answered unless opts.commands says otherwise)
// and closes the window afterwards, so no page timer outlives the test; an
// uncaught page error the test did not take fails it.
export async function withPage(opts, fn) {
  const p = await loadPage({ commands: START_COMMANDS, ...opts });
  let failed = true;
  try {
    await fn(p);
    failed = false;
  } finally {
    // The test's own failure is the one to report.
    if (failed) p.win.close();
    else p.close();
  }
}
