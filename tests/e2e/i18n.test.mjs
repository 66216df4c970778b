// Translation and theme in the real window: every page and the main dialogs
// in English show no Chinese outside user content (screenshots of each page in
// English and Japanese are written for a look at the layout); the dark theme
// reaches the window frame; "auto" follows the desktop's colour scheme as a
// stand-in settings portal on a private session bus reports it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Session, BIN, utf8Env } from './harness.mjs';

const PAGES = ['overview', 'models', 'run', 'chat', 'agent', 'image', 'video', 'monitor', 'settings'];
// Without SX_I18N_SHOTS the screenshots go to a folder of the run's own,
// kept only when Chinese was found in English (the failure names it).
const SHOTS = process.env.SX_I18N_SHOTS || mkdtempSync(join(tmpdir(), 'sx-i18n-shots-'));
let keepShots = !!process.env.SX_I18N_SHOTS;
const PORTAL = resolve(BIN, '..', 'tests', 'shell', 'portal_settings');

// Texts with Han characters that the page shows outside user content
// (messages, rendered answers, code, fields' values, the language names).
const HAN_LEFT = `
  const SKIP = '.m-user,.md-body,pre,code,textarea,script,style,[data-noi18n]';
  const out = [];
  const han = /[\\u3400-\\u9fff]/;
  const w = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = w.nextNode(); n; n = w.nextNode()) {
    if (han.test(n.nodeValue) && !n.parentElement.closest(SKIP)) out.push(n.nodeValue.trim());
  }
  for (const el of document.body.querySelectorAll('[placeholder],[title],[aria-label],[alt]')) {
    if (el.closest('.m-user,.md-body,[data-noi18n]')) continue;
    for (const a of ['placeholder', 'title', 'aria-label', 'alt']) {
      const v = el.getAttribute(a);
      if (v && han.test(v)) out.push(a + '=' + v);
    }
  }
  if (han.test(document.title)) out.push('title: ' + document.title);
  return out;`;

async function hanLeft(s) {
  // The observer translates right after each change; give a redraw a moment.
  let left = [];
  for (let i = 0; i < 20; i++) {
    left = await s.exec(HAN_LEFT);
    if (!left.length) return left;
    await new Promise((r) => setTimeout(r, 100));
  }
  return left;
}

// Reloads the page and waits for the new one (the old one marks itself).
async function reload(s, code = '', args = []) {
  await s.exec(`${code}; window.__old = true; location.reload();`, args);
  await s.waitFor('!window.__old && typeof S === "object" && document.readyState === "complete"', 15000);
}

async function useLanguage(s, lang) {
  await reload(s, 'localStorage.setItem("lang", arguments[0])', [lang]);
}

async function showPage(s, page) {
  await s.exec('go(arguments[0]);', [page]);
  await s.waitFor(`S.page === ${JSON.stringify(page)}`);
  await new Promise((r) => setTimeout(r, 300));
}

// The page's text once what it loads has arrived (the hardware line comes
// with the overview, which redraws only its own page: the page shown is
// drawn again once it is there) and two reads a moment apart agree: a page
// still changing is never compared.
async function settledText(s, { redraw = false } = {}) {
  await s.waitFor('S.overview && S.overview.hardware', 30000);
  if (redraw) await s.exec('render(); return null;');
  let last = null;
  for (let i = 0; i < 60; i++) {
    const now = await s.exec('return document.body.textContent;');
    if (now === last) return now;
    last = now;
    await new Promise((r) => setTimeout(r, 500));
  }
  throw new Error('the page kept changing for 30 s');
}

async function shoot(s, name) {
  writeFileSync(join(SHOTS, `${name}.png`), Buffer.from(await s.screenshot(), 'base64'));
}

let s;
before(async () => {
  mkdirSync(SHOTS, { recursive: true });
  s = await Session.start({ width: 1280, height: 800 });
});
after(async () => {
  if (s) await s.close();
  if (!keepShots) rmSync(SHOTS, { recursive: true, force: true });
});

