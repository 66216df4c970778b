// The interface as a user of another language meets it in the real window,
// in English and then Japanese: a model started on the stand-in engine (its
// loading card and the native notes in toasts), the Run page's speed and
// stability box, the Models tabs, Settings, the MCP manager with servers that
// fail each way, and the update dialog from offer to the package shown. In
// English no Han character and no Chinese punctuation is left outside user
// content; in Japanese no text is left as the Chinese it was written in.
// Screenshots of each view go to $SX_SHOT_DIR when set.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { createHash } from 'node:crypto';
import { mkdirSync, writeFileSync, chmodSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Session, freePort } from './harness.mjs';
import { prepareMediaHome, behaveLlama } from './media_home.mjs';

const PKG = Buffer.from('Sarvenix 9.9.0 package\n'.repeat(100));
const side = mkdtempSync(join(tmpdir(), 'sx-e2e-lang-'));

// What the page shows outside user content that the language has not made
// its own: for English any Han character or Chinese punctuation; for
// Japanese (which writes Han itself) a text the translation left as its
// Chinese source. Looks at texts and the four translated attributes.
const LEFT_FN = `function (lang, css) {
  const root = css ? document.querySelector(css) : document.body;
  if (!root) return [];
  // Besides user content: the release notes, which the configuration
  // service sends as written.
  const SKIP = '.m-user,.md-body,.md,pre,code,textarea,script,style,[data-noi18n],.upd-notes li';
  // Japanese that is written as its Chinese source ("生成速度").
  const d = window.I18N_DICT || { k: [], ja: [] };
  if (!window.__sameJa) {
    const esc = (t) => t.replace(/[.*+?^$()|[\\]\\\\]/g, '\\\\$&');
    const rows = d.k.map((k, i) => [String(k).trim(), String(d.ja[i] || '').trim()]).filter(([k, j]) => k && k === j);
    window.__sameJa = rows.map(([k]) => new RegExp('^' + esc(k).replace(/\\{\\d+\\}/g, '.*?') + '$'));
  }
  const sameJa = (v) => window.__sameJa.some((re) => re.test(v.trim()));
  const han = /[\\u3400-\\u9fff]/;
  const wide = /[\\u3000-\\u3011\\uff01\\uff08\\uff09\\uff0c\\uff1a\\uff1b\\uff1f]/;
  const memoOf = (n) => {
    for (const k of Object.getOwnPropertySymbols(n)) if (n[k] && typeof n[k] === 'object' && 's' in n[k]) return n[k];
    return null;
  };
  const bad = (v, m) => lang === 'en' ? han.test(v) || wide.test(v) : han.test(v) && (!m || (m.g === v && m.s === v)) && !sameJa(v);
  const out = [];
  const w = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = w.nextNode(); n; n = w.nextNode()) {
    if (n.parentElement.closest(SKIP) || !n.nodeValue.trim()) continue;
    if (bad(n.nodeValue, memoOf(n))) out.push(n.nodeValue.trim());
  }
  for (const el of root.querySelectorAll('[placeholder],[title],[aria-label],[alt]')) {
    if (el.closest('.m-user,.md-body,.md,[data-noi18n]')) continue;
    const all = Object.getOwnPropertySymbols(el).map((k) => el[k]).find((x) => x && typeof x === 'object' && !('s' in x)) || {};
    for (const a of ['placeholder', 'title', 'aria-label', 'alt']) {
      const v = el.getAttribute(a);
      if (v && bad(v, all[a])) out.push(a + '=' + v);
    }
  }
  return out;
}`;
const LEFT = `return (${LEFT_FN})(arguments[0], arguments[1]);`;

let s;
let feed;
let mcpPeers = [];
let urls = {};

async function left(lang, css) {
  // The observer translates right after each change; give a redraw a moment.
  let found = [];
  for (let i = 0; i < 15; i++) {
    found = await s.exec(LEFT, [lang, css || null]);
    if (!found.length) return found;
    await new Promise((r) => setTimeout(r, 100));
  }
  return found;
}

async function look(lang, name, found, css) {
  const l = await left(lang, css);
  if (l.length) found[name] = [...new Set(l)];
  await s.shot(`lang-${lang}-${name}.png`);
}

