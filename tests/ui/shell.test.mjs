// The frame: index page, start-up, side bar, redraws, delegation, keys and
// the dialog host.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { START_COMMANDS as OK, loadPage, readUi, scriptOrder, withPage } from './load.mjs';

// jsdom does no layout: sizes come from data attributes of the test's markup.
function fakeLayout(win) {
  for (const [prop, attr] of [['scrollHeight', 'sh'], ['clientHeight', 'ch']]) {
    Object.defineProperty(win.HTMLElement.prototype, prop, {
      configurable: true,
      get() {
        return Number(this.dataset[attr] || 0);
      },
    });
  }
}

test('index page: head scripts, early script, body scripts in order, nothing inline', () => {
  const html = readUi('index.html');
  assert.deepEqual(scriptOrder(html), [
    'theme.js', 'i18n.js', 'early.js',
    'markdown.js', 'highlight.js', 'app.js',
    'downloads.js', 'settings.js', 'hardware.js', 'engine.js', 'overview.js', 'models.js', 'search.js', 'run.js',
    'confirm.js', 'chatsaver.js', 'chat.js', 'chatstore.js', 'composer.js', 'chatpage.js', 'answerview.js', 'viewer.js', 'chattools.js', 'chatmgr.js', 'monitor.js',
    'apis.js', 'updater.js', 'imagemodels.js', 'imagepages.js', 'mediawords.js', 'chatmedia.js', 'agentmedia.js',
    'canvas.js', 'mcp.js', 'agentpage.js',
  ]);
  assert.match(html, /<html lang="zh-CN">/);
  assert.match(html, /<link rel="stylesheet" href="styles\.css">\s*<script src="theme\.js"><\/script>\s*<script src="i18n\.js"><\/script>\s*<\/head>/);
  assert.match(html, /<div id="app">\s*<script src="early\.js"><\/script>/);
  // The page runs under script-src 'self': no inline script, no inline handler anywhere.
  assert.doesNotMatch(html, /<script(?![^>]*\bsrc=)[^>]*>/);
  for (const f of ['index.html', ...scriptOrder(html)]) {
    assert.doesNotMatch(readUi(f), /\son[a-z]+\s*=\s*["']/i, `inline handler in ${f}`);
  }
  readUi('styles.css');
});

// The page files share one global scope, so a name declared in two files
// silently takes whichever loads last: every function, constant and handler
// is declared once across them. Each file opens with what it holds, and the
// shell's layout comment names every file in the order the page loads them.
test('page files: each name declared once, each file says what it holds', () => {
  const files = scriptOrder();
  const where = new Map();
  const note = (name, place) => where.set(name, [...(where.get(name) || []), place]);
  for (const f of files) {
    const lines = readUi(f).split('\n');
    assert.match(lines[0], /^\/\/ \S/, `${f} opens with a comment saying what it holds`);
    let block = null;
    lines.forEach((l, i) => {
      const at = `${f}:${i + 1}`;
      const decl = /^(?:async\s+)?function\s*\*?\s*([\w$]+)|^(?:const|let|var|class)\s+([\w$]+)/.exec(l);
      if (decl) note(decl[1] || decl[2], at);
      const open = /^Object\.assign\((actions|changeHandlers|inputHandlers), \{$/.exec(l);
      if (open) block = open[1];
      else if (block && l.startsWith('});')) block = null;
      const key = block && /^ {2}(?:async\s+)?([\w$]+)\s*[:(]/.exec(l);
      if (key) note(`${block}.${key[1]}`, at);
      const set = /^(actions|changeHandlers|inputHandlers)\.([\w$]+)\s*=/.exec(l);
      if (set) note(`${set[1]}.${set[2]}`, at);
    });
  }
  const twice = [...where].filter(([, at]) => at.length > 1).map(([n, at]) => `${n}: ${at.join(', ')}`);
  assert.deepEqual(twice, []);
  const app = readUi('app.js');
  const layout = app.slice(app.indexOf('// Page layout'), app.indexOf("'use strict'"));
  const listed = [...layout.matchAll(/^\/\/ {3}(\S.*?)(?: {2,}|$)/gm)].flatMap((m) => m[1].split(/,\s*/));
  assert.deepEqual(listed, files);
});

// The start-up calls of the shell itself; page files add their own loads
// (the window frame's theme, the provider list, the local library, the
// engine's self-test, the stored chats) alongside.
const OWN_LOADS = ['set_window_theme', 'api_list', 'auto_adopt_image_models', 'list_local', 'engine_check', 'client_config', 'chats_load'];
const shellCalls = (p) => p.calls.filter((c) => !OWN_LOADS.includes(c.name));

test('start-up reads settings, version and server status, then the overview', async () => {
  await withPage({}, async (p) => {
    assert.deepEqual(shellCalls(p).map((c) => c.name), ['get_settings', 'server_status', 'get_overview']);
    assert.equal(shellCalls(p)[2].args.refresh, false);
    assert.equal(p.get('S.settings.port'), 8080);
    assert.equal(p.get('S.version'), '3.2.0');
    assert.equal(p.get('S.engine'), null);
    assert.equal(p.get('S.page'), 'overview');
    assert.ok(p.doc.querySelector('#main > .page'));
    assert.equal(p.toastText(), null);
  });
});

test('start-up failures', async (t) => {
  await t.test('settings failing stops the guarded sequence silently; the overview still loads', async () => {
    await withPage({ commands: { get_overview: { engine: { tag: 'b1' } }, list_local: [] } }, async (p) => {
      assert.deepEqual(shellCalls(p).map((c) => c.name), ['get_settings', 'get_overview']);
      assert.equal(p.get('S.settings'), null);
      assert.equal(p.get('S.version'), undefined);
      assert.equal(p.get('S.engine.tag'), 'b1');
      assert.equal(p.toastText(), null);
    });
  });
  await t.test('a version failure is ignored alone', async () => {
    await withPage({ version: new Error('no version') }, async (p) => {
      assert.deepEqual(shellCalls(p).map((c) => c.name), ['get_settings', 'server_status', 'get_overview']);
      assert.equal(p.get('S.version'), undefined);
    });
  });
  await t.test('an overview failure is shown (first line) and the local list still starts', async () => {
    const commands = { ...OK, get_overview: () => Promise.reject('硬件检测失败\n详情') };
    const extra = ['function loadLocal() { return invoke("list_local", {}).catch(() => {}); }'];
    await withPage({ commands, extra }, async (p) => {
      assert.equal(p.toastText(), '硬件检测失败');
      assert.deepEqual(p.calls.map((c) => c.name).slice(-2), ['get_overview', 'list_local']);
    });
  });
});

test('net-status events replace S.net', async () => {
  await withPage({}, async (p) => {
    assert.equal(p.get('S.net.checked'), false);
    p.emit('net-status', { hf_ok: false, gh_ok: true, mirror_ok: true, checked: true });
    assert.equal(p.get('S.net.hf_ok'), false);
    assert.equal(p.get('S.net.checked'), true);
  });
});

test('renderSide highlights only the current page and shows the run dot', async () => {
  await withPage({}, async (p) => {
    p.run('S.page = "monitor"; renderSide()');
    const on = [...p.doc.querySelectorAll('.nav .on')].map((b) => b.id);
    assert.deepEqual(on, ['nav-monitor']);
    const current = [...p.doc.querySelectorAll('[aria-current]')].map((b) => b.id);
    assert.deepEqual(current, ['nav-monitor']);

    const dot = p.doc.getElementById('run-dot');
    const cases = [
      [{ running: false, ready: false }, false, true, false],
      [{ running: false, ready: false }, true, false, true],
      [{ running: true, ready: false }, false, false, true],
      [{ running: true, ready: true }, false, false, false],
    ];
    for (const [server, starting, hidden, busy] of cases) {
      p.run(`S.server = ${JSON.stringify(server)}; S.run.starting = ${starting}; renderSide()`);
      assert.equal(dot.hidden, hidden, JSON.stringify([server, starting]));
      assert.equal(dot.classList.contains('busy'), busy, JSON.stringify([server, starting]));
    }
  });
});

test('navigation: the go action switches pages; builders of other files are looked up when drawing', async () => {
  await withPage({ extra: ['function pageMonitor() { return "<div class=\\"page\\" id=\\"mon\\"></div>"; }'] }, async (p) => {
    p.click(p.doc.getElementById('nav-monitor'));
    assert.equal(p.get('S.page'), 'monitor');
    assert.ok(p.doc.getElementById('mon'));
    p.click(p.doc.getElementById('nav-agent'));
    assert.ok(p.doc.querySelector('#main .ag-page'), 'the Agent page file draws its page');
    const b = p.doc.createElement('button');
    b.dataset.act = 'go';
    b.dataset.page = 'models';
    b.dataset.tab = 'search';
    p.doc.body.append(b);
    p.click(b);
    assert.equal(p.get('S.modelsTab'), 'search');
    assert.equal(p.doc.getElementById('nav-models').classList.contains('on'), true);
  });
});

test('render keeps a typed draft and its focus, and the message list position', async () => {
  const extra = [
    'function pageChat() { return \'<div class="page"><div id="msgs" data-sh="\' + (window.__sh || 2000) + \'" data-ch="400"></div><textarea id="msgInput"></textarea></div>\'; }',
    'function pageAgent() { return \'<div class="page"><div id="msgs"></div><textarea id="msgInput"></textarea></div>\'; }',
  ];
  await withPage({ extra }, async (p) => {
    fakeLayout(p.win);
    p.run('go("chat")');
    const input = p.doc.getElementById('msgInput');
    input.value = '写一首诗';
    input.focus();
    input.setSelectionRange(2, 2);
    p.doc.getElementById('msgs').scrollTop = 300;
    p.run('render()');
    const again = p.doc.getElementById('msgInput');
    assert.notEqual(again, input, 'the page was redrawn');
    assert.equal(again.value, '写一首诗');
    assert.equal(p.doc.activeElement, again);
    assert.equal(again.selectionStart, 2);
    assert.equal(p.doc.getElementById('msgs').scrollTop, 300);
    assert.ok(p.doc.getElementById('main').classList.contains('own-scroll'));
    // Read to its end, the list stays at its end when the redraw makes it longer.
    p.doc.getElementById('msgs').scrollTop = 1600;
    p.run('window.__sh = 2300; render()');
    assert.equal(p.doc.getElementById('msgs').scrollTop, 2300);
    p.run('delete window.__sh');

    // Another page's input never receives this page's draft.
    p.run('go("agent")');
    assert.equal(p.doc.getElementById('msgInput').value, '');
    assert.equal(p.doc.getElementById('msgs').scrollTop, 0);
    p.run('go("overview")');
    assert.ok(!p.doc.getElementById('main').classList.contains('own-scroll'));
  });
});

test('render keeps the log box at the end, or where the user scrolled it', async () => {
  const extra = [
    'function pageRun() { return \'<div class="page"><pre id="logs" data-sh="\' + S.logs.length * 20 + \'" data-ch="200"></pre></div>\'; }',
  ];
  await withPage({ extra }, async (p) => {
    fakeLayout(p.win);
    const cases = [
      { name: 'at the end', top: (sh) => sh - 200 - 5, want: (sh2) => sh2 },
      { name: 'exactly 8 px above the end', top: (sh) => sh - 200 - 8, want: (sh2) => sh2 },
      { name: 'scrolled up', top: (sh) => sh - 200 - 9, want: (sh2, top) => top },
      { name: 'at the top', top: () => 0, want: () => 0 },
    ];
    for (const c of cases) {
      p.run('S.logs = new Array(50).fill("line"); go("run")');
      const top = c.top(1000);
      p.doc.getElementById('logs').scrollTop = top;
      p.run('S.logs.push(...new Array(10).fill("new")); render()');
      assert.equal(p.doc.getElementById('logs').scrollTop, c.want(1200, top), c.name);
      p.run('go("overview")');
    }
  });
});

test('collapsible boxes keep their open state in S.run', async () => {
  const extra = ['function pageRun() { return \'<div class="page"><details data-open="advArgs"><summary>x</summary></details></div>\'; }'];
  await withPage({ extra }, async (p) => {
    p.run('go("run")');
    const d = p.doc.querySelector('[data-open="advArgs"]');
    d.open = true;
    await p.flush();
    assert.equal(p.get('S.run.advArgs'), true);
    d.removeAttribute('open');
    p.run('render()');
    assert.equal(p.get('S.run.advArgs'), false);
  });
});

test('delegation: input drafts, change and submit handlers', async () => {
  await withPage({}, async (p) => {
    p.run('var seen = []; changeHandlers.pick = (el) => seen.push("change:" + el.value); submitHandlers.search = (form) => seen.push("submit:" + form.id); inputHandlers.argsDraft = (el) => seen.push("input:" + el.value)');
    const main = p.doc.getElementById('main');
    main.innerHTML =
      '<textarea data-input="argsDraft"></textarea><select data-change="pick"><option>a</option><option>b</option></select>' +
      '<form id="f1" data-submit="search"><button>go</button></form>';
    const ta = main.querySelector('textarea');
    ta.value = '-c 4096';
    ta.dispatchEvent(new p.win.Event('input', { bubbles: true }));
    assert.equal(p.get('S.run.argsDraft'), '-c 4096');
    const sel = main.querySelector('select');
    sel.value = 'b';
    sel.dispatchEvent(new p.win.Event('change', { bubbles: true }));
    const ev = new p.win.Event('submit', { bubbles: true, cancelable: true });
    main.querySelector('form').dispatchEvent(ev);
    assert.equal(ev.defaultPrevented, true);
    assert.deepEqual([...p.get('seen')], ['input:-c 4096', 'change:b', 'submit:f1']);
  });
});

test('an element whose data-act names no handler does nothing', async () => {
  await withPage({}, async (p) => {
    p.run('var hits = 0; actions.known = () => { hits++; }');
    const main = p.doc.getElementById('main');
    main.innerHTML =
      '<a id="l1" href="#somewhere" data-act="noSuchAction">x</a><button id="b1" data-act="hasOwnProperty">y</button>' +
      '<a id="l2" href="#elsewhere" data-act="known">z</a>';
    const before = p.doc.getElementById('main').innerHTML;
    const e1 = p.click(p.doc.getElementById('l1'));
    const e2 = p.click(p.doc.getElementById('b1'));
    assert.equal(e1.defaultPrevented, false, 'the link keeps its default behaviour');
    assert.equal(e2.defaultPrevented, false);
    assert.equal(p.get('S.page'), 'overview');
    assert.equal(p.doc.getElementById('main').innerHTML, before);
    assert.equal(p.get('hits'), 0);
    assert.deepEqual(p.errors, []);
    // A link with a handler has its navigation prevented first.
    const e3 = p.click(p.doc.getElementById('l2'));
    assert.equal(e3.defaultPrevented, true);
    assert.equal(p.get('hits'), 1);
  });
});

test('the collapse button stores sideCollapsed and updates its labels', async () => {
  await withPage({}, async (p) => {
    const app = p.doc.getElementById('app');
    const btn = p.doc.getElementById('sideToggle');
    assert.equal(app.classList.contains('collapsed'), false);
    p.click(btn);
    assert.equal(app.classList.contains('collapsed'), true);
    assert.equal(p.win.localStorage.getItem('sideCollapsed'), 'true');
    assert.equal(btn.title, '展开侧边栏');
    assert.equal(btn.getAttribute('aria-label'), '展开侧边栏');
    assert.equal(btn.getAttribute('aria-expanded'), 'false');
    p.click(btn);
    assert.equal(app.classList.contains('collapsed'), false);
    assert.equal(p.win.localStorage.getItem('sideCollapsed'), 'false');
    assert.equal(btn.title, '收起侧边栏');
    assert.equal(btn.getAttribute('aria-expanded'), 'true');
  });
});

test('starting with sideCollapsed true draws the narrow side bar at once', async () => {
  await withPage({ storage: { sideCollapsed: 'true' }, start: false }, async (p) => {
    // Before the page's start-up: only the early script has run on #app.
    assert.equal(p.doc.getElementById('app').classList.contains('collapsed'), true);
    await p.started;
    await p.flush();
    const btn = p.doc.getElementById('sideToggle');
    assert.equal(btn.title, '展开侧边栏');
    assert.equal(btn.getAttribute('aria-expanded'), 'false');
  });
});

test('F11 toggles full screen and updates the button', async () => {
  await withPage({}, async (p) => {
    const e = p.key('F11');
    assert.equal(e.defaultPrevented, true);
    await p.flush();
    assert.equal(p.state.fullscreen, true);
    assert.equal(p.get('S.fullscreen'), true);
    const b = p.doc.getElementById('fsToggle');
    assert.equal(b.title, '退出全屏（F11）');
    assert.equal(b.getAttribute('aria-label'), '退出全屏（F11）');
    assert.equal(b.querySelector('.lbl').textContent, '退出全屏');
    assert.ok(b.classList.contains('on'));
    assert.equal(p.toastText(), '已全屏，按 F11 或 Esc 退出');
    p.key('F11');
    await p.flush();
    assert.equal(p.state.fullscreen, false);
    assert.equal(b.title, '全屏（F11）');
    assert.equal(b.querySelector('.lbl').textContent, '全屏');
    assert.ok(!b.classList.contains('on'));

    p.win.appWindow.setFullscreen = () => Promise.reject('窗口不支持');
    p.click(b);
    await p.flush();
    assert.equal(p.toastText(), '无法切换全屏：窗口不支持');
  });
});

// Full screen entered or left by the window manager (its keys, the title
// bar) reaches the page as an event: the button follows, without a toast.
test('full screen changed by the window manager updates the button', async () => {
  await withPage({}, async (p) => {
    const b = p.doc.getElementById('fsToggle');
    p.emit('window-fullscreen', { on: true });
    assert.deepEqual([p.get('S.fullscreen'), b.title, b.querySelector('.lbl').textContent, b.classList.contains('on')],
      [true, '退出全屏（F11）', '退出全屏', true]);
    assert.equal(p.toastText(), null);
    p.emit('window-fullscreen', { on: false });
    assert.deepEqual([p.get('S.fullscreen'), b.title, b.querySelector('.lbl').textContent], [false, '全屏（F11）', '全屏']);
  });
});

test('Escape closes an overlay first and leaves full screen only on the next press', async () => {
  await withPage({ fullscreen: true }, async (p) => {
    p.run('openModal({ step: "custom", html: () => "<p>hi</p><input id=\\"f\\">" })');
    assert.equal(p.doc.activeElement.id, 'f', 'the first input field has the focus');
    assert.ok(p.doc.querySelector('#modal-host [role="dialog"][aria-modal="true"]'));
    p.key('Escape');
    await p.flush();
    assert.equal(p.get('S.modal'), null);
    assert.equal(p.doc.getElementById('modal-host').innerHTML, '');
    assert.equal(p.state.fullscreen, true);

    const full = p.doc.createElement('div');
    full.className = 'full-view';
    p.doc.body.append(full);
    p.key('Escape');
    await p.flush();
    assert.equal(p.doc.querySelector('.full-view'), null);
    assert.equal(p.state.fullscreen, true);

    p.key('Escape');
    await p.flush();
    assert.equal(p.state.fullscreen, false);
    assert.equal(p.get('S.fullscreen'), false);
    // Outside full screen Escape changes nothing and reports nothing.
    p.doc.getElementById('toast').classList.remove('show');
    p.key('Escape');
    await p.flush();
    assert.equal(p.state.fullscreen, false);
    assert.equal(p.toastText(), null);
  });
});

test('dialog host: backdrop clicks close, clicks inside do not; wide variant', async () => {
  await withPage({}, async (p) => {
    p.run('openModal({ step: "custom", html: () => "<p id=\\"inner\\">x</p><button data-act=\\"closeModal\\" id=\\"c\\">关闭</button>" })');
    p.click(p.doc.getElementById('inner'));
    assert.notEqual(p.get('S.modal'), null);
    p.click(p.doc.querySelector('.modal-bg'));
    assert.equal(p.get('S.modal'), null);
    p.run('openModal({ step: "chatcfg" })');
    assert.ok(p.doc.querySelector('.modal.wide'));
    p.run('openModal({ step: "custom", wide: false, html: (m) => "<b>" + m.step + "</b>" })');
    assert.ok(!p.doc.querySelector('.modal.wide'));
    assert.equal(p.doc.querySelector('.modal b').textContent, 'custom');
  });
});

test('Enter on a list item or image tile clicks it', async () => {
  await withPage({}, async (p) => {
    p.run('var picked = []; actions.pick = (d) => picked.push(d.id)');
    const main = p.doc.getElementById('main');
    main.innerHTML = '<div class="ci" tabindex="0" data-act="pick" data-id="c1"></div><div class="aimg" tabindex="0" data-act="pick" data-id="a1"></div><div class="other" tabindex="0" data-act="pick" data-id="o1"></div>';
    for (const el of main.children) p.key('Enter', el);
    assert.deepEqual([...p.get('picked')], ['c1', 'a1']);
  });
});

test('every runs a tick only while active and never on top of a running one', async () => {
  await withPage({}, async (p) => {
    const waitFor = async (cond) => {
      for (let i = 0; i < 400 && !cond(); i++) await new Promise((r) => setTimeout(r, 5));
      assert.ok(cond());
    };
    p.run('var active = false, ticks = 0, release; var tid = every(3, () => active, () => { ticks++; return new Promise((r) => { release = r; }); })');
    await new Promise((r) => setTimeout(r, 20));
    assert.equal(p.get('ticks'), 0);
    p.run('active = true');
    await waitFor(() => p.get('ticks') === 1);
    await new Promise((r) => setTimeout(r, 20));
    assert.equal(p.get('ticks'), 1, 'no second tick while the first still waits');
    p.run('release()');
    await waitFor(() => p.get('ticks') >= 2);
    p.run('clearInterval(tid)');
  });
});

test('an uncaught page error fails the page test unless the test takes it', async () => {
  const boom = (p) => {
    p.run("actions.boom = () => { throw new Error('boom in a handler'); };");
    p.doc.getElementById('main').innerHTML = '<button id="b" data-act="boom">x</button>';
    p.click(p.doc.getElementById('b'));
  };
  await assert.rejects(withPage({}, async (p) => boom(p)), /uncaught page error[\s\S]*boom in a handler/);
  await withPage({}, async (p) => {
    boom(p);
    assert.equal(p.takeErrors().length, 1);
  });
  const p = await loadPage({ commands: OK });
  boom(p);
  assert.throws(() => p.close(), /boom in a handler/);
});

test('side-bar page buttons carry a tooltip only while the bar hides their labels', async () => {
  await withPage({}, async (p) => {
    const titles = () => [...p.doc.querySelectorAll('.nav .nav-btn')].map((b) => b.getAttribute('title'));
    const labels = [...p.doc.querySelectorAll('.nav .nav-btn .lbl')].map((l) => l.textContent);
    assert.ok(labels.length > 5);
    assert.ok(titles().every((t) => t == null), JSON.stringify(titles()));
    p.click(p.doc.getElementById('sideToggle'));
    assert.deepEqual(titles(), labels);
    p.click(p.doc.getElementById('sideToggle'));
    assert.ok(titles().every((t) => t == null));
  });
});