test('in English every page and the main dialogs show no Chinese outside user content', async () => {
  await useLanguage(s, 'en');
  assert.equal(await s.exec('return document.documentElement.lang;'), 'en');
  const found = {};
  for (const page of PAGES) {
    await showPage(s, page);
    const left = await hanLeft(s);
    if (left.length) found[page] = left;
    await shoot(s, `en-${page}`);
  }

  // The main dialogs and states: chat settings, the provider dialog, the
  // update dialog, a model import in progress and a failed engine install.
  const dialogs = {
    chatcfg: 'go("chat"); openModal({ step: "chatcfg" });',
    provider: 'go("settings"); apiEditOpen();',
    update: 'S.version = "1.0.0"; S.update = { version: "9.9.9", notes: "", state: "ready" }; openModal({ step: "custom", update: true, html: updateDialogHtml });',
    import: 'closeModal(); S.importing = "model.gguf"; S.modelsTab = "local"; go("models");',
    engine: 'S.importing = null; go("overview"); actions.installEngine({});',
  };
  for (const [name, code] of Object.entries(dialogs)) {
    await s.exec(code);
    if (name === 'engine') await s.waitFor('!S.downloads.engine || S.downloads.engine.status !== "downloading"', 20000);
    await new Promise((r) => setTimeout(r, 300));
    const left = await hanLeft(s);
    if (left.length) found[name] = left;
    await shoot(s, `en-dialog-${name}`);
    await s.exec('closeModal();');
  }
  keepShots ||= Object.keys(found).length > 0;
  assert.deepEqual(found, {}, `Chinese left in English (screenshots in ${SHOTS})`);
});

test('Japanese screenshots of every page', async () => {
  await useLanguage(s, 'ja');
  assert.equal(await s.exec('return document.documentElement.lang;'), 'ja');
  for (const page of PAGES) {
    await showPage(s, page);
    await shoot(s, `ja-${page}`);
  }
  assert.equal(await s.exec('return document.querySelector("#nav-settings .lbl").textContent;'), '設定');
  await useLanguage(s, 'zh-TW');
  assert.equal(await s.exec('return document.querySelector("#dropMask .drop-box").textContent;'), '鬆開滑鼠，把檔案發給模型');
  await reload(s, 'localStorage.removeItem("lang")');
});