// MCP servers failing each way: nothing listening, closing without a word,
// breaking its answer off.
async function startPeers() {
  const closed = await freePort();
  const silent = net.createServer((c) => c.once('data', () => c.destroy()));
  const broken = net.createServer((c) => c.once('data', () => {
    c.write('HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{"jsonrpc"');
    setTimeout(() => c.destroy(), 50);
  }));
  for (const p of [silent, broken]) await new Promise((r) => p.listen(0, '127.0.0.1', r));
  mcpPeers = [silent, broken];
  return {
    refused: `http://127.0.0.1:${closed}/mcp`,
    silent: `http://127.0.0.1:${silent.address().port}/mcp`,
    broken: `http://127.0.0.1:${broken.address().port}/mcp`,
  };
}

before(async () => {
  feed = http.createServer((req, res) => {
    if (req.url === '/pkg/Sarvenix-9.9.0.AppImage') {
      res.setHeader('content-length', PKG.length);
      return res.end(PKG);
    }
    res.statusCode = 404;
    res.end();
  });
  await new Promise((r) => feed.listen(0, '127.0.0.1', r));
  urls = await startPeers();
  mkdirSync(join(side, 'bin'), { recursive: true });
  mkdirSync(join(side, 'tmp'), { recursive: true });
  writeFileSync(join(side, 'bin', 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${join(side, 'opened')}'\n`);
  chmodSync(join(side, 'bin', 'xdg-open'), 0o755);
  const port = await freePort();
  s = await Session.start({
    width: 1366,
    height: 900,
    // An English desktop.
    env: { LANGUAGE: 'en_US', PATH: join(side, 'bin') + ':' + process.env.PATH, TMPDIR: join(side, 'tmp') },
    prepare: (h) => {
      const data = prepareMediaHome(h, { video: false, chat: true, port }).data;
      behaveLlama(h, { FAKE_LLAMA_LOAD_MS: 1500 });
      const servers = {};
      for (const [name, url] of Object.entries(urls)) servers[name] = { url };
      writeFileSync(join(data, 'mcp.json'), JSON.stringify({ mcpServers: servers }), { mode: 0o600 });
    },
  });
  await s.waitFor('typeof S === "object" && typeof go === "function" && S.settings != null', 15000);
});

after(async () => {
  try {
    if (s) await s.close();
  } finally {
    if (feed) feed.close();
    for (const p of mcpPeers) p.close();
    rmSync(side, { recursive: true, force: true });
  }
});

// Starts the model and keeps, while it loads, every text of the loading
// card and of the toasts that the language has not made its own.
async function startAndWatch(lang) {
  await s.exec('go("run"); return null;');
  if (await s.exec('return S.server.running;')) {
    await s.click('[data-act="runStop"]');
    await s.waitFor('!S.server.running', 10000);
  }
  await s.waitFor('S.run.path != null && !!document.getElementById("runStart") && !document.getElementById("runStart").disabled', 30000);
  await s.exec(`
    window.__left = []; window.__toasts = [];
    const check = ${LEFT_FN};
    const grab = () => {
      for (const css of ['#runLoad', '#toast']) {
        const el = document.querySelector(css);
        if (!el) continue;
        if (css === '#toast' && el.textContent && !window.__toasts.includes(el.textContent)) window.__toasts.push(el.textContent);
        for (const t of check(arguments[0], css)) if (!window.__left.includes(t)) window.__left.push(t);
      }
    };
    window.__watch = new MutationObserver(grab);
    window.__watch.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    return null;`, [lang]);
  // The loading card is there only while the model loads.
  await s.record('loading', '!!document.getElementById("runLoad") && !!S.run.load && S.run.load.running');
  await s.click('#runStart');
  await s.waitFor('window.__toasts.length > 0', 10000);
  await s.shot(`lang-${lang}-loading.png`);
  await s.waitFor('S.server.ready && !S.run.starting', 30000);
  assert.ok((await s.recorded('loading')).includes(true), 'the loading card was shown');
  const seen = await s.exec('window.__watch.disconnect(); return { left: window.__left, toasts: window.__toasts };');
  return seen;
}

async function views(lang) {
  const found = {};
  const seen = await startAndWatch(lang);
  if (seen.left.length) found.loading = seen.left;

  // The Run page's speed and stability box, open.
  await s.exec('go("run"); return null;');
  await s.exec('document.querySelector(".run-perf").open = true; return null;');
  await s.waitFor('!!document.querySelector(".run-perf[open]")');
  await look(lang, 'run', found, '.run-page, #main');

  // The Models tabs.
  for (const tab of ['rec', 'local', 'image', 'search']) {
    await s.exec('S.modelsTab = arguments[0]; go("models"); return null;', [tab]);
    await s.waitFor(`S.page === "models" && !!document.querySelector('[data-tab="${tab}"].on')`);
    await new Promise((r) => setTimeout(r, 300));
    await look(lang, `models-${tab}`, found);
  }

  await s.exec('go("settings"); return null;');
  await s.waitFor('!!document.getElementById("st-dir") && !!document.querySelector("#engineSec")');
  await look(lang, 'settings', found);

  // The MCP manager, every server failed.
  await s.execAsync('await actions.openMcp({}); return null;');
  await s.waitFor(`document.querySelectorAll('.mcp-card .mcp-err').length === 3`, 30000);
  await look(lang, 'mcp', found);
  const errors = await s.exec(`return [...document.querySelectorAll('.mcp-card .mcp-err')].map((e) => e.textContent);`);
  await s.exec('document.querySelector(\'.mcp-foot [data-act="mcpClose"]\').click(); return null;');
  await s.waitFor('!document.getElementById("mcp-host")');

  // The update dialog: the offer, the download, the package shown.
  const base = `http://127.0.0.1:${feed.address().port}`;
  const digest = createHash('sha256').update(PKG).digest('hex');
  await s.exec(`S.update = null; checkUpdate(arguments[0], true); return null;`,
    [{ version: '9.9.0', notes: '更快\n更稳', linux: `${base}/pkg/Sarvenix-9.9.0.AppImage`, linux_sha256: digest, page: `${base}/dl` }]);
  await s.waitFor('!!document.querySelector(".upd-dlg [data-act=startUpdate]")', 10000);
  await look(lang, 'update-ask', found, '.upd-dlg');
  await s.click('[data-act="startUpdate"]');
  await s.waitFor('!!document.querySelector(".upd-dlg [data-act=installUpdate]")', 20000);
  await look(lang, 'update-ready', found, '.upd-dlg');
  await s.click('[data-act="installUpdate"]');
  await s.waitFor('S.update && S.update.shown === true', 10000);
  await look(lang, 'update-shown', found, '.upd-dlg');
  const dialog = await s.exec('return document.querySelector(".upd-dlg").textContent;');
  await s.exec('closeModal(); return null;');

  await s.click('[data-act="runStop"]').catch(async () => {
    await s.exec('go("run"); return null;');
    await s.click('[data-act="runStop"]');
  });
  await s.waitFor('!S.server.running', 10000);
  return { found, toasts: seen.toasts, errors, dialog };
}

test('in English: the start, the Run page, Models, Settings, MCP failures and the update dialog', async () => {
  assert.equal(await s.exec('return document.documentElement.lang;'), 'en');
  const r = await views('en');
  assert.deepEqual(r.found, {}, 'Chinese text or punctuation left in English');
  assert.ok(r.toasts.some((t) => t.startsWith('Speculative decoding is on: n-gram speedup for repeated text. ')), r.toasts.join(' | '));
  for (const [i, name] of [[1, 'refused'], [2, 'silent']]) assert.ok(r.errors[i].includes(urls[name]), r.errors[i]);
  assert.match(r.errors.join('\n'), /Connection refused: nothing is running at this address/);
  assert.match(r.errors.join('\n'), /The server closed the connection without answering/);
  assert.match(r.errors.join('\n'), /The connection broke off midway/);
  assert.match(r.dialog, /The package is shown in the file manager/);
  // The language list's "auto" label and the Models tab with a count use Latin brackets.
  await s.exec('go("models"); return null;');
  assert.match(await s.exec('return document.querySelector("[data-tab=local]").textContent;'), /^Installed \(1\)$/);
  await s.exec('go("settings"); return null;');
  assert.match(await s.exec('return document.getElementById("st-lang").options[0].textContent;'), /^Follow system \(English\)$/);
  // Latin fonts come first, so "…" keeps its Latin glyph.
  assert.match(await s.exec('return getComputedStyle(document.body).fontFamily;'), /^"?Noto Sans"?, "?DejaVu Sans"?/);
});

test('in Japanese: the same views leave nothing in Chinese', async () => {
  await s.exec('localStorage.setItem("lang", "ja"); window.__old = true; location.reload(); return null;');
  await s.waitFor('!window.__old && typeof S === "object" && document.readyState === "complete" && S.settings != null', 15000);
  assert.equal(await s.exec('return document.documentElement.lang;'), 'ja');
  const r = await views('ja');
  assert.deepEqual(r.found, {}, 'Chinese text left in Japanese');
  assert.ok(r.toasts.some((t) => t.startsWith('投機的デコードによる高速化をオンにしました：')), r.toasts.join(' | '));
  assert.match(r.errors.join('\n'), /接続が拒否されました/);
  assert.match(await s.exec('return getComputedStyle(document.body).fontFamily;'), /^system-ui/);
});