test('choosing a language in Settings switches in place, and back to Chinese restores every text', async () => {
  await useLanguage(s, 'zh');
  await showPage(s, 'settings');
  await s.exec('window.__samePage = true;');
  const before = await settledText(s, { redraw: true });
  const choose = (lang) => s.exec(`const sel = document.getElementById('st-lang'); sel.value = arguments[0];
    sel.dispatchEvent(new Event('change', { bubbles: true }));`, [lang]);
  await choose('en');
  await s.waitFor('LANG === "en" && document.documentElement.lang === "en"');
  assert.deepEqual(await hanLeft(s), []);
  assert.equal(await s.exec('return document.querySelector("#nav-settings .lbl").textContent;'), 'Settings');
  assert.match(await s.exec('return document.getElementById("st-lang").options[0].textContent;'), /^Follow system \(/);
  // Later redraws are translated too.
  await showPage(s, 'models');
  assert.deepEqual(await hanLeft(s), []);
  await showPage(s, 'settings');
  await choose('zh');
  await s.waitFor('LANG === "zh" && document.documentElement.lang === "zh-CN"');
  assert.equal(await s.exec('return window.__samePage === true && localStorage.getItem("lang");'), 'zh');
  assert.equal(await settledText(s), before);
});

test('the native file dialog shows its title in the page\'s language', async () => {
  const env = { ...utf8Env(), DISPLAY: s.x.display };
  const find = (name) => s.findWindow(name);
  await s.execAsync('await setLang("en"); return null;');
  await s.exec(`window.__picked = null;
    invoke("pick_gguf", {}).then((v) => { window.__picked = { v }; }, (e) => { window.__picked = { e: String(e) }; });`);
  let id = '';
  for (let i = 0; i < 50 && !id; i++) {
    await new Promise((r) => setTimeout(r, 200));
    id = find('^Choose a GGUF model file$');
  }
  assert.ok(id, 'a dialog titled in English appeared');
  assert.equal(find('选择 GGUF 模型文件'), '');
  execFileSync('xdotool', ['windowfocus', '--sync', id], { env, timeout: 5000 });
  execFileSync('xdotool', ['key', 'Escape'], { env, timeout: 5000 });
  await s.waitFor('window.__picked', 15000);
  assert.deepEqual(await s.exec('return window.__picked;'), { v: null });
  await reload(s, 'localStorage.removeItem("lang")');
});

test('dark theme: data-theme and the window frame, through set_window_theme', async () => {
  const scheme = () => s.exec('return [document.documentElement.dataset.theme, matchMedia("(prefers-color-scheme: dark)").matches];');
  await s.exec('setTheme("dark");');
  // The native frame turned dark too: the web view, which follows GTK's
  // setting, now reports a dark scheme.
  await s.waitFor('matchMedia("(prefers-color-scheme: dark)").matches');
  assert.deepEqual(await scheme(), ['dark', true]);
  await shoot(s, 'en-dark-settings');
  await s.exec('setTheme("light");');
  await s.waitFor('!matchMedia("(prefers-color-scheme: dark)").matches');
  assert.deepEqual(await scheme(), ['light', false]);
  await s.exec('setTheme("auto");');
  await s.waitFor('!matchMedia("(prefers-color-scheme: dark)").matches'); // no portal: GTK's own (light) setting
  assert.equal(await s.exec('return localStorage.getItem("theme");'), null);
  // A stored choice is applied, frame included, from the first frame of a load.
  await reload(s, 'localStorage.setItem("theme", "dark")');
  await s.waitFor('matchMedia("(prefers-color-scheme: dark)").matches');
  assert.equal(await s.exec('return document.documentElement.dataset.theme;'), 'dark');
  await s.exec('setTheme("auto");');
});

// A private session bus with the stand-in portal on it, its socket in a
// folder of its own (the daemon's default is a name in /tmp that stays when
// the daemon is killed). The services it starts on demand (dconf, the
// accessibility bus) get that folder as their home and runtime folder.
async function startBus() {
  const dir = mkdtempSync(join(tmpdir(), 'sx-bus-'));
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, XDG_CACHE_HOME: join(dir, 'cache'), XDG_CONFIG_HOME: join(dir, 'config'), XDG_DATA_HOME: join(dir, 'data') };
  const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1', `--address=unix:dir=${dir}`], { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const address = await new Promise((res, rej) => {
    let buf = '';
    const t = setTimeout(() => rej(new Error('dbus-daemon did not start')), 10000);
    bus.stdout.on('data', (d) => {
      buf += d;
      if (buf.includes('\n')) {
        clearTimeout(t);
        res(buf.split('\n')[0].trim());
      }
    });
  });
  return { bus, address, dir };
}

function startPortal(address, initial) {
  const p = spawn(PORTAL, [String(initial)], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  p.stdout.on('data', (d) => { out += d; });
  const seen = (word) => new Promise((res, rej) => {
    const end = Date.now() + 10000;
    const tick = () => (out.includes(word) ? res() : Date.now() > end ? rej(new Error(`portal: no "${word}"`)) : setTimeout(tick, 20));
    tick();
  });
  return { p, seen, set: (v) => p.stdin.write(`${v}\n`) };
}

test('"auto" follows the desktop colour scheme as the settings portal reports it, while running', async () => {
  const { bus, address, dir } = await startBus();
  const portal = startPortal(address, 1);
  let t;
  try {
    await portal.seen('ready');
    t = await Session.start({ width: 1024, height: 700, env: { DBUS_SESSION_BUS_ADDRESS: address } });
    // Dark on the desktop: the page starts dark.
    await t.waitFor('document.documentElement.dataset.theme === "dark"', 10000);
    portal.set(2);
    await t.waitFor('document.documentElement.dataset.theme === "light"', 10000);
    portal.set(1);
    await t.waitFor('document.documentElement.dataset.theme === "dark"', 10000);
    // A fixed choice is kept whatever the desktop says.
    await t.exec('setTheme("light");');
    portal.set(1);
    await portal.seen('changed 1');
    await t.waitFor('!matchMedia("(prefers-color-scheme: dark)").matches', 10000);
    assert.equal(await t.exec('return document.documentElement.dataset.theme;'), 'light');
    await t.exec('setTheme("auto");');
    await t.waitFor('document.documentElement.dataset.theme === "dark"', 10000);
  } finally {
    if (t) await t.close();
    portal.p.kill('SIGKILL');
    bus.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
  }
});
