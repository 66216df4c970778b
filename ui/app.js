// The page shell: shared state and helpers, rendering and navigation, event
// delegation, keys, the dialog host and the page's start-up. Every later
// script builds on what is defined here (see "Extending the shell" below).
'use strict';

const GB = 1024 ** 3;

const S = {
  page: 'overview',
  settings: null,
  server: { running: false, ready: false },
  modal: null,
  logs: [],
  net: { hf_ok: true, gh_ok: true, checked: false },
  // The Run page's state; the shell also keeps the open state of collapsible
  // boxes (data-open) and input drafts (data-input) here.
  run: { path: null, ctx: 0, plan: null, starting: false, error: '', lastTps: null, stats: null },
  // Fields of the page pieces that live in this file.
  downloads: {},
  dlBase: {},
  overview: null,
  engine: null,
  catalog: null,
  local: null,
  modelsTab: 'rec',
  accel: {},
  streaming: false,
};

// ---- Small helpers shared by every page file ----------------------------

function $(sel, root) {
  return (root || document).querySelector(sel);
}

const ESC_MAP = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
function esc(v) {
  return v == null ? '' : String(v).replace(/[&<>"']/g, (c) => ESC_MAP[c]);
}

// Numbers from the native side may be missing; show them as 0 rather than "NaN".
function finiteOr0(v) {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
}

function fmtGB(bytes) {
  const g = finiteOr0(bytes) / GB;
  return (g >= 100 ? g.toFixed(0) : g.toFixed(1)) + ' GB';
}

function fmtSpeed(bps) {
  const v = finiteOr0(bps);
  if (v >= 1024 * 1024) return (v / 1024 / 1024).toFixed(1) + ' MB/s';
  return (v / 1024).toFixed(0) + ' KB/s';
}

function fmtTps(t) {
  const v = finiteOr0(t);
  if (v >= 10) return '约 ' + v.toFixed(0) + ' tok/s';
  if (v >= 1) return '约 ' + v.toFixed(1) + ' tok/s';
  return '不到 1 tok/s';
}

function fmtSize(bytes) {
  const g = finiteOr0(bytes) / GB;
  if (g >= 1000) return (g / 1024).toFixed(1) + ' TB';
  return (g >= 10 ? g.toFixed(0) : g.toFixed(1)) + ' GB';
}

const store = {
  get(key, def) {
    try {
      const text = localStorage.getItem(key);
      return text == null ? def : JSON.parse(text);
    } catch (e) {
      return def;
    }
  },
  set(key, value) {
    try {
      localStorage.setItem(key, JSON.stringify(value));
    } catch (e) {
      // Storage full or unavailable: the value simply is not kept.
    }
  },
};

let toastTimer = 0;
function toast(msg, ms = 2600) {
  const el = $('#toast');
  if (!el) return;
  el.textContent = msg == null ? '' : String(msg);
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('show'), ms);
}

// Command errors arrive as plain strings; anything else is read as well as it can be.
function errText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string' && e.message) return e.message;
  try {
    return String(e);
  } catch (_) {
    return '';
  }
}

// Calls a command and reports a failure as a toast, then rejects so the caller
// can stop. A user's own cancel and "no GGUF" (which its page explains) stay quiet.
async function call(name, args) {
  try {
    return await invoke(name, args === undefined ? {} : args);
  } catch (e) {
    const text = errText(e);
    if (text !== '已取消' && !text.startsWith('NO_GGUF|')) toast(text.split(/\r?\n/)[0], 5000);
    throw e;
  }
}

function own(map, name) {
  return name != null && Object.hasOwn(map, name) && typeof map[name] === 'function' ? map[name] : null;
}

// Handlers may be async; their failures were already reported (call) or are
// programming errors, so they end up in the console instead of being unhandled.
function settle(result) {
  if (result && typeof result.then === 'function') result.then(null, (e) => console.error(e));
}

// ---- Pages ---------------------------------------------------------------

const NAV_PAGES = ['overview', 'models', 'run', 'chat', 'agent', 'image', 'video', 'monitor', 'settings'];

function emptyPage() {
  return '<div class="page"></div>';
}

function pageChat() {
  return emptyPage();
}

function pageSettings() {
  // Cards of other page files appear when their file is loaded.
  const card = (name) => (typeof globalThis[name] === 'function' ? globalThis[name]() : '');
  return '<div class="page settings-page"><h2>设置</h2>' + card('gpuSection') + nodeSection() + card('engineSection') +
    card('apisSection') + '</div>';
}

// Builders of other files are looked up on every redraw, so a file that is
// missing (or not yet loaded) just leaves the page empty.
function pageHtml(page) {
  switch (page) {
    case 'overview': return pageOverview();
    case 'models': return pageModels();
    case 'run': return pageRun();
    case 'chat': return pageChat();
    case 'settings': return pageSettings();
    case 'agent': return typeof pageAgent === 'function' ? pageAgent() : emptyPage();
    case 'image':
    case 'video': return typeof pageImage === 'function' ? pageImage() : emptyPage();
    case 'monitor': return typeof pageMonitor === 'function' ? pageMonitor() : emptyPage();
    default: return emptyPage();
  }
}

function renderSide() {
  for (const p of NAV_PAGES) {
    const b = document.getElementById('nav-' + p);
    if (!b) continue;
    const on = p === S.page;
    b.classList.toggle('on', on);
    if (on) b.setAttribute('aria-current', 'page');
    else b.removeAttribute('aria-current');
  }
  const dot = document.getElementById('run-dot');
  if (dot) {
    const starting = !!S.run.starting;
    const running = !!(S.server && S.server.running);
    dot.hidden = !(running || starting);
    dot.classList.toggle('busy', starting || (running && !S.server.ready));
  }
}

// The page last drawn into #main: scroll positions and a typed draft carry
// over only while the same page is redrawn, never into another page.
let renderedPage = null;

function render() {
  if (typeof syncSidePrev === 'function') syncSidePrev();
  renderSide();
  const main = $('#main');
  if (!main) return;
  for (const el of main.querySelectorAll('[data-open]')) S.run[el.dataset.open] = !!el.open;

  const page = S.page;
  const html = pageHtml(page);
  const same = page === renderedPage;
  const ownScroll = page === 'chat' || page === 'agent';

  const msgs = same && ownScroll ? $('#msgs', main) : null;
  const msgsTop = msgs ? msgs.scrollTop : null;
  const input = same ? $('#msgInput', main) : null;
  const draft = input
    ? { value: input.value, focus: document.activeElement === input, start: input.selectionStart, end: input.selectionEnd }
    : null;
  const logs = same ? $('#logs', main) : null;
  let logPos = null;
  if (logs) logPos = logs.scrollHeight - logs.scrollTop - logs.clientHeight <= 8 ? 'end' : logs.scrollTop;

  main.innerHTML = html;
  renderedPage = page;

  if ((page === 'image' || page === 'video' || page === 'chat') && typeof fillThumbs === 'function') fillThumbs();

  const logs2 = logPos == null ? null : $('#logs', main);
  if (logs2) logs2.scrollTop = logPos === 'end' ? logs2.scrollHeight : logPos;
  const input2 = draft ? $('#msgInput', main) : null;
  if (input2) {
    input2.value = draft.value;
    if (draft.focus) {
      input2.focus();
      try {
        if (draft.start != null) input2.setSelectionRange(draft.start, draft.end);
      } catch (e) {
        // Field kinds without a text selection.
      }
    }
  }
  main.classList.toggle('own-scroll', ownScroll);
  if (!same) main.scrollTop = 0;
  const msgs2 = msgsTop == null ? null : $('#msgs', main);
  if (msgs2) msgs2.scrollTop = msgsTop;
}

function go(page) {
  S.page = page;
  render();
  settle(loadPageData(page));
}

// What a page needs once it is shown; loaders belong to the page files and
// are used only when present.
async function loadPageData(page) {
  if (page === 'settings') {
    const nodes = S.accel && S.accel.nodes;
    if (typeof runPingTest === 'function' && S.serverPings == null && !S.lineTesting && Array.isArray(nodes) && nodes.length) {
      await runPingTest();
    }
  } else if (page === 'models') {
    const jobs = [];
    if (S.catalog == null && typeof loadCatalog === 'function') jobs.push(loadCatalog());
    if (S.local == null && typeof loadLocal === 'function') jobs.push(loadLocal());
    if (S.modelsTab === 'image' && typeof loadImageData === 'function') jobs.push(loadImageData());
    await Promise.all(jobs);
  } else if (page === 'image' || page === 'video') {
    if (typeof loadImageData === 'function') await loadImageData();
  } else if (page === 'run') {
    if (S.local == null && typeof loadLocal === 'function') await loadLocal();
    if (typeof refreshPlan === 'function') await refreshPlan();
  } else if (page === 'chat') {
    const m = $('#msgs');
    if (m) m.scrollTop = m.scrollHeight;
  }
}

async function loadOverview(refresh = false) {
  const o = await call('get_overview', { refresh: !!refresh });
  S.overview = o;
  S.engine = o && o.engine != null ? o.engine : null;
  if (S.page === 'overview') render();
  return o;
}

// ---- Full screen and the side bar ---------------------------------------

async function toggleFullscreen(force) {
  try {
    const cur = !!(await appWindow.isFullscreen());
    const next = typeof force === 'boolean' ? force : !cur;
    if (next !== cur) await appWindow.setFullscreen(next);
    S.fullscreen = next;
    const b = document.getElementById('fsToggle');
    if (b) {
      const title = next ? '退出全屏（F11）' : '全屏（F11）';
      b.title = title;
      b.setAttribute('aria-label', title);
      b.classList.toggle('on', next);
      const label = $('.lbl', b);
      if (label) label.textContent = next ? '退出全屏' : '全屏';
    }
    if (next && !cur) toast('已全屏，按 F11 或 Esc 退出');
  } catch (e) {
    toast('无法切换全屏：' + errText(e));
  }
}

// Escape leaves full screen only when the window really is in full screen,
// so a stray Escape never reports a failure.
async function leaveFullscreen() {
  let full = false;
  try {
    full = !!(await appWindow.isFullscreen());
  } catch (e) {
    return;
  }
  if (full) await toggleFullscreen(false);
}

function syncSideToggle(collapsed) {
  const b = document.getElementById('sideToggle');
  if (!b) return;
  const title = collapsed ? '展开侧边栏' : '收起侧边栏';
  b.title = title;
  b.setAttribute('aria-label', title);
  b.setAttribute('aria-expanded', collapsed ? 'false' : 'true');
}

function toggleSide() {
  const app = document.getElementById('app');
  if (!app) return;
  const collapsed = app.classList.toggle('collapsed');
  store.set('sideCollapsed', collapsed);
  syncSideToggle(collapsed);
}

// ---- Dialog host ---------------------------------------------------------

// Body builders by dialog step; "custom" dialogs bring their own `html`.
const MODAL_BODIES = {
  custom: (m) => (typeof m.html === 'function' ? m.html(m) : ''),
  chatcfg: (m) => (typeof chatCfgHtml === 'function' ? chatCfgHtml(m) : ''),
  vision: (m) => (typeof visionHtml === 'function' ? visionHtml(m) : ''),
};

function renderModal() {
  let host = document.getElementById('modal-host');
  if (!host) {
    host = document.createElement('div');
    host.id = 'modal-host';
    document.body.appendChild(host);
  }
  const m = S.modal;
  if (!m) {
    host.innerHTML = '';
    return;
  }
  const build = own(MODAL_BODIES, m.step);
  const body = build ? build(m) : '';
  const wide = !!m.wide || m.step === 'chatcfg';
  host.innerHTML =
    '<div class="modal-bg" data-act="modalBg"><div class="modal' + (wide ? ' wide' : '') +
    '" role="dialog" aria-modal="true">' + body + '</div></div>';
  const field = host.querySelector('input:not([type="hidden"]), textarea');
  if (field) field.focus();
}

function openModal(m) {
  S.modal = m;
  renderModal();
}

function closeModal() {
  S.modal = null;
  renderModal();
}

// ---- Handler maps --------------------------------------------------------

const actions = {
  go: (d) => {
    if (!d.page) return;
    if (d.page === 'models' && d.tab) S.modelsTab = d.tab;
    go(d.page);
  },
  toggleFullscreen: () => toggleFullscreen(),
  toggleSide: () => toggleSide(),
  modalBg: (d, el, e) => {
    if (e.target === el) closeModal();
  },
  closeModal: () => closeModal(),
};

// data-change: handler(element)
const changeHandlers = {};
// data-input: after the value is kept in S.run, handler(element) (e.g. to update a save button)
const inputHandlers = {};
// data-submit: handler(form, event)
const submitHandlers = {
  send: () => (typeof sendMessage === 'function' ? sendMessage() : undefined),
};

// ---- Event delegation and keys -------------------------------------------

function closestData(target, attr) {
  return target instanceof Element ? target.closest('[' + attr + ']') : null;
}

document.addEventListener('click', (e) => {
  const el = closestData(e.target, 'data-act');
  if (!el) return;
  const fn = own(actions, el.dataset.act);
  if (!fn) return;
  if (el.tagName === 'A') e.preventDefault();
  settle(fn(el.dataset, el, e));
});

document.addEventListener('input', (e) => {
  const el = closestData(e.target, 'data-input');
  if (!el) return;
  const name = el.dataset.input;
  S.run[name] = el.value;
  const fn = own(inputHandlers, name);
  if (fn) settle(fn(el));
});

// toggle does not bubble, hence the capture.
document.addEventListener('toggle', (e) => {
  const el = e.target;
  if (!(el instanceof Element) || !el.hasAttribute('data-open')) return;
  S.run[el.dataset.open] = !!el.open;
  if (el.open) {
    const logs = $('#logs', el);
    if (logs) logs.scrollTop = logs.scrollHeight;
  }
}, true);

document.addEventListener('change', (e) => {
  const el = closestData(e.target, 'data-change');
  if (!el) return;
  const fn = own(changeHandlers, el.dataset.change);
  if (fn) settle(fn(el));
});

document.addEventListener('submit', (e) => {
  const form = e.target instanceof Element ? e.target.closest('form[data-submit]') : null;
  if (!form) return;
  e.preventDefault();
  const fn = own(submitHandlers, form.dataset.submit);
  if (fn) settle(fn(form, e));
});

function onEscape() {
  const full = document.querySelectorAll('.full-view');
  const overlay = full.length > 0 || S.modal != null;
  full.forEach((n) => n.remove());
  if (S.modal != null) closeModal();
  if (!overlay) settle(leaveFullscreen());
}

document.addEventListener('keydown', (e) => {
  // Keys that finish an input-method composition belong to the composition.
  if (e.isComposing) return;
  if (e.key === 'F11') {
    e.preventDefault();
    settle(toggleFullscreen());
  } else if (e.key === 'Escape') {
    onEscape();
  } else if (e.key === 'Enter') {
    const el = e.target;
    if (el instanceof Element && (el.classList.contains('ci') || el.classList.contains('aimg'))) {
      e.preventDefault();
      el.click();
    }
  }
});

// ---- Events from the native side -----------------------------------------

if (typeof listen === 'function') {
  listen('net-status', (e) => {
    S.net = e.payload;
  });
}

// ---- Page timers -----------------------------------------------------------

// A periodic job of a page: tick runs only while active() holds, and a tick
// still waiting for its command is never started again on top of itself.
function every(ms, active, tick) {
  let busy = false;
  return setInterval(async () => {
    if (busy || !active()) return;
    busy = true;
    try {
      await tick();
    } catch (e) {
      console.error(e);
    } finally {
      busy = false;
    }
  }, ms);
}

// ---- Start-up --------------------------------------------------------------

async function init() {
  const app = document.getElementById('app');
  if (app && app.classList.contains('collapsed')) syncSideToggle(true);
  render();
  try {
    S.settings = await invoke('get_settings', {});
    try {
      S.version = await getVersion();
    } catch (e) {
      // The version stays unknown; the rest goes on.
    }
    S.server = await invoke('server_status', {});
  } catch (e) {
    // Nothing to report yet: the page draws with whatever arrived.
  }
  renderSide();
  if (typeof loadClientConfig === 'function') settle(loadClientConfig());
  try {
    await loadOverview(false);
  } catch (e) {
    // Already shown as a toast.
  }
  if (typeof loadLocal === 'function') settle(loadLocal());
}

// Every script of the index page has run by then, so later files' definitions
// are in place before the first redraw.
document.addEventListener('DOMContentLoaded', () => settle(init()));

// ---- Extending the shell ---------------------------------------------------
// Scripts loaded after this one (in the index page's order) extend the shell:
// - add their own fields to S at load (Object.assign(S, { ... }));
// - merge handlers into actions, changeHandlers, inputHandlers and
//   submitHandlers, adding names without replacing the ones above;
// - define the global functions the shell calls only when they exist:
//   pageAgent, pageImage (image and video pages), pageMonitor, syncSidePrev,
//   fillThumbs, loadCatalog, loadLocal, loadImageData, refreshPlan,
//   runPingTest, loadClientConfig, sendMessage, chatCfgHtml, visionHtml;
// - open dialogs with openModal({ step: 'custom', html: (m) => '...', wide }),
//   and put a code preview's full view in an element of class "full-view"
//   (Escape removes it);
// - run periodic work through every(ms, active, tick).
// Functions are declared with `function` so that a later file may redefine
// one of the page builders of this file; `const`/`let` at the top level of a
// page file must not reuse a name defined here.

// ---- downloads ----
// Progress blocks of downloads: the "download-progress" listener, the slot a
// view puts where its download button is, and the pause button (styles in
// styles.css).

// The public mirror's names become the product's own word for it.
function routeName(text) {
  return String(text == null ? '' : text).replace(/国内镜像\s*hf-mirror(?:\.com)?|hf-mirror(?:\.com)?/gi, '加速服务');
}

// A download, and every change of route within it, shows the starting state
// until 2 MiB have arrived over that route.
function dlStarting(p) {
  const route = p.route || '';
  const b = S.dlBase[p.id];
  if (!b || b.route !== route) {
    S.dlBase[p.id] = { route, d0: finiteOr0(p.done) };
    return true;
  }
  return !finiteOr0(p.total) || finiteOr0(p.done) - b.d0 < 2097152;
}

function dlTimeLeft(secs) {
  if (secs > 3600) return '约 ' + (secs / 3600).toFixed(1) + ' 小时';
  if (secs > 60) return '约 ' + Math.ceil(secs / 60) + ' 分钟';
  if (secs > 0) return '不到 1 分钟';
  return '';
}

function dlHtml(rec) {
  if (!rec) return '';
  const p = rec.route ? Object.assign({}, rec, { route: routeName(rec.route) }) : rec;
  if (p.status === 'error') {
    return '<div class="dl-box dl-err"><b>下载失败</b><div class="dl-msg">' + esc(p.message) + '</div></div>';
  }
  const done = finiteOr0(p.done);
  const total = finiteOr0(p.total);
  const speed = finiteOr0(p.speed);
  const count = finiteOr0(p.file_count);
  const pct = total ? Math.min(100, (done / total) * 100) : 0;
  const pctText = pct > 0 && pct < 10 ? pct.toFixed(1) : pct.toFixed(0);
  const left = dlTimeLeft(speed > 0 && total ? Math.max(0, (total - done) / speed) : 0);
  const downloading = p.status === 'downloading';
  const starting = downloading && dlStarting(p);
  const doneText = done > 0 && done < GB ? Math.max(1, Math.round(done / 1048576)) + ' MB' : fmtGB(done);
  const label = p.status === 'cancelled' ? '已暂停' : p.status === 'done' ? '完成' : starting ? '准备中' : pctText + '%';
  const route = p.route || '';
  let startText = '正在连接下载服务器，请稍等，马上开始…';
  if (!route || /^(加速服务|高速下载|国内（加速）)/.test(route)) startText = '加速服务正在启动中，请稍等，马上开始…';
  else if (route.startsWith('官方源')) startText = '正在连接官方源，请稍等，马上开始…';
  const meta = [esc(route), downloading && !starting ? fmtSpeed(speed) : ''].filter(Boolean).join(' · ');
  let bottom = startText;
  if (!starting) {
    bottom = doneText + ' / ' + fmtGB(total);
    if (count > 1) bottom += ' · 第 ' + Math.min(finiteOr0(p.file_index) + 1, count) + '/' + count + ' 个文件';
    if (left) bottom += ' · 剩余' + left;
  }
  const pause = downloading
    ? '<button type="button" class="btn dl-pause" data-act="cancelDl" data-id="' + esc(p.id) + '">暂停</button>'
    : '';
  return (
    '<div class="dl-box">' +
    '<div class="dl-top"><b>' + label + '</b><span class="dl-meta">' + meta + '</span></div>' +
    '<div class="dl-bar' + (starting ? ' starting' : '') + '"><i style="width:' + (starting ? 100 : pct) + '%"></i></div>' +
    '<div class="dl-bottom"><span>' + bottom + '</span>' + pause + '</div>' +
    '</div>'
  );
}

// The container a view puts where its download button is: the progress of
// the id while it runs, failed or paused, else the view's own buttons.
function dlSlot(id, inner) {
  const p = S.downloads[id];
  const mine = inner == null ? '' : inner;
  let body = mine;
  if (p && (p.status === 'downloading' || p.status === 'error' || p.status === 'cancelled')) {
    body = dlHtml(p) + (p.status === 'downloading' ? '' : mine);
  }
  return '<div class="dl-slot" data-dl="' + esc(id) + '">' + body + '</div>';
}

Object.assign(actions, {
  cancelDl: (d) => call('cancel_download', { id: d.id }).catch(() => {}),
});

if (typeof listen === 'function') {
  listen('download-progress', (e) => {
    const p = e && e.payload;
    if (!p || typeof p.id !== 'string') return;
    if (p.status === 'reset') {
      delete S.downloads[p.id];
      return;
    }
    S.downloads[p.id] = p;
    if (p.status === 'downloading') {
      document.querySelectorAll('[data-dl]').forEach((el) => {
        if (el.getAttribute('data-dl') === p.id) el.innerHTML = dlHtml(p);
      });
    }
    if (p.status === 'error' || p.status === 'cancelled') render();
  });
}

// ---- download servers ----
// The download-server card of the Settings page: the servers of every
// download node with their latency, the server the downloads are pinned to,
// and the way back to automatic choice (styles in styles.css).

Object.assign(S, { serverPings: undefined, lineTesting: false });

// The line status before any command has answered, from the settings the
// page already holds: only whether there are nodes, and the pick, matter to
// the card, and both follow from these keys alone.
function lineStatusFromSettings(st) {
  const lines = [];
  for (const raw of (st && Array.isArray(st.accel_lines)) ? st.accel_lines : []) {
    const v = String(raw == null ? '' : raw).trim().replace(/\/+$/, '');
    if (v) lines.push(v);
  }
  return {
    lines,
    nodes: lines.map((url, i) => ({ name: '线路' + (i + 1), url })),
    preferred: (st && st.preferred_line) || '',
    preferred_ip: (st && st.preferred_ip) || '',
  };
}

// A status taken from the settings follows a newer copy of them (after the
// Settings page saved); a command's reply is kept until the next one.
let accelSeed = null;

function accelStatus() {
  const seeded = accelSeed != null && S.accel && S.accel === accelSeed.status;
  if (S.settings && ((seeded && accelSeed.settings !== S.settings) || !S.accel || !Array.isArray(S.accel.nodes))) {
    S.accel = lineStatusFromSettings(S.settings);
    accelSeed = { status: S.accel, settings: S.settings };
  }
  return S.accel || {};
}

function showDomesticRow() {
  const net = S.net || {};
  const mirror = S.settings ? S.settings.hf_mirror : '';
  return net.checked === true && net.hf_ok === false && mirror !== 'off';
}

function nodesHtml() {
  const acc = accelStatus();
  if (!Array.isArray(acc.nodes) || !acc.nodes.length) return '';
  const testing = !!S.lineTesting;
  const auto = !acc.preferred;
  const rows = Array.isArray(S.serverPings) ? S.serverPings.filter((p) => p && p.ip) : [];
  let best = null;
  for (const p of rows) if (p.ok && (best == null || finiteOr0(p.ms) < best)) best = finiteOr0(p.ms);
  const domestic = showDomesticRow();

  let body = '';
  if (domestic) {
    body +=
      '<div class="node-row node-fast"><span class="node-name"><b>最快加速</b> <span class="node-note">国内网络专用，用本地网络直接下载</span></span>' +
      '<span class="node-ms"><span class="node-tag">推荐</span></span>' +
      '<span class="node-use"><span class="node-tag on">优先使用</span></span></div>';
  }
  let pinned = 0;
  if (!Array.isArray(S.serverPings)) {
    body += '<div class="node-hint">' + (testing ? '正在解析下载服务器并测试延迟…' : '点「测试延迟」查看每台下载服务器的延迟') + '</div>';
  } else if (!rows.length) {
    body += '<div class="node-hint node-bad">没有解析到下载服务器，请检查网络后重试</div>';
  } else {
    rows.forEach((p, i) => {
      const k = i + 1;
      const using = !auto && p.line === acc.preferred && p.ip === acc.preferred_ip;
      if (using) pinned = k;
      const ms = p.ok
        ? '<span class="node-time">' + esc(finiteOr0(p.ms)) + ' ms</span>' + (finiteOr0(p.ms) === best ? '<span class="node-tag">最快</span>' : '')
        : '<span class="node-bad">超时</span>';
      const use = using
        ? '<span class="node-tag on">使用中</span>'
        : '<button type="button" class="btn small" data-act="useServer" data-url="' + esc(p.line) + '" data-ip="' + esc(p.ip) +
          '"' + (testing || !p.ok ? ' disabled' : '') + '>使用</button>';
      body += '<div class="node-row"><span class="node-name">下载服务器 ' + k + '</span><span class="node-ms">' + ms + '</span><span class="node-use">' + use + '</span></div>';
    });
  }

  let current = '当前：自动分配服务器';
  if (!auto) current = pinned ? '当前：下载服务器 ' + pinned + '（连不上时自动换其他服务器）' : '当前：已指定服务器（连不上时自动换其他服务器）';
  const foot =
    (domestic ? '检测到国内网络：下载时总是先用「最快加速」，速度不够时才换下面的下载服务器（下面选的服务器只影响备用顺序）。' : '') +
    current + '。ping 值越低意味着网络越稳定，但不代表下载速度越快，建议切换不同的服务器试试。';

  const dis = testing ? ' disabled' : '';
  return (
    '<div class="node-card">' +
    '<div class="node-head"><b class="node-title">下载服务器</b><span class="node-btns">' +
    (auto ? '' : '<button type="button" class="btn small" data-act="autoServer"' + dis + '>改回自动</button>') +
    '<button type="button" class="btn small primary" data-act="testLines"' + dis + '>' + (testing ? '正在测试…' : '测试延迟') + '</button>' +
    '</span></div>' + body + '<div class="node-foot">' + foot + '</div></div>'
  );
}

// The card's section of the Settings page.
function nodeSection() {
  return '<section class="set-sec"><div id="nodeBox">' + nodesHtml() + '</div></section>';
}

function refreshNodes() {
  const box = document.getElementById('nodeBox');
  if (box) box.innerHTML = nodesHtml();
}

async function runPingTest() {
  if (S.lineTesting) return;
  S.lineTesting = true;
  refreshNodes();
  try {
    S.serverPings = await call('ping_servers', {});
  } catch (e) {
    // The toast has told the user; the last result stays.
  } finally {
    S.lineTesting = false;
    refreshNodes();
  }
}

// The download-route keys of the configuration service's answer; the
// configuration reader hands its answer here.
function applyClientRoutes(cfg) {
  if (!cfg || typeof cfg !== 'object') return;
  if (typeof cfg.hf_mirror === 'string' && cfg.hf_mirror) {
    invoke('set_hf_mirror', { mode: cfg.hf_mirror }).catch(() => {});
  }
  if (Array.isArray(cfg.nodes)) {
    invoke('set_accel_nodes', { nodes: cfg.nodes }).then((st) => {
      S.accel = st;
      refreshNodes();
    }, () => {});
  }
}

Object.assign(actions, {
  testLines: () => runPingTest(),
  useServer: async (d) => {
    let st;
    try {
      st = await call('set_preferred_line', { url: d.url || '', ip: d.ip || '' });
    } catch (e) {
      return;
    }
    S.accel = st;
    refreshNodes();
    toast('已切换，之后的下载走这台服务器');
  },
  autoServer: async () => {
    let st;
    try {
      st = await call('set_preferred_line', { url: '', ip: '' });
    } catch (e) {
      return;
    }
    S.accel = st;
    refreshNodes();
  },
});

// ---- hardware views ----
// The detected machine as the pages show it: the primary GPU, compact names,
// the capacity ruler of the Overview page and the GPU card of the Settings
// page with its re-detection (styles in styles.css).

// Fills each "{}" of a text in turn; the values are inserted as given.
function fillText(text, ...values) {
  let i = 0;
  return String(text).replace(/\{\}/g, () => (i < values.length ? String(values[i++]) : '{}'));
}

// A path without its last component.
function parentPath(p) {
  const s = String(p == null ? '' : p);
  const cut = s.replace(/[/\\][^/\\]*$/, '');
  return cut === s ? '' : cut || s.slice(0, 1);
}

function primaryGpu() {
  const h = S.overview && S.overview.hardware;
  if (!h || !Array.isArray(h.gpus)) return null;
  const i = h.primary_gpu;
  if (!Number.isInteger(i) || i < 0 || i >= h.gpus.length) return null;
  return h.gpus[i] || null;
}

function shortGpu(n) {
  return String(n == null ? '' : n)
    .replace(/\((?:R|TM)\)/gi, '')
    .replace(/^\s*NVIDIA\s+/i, '')
    .replace(/^\s*GeForce\s+/i, '')
    .replace(/^\s*AMD\s+/i, '')
    .replace(/\s+Graphics\s*$/i, ' 核显')
    .replace(/\s+/g, ' ')
    .trim();
}

function shortCpu(n) {
  return String(n == null ? '' : n)
    .replace(/\((?:R|TM)\)/gi, '')
    .replace(/^\s*\d+(?:st|nd|rd|th)\s+Gen\s+/i, '')
    .replace(/^\s*(?:Intel|AMD)\s+/i, '')
    .replace(/\s+\d+-Core Processor\s*$/i, '')
    .replace(/\s+(?:CPU\s+)?@.*$/s, '')
    .replace(/\s+Processor\s*$/, '')
    .replace(/\s+/g, ' ')
    .trim();
}

function pct1(v) {
  return v.toFixed(1) + '%';
}

// The model goes to the GPU first, then to main memory, then to disk: the
// track shows the two memories to scale in 76 % of its width, disk after them.
function capacityRuler(vram, ram, pick) {
  const v = Math.max(0, finiteOr0(vram));
  const r = Math.max(0, finiteOr0(ram));
  const total = v + r || 1;
  const gw = v > 0 ? Math.max(12, (v / total) * 76) : 0;
  const rw = 76 - gw;
  let marker = '';
  if (pick) {
    const b = Math.max(0, finiteOr0(pick.bytes));
    const x = b <= total ? (b / total) * 76 : Math.min(97, 76 + ((b - total) / total) * 24);
    const name = pick.model && pick.model.name;
    marker = '<div class="cr-mark" style="left:' + pct1(x) + '"><span class="cr-tag">' + esc(name) + ' · ' + fmtSize(b) +
      '</span></div>';
  }
  const label = '显卡 ' + fmtSize(v) + '，可用内存 ' + fmtSize(r) + '，其余用硬盘';
  return (
    '<div class="cruler" role="img" aria-label="' + esc(label) + '"><div class="cr-track">' +
    (gw > 0 ? '<div class="cr-seg cr-gpu" style="width:' + pct1(gw) + '"><b>显卡</b><span>' + fmtSize(v) + '</span></div>' : '') +
    '<div class="cr-seg cr-ram" style="width:' + pct1(rw) + '"><b>内存</b><span>' + fmtSize(r) + '</span></div>' +
    '<div class="cr-seg cr-disk"><b>硬盘</b><span>兜底</span></div>' + marker +
    '</div><div class="cr-cap">模型先放进显卡，放不下的部分依次放到内存、硬盘。越靠左越快。</div></div>'
  );
}

const BACKEND_LABELS = { cuda: 'CUDA（N 卡）', vulkan: 'Vulkan（显卡通用）', metal: 'Metal（Apple 芯片）', cpu: 'CPU' };

function backendLabel(backend) {
  return Object.hasOwn(BACKEND_LABELS, backend) ? BACKEND_LABELS[backend] : '';
}

function isMacPage() {
  return typeof OS_NAME === 'string' && OS_NAME === 'macOS';
}

function gpuSection() {
  const h = (S.overview && S.overview.hardware) || null;
  const g = primaryGpu();
  const o = (S.settings && S.settings.gpu_override) || null;
  const manual = !!(o && finiteOr0(o.vram_gb) > 0);
  const detected = (h && Array.isArray(h.gpus) ? h.gpus : [])
    .map((x) => esc(x.name) + '（' + fmtSize(x.vram_bytes) + (x.integrated ? '，核显' : '') + '）')
    .join('、');
  const backend = h ? backendLabel(h.backend) : '';
  let head = '未检测到独立显卡';
  if (g) head = esc(g.name) + ' · ' + (g.integrated ? '核显，和内存共用，最多可用 ' + fmtSize(g.vram_bytes) : fmtSize(g.vram_bytes));
  let small = manual ? '手动指定' : '自动检测';
  if (backend) small += ' · 推理用 ' + backend;
  if (detected) small += '<br>检测到：' + detected;

  const mac = isMacPage();
  const brands = mac ? [['apple', 'Apple 芯片（M 系列）']] : [['amd', 'AMD（A 卡）'], ['nvidia', 'NVIDIA（N 卡）'], ['intel', 'Intel（i 卡）']];
  const vendor = o && o.vendor ? o.vendor : mac ? 'apple' : 'amd';
  const opts = brands
    .map(([v, t]) => '<option value="' + v + '"' + (v === vendor ? ' selected' : '') + '>' + t + '</option>')
    .join('');
  const gb = o && finiteOr0(o.vram_gb) > 0 ? String(o.vram_gb) : '';
  const help = '保存设置后生效。显存填 0 或留空 = 取消手动指定，改回自动检测。' +
    (mac ? 'Apple 芯片的显卡和内存共用，「显存」填可以分给显卡的内存（一般是内存的 75%，例如 128 GB 内存填 96），用 Metal 运行。' : 'A 卡、i 卡用 Vulkan 版推理引擎运行。');
  return (
    '<section class="card form set-sec gpu-sec" id="gpuSec"><h3>显卡</h3>' +
    '<div class="sec-row"><div><b>' + head + '</b><div class="small muted">' + small + '</div></div>' +
    '<button type="button" class="btn small" data-act="redetectGpu">重新检测</button></div>' +
    '<details class="gpu-manual"' + (manual ? ' open' : '') + '><summary>检测不到显卡，或者显存不对？手动指定</summary>' +
    '<div class="field-row">' +
    '<label class="field"><span>品牌</span><select id="st-gv">' + opts + '</select></label>' +
    '<label class="field"><span>型号</span><input id="st-gn" type="text" value="' + esc(o && o.name ? o.name : '') +
    '" placeholder="' + (mac ? '例如 Apple M4 Max' : '例如 AMD Radeon RX 9070 XT') + '"></label>' +
    '<label class="field"><span>显存（GB）</span><input id="st-gm" type="number" min="0" step="1" style="width:110px" value="' + esc(gb) +
    '" placeholder="16"></label>' +
    '</div><div class="small muted">' + help + '</div></details></section>'
  );
}

Object.assign(actions, {
  redetectGpu: async () => {
    toast('正在重新检测硬件…');
    try {
      await loadOverview(true);
    } catch (e) {
      return;
    }
    S.catalog = null;
    render();
    const g = primaryGpu();
    toast(g ? '检测到 ' + g.name + '（' + fmtSize(g.vram_bytes) + '）' : '还是没检测到独立显卡，可以在下面手动指定');
  },
});

// ---- engine card ----
// The inference engine on the page: the install banner, the warnings once an
// engine is installed (it sees no GPU; the build does not suit the GPU), the
// Settings card and the actions that install, import or switch the engine.

Object.assign(S, { engCheck: null });
let engCheckBusy = false;

function isBlackwell(name) {
  const n = String(name == null ? '' : name).toLowerCase();
  if (/blackwell|gb10|dgx spark|\bb[123]00\b/.test(n)) return true;
  const m = /rtx\s*(5\d\d0)/.exec(n);
  return !!m && /^50[5-9]0$/.test(m[1]);
}

// Windows reports the NVIDIA driver inside a four-part version: the last
// digit of the third part and the fourth part spell the driver's number.
function nvDriverMajor(text) {
  const parts = String(text == null ? '' : text).trim().split('.');
  const digits = parts.length >= 4 ? (parts[2].slice(-1) + parts[3]).slice(0, 3) : parts[0];
  return /^\d+$/.test(digits) ? Number(digits) : 0;
}

async function runEngineCheck() {
  if (engCheckBusy || !S.engine) return;
  engCheckBusy = true;
  let r = null;
  try {
    r = await invoke('engine_check', {});
  } catch (e) {
    r = null;
  }
  S.engCheck = r && typeof r === 'object' ? r : null;
  engCheckBusy = false;
  // Without a result nothing on screen changes; redrawing then would only
  // ask for the check again at once, in a loop.
  if (S.engCheck && (S.page === 'run' || S.page === 'overview' || S.page === 'settings')) render();
}

function engineSlotButton(label, force) {
  return dlSlot('engine', '<button type="button" class="btn small primary" data-act="installEngine"' + (force ? ' data-force="1"' : '') +
    '>' + label + '</button>');
}

function engineCard() {
  const h = S.overview && S.overview.hardware;
  const label = h ? backendLabel(h.backend) || 'CPU' : '';
  return (
    '<div class="notice"><div><b>先安装推理引擎</b><p>' + fillText('将自动下载 llama.cpp 官方 {} 版本。', label) + '</p></div>' +
    dlSlot('engine', '<button type="button" class="btn primary" data-act="installEngine">一键安装</button>') + '</div>'
  );
}

function hasAnyGpu() {
  const h = S.overview && S.overview.hardware;
  const listed = !!(h && Array.isArray(h.gpus) && h.gpus.some((g) => g && !g.integrated));
  return listed || primaryGpu() != null;
}

function engineHealthWarn() {
  const c = S.engCheck;
  if (c == null || !S.engine) {
    if (S.engine && c == null && !engCheckBusy) setTimeout(() => settle(runEngineCheck()), 0);
    return '';
  }
  if (c.unknown || c.gpu_ok !== false || S.engine.variant === 'cpu' || !hasAnyGpu()) return '';
  const devices = typeof c.devices === 'string' && c.devices ? c.devices : '（没有输出）';
  return (
    '<div class="card warn-card" role="alert"><b>推理引擎识别不到显卡</b>' +
    '<p class="help">模型会退回 CPU 运行，速度很慢。可以先重新安装推理引擎；还不行的话，更新显卡驱动后重启电脑再试。</p>' +
    '<details class="eng-det"><summary>引擎的检测结果</summary><pre>' + esc(devices) + '</pre></details>' +
    '<div class="warn-row">' + engineSlotButton('重新安装推理引擎', true) + '</div></div>'
  );
}

// Only RTX 50-series / Blackwell cards need a particular build.
function engineGpuWarn() {
  const g = primaryGpu();
  if (!g || !isBlackwell(g.name)) return '';
  const v = S.engine && S.engine.variant ? String(S.engine.variant) : '';
  const name = esc(shortGpu(g.name));
  const m = /^cuda-(\d+)\.(\d+)/.exec(v);
  const oldCuda = (m && (Number(m[1]) < 12 || (Number(m[1]) === 12 && Number(m[2]) < 8))) || v === 'cuda' || v === 'cuda-12';
  if (oldCuda) {
    return (
      '<div class="card warn-card" role="alert"><b>' + fillText('{} 需要新版推理引擎', name) + '</b>' +
      '<p class="help">' + fillText('当前装的是 {} 版，这块显卡要 CUDA 12.8 以上的引擎，否则加载模型会失败。点下面重新安装，软件会自动选对版本。', esc(v)) +
      '</p><div class="warn-row">' + engineSlotButton('重新安装推理引擎', false) + '</div></div>'
    );
  }
  if (v !== 'vulkan') return '';
  const drv = nvDriverMajor(g.driver);
  const cvText = g.cuda_version == null ? null : String(g.cuda_version).trim();
  const cv = cvText == null || cvText === '' ? NaN : Number(cvText);
  if (drv >= 580 || (cvText != null && Number.isFinite(cv) && cv >= 13)) {
    return (
      '<div class="card warn-card" role="alert"><b>可以换成更快的 CUDA 版引擎</b>' +
      '<p class="help">' + fillText('{} 的驱动{}已经支持 CUDA 版，当前装的是 Vulkan 版。点下面重新安装，速度更快。', name, drv ? '（' + drv + '）' : '') +
      '</p><div class="warn-row">' + engineSlotButton('换成 CUDA 版', false) + '</div></div>'
    );
  }
  if (cvText == null || (Number.isFinite(cv) && cv < 13)) {
    return (
      '<div class="card warn-card"><b>当前用的是 Vulkan 版引擎</b><p class="help">' +
      fillText('{} 的显卡驱动版本较旧，装不了更快的 CUDA 版。把 NVIDIA 显卡驱动更新到 580 以上，再到「设置」点「更新到最新版」，可以换成 CUDA 版，速度更快。', name) +
      '</p></div>'
    );
  }
  return '';
}

// The first warning about the installed engine, or nothing.
function engineWarn() {
  return engineHealthWarn() || engineGpuWarn();
}

function engineSection() {
  const e = S.engine;
  const cpu = !!(S.settings && S.settings.engine_cpu);
  const buttons =
    '<button type="button" class="btn small" data-act="importEngineDir">用已有的 llama.cpp</button>' +
    '<button type="button" class="btn small" data-act="importEngine">手动导入 zip</button>' +
    '<button type="button" class="btn small primary" data-act="installEngine">' + (e ? '更新到最新版' : '一键安装') + '</button>';
  return (
    '<section class="card form set-sec eng-sec" id="engineSec"><h3>推理引擎</h3>' +
    '<div class="sec-row"><div class="eng-now"><b>' + (e ? esc(fillText('llama.cpp {} · {}', e.tag, e.variant)) : '未安装') + '</b>' +
    '<div class="eng-path">' + (e ? esc(e.server_path) : '首次运行模型前需要安装') + '</div></div>' + dlSlot('engine', buttons) + '</div>' +
    '<div class="sec-row"><div><b class="sw-title">使用 CPU 版引擎（不用显卡）</b>' +
    '<div class="help">只在显卡驱动太旧、引擎一启动就退出时打开：不用显卡，速度慢一些，但能正常运行。切换后会重新安装引擎。</div></div>' +
    '<button type="button" class="switch' + (cpu ? ' on' : '') + '" role="switch" aria-checked="' + cpu +
    '" aria-label="使用 CPU 版引擎" data-act="toggleEngineCpu"><i></i></button></div></section>'
  );
}

async function installEngine(d) {
  const force = !!(d && d.force);
  S.downloads.engine = { id: 'engine', status: 'downloading', done: 0, total: 0, speed: 0, file_index: 0, file_count: 1, message: '', route: '' };
  delete S.dlBase.engine;
  render();
  const before = S.engine ? { tag: S.engine.tag, variant: S.engine.variant } : null;
  let info;
  try {
    info = await call('install_engine', { force });
  } catch (e) {
    // A refusal before any transfer (another install running, no hardware
    // record) reports nothing on the id: the box must not keep "starting".
    const p = S.downloads.engine;
    if (p && p.status === 'downloading' && !finiteOr0(p.total)) {
      S.downloads.engine = { id: 'engine', status: 'error', done: 0, total: 0, speed: 0, file_index: 0, file_count: 0, message: errText(e), route: '' };
    }
    render();
    return;
  }
  S.engine = info;
  delete S.downloads.engine;
  S.engCheck = null;
  settle(runEngineCheck());
  const g = primaryGpu();
  let msg;
  if (before && info && before.tag === info.tag && before.variant === info.variant) {
    msg = fillText('已经是最新版本（{}），不用更新', info.tag);
  } else if (info && info.variant === 'vulkan' && g && isBlackwell(g.name)) {
    msg = '已安装 Vulkan 版推理引擎。显卡驱动更新到 580 以上后，再点「更新到最新版」可以换成更快的 CUDA 版';
  } else {
    msg = fillText('推理引擎已安装：{} · {}', info && info.tag, info && info.variant);
  }
  toast(msg, 6000);
  try {
    await loadOverview(false);
  } catch (e) {
    // Shown as a toast; the new record is already in place.
  }
  render();
}

async function saveEngineCpu(on) {
  if (!S.settings) return false;
  S.settings.engine_cpu = on;
  try {
    await call('save_settings', { settings: S.settings });
  } catch (e) {
    return false;
  }
  return true;
}

// An engine taken from the user's own files; a cancelled dialog gives null.
async function adoptEngine(command, message) {
  let info;
  try {
    info = await call(command, {});
  } catch (e) {
    return;
  }
  if (!info) return;
  S.engine = info;
  toast(message(info));
  await loadOverview(false).catch(() => {});
  render();
}

Object.assign(actions, {
  installEngine: (d) => installEngine(d),
  importEngine: () =>
    adoptEngine('import_engine_zip', () => '引擎导入完成'),
  importEngineDir: () =>
    adoptEngine('import_engine_dir', (info) => fillText('已改用 {} 里的引擎（{}）', parentPath(info.server_path), info.tag)),
  toggleEngineCpu: async () => {
    if (!S.settings) return;
    const on = !S.settings.engine_cpu;
    if (!(await saveEngineCpu(on))) return;
    render();
    if (!S.engine) return;
    toast(on ? '正在换成 CPU 版引擎…' : '正在换回显卡加速版引擎…', 5000);
    await installEngine({ force: '1' });
  },
  useCpuEngine: async () => {
    if (!(await saveEngineCpu(true))) return;
    S.run.error = '';
    toast('正在换成 CPU 版引擎，装好后点「启动模型」即可', 6000);
    render();
    await installEngine({ force: '1' });
  },
});

// ---- overview and models ----
// The Overview page (verdict, setup steps, recommendations) and the Models
// page (catalog, local library, image models, search), their loaders and
// actions (styles in styles.css).

Object.assign(S, { localError: '', filter: 'fit', importing: null, justImported: null });

const TAGS = ['对话', '编程', '看图', '推理'];
// Bits per weight for the size preview of a quantisation without a known size.
const BPW = { Q2_K: 3.0, Q3_K_M: 3.9, Q4_K_M: 4.85, Q5_K_M: 5.7, Q6_K: 6.6, Q8_0: 8.5, F16: 16, BF16: 16 };

function firstLine(e) {
  return errText(e).split(/\r?\n/)[0];
}

async function loadCatalog() {
  const c = await call('get_catalog', {});
  S.catalog = Array.isArray(c) ? c : [];
  if (S.page === 'models') render();
  return S.catalog;
}

// Never rejects: a failed listing is kept as the library's error line.
async function loadLocal() {
  S.localError = '';
  try {
    const moved = await invoke('auto_adopt_image_models', {});
    if (Array.isArray(moved) && moved.length) {
      if (S.img) S.img.catalog = null;
      if (typeof loadImageData === 'function') settle(loadImageData(true));
    }
  } catch (e) {
    // Moving image models is a courtesy; the library is listed all the same.
  }
  try {
    const list = await call('list_local', {});
    S.local = Array.isArray(list) ? list : [];
  } catch (e) {
    S.local = [];
    S.localError = firstLine(e);
  }
  if (S.page === 'models' || S.page === 'run') render();
  return S.local;
}

async function refreshAfterDownload() {
  await Promise.allSettled([loadLocal(), loadCatalog(), loadOverview(false)]);
  render();
}

function tierHtml(plan) {
  const p = plan || {};
  return '<span class="tier ' + esc(p.tier) + '">' + esc(p.tier_label) + '</span>';
}

function splitBar(plan, cls) {
  const p = plan || {};
  const g = Math.max(0, finiteOr0(p.gpu_bytes));
  const r = Math.max(0, finiteOr0(p.ram_bytes));
  const d = Math.max(0, finiteOr0(p.disk_bytes));
  const sum = g + r + d || 1;
  const w = (x) => ((x / sum) * 100).toFixed(1) + '%';
  return (
    '<div class="split-bar tier-' + esc(p.tier) + (cls ? ' ' + cls : '') + '" title="深色 = 放显卡（最快），浅色 = 放内存，灰色 = 放硬盘（最慢）">' +
    '<i class="sb-gpu" style="width:' + w(g) + '"></i><i class="sb-ram" style="width:' + w(r) + '"></i><i class="sb-disk" style="width:' + w(d) + '"></i></div>'
  );
}

function placeText(plan) {
  const p = plan || {};
  const g = finiteOr0(p.gpu_bytes);
  const r = finiteOr0(p.ram_bytes);
  const d = finiteOr0(p.disk_bytes);
  if (g > 0 && r <= 0 && d <= 0) return '全部放进显卡';
  const parts = [];
  if (g > 0) parts.push('显卡 ' + fmtGB(g));
  if (r > 0) parts.push('内存 ' + fmtGB(r));
  if (d > 0) parts.push('硬盘 ' + fmtGB(d));
  return parts.join(' + ');
}

function releaseHtml(model, now = new Date()) {
  const rel = model && model.release ? String(model.release) : '';
  if (!rel) return '';
  const [y, m] = rel.split('-').map((x) => parseInt(x, 10));
  if (!Number.isFinite(y) || !Number.isFinite(m)) return '';
  const ago = (now.getFullYear() - y) * 12 + (now.getMonth() + 1 - m);
  const badge = ago >= 0 && ago <= 3 ? '<span class="badge new">新</span>' : '';
  return badge + '<span class="muted rel">' + y + '年' + m + '月发布</span>';
}

function modelsDisk() {
  const o = S.overview;
  const disks = o && o.hardware && Array.isArray(o.hardware.disks) ? o.hardware.disks : [];
  const dir = String((o && o.models_dir) || '').toLowerCase();
  let best = null;
  for (const d of disks) {
    const mount = String((d && d.mount) || '').toLowerCase();
    if (dir.startsWith(mount) && (!best || mount.length > String(best.mount || '').length)) best = d;
  }
  return best || disks[0] || null;
}

function recAction(entry, big) {
  const size = big ? ' big' : '';
  if (entry.installed_path) {
    return '<button type="button" class="btn primary' + size + '" data-act="goRun" data-path="' + esc(entry.installed_path) + '">运行</button>';
  }
  const r = entry.rec || {};
  const m = r.model || {};
  return dlSlot(
    m.repo + ':' + r.quant,
    '<button type="button" class="btn primary' + size + '" data-act="download" data-repo="' + esc(m.repo) + '" data-quant="' + esc(r.quant) +
      '" data-vision="' + (m.vision ? 1 : 0) + '">下载 ' + fmtSize(r.bytes) + '</button>',
  );
}

function hasLocalModel(o) {
  const recs = o && Array.isArray(o.recs) ? o.recs : [];
  return recs.some((e) => e && e.installed_path) || (Array.isArray(S.local) && S.local.length > 0);
}

function setupSteps(o, hasModel) {
  const engine = !!(o && o.engine);
  if (engine && hasModel) return '';
  const step = (n, state, title, body) =>
    '<li class="step-cell ' + state + '"><span class="step-no">' + (state === 'done' ? '✓' : n) + '</span><div><b>' + title + '</b><div class="step-body">' +
    body + '</div></div></li>';
  const names = { cuda: 'CUDA', vulkan: 'Vulkan', metal: 'Metal' };
  const backend = o && o.hardware && Object.hasOwn(names, o.hardware.backend) ? names[o.hardware.backend] : 'CPU';
  const g = primaryGpu();
  const note = (g ? esc(shortGpu(g.name)) + ' · ' : '') + backend + ' 版，约 100–600 MB';
  const engineBody = engine
    ? '已安装'
    : dlSlot('engine', '<button type="button" class="btn primary" data-act="installEngine">一键安装</button>') + '<div class="step-note">' + note + '</div>';
  return (
    '<ol class="setup" aria-label="开始使用">' +
    step(1, 'done', '检测硬件', '已完成') +
    step(2, engine ? 'done' : 'now', '安装推理引擎', engineBody) +
    step(3, hasModel ? 'done' : engine ? 'now' : '', '下载一个模型', hasModel ? '已有模型' : '从下面的推荐里选一个') +
    '</ol>'
  );
}

function specRow(title, value, sub) {
  return '<div class="fact"><dt>' + title + '</dt><dd><b>' + value + '</b>' + (sub ? '<div class="muted small">' + sub + '</div>' : '') + '</dd></div>';
}

function machineCard(o) {
  const h = o.hardware || {};
  const c = o.conclusion || {};
  const g = primaryGpu();
  const mem = h.memory || {};
  const cpu = h.cpu || {};
  const recs = Array.isArray(o.recs) ? o.recs : [];
  const pick = recs.length && recs[0] ? recs[0].rec : null;
  let specs = '';
  if (g) {
    specs += specRow('显卡', esc(shortGpu(g.name)),
      fmtSize(g.vram_bytes) + ' 显存' + (g.vram_used_bytes != null ? '，已用 ' + fmtSize(g.vram_used_bytes) : ''));
  } else {
    specs += specRow('显卡', '未检测到独立显卡', '用 CPU 运行 · <a href="#" data-act="go" data-page="settings">有独显？手动指定</a>');
  }
  specs += specRow('处理器', esc(shortCpu(cpu.name)), finiteOr0(cpu.physical_cores) + ' 核 ' + finiteOr0(cpu.logical_cores) + ' 线程');
  specs += specRow('内存', fmtSize(mem.total_bytes) + (mem.kind ? ' ' + esc(mem.kind) : ''), '可用 ' + fmtSize(mem.available_bytes));
  const disk = modelsDisk();
  if (disk) {
    specs += specRow('模型盘', esc(String(disk.mount || '').replace(/\\$/, '')),
      '剩余 ' + fmtSize(disk.available_bytes) + '，' + (disk.is_ssd ? '固态' : '机械硬盘') + ' <a href="#" data-act="go" data-page="settings">更改</a>');
  }
  return (
    '<section class="card machine"><div class="m-left"><div class="m-label">这台电脑</div><h1 class="verdict">' + esc(c.headline) + '</h1>' +
    '<p class="m-detail">' + esc(c.detail) + '</p>' + capacityRuler(g ? g.vram_bytes : 0, mem.available_bytes, pick) + '</div>' +
    '<div class="m-right"><dl class="specs">' + specs + '</dl>' +
    '<button type="button" class="linkbtn" data-act="redetect">重新检测硬件</button></div></section>'
  );
}

function recsSection(o) {
  const recs = (Array.isArray(o.recs) ? o.recs : []).slice(0, 6).filter((e) => e && e.rec);
  let body = '';
  if (!recs.length) body = '<div class="muted pad">没有合适的推荐</div>';
  recs.forEach((e, i) => {
    const r = e.rec;
    const m = r.model || {};
    const plan = r.plan || {};
    if (i === 0) {
      body +=
        '<div class="card rec-top"><div class="rec-main"><div class="rec-name"><b>' + esc(m.name) + '</b>' + releaseHtml(m) + '</div>' +
        '<div class="muted">' + esc(m.desc) + '</div>' +
        '<div class="facts"><div><b>' + fmtTps(plan.est_tps).replace(/^约 /, '') + '</b><span>预计速度</span></div>' +
        '<div><b>' + placeText(plan) + '</b><span>放在哪</span></div><div><b>' + esc(r.quant) + '</b><span>量化</span></div></div></div>' +
        '<div class="rec-side">' + tierHtml(plan) + recAction(e, true) + '</div></div>';
    } else {
      body +=
        '<div class="rec-row"><div class="rec-name"><b>' + esc(m.name) + '</b>' + releaseHtml(m) + '</div>' +
        '<div class="rec-desc muted">' + esc(m.desc) + '</div><div class="rec-tps">' + fmtTps(plan.est_tps) + '</div>' +
        '<div>' + tierHtml(plan) + '</div><div class="rec-act">' + recAction(e, false) + '</div></div>';
    }
  });
  return (
    '<section class="recs" aria-label="推荐模型"><div class="sec-head"><h2>为这台电脑推荐</h2>' +
    '<a href="#" data-act="go" data-page="models">全部模型</a></div>' + body + '</section>'
  );
}

function pageOverview() {
  const o = S.overview;
  if (!o) {
    return '<div class="page overview"><div class="card loading-card"><span class="spin lg"></span><div><b>正在检测硬件</b>' +
      '<div class="muted">第一次打开需要几秒钟。</div></div></div></div>';
  }
  return '<div class="page overview">' + setupSteps(o, hasLocalModel(o)) + (S.engine ? engineWarn() : '') + machineCard(o) + recsSection(o) + '</div>';
}

// Size of one quantisation of a catalog model for the selector's preview.
function quantBytes(model, label) {
  const m = model || {};
  const known = m.size_gb && Object.hasOwn(m.size_gb, label) ? finiteOr0(m.size_gb[label]) : 0;
  if (known) return known * GB;
  const bpw = Object.hasOwn(BPW, label) ? BPW[label] : 4.85;
  return (finiteOr0(m.params_b) * 1e9 * bpw) / 8;
}

function catalogKeeps(entry) {
  const r = entry && entry.rec;
  if (!r) return false;
  const f = S.filter;
  if (f === 'all') return true;
  if (f === 'fit') return !!r.plan && (r.plan.tier === 'fast' || r.plan.tier === 'ok');
  return Array.isArray(r.model && r.model.tags) && r.model.tags.includes(f);
}

function catalogRows() {
  if (!Array.isArray(S.catalog)) return '<div class="muted pad">加载中…</div>';
  let rows = '';
  S.catalog.forEach((e, i) => {
    if (!catalogKeeps(e)) return;
    const r = e.rec;
    const m = r.model || {};
    const plan = r.plan || {};
    const quants = Array.isArray(m.quants) ? m.quants : [];
    const opts = quants
      .map((q) => '<option value="' + esc(q) + '"' + (q === r.quant ? ' selected' : '') + '>' + esc(q) + (q === r.quant ? '（推荐）' : '') + '</option>')
      .join('');
    const act = e.installed_path
      ? '<button type="button" class="btn small" data-act="goRun" data-path="' + esc(e.installed_path) + '">已安装 · 运行</button>'
      : dlSlot(m.repo + ':' + r.quant, '<button type="button" class="btn small primary" data-act="downloadSel" data-repo="' + esc(m.repo) +
          '" data-vision="' + (m.vision ? 1 : 0) + '" data-sel="qsel-' + i + '">下载</button>');
    rows +=
      '<div class="crow"><div class="c-main"><div class="c-name"><b>' + esc(m.name) + '</b>' + (m.vision ? '<span class="badge vis">看图</span>' : '') +
      releaseHtml(m) + '</div><div class="muted small">' + esc(m.org) + ' · ' + esc(m.desc) + '</div></div>' +
      '<div class="c-quant"><select id="qsel-' + i + '" data-change="quantSize" data-i="' + i + '" aria-label="量化">' + opts + '</select>' +
      '<span class="c-size" id="qsize-' + i + '">' + fmtGB(r.bytes) + '</span></div>' +
      '<div class="c-fit">' + tierHtml(plan) + '<span class="c-tps">' + fmtTps(plan.est_tps) + '</span>' + splitBar(plan, 'thin') + '</div>' +
      '<div class="c-act">' + act + '</div></div>';
  });
  return rows || '<div class="muted pad">这个分类下暂时没有适合的模型</div>';
}

function localRows() {
  if (S.localError) {
    return '<div class="card lib-err">读取本地模型失败：' + esc(S.localError) +
      ' <button type="button" class="btn small" data-act="reloadLocal">重试</button></div>';
  }
  if (!Array.isArray(S.local)) return '<div class="muted pad">正在读取本地模型…</div>';
  if (!S.local.length) return '<div class="muted pad">还没有模型。去「推荐模型」下载一个，或者导入你已有的 .gguf 文件。</div>';
  return S.local
    .map((m) => {
      const info = m.info || {};
      const plan = m.plan || {};
      const just = !!S.justImported && m.path === S.justImported;
      const files = Array.isArray(info.files) ? info.files.length : 1;
      const shape = finiteOr0(info.expert_count) > 0
        ? 'MoE · ' + finiteOr0(info.expert_count) + ' 专家选 ' + finiteOr0(info.expert_used_count)
        : '稠密';
      const facts = esc(info.arch) + ' · ' + finiteOr0(info.block_count) + ' 层 · ' + shape + ' · ' + (files > 1 ? files + ' 个分卷' : '单文件');
      return (
        '<div class="lrow' + (just ? ' just' : '') + '" data-path="' + esc(m.path) + '"><div class="l-main"><div class="c-name"><b>' + esc(m.name) + '</b>' +
        (just ? '<span class="badge new">刚导入</span>' : '') + (m.imported ? '<span class="badge">导入</span>' : '') +
        (m.mmproj ? '<span class="badge vis">看图</span>' : '') + '</div><div class="mono small muted">' + facts + '</div></div>' +
        '<div class="l-size">' + esc(info.file_type) + '<div class="muted small">' + fmtGB(info.total_bytes) + '</div></div>' +
        '<div class="c-fit">' + tierHtml(plan) + '<span class="c-tps">' + fmtTps(plan.est_tps) + '</span>' + splitBar(plan, 'thin') + '</div>' +
        '<div class="l-btns"><button type="button" class="btn small" data-act="openFolder" data-path="' + esc(m.path) + '">打开位置</button>' +
        '<button type="button" class="btn small" data-act="removeLocal" data-path="' + esc(m.path) + '" data-imported="' + (m.imported ? 1 : 0) + '">' +
        (m.imported ? '移除' : '删除') + '</button>' +
        '<button type="button" class="btn small primary" data-act="goRun" data-path="' + esc(m.path) + '">运行</button></div></div>'
      );
    })
    .join('');
}

function modelsTabBody() {
  const tab = S.modelsTab;
  if (tab === 'local') {
    const busy = !!S.importing;
    return (
      '<div class="lib">' + localRows() + '</div><div class="drop-in"><b>已经有模型文件？</b>' +
      '<p class="muted">选择 .gguf 文件导入，自动识别量化和需要的显存。分卷文件选第一卷即可；同目录的 mmproj 会自动识别为看图组件。</p>' +
      '<button type="button" class="btn" data-act="importGguf"' + (busy ? ' disabled' : '') + '>' + (busy ? '正在导入…' : '选择文件') + '</button></div>'
    );
  }
  if (tab === 'image') return typeof imageModelsPane === 'function' ? imageModelsPane() : '<div class="muted pad">暂时没有画图 / 视频模型</div>';
  if (tab === 'search') return typeof searchPane === 'function' ? searchPane() : '';
  const chips = [['fit', '适合我的电脑'], ['all', '全部']].concat(TAGS.map((t) => [t, t]))
    .map(([f, t]) => '<button type="button" class="chip-f' + (S.filter === f ? ' on' : '') + '" data-act="filter" data-filter="' + esc(f) +
      '" aria-pressed="' + (S.filter === f) + '">' + t + '</button>')
    .join('');
  return '<div class="filters">' + chips + '</div><div class="catalog">' + catalogRows() + '</div>';
}

function pageModels() {
  const busy = !!S.importing;
  const count = Array.isArray(S.local) ? '（' + S.local.length + '）' : '';
  const tabs = [['rec', '推荐模型'], ['local', '已安装' + count], ['image', '画图 / 视频模型'], ['search', '搜索 HuggingFace']]
    .map(([t, label]) => '<button type="button" role="tab" class="tab' + (S.modelsTab === t ? ' on' : '') + '" aria-selected="' + (S.modelsTab === t) +
      '" data-act="tab" data-tab="' + t + '">' + label + '</button>')
    .join('');
  const notice = busy
    ? '<div class="card import-note"><span class="spin lg"></span><div><b>正在导入：' + esc(S.importing) + '</b><div class="muted">' +
      '正在读取模型信息（架构、层数、量化），通常几秒钟。不会复制文件，模型还在原来的位置。</div></div></div>'
    : '';
  return (
    '<div class="page models"><div class="page-head"><h2>模型</h2><button type="button" class="btn" data-act="importGguf"' + (busy ? ' disabled' : '') + '>' +
    (busy ? '正在导入…' : '导入本地 GGUF') + '</button></div>' + notice + '<div class="tabs" role="tablist">' + tabs + '</div>' +
    '<div class="tab-body">' + modelsTabBody() + '</div></div>'
  );
}

changeHandlers.quantSize = (el) => {
  const i = Number(el.dataset.i);
  const e = Array.isArray(S.catalog) ? S.catalog[i] : null;
  const out = document.getElementById('qsize-' + i);
  if (!e || !e.rec || !out) return;
  out.textContent = fmtGB(quantBytes(e.rec.model, el.value));
};

Object.assign(actions, {
  redetect: async () => {
    const before = S.overview;
    S.overview = null;
    render();
    try {
      await loadOverview(true);
    } catch (e) {
      // The previous verdict stays rather than a loading card that never ends.
      S.overview = before;
      render();
      return;
    }
    S.catalog = null;
    S.local = null;
  },
  tab: (d) => {
    if (!d.tab) return;
    S.modelsTab = d.tab;
    render();
    if (d.tab === 'local') return loadLocal();
    if (d.tab === 'image' && typeof loadImageData === 'function') return loadImageData();
    return undefined;
  },
  filter: (d) => {
    S.filter = d.filter || 'fit';
    render();
  },
  goRun: (d) => {
    S.run.path = d.path || null;
    S.run.error = '';
    go('run');
  },
  importGguf: async () => {
    if (S.importing) return;
    let path;
    try {
      path = await call('pick_gguf', {});
    } catch (e) {
      return;
    }
    if (!path) return;
    S.importing = String(path).split(/[/\\]/).pop();
    S.modelsTab = 'local';
    S.page = 'models';
    render();
    let m;
    try {
      m = await call('import_path', { path });
    } catch (e) {
      S.importing = null;
      render();
      return;
    }
    S.justImported = m && m.path;
    S.importing = null;
    S.local = null;
    render();
    await loadLocal();
    toast('已导入：' + (m && m.name));
    const row = document.querySelector('.lrow.just');
    if (row && typeof row.scrollIntoView === 'function') row.scrollIntoView({ block: 'center', behavior: 'smooth' });
  },
  reloadLocal: async () => {
    S.local = null;
    S.localError = '';
    render();
    await loadLocal();
  },
  removeLocal: async (d) => {
    const imported = d.imported === '1';
    const ok = await confirm(imported ? '从列表移除这个模型？（不会删除文件）' : '删除这个模型文件？删除后需要重新下载。');
    if (!ok) return;
    try {
      await call('remove_local', { path: d.path, deleteFiles: !imported });
    } catch (e) {
      return;
    }
    if (S.dlDone) for (const id of Object.keys(S.dlDone)) if (S.dlDone[id] === d.path) delete S.dlDone[id];
    await refreshAfterDownload();
  },
  openFolder: (d) => call('open_path', { path: parentPath(d.path) }).catch(() => {}),
});

if (typeof listen === 'function') {
  listen('catalog-updated', () => {
    S.catalog = null;
    settle(loadOverview(false).catch(() => {}));
    if (S.page === 'models') settle(loadCatalog().catch(() => {}));
  });
}
// ---- HuggingFace search tab ----
// The Models page's search tab: the query form, the hits, a repository's
// quantisations with fit and speed, and the download actions that fill the
// slots above.

Object.assign(S, {
  search: { q: '', draft: null, hits: null, loading: false, repo: null, quants: null, qLoading: false, note: '' },
  dlDone: {},
});

const SEARCH_EMPTY = '没有找到，换个关键词试试（例如 qwen3.8、gemma-4），也可以直接粘贴 HuggingFace 模型页的链接';
const SEARCH_HINT = '输入模型名字搜索 HuggingFace 上的 GGUF 模型，例如 qwen3.8、gemma-4、glm；也可以直接粘贴模型页链接';
const CHECK_ICON = '<svg viewBox="0 0 24 24" width="15" height="15" aria-hidden="true"><path d="M5 12.5l4.5 4.5L19 7.5" fill="none" stroke="currentColor" stroke-width="2.4" stroke-linecap="round" stroke-linejoin="round"/></svg>';

function quantButton(repo, q) {
  const id = repo + ':' + q.quant;
  const path = q.installed_path || S.dlDone[id];
  if (path) {
    const runnable = Array.isArray(S.local) && S.local.some((m) => m && m.path === path);
    return (
      '<span class="dl-finished">' + CHECK_ICON + '下载完成</span>' +
      (runnable ? '<button type="button" class="btn" data-act="goRun" data-path="' + esc(path) + '">运行</button>' : '')
    );
  }
  return (
    '<button type="button" class="btn primary" data-act="download" data-repo="' + esc(repo) +
    '" data-quant="' + esc(q.quant) + '" data-vision="1">下载</button>'
  );
}

function quantRow(repo, q) {
  const files = Array.isArray(q.files) ? q.files : [];
  const sub = files.length > 1 ? files.length + ' 个分卷' : files.length ? files[0].name : '';
  return (
    '<div class="hf-item hf-quant">' +
    '<div class="hf-main"><div class="hf-name">' + esc(q.quant) + '</div><div class="hf-sub">' + esc(sub) + '</div></div>' +
    '<div class="hf-size">' + fmtGB(q.bytes) + '</div>' +
    '<div class="hf-fit"><span class="tier ' + esc(q.tier) + '">' + esc(q.tier_label) + '</span>' +
    '<span class="hf-tps">' + esc(fmtTps(q.est_tps)) + '（估算）</span></div>' +
    '<div class="hf-act">' + dlSlot(repo + ':' + q.quant, quantButton(repo, q)) + '</div>' +
    '</div>'
  );
}

function searchBody() {
  const s = S.search;
  if (s.repo) {
    let list;
    if (s.qLoading) list = '<div class="hf-note">正在读取文件列表…</div>';
    else if (Array.isArray(s.quants) && s.quants.length) list = s.quants.map((q) => quantRow(s.repo, q)).join('');
    else list = '<div class="hf-note">这个仓库里没有 GGUF 文件</div>';
    return (
      '<div class="hf-repo-head"><button type="button" class="btn small" data-act="searchBack">← 返回结果</button>' +
      '<h3 class="mono">' + esc(s.repo) + '</h3></div>' +
      '<div class="hf-list">' + list + '</div>'
    );
  }
  if (s.loading) return '<div class="hf-note">搜索中…</div>';
  if (Array.isArray(s.hits)) {
    if (!s.hits.length) return '<div class="hf-note">' + esc(s.note || SEARCH_EMPTY) + '</div>';
    return (
      '<div class="hf-list">' +
      s.hits
        .map(
          (h) =>
            '<div class="hf-item hf-hit"><div class="hf-main"><div class="hf-name">' + esc(h.id) + '</div>' +
            '<div class="hf-sub">下载 ' + finiteOr0(h.downloads).toLocaleString(document.documentElement.lang || undefined) + ' · 赞 ' + finiteOr0(h.likes) + '</div></div>' +
            '<button type="button" class="btn" data-act="openRepo" data-repo="' + esc(h.id) + '">查看版本</button></div>'
        )
        .join('') +
      '</div>'
    );
  }
  return '<div class="hf-note">' + SEARCH_HINT + '</div>';
}

function searchPane() {
  const s = S.search;
  const value = s.draft != null ? s.draft : s.q;
  return (
    '<form class="hf-form" data-submit="search">' +
    '<label class="sr-only" for="sq">搜索</label>' +
    '<input id="sq" name="sq" type="text" autocomplete="off" spellcheck="false" placeholder="搜索模型名，或粘贴 HuggingFace 模型链接…" value="' + esc(value) + '">' +
    '<button type="submit" class="btn primary">搜索</button>' +
    '</form>' +
    '<div class="hf-body">' + searchBody() + '</div>'
  );
}

async function startModelDownload(repo, quant, vision) {
  const id = repo + ':' + quant;
  S.downloads[id] = { id, status: 'downloading', done: 0, total: 0, speed: 0, file_index: 0, file_count: 1, message: '', route: '' };
  delete S.dlBase[id];
  render();
  try {
    const path = await call('download_model', { repo, quant, vision });
    toast('下载完成');
    delete S.downloads[id];
    if (typeof path === 'string' && path) S.dlDone[id] = path;
    if (typeof refreshAfterDownload === 'function') await refreshAfterDownload();
    else render();
  } catch (e) {
    delete S.downloads[id];
    S.downloads[id] = { id, status: 'error', done: 0, total: 0, speed: 0, file_index: 0, file_count: 0, message: errText(e), route: '' };
    render();
  }
}

Object.assign(actions, {
  download: (d) => startModelDownload(d.repo, d.quant, d.vision === '1'),
  downloadSel: (d) => {
    const sel = d.sel ? document.getElementById(d.sel) : null;
    if (!sel) return undefined;
    return startModelDownload(d.repo, sel.value, d.vision === '1');
  },
  openRepo: async (d) => {
    if (!d.repo) return;
    Object.assign(S.search, { repo: d.repo, quants: null, qLoading: true });
    render();
    let rows = [];
    try {
      rows = await call('repo_quants', { repo: d.repo });
    } catch (e) {
      rows = [];
    }
    // The user may have gone back or opened another repository meanwhile.
    if (S.search.repo === d.repo) Object.assign(S.search, { quants: Array.isArray(rows) ? rows : [], qLoading: false });
    render();
  },
  searchBack: () => {
    S.search.repo = null;
    render();
  },
});

Object.assign(submitHandlers, {
  search: async (form) => {
    const input = form.querySelector('#sq');
    const q = (input ? input.value : '').trim();
    if (!q) return;
    Object.assign(S.search, { q, draft: null, loading: true, hits: null, repo: null, note: '' });
    render();
    try {
      const hits = await call('search_hf', { query: q });
      S.search.hits = Array.isArray(hits) ? hits : [];
    } catch (e) {
      const text = errText(e);
      S.search.hits = [];
      if (text.startsWith('NO_GGUF|')) S.search.note = text.slice(8);
    }
    S.search.loading = false;
    render();
  },
});

// What is typed survives a redraw, and a redraw while the field has the focus
// gives the focus (and the caret) back to it.
document.addEventListener('input', (e) => {
  if (e.target instanceof Element && e.target.id === 'sq') S.search.draft = e.target.value;
});
render = (function (inner) {
  return function () {
    const el = document.activeElement;
    const caret = el && el.id === 'sq' ? { start: el.selectionStart, end: el.selectionEnd } : null;
    inner();
    const sq = caret ? $('#sq') : null;
    if (sq && document.activeElement !== sq) {
      sq.focus();
      try {
        sq.setSelectionRange(caret.start, caret.end);
      } catch (e) {
        // A field without a text selection.
      }
    }
  };
})(render);

// ---- run page ----
// The Run page: choosing a local model, its plan and launch arguments, the
// settings of a start, starting and stopping, the loading card, the status
// card and the log; the crash banner the chat page shows, the automatic crash
// recovery and the vision help dialog (styles in styles.css).

Object.assign(S.run, { load: null, note: '', actual: null, perfDirty: false, gpuDirty: false, argsFor: null, argsDraft: '' });
Object.assign(S, { crash: null, autoRecovering: false, crashTimes: [] });
if (!S.vision) S.vision = {};

const LOAD_STEPS = ['准备', '读取模型', '分配缓存', '预热', '完成'];
const SAFE_LEVEL_TEXT = {
  1: 'KV 缓存不量化',
  2: 'KV 缓存不量化 + 关闭 Flash Attention',
  3: 'KV 缓存不量化 + 关闭 Flash Attention 和 CUDA Graphs',
  4: '在第 3 级基础上不加载看图组件',
  5: '再改用 cuBLAS 计算、调小批次',
};
const RUN_DOCS_URL = 'https://github.com/ggml-org/llama.cpp/blob/master/tools/server/README.md';
const DRIVER_URLS = {
  amd: 'https://www.amd.com/en/support/download/drivers.html',
  intel: 'https://www.intel.com/content/www/us/en/download-center/home.html',
  nvidia: 'https://www.nvidia.com/Download/index.aspx',
};

function stepOf(stage) {
  const t = String(stage || '');
  if (t.includes('读取模型权重')) return 1;
  if (t.includes('看图') || t.includes('缓存')) return 2;
  if (t.includes('预热')) return 3;
  if (t.includes('就绪')) return 4;
  return 0;
}

// The library, when no other page file brings its loader.
async function runLoadLibrary() {
  if (S.local != null) return;
  if (typeof loadLocal === 'function') {
    await loadLocal();
    return;
  }
  try {
    S.local = await invoke('list_local', {});
  } catch (e) {
    // Unknown stays unknown; the next visit asks again.
  }
}

function runHardware() {
  return (S.overview && S.overview.hardware) || null;
}

function runPrimaryGpu() {
  if (typeof primaryGpu === 'function') return primaryGpu();
  const hw = runHardware();
  if (!hw || !Array.isArray(hw.gpus) || hw.primary_gpu == null) return null;
  return hw.gpus[hw.primary_gpu] || null;
}

function runGpuName(g) {
  if (!g) return '';
  return typeof shortGpu === 'function' ? shortGpu(g.name) : String(g.name || '');
}

function runModels() {
  return Array.isArray(S.local) ? S.local.filter((m) => m && m.path) : [];
}

function runSelected() {
  return runModels().find((m) => m.path === S.run.path) || null;
}

function runEngineMissing() {
  // Until the overview answered nobody knows; the start itself then says so.
  return S.overview != null && S.engine == null;
}

function runDisk(path) {
  const hw = runHardware();
  if (!hw || !Array.isArray(hw.disks) || !path) return null;
  const p = String(path).toLowerCase();
  let best = null;
  for (const d of hw.disks) {
    const m = String(d.mount || '').toLowerCase();
    if (m && p.startsWith(m) && (!best || m.length > String(best.mount).length)) best = d;
  }
  return best;
}

function fmtDur(secs) {
  const s = Math.max(0, Math.round(finiteOr0(secs)));
  return s >= 60 ? Math.floor(s / 60) + ' 分 ' + (s % 60) + ' 秒' : s + ' 秒';
}

function fmtRate(bps) {
  const v = finiteOr0(bps);
  if (v >= 1048576) return (v / 1048576).toFixed(1) + ' MB/s';
  return Math.round(v / 1024) + ' KB/s';
}

function fmtReadBytes(b) {
  const v = finiteOr0(b);
  return v >= GB ? fmtGB(v) : Math.round(v / 1048576) + ' MB';
}

function logLine(line) {
  const text = String(line == null ? '' : line);
  const m = /^(\d+\.\d+\.\d+\.\d+\s+)/.exec(text);
  const prefix = m ? m[1] : '';
  const rest = text.slice(prefix.length);
  let cls = '';
  if (/(^|\s)E\s/.test(rest) || /error|错误|失败|CUDA error|illegal|misaligned/i.test(rest)) cls = 'log-err';
  else if (/(^|\s)W\s/.test(rest) || /warn/i.test(rest)) cls = 'log-warn';
  else if (text.startsWith('[Sarvenix]')) cls = 'log-info';
  return (prefix ? '<span class="log-ts">' + esc(prefix) + '</span>' : '') +
    (cls ? '<span class="' + cls + '">' + esc(rest) + '</span>' : esc(rest));
}

function runningThis() {
  return !!(S.server && S.server.running && S.server.model_path === S.run.path);
}

// ---- Plan and launch arguments ----

async function refreshPlan() {
  await runLoadLibrary();
  if (!S.run.path) {
    const models = runModels();
    if (S.server.running && S.server.model_path) S.run.path = S.server.model_path;
    else if (models.length) S.run.path = models[0].path;
  }
  const path = S.run.path;
  if (!path) {
    if (S.page === 'run') render();
    return;
  }
  try {
    const plan = await call('plan_model', { path, ctx: S.run.ctx ? S.run.ctx : null });
    if (S.run.path === path) S.run.plan = plan;
  } catch (e) {
    if (S.run.path === path) S.run.plan = null;
  }
  if (S.page === 'run') render();
}

function layerHtml(title, used, cap, note) {
  let size;
  let pct;
  if (cap > 0) {
    size = fmtGB(used) + ' / ' + fmtGB(cap);
    pct = Math.min(100, (used / cap) * 100);
  } else {
    size = used > 0 ? fmtGB(used) : '—';
    pct = used > 0 ? 8 : 0;
  }
  return '<div class="layer"><div class="layer-head"><b>' + esc(title) + '</b><span>' + esc(size) + '</span></div>' +
    '<div class="bar"><i style="width:' + pct.toFixed(1) + '%"></i></div>' +
    (note ? '<div class="muted small">' + esc(note) + '</div>' : '') + '</div>';
}

function planCard() {
  const pp = S.run.plan;
  if (!pp || !pp.plan) return '<div class="card run-plan"><h3>自动分层规划</h3><p class="muted">正在计算…</p></div>';
  const p = pp.plan;
  const g = runPrimaryGpu();
  const hw = runHardware();
  const gpuUsed = finiteOr0(p.gpu_bytes) > 0 ? finiteOr0(p.gpu_bytes) + finiteOr0(p.kv_bytes) : 0;
  return '<div class="card run-plan"><h3>自动分层规划</h3><p>' + esc(p.summary) + '</p>' +
    layerHtml('显卡 · ' + (g ? runGpuName(g) : '无独立显卡'), gpuUsed, g ? finiteOr0(g.vram_bytes) : 0, p.gpu_note) +
    layerHtml('内存 · ' + ((hw && hw.memory && hw.memory.kind) || '未知'), finiteOr0(p.ram_bytes),
      hw && hw.memory ? finiteOr0(hw.memory.total_bytes) : 0, p.ram_note) +
    layerHtml('硬盘 · 按需读取', finiteOr0(p.disk_bytes), 0, p.disk_note) + argsHtml() + '</div>';
}

function savedArgs() {
  return (S.run.plan && S.run.plan.custom_args) || '';
}

function argsSaveEnabled() {
  return String(S.run.argsDraft || '').trim() !== savedArgs().trim();
}

function argsHtml() {
  const saved = savedArgs();
  if (S.run.argsFor !== S.run.path) {
    S.run.argsFor = S.run.path;
    S.run.argsDraft = saved;
  }
  const open = S.run.argsOpen || !!saved;
  const cmd = (S.run.plan && S.run.plan.command) || '';
  const code = typeof HL === 'object' && HL.highlight ? HL.highlight(cmd, 'bash') : esc(cmd);
  const running = runningThis();
  const canRestart = running && !!saved && String(S.run.argsDraft || '') === saved;
  return '<details class="run-args" data-open="argsOpen"' + (open ? ' open' : '') + '><summary>高级：启动参数' +
    (saved ? ' <span class="tag">已自定义</span>' : '') + '</summary>' +
    '<div class="muted small">软件自动生成的启动命令' + (saved ? '（已包含你的自定义参数）' : '') + '</div>' +
    '<pre class="run-cmd"><code>' + code + '</code></pre>' +
    '<label class="small" for="argsDraft">自定义启动参数</label>' +
    '<textarea id="argsDraft" data-input="argsDraft" rows="3" placeholder="例如：-c 32768 -ngl 99 --temp 0.6 --top-k 20 --jinja">' +
    esc(S.run.argsDraft || '') + '</textarea>' +
    '<div class="muted small">这里的参数会替换软件生成的同名参数，其余参数仍然自动；模型路径、--host 和 --port 由软件管理；' +
    '写了 -ngl、-c、-ot、--n-cpu-moe 这类和显存有关的参数后，软件就不再自动分配显卡。只对这个模型生效' +
    (running ? '，<b>重新启动模型后生效</b>' : '') + '。</div>' +
    '<div class="row">' +
    '<button type="button" class="btn small primary" id="argsSave" data-act="saveArgs"' + (argsSaveEnabled() ? '' : ' disabled') + '>保存参数</button>' +
    '<button type="button" class="btn small" data-act="fillArgs">填入当前全部参数</button>' +
    (saved ? '<button type="button" class="btn small" data-act="clearArgs">清空，恢复自动</button>' : '') +
    (canRestart ? '<button type="button" class="btn small" data-act="restartModel">重新启动模型</button>' : '') +
    '<a href="#" data-act="openDoc" data-url="' + esc(RUN_DOCS_URL) + '">llama-server 参数说明</a></div></details>';
}

function editableArgs(command) {
  const tokens = String(command || '').match(/"[^"]*"|\S+/g) || [];
  const out = [];
  const managed = new Set(['-m', '--model', '--mmproj', '--host', '--port']);
  for (let i = 1; i < tokens.length; i++) {
    if (managed.has(tokens[i])) {
      i++;
      continue;
    }
    out.push(tokens[i]);
  }
  return out.join(' ');
}

// ---- Settings card ----

function gpuPickHtml() {
  const gpus = S.engCheck && Array.isArray(S.engCheck.gpus) ? S.engCheck.gpus : [];
  if (gpus.length < 2) return '';
  const chosen = ((S.settings && S.settings.gpu_devices) || []).filter((id) => gpus.some((g) => g.id === id));
  const chip = (id, label, on) =>
    '<button type="button" class="chip' + (on ? ' on' : '') + '" data-act="pickGpu" data-id="' + esc(id) + '">' + esc(label) + '</button>';
  let html = '<div class="set-row"><b>使用的显卡</b><div class="chips">' + chip('', '全部 ' + gpus.length + ' 张', chosen.length === 0);
  for (const g of gpus) {
    const mem = finiteOr0(g.mib) > 0 ? ' · ' + Math.round(g.mib / 1024) + ' GB' : '';
    html += chip(g.id, runGpuName({ name: g.name }) + mem, chosen.includes(g.id));
  }
  html += '</div><div class="muted small">选「全部」会把模型分到几张卡上，能跑更大的模型；只选一张更稳定，另一张可以留给画图、游戏。</div>';
  if (S.server.running && S.run.gpuDirty) html += restartHint();
  return html + '</div>';
}

function restartHint() {
  return '<div class="hint">重新启动模型后生效 <button type="button" class="btn small" data-act="restartModel">立即重启</button></div>';
}

function perfOptsHtml() {
  const st = S.settings || {};
  const fa = st.perf_fa !== 'off';
  const kv = st.perf_kv || 'q8_0';
  const speculative = st.perf_spec !== 'off';
  const auto = st.auto_restart !== false;
  const KV_NAMES = { q8_0: 'Q8', f16: 'F16', q4_0: 'Q4' };
  const kvName = Object.hasOwn(KV_NAMES, kv) ? KV_NAMES[kv] : 'Q8';
  const sw = (key, on, label, help) =>
    '<label class="switch-row"><input type="checkbox" data-change="setPerf" data-key="' + key + '"' + (on ? ' checked' : '') +
    '><span><b>' + esc(label) + '</b><span class="muted small">' + esc(help) + '</span></span></label>';
  const radio = (v, label) =>
    '<label class="radio"><input type="radio" name="perfKv" data-change="setPerf" data-key="perf_kv" value="' + v + '"' +
    (kv === v ? ' checked' : '') + '>' + esc(label) + '</label>';
  return '<details class="run-perf" data-open="perfOpen"' + (S.run.perfOpen ? ' open' : '') + '><summary>推理加速与稳定性 <span class="muted small">' +
    'Flash Attention ' + (fa ? '开' : '关') + ' · 投机解码 ' + (speculative ? '开' : '关') + ' · KV 缓存 ' + kvName +
    ' · 崩溃自动重启 ' + (auto ? '开' : '关') + '</span></summary>' +
    sw('perf_fa', fa, 'Flash Attention', '更快、更省显存，建议一直开着') +
    sw('perf_spec', speculative, '投机解码加速', '带 MTP 预测头的模型在 N 卡、A 卡上约快 1.3～1.7 倍；其他模型在大段复制、改写时更快。启动失败时会自动关掉') +
    '<div class="set-row"><b>KV 缓存精度</b><div>' + radio('q8_0', 'Q8（推荐）') + radio('f16', 'F16 最准') + radio('q4_0', 'Q4 最省') +
    '</div><div class="muted small">对话缓存的精度：Q8 几乎不损失效果又省一半显存，F16 最准，Q4 最省显存' +
    (fa ? '' : '（Flash Attention 关闭时只量化 K）') + '</div></div>' +
    sw('auto_restart', auto, '崩溃自动重启', '模型进程意外退出时自动重新启动；显卡计算出错会自动换兼容模式') +
    (S.server.running && S.run.perfDirty ? restartHint() : '') + '</details>';
}

function speedFigure() {
  const ready = runningThis() && S.server.ready;
  if (ready && S.run.lastTps) return ['实际速度', finiteOr0(S.run.lastTps).toFixed(1) + ' tok/s'];
  const p = S.run.plan && S.run.plan.plan;
  if (!p) return ['预计速度', '—'];
  const v = finiteOr0(p.est_tps);
  const text = v >= 10 ? v.toFixed(0) + ' tok/s' : v >= 1 ? v.toFixed(1) + ' tok/s' : '不到 1 tok/s';
  return ['预计速度', text];
}

function firstLoadText() {
  const pp = S.run.plan;
  if (!pp || !pp.model) return '—';
  const bytes = finiteOr0(pp.model.info && pp.model.info.total_bytes);
  const disk = runDisk(S.run.path);
  const rate = disk && disk.is_ssd === false ? 0.15 : 1.5;
  return '约 ' + fmtDur(Math.round(bytes / GB / rate + 5));
}

function runButtons() {
  if (runningThis()) {
    return '<button type="button" class="btn danger" data-act="runStop">停止模型</button>' +
      (S.server.ready ? '<button type="button" class="btn primary" data-act="go" data-page="chat">开始对话</button>' : '');
  }
  const disabled = S.run.starting || runEngineMissing() || !S.run.plan;
  const label = S.run.starting ? '正在启动…' : S.server.running ? '切换到这个模型' : '启动模型';
  return '<button type="button" class="btn primary" id="runStart" data-act="runStart"' + (disabled ? ' disabled' : '') + '>' + label + '</button>';
}

function settingsCard() {
  const p = S.run.plan && S.run.plan.plan;
  const ctxNow = p && p.ctx ? ' · 当前 ' + Math.round(p.ctx / 1024) + 'K' : '';
  const ctxs = [[0, '自动'], [8192, '8K'], [16384, '16K'], [32768, '32K'], [65536, '64K']];
  const think = typeof setThinking === 'function'
    ? '<label class="switch-row"><input type="checkbox" data-change="cfgThinking"' + (S.thinking ? ' checked' : '') +
      '><span><b>思考模式</b><span class="muted small">先想再答，更准但更慢（支持的模型才有效）</span></span></label>'
    : '';
  const lan = !!(S.settings && S.settings.lan_access);
  const [speedLabel, speedText] = speedFigure();
  return '<div class="card run-set"><div class="set-row"><b>上下文长度' + esc(ctxNow) + '</b><div class="chips">' +
    ctxs.map(([v, l]) => '<label class="radio"><input type="radio" name="runCtx" data-change="runCtx" value="' + v + '"' +
      (S.run.ctx === v ? ' checked' : '') + '>' + l + '</label>').join('') +
    '</div><div class="muted small">越长越能读长文档，但更占显存。「自动」会选不降速的最大值。</div></div>' + think +
    gpuPickHtml() + perfOptsHtml() +
    '<label class="switch-row"><input type="checkbox" data-change="toggleLan"' + (lan ? ' checked' : '') +
    '><span><b>局域网访问</b><span class="muted small">让手机、其他电脑也能调用这里的 API</span></span></label>' +
    '<div class="figs"><div><span class="muted small">' + speedLabel + '</span><b>' + esc(speedText) + '</b></div>' +
    '<div><span class="muted small">首次加载</span><b>' + esc(firstLoadText()) + '</b></div></div>' +
    '<div class="row run-btns">' + runButtons() + '</div></div>';
}

// ---- Loading, status and errors ----

function loadHtml() {
  const l = S.run.load;
  const running = !!(l && l.running);
  const stage = running ? l.stage : '读取模型信息、准备启动参数';
  const step = running ? stepOf(l.stage) : 0;
  const frac = running ? finiteOr0(l.fraction) : -1;
  const known = running && Number(l.fraction) >= 0;
  let pct = null;
  if (step === 1) pct = known ? Math.round(5 + frac * 80) : null;
  else pct = [2, null, 88, 95, 100][step];
  const read = running ? finiteOr0(l.read_bytes) : 0;
  const total = running ? finiteOr0(l.total_bytes) : 0;
  const speed = running ? finiteOr0(l.speed_bps) : 0;
  const elapsed = running ? finiteOr0(l.elapsed_s) : 0;
  let remain = null;
  if (known && speed > 1000000 && frac < 0.99) remain = (total - read) / speed;
  let detail = '';
  if (step === 1 && known) {
    detail = '已读取 ' + fmtReadBytes(read) + ' / ' + fmtReadBytes(total) + ' · ' + fmtRate(speed) +
      (remain != null ? ' · 还需约 ' + fmtDur(remain) : '');
  } else if (step === 3) detail = '第一次计算，通常几秒到几十秒';
  else if (step === 2) detail = '在显卡上分配对话缓存';
  else if (step === 0 && elapsed > 8) detail = '按显卡空闲显存计算怎么分配模型' + (read > 0 ? '，已读取 ' + fmtReadBytes(read) : '');

  const hints = [];
  if (S.run.note) hints.push(S.run.note);
  const disk = runDisk(S.run.path);
  if ((step === 0 || step === 1) && disk && disk.is_ssd === false) {
    hints.push('模型放在机械硬盘（' + disk.mount + '）上，读取慢。建议在「设置」里把模型目录改到固态硬盘，再把模型文件夹移过去，以后加载只要十几秒。');
  } else if (step === 1 && known && elapsed > 20 && speed < 80 * 1048576 && frac < 0.95) {
    hints.push('读取速度只有 ' + fmtRate(speed) + '，偏慢：可能是机械硬盘、U 盘 / 移动硬盘，或杀毒软件在扫描模型文件（可把模型目录加入白名单）。');
  }
  if (step === 1 && running && !known) hints.push('这个模型比可用内存还大，一部分要从硬盘按需读取，第一次加载和第一次回答都会比较慢。');

  const sel = runSelected();
  const name = (S.server && S.server.running && S.server.model_name) || (sel && sel.name) || '';
  const steps = LOAD_STEPS.map((t, i) => '<span class="' + (i < step ? 'done' : i === step ? 'active' : '') + '">' + esc(t) + '</span>').join('');
  return '<div class="card run-load" id="runLoad"><div class="load-head"><b>正在启动 ' + esc(name) + '</b>' +
    (pct != null ? '<span class="pct">' + pct + '%</span>' : '') + '</div>' +
    '<div class="muted">' + esc(stage) + (running ? ' · 已用 ' + esc(fmtDur(elapsed)) : '') + '</div>' +
    '<div class="steps">' + steps + '</div>' + (detail ? '<div class="small">' + esc(detail) + '</div>' : '') +
    (running && l.last_log ? '<div class="small muted">引擎最新日志</div><pre class="last-log">' + esc(l.last_log) + '</pre>' : '') +
    hints.map((h) => '<div class="hint">' + esc(h) + '</div>').join('') + '</div>';
}

function actualHtml() {
  const a = S.run.actual;
  if (!a) return '';
  const parts = [];
  if (a.gpu_layers != null) parts.push('显卡上 ' + a.gpu_layers + '/' + a.total_layers + ' 层');
  if (a.ctx != null) parts.push('上下文 ' + (a.ctx >= 1024 ? Math.round(a.ctx / 1024) + 'K' : a.ctx));
  if (a.auto_fit) parts.push('按实际空闲显存自动分配');
  if (a.spec === 'mtp') parts.push('MTP 投机解码加速');
  else if (a.spec === 'ngram') parts.push('重复内容加速（n-gram）');
  if (a.safe_level > 0) parts.push('兼容模式 ' + a.safe_level + '（' + SAFE_LEVEL_TEXT[a.safe_level] + '）');
  const sel = runSelected();
  if (!a.vision && sel && sel.mmproj) parts.push('未带看图组件');
  let warn = '';
  const hw = runHardware();
  const hasGpu = !!(hw && (hw.primary_gpu != null || (Array.isArray(hw.gpus) && hw.gpus.some((g) => !g.integrated))));
  const cpuEngine = S.engine && String(S.engine.variant || '').toLowerCase() === 'cpu';
  const noGpuUse = a.gpu_layers === 0 || (S.engCheck && S.engCheck.gpu_ok === false);
  if (a.vram_full) {
    warn = '显存已经几乎占满：N 卡会把放不下的部分挪到「共享 GPU 内存」（系统内存），生成速度可能掉到原来的十分之一。请关掉占显存的程序（OBS、浏览器硬件加速、ComfyUI、游戏等）后重新启动模型，或在上方把上下文调小。';
  } else if (!cpuEngine && hasGpu && noGpuUse) {
    warn = '这次加载没有用上显卡，模型全部在 CPU / 内存里跑，速度会很慢。上面的「预计速度」只是估算，请按提示重新安装推理引擎，或更新显卡驱动后重启电脑。';
  } else if (a.gpu_layers != null && a.gpu_layers < a.total_layers) {
    warn = '有 ' + (a.total_layers - a.gpu_layers) + ' 层放不进显卡、在内存里跑，速度会明显变慢。关掉占显存的程序、调小上下文，或换小一档的量化可以全部放进显卡。';
  }
  return '<div class="actual">' + esc(parts.length ? '实际：' + parts.join(' · ') : '') + '</div>' +
    (warn ? '<div class="warn">' + esc(warn) + '</div>' : '');
}

function apiAddress() {
  return 'http://127.0.0.1:' + (S.server.port || 0) + '/v1';
}

function statusCard() {
  const srv = S.server;
  const st = S.run.stats;
  const vram = st && st.vram_used != null ? fmtGB(st.vram_used) + ' / ' + fmtGB(st.vram_total) : '—';
  const ram = st && st.ram_total ? fmtGB(st.ram_used) + ' / ' + fmtGB(st.ram_total) : '—';
  const tps = S.run.lastTps ? finiteOr0(S.run.lastTps).toFixed(1) + ' tok/s' : '—';
  const key = srv.api_key ? '<div class="small">API Key：<code>' + esc(srv.api_key) + '</code></div>' : '';
  return '<div class="card run-status"><div class="status-head"><i class="pulse' + (srv.ready ? ' live' : '') + '"></i>' +
    (srv.ready ? '运行中 · ' + esc(srv.model_name) : '正在加载模型…') + '</div>' + (srv.ready ? actualHtml() : '') +
    '<div class="figs"><div><span class="muted small">生成速度</span><b>' + esc(tps) + '</b></div>' +
    '<div><span class="muted small">显存</span><b>' + esc(vram) + '</b></div>' +
    '<div><span class="muted small">内存</span><b>' + esc(ram) + '</b></div></div>' +
    '<div class="api-addr"><code id="apiAddr">' + esc(apiAddress()) + '</code> <button type="button" class="btn small" data-act="copyApi">复制</button></div>' +
    key + '</div>';
}

function runErrorHtml() {
  const raw = String(S.run.error || '');
  const crash = raw.startsWith('ENGINE_CRASH|');
  const text = crash ? raw.slice('ENGINE_CRASH|'.length) : raw;
  let extra = '';
  if (crash) {
    const hw = runHardware();
    const gpus = (hw && hw.gpus) || [];
    const g = hw ? (hw.primary_gpu != null ? gpus[hw.primary_gpu] : gpus[0]) : null;
    const variant = String((S.engine && S.engine.variant) || '').toLowerCase();
    let tip = '';
    let btns = '';
    if (variant === 'vulkan' && hw && hw.backend === 'cuda') {
      tip = '<div class="hint"><b>你的 N 卡现在用的是 Vulkan 版引擎</b>（可能是之前显卡驱动没装好时装上的），N 卡用 CUDA 版更稳定。驱动更新好之后，点「重新安装推理引擎」会自动换成 CUDA 版。</div>';
      btns += '<button type="button" class="btn primary" data-act="reinstallEngine">重新安装推理引擎</button>';
    }
    if (!(S.settings && S.settings.engine_cpu)) {
      const name = String((g && g.name) || '');
      const maker = /amd|radeon/i.test(name) ? 'amd' : /intel|arc|iris/i.test(name) ? 'intel' : 'nvidia';
      btns += '<button type="button" class="btn' + (tip ? '' : ' primary') + '" data-act="runCpuEngine">改用 CPU 版引擎</button>' +
        '<a href="#" class="btn" data-act="openDoc" data-url="' + esc(DRIVER_URLS[maker]) + '">下载最新显卡驱动</a>';
    }
    const row = '<div class="row">' + btns + '</div>';
    extra = tip + (typeof dlSlot === 'function' ? dlSlot('engine', row) : row);
  }
  return '<div class="card run-error"><pre class="err-text">' + esc(text) + '</pre>' + extra + '</div>';
}

function logsHtml() {
  const lines = S.logs.slice(-200).map(logLine).join('<br>');
  const open = !!S.run.logsOpen || !!S.run.error;
  return '<details class="run-logs" data-open="logsOpen"' + (open ? ' open' : '') + '><summary>运行日志</summary>' +
    '<div id="logs" class="logs">' + lines + '</div></details>';
}

function pageRun() {
  const engine = runEngineMissing()
    ? (typeof engineCard === 'function' ? engineCard() : '')
    : (typeof engineHealthWarn === 'function' ? engineHealthWarn() : '') + (typeof engineGpuWarn === 'function' ? engineGpuWarn() : '');
  const models = runModels();
  if (S.local != null && models.length === 0) {
    return '<div class="page run-page">' + engine + '<h2>运行</h2><p>还没有模型。</p>' +
      '<button type="button" class="btn primary" data-act="go" data-page="models">去下载模型</button></div>';
  }
  if (!S.run.path) {
    if (S.server.running && S.server.model_path) S.run.path = S.server.model_path;
    else if (models.length) S.run.path = models[0].path;
  }
  const sel = runSelected();
  const head = runningThis() ? (S.server.ready ? '正在运行' : '正在加载') : '准备运行';
  const opts = models.map((m) => {
    const info = m.info || {};
    const label = [m.name, info.file_type_name || info.file_type, fmtSize(info.total_bytes)].filter((x) => x != null && x !== '').join(' · ');
    return '<option value="' + esc(m.path) + '"' + (m.path === S.run.path ? ' selected' : '') + '>' + esc(label) + '</option>';
  }).join('');
  let body = '';
  if (sel && sel.info && sel.info.is_diffusion) {
    body = typeof imageModelCard === 'function' ? imageModelCard(sel) : '';
  } else {
    if (S.run.error) body += runErrorHtml();
    if (S.run.starting || (runningThis() && !S.server.ready)) body += loadHtml();
    body += '<div class="run-cols">' + planCard() + settingsCard() + '</div>';
  }
  if (S.server.running) body += statusCard();
  return '<div class="page run-page">' + engine + '<div class="run-head"><h2>' + head + '</h2>' +
    '<select id="runSel" data-change="runSel">' + opts + '</select>' +
    '<button type="button" class="btn small" data-act="go" data-page="models">管理模型</button></div>' + body + logsHtml() + '</div>';
}

// ---- Start, stop, restart ----

async function startModel(opts = {}) {
  const safe = opts.safe != null ? opts.safe : null;
  S.run.starting = true;
  S.run.error = '';
  S.run.load = null;
  S.run.note = '';
  S.run.actual = null;
  S.vision = {};
  S.logs = [];
  render();
  try {
    S.run.actual = await call('start_model', { path: S.run.path, ctx: S.run.ctx ? S.run.ctx : null, safe });
    S.serverKey = null;
    if (S.settings && S.settings.lan_access) {
      try {
        const key = await invoke('server_api_key', {});
        if (key) S.serverKey = { port: S.run.actual.port, key };
      } catch (e) {
        // The address alone is still shown.
      }
    }
    toast('模型已就绪，可以开始对话了');
  } catch (e) {
    const text = errText(e);
    // A stop the user asked for is no failure.
    if (text !== '已取消') S.run.error = text;
    const variant = String((S.engine && S.engine.variant) || '').toLowerCase();
    if (text.startsWith('ENGINE_CRASH|') && variant === 'vulkan' && (safe || 0) < 3 && !opts.retry) {
      toast('引擎启动失败，正在换兼容模式重试…', 5000);
      return startModel({ safe: 3, retry: true });
    }
  }
  S.run.starting = false;
  try {
    S.server = withServerKey(await invoke('server_status', {}));
  } catch (e) {
    // The next status event brings it.
  }
  render();
}

async function stopModel() {
  try {
    await call('stop_model', {});
    S.server = await invoke('server_status', {});
  } catch (e) {
    // Already reported.
  }
  render();
}

async function restartModel() {
  S.crash = null;
  S.run.perfDirty = false;
  S.run.gpuDirty = false;
  const models = runModels();
  const path = S.run.path || (S.server.running && S.server.model_path) || (models[0] && models[0].path);
  if (!path) return;
  if (path !== S.run.path) {
    S.run.path = path;
    S.run.plan = null;
  }
  S.page = 'run';
  render();
  settle(refreshPlan());
  await startModel({});
  if (S.server.ready) go('chat');
}

async function saveSettingsNow() {
  try {
    await call('save_settings', { settings: S.settings });
  } catch (e) {
    // Reported; the page keeps what the user chose.
  }
}

Object.assign(actions, {
  runStart: () => startModel({}),
  runStop: () => stopModel(),
  restartModel: () => restartModel(),
  saveArgs: async () => {
    const draft = String(S.run.argsDraft || '');
    try {
      const ignored = await call('set_custom_args', { path: S.run.path, args: draft });
      S.run.argsOpen = true;
      if (Array.isArray(ignored) && ignored.length) toast('已保存（' + ignored.join(' ') + ' 由软件管理，已忽略）', 5000);
      else toast(runningThis() ? '已保存，重新启动模型后生效' : '已保存，启动模型时生效', 5000);
      S.run.argsFor = null;
      await refreshPlan();
    } catch (e) {
      // The edited text stays.
    }
  },
  clearArgs: async () => {
    S.run.argsDraft = '';
    try {
      await call('set_custom_args', { path: S.run.path, args: '' });
      toast('已恢复自动参数');
      await refreshPlan();
    } catch (e) {
      // Reported.
    }
  },
  fillArgs: () => {
    S.run.argsDraft = editableArgs(S.run.plan && S.run.plan.command);
    S.run.argsFor = S.run.path;
    S.run.argsOpen = true;
    render();
    const ta = document.getElementById('argsDraft');
    if (ta) ta.focus();
  },
  pickGpu: async (d) => {
    const gpus = (S.engCheck && S.engCheck.gpus) || [];
    let sel = ((S.settings && S.settings.gpu_devices) || []).filter((id) => gpus.some((g) => g.id === id));
    if (!d.id) sel = [];
    else if (sel.includes(d.id)) sel = sel.filter((x) => x !== d.id);
    else sel.push(d.id);
    if (sel.length === gpus.length) sel = [];
    S.settings.gpu_devices = sel;
    await saveSettingsNow();
    if (S.server.running) S.run.gpuDirty = true;
    await refreshPlan();
  },
  copyApi: () => {
    const text = apiAddress();
    try {
      const p = navigator.clipboard && navigator.clipboard.writeText(text);
      if (p && p.then) p.then(() => toast('已复制 API 地址（OpenAI 兼容）'), () => toast('复制失败'));
      else toast('已复制 API 地址（OpenAI 兼容）');
    } catch (e) {
      toast('复制失败');
    }
  },
  openDoc: (d) => call('open_url', { url: d.url }).catch(() => {}),
  reinstallEngine: () => (typeof installEngine === 'function' ? installEngine({ force: '1' }) : undefined),
  runCpuEngine: () => (typeof useCpuEngine === 'function' ? useCpuEngine() : undefined),
  closeCrash: () => {
    S.crash = null;
    render();
  },
});

Object.assign(changeHandlers, {
  runSel: (el) => {
    S.run.path = el.value;
    S.run.error = '';
    S.run.plan = null;
    render();
    return refreshPlan();
  },
  runCtx: (el) => {
    S.run.ctx = Number(el.value) || 0;
    return refreshPlan();
  },
  setPerf: async (el) => {
    const key = el.dataset.key;
    if (!S.settings) return;
    if (key === 'perf_fa') S.settings.perf_fa = el.checked ? 'on' : 'off';
    else if (key === 'perf_spec') S.settings.perf_spec = el.checked ? 'auto' : 'off';
    else if (key === 'perf_kv') S.settings.perf_kv = el.value;
    else if (key === 'auto_restart') S.settings.auto_restart = !!el.checked;
    await saveSettingsNow();
    if (key !== 'auto_restart' && S.server.running) S.run.perfDirty = true;
    render();
  },
  toggleLan: async (el) => {
    if (!S.settings) return;
    S.settings.lan_access = !!el.checked;
    await saveSettingsNow();
    if (S.server.running) toast('重新启动模型后生效');
    await refreshPlan();
  },
});

Object.assign(inputHandlers, {
  argsDraft: () => {
    const b = document.getElementById('argsSave');
    if (b) b.disabled = !argsSaveEnabled();
  },
});

// ---- Events and polls ----

// The key of a server that answers on the network, kept beside its status.
function withServerKey(st) {
  if (st && st.running && S.serverKey && S.serverKey.port === st.port) return Object.assign({}, st, { api_key: S.serverKey.key });
  return st;
}

if (typeof listen === 'function') {
  listen('server-log', (e) => {
    const line = String(e.payload == null ? '' : e.payload);
    S.logs.push(line);
    if (S.logs.length > 400) S.logs.splice(0, S.logs.length - 400);
    const view = document.getElementById('logs');
    if (view) {
      if (view.childNodes.length) view.insertAdjacentHTML('beforeend', '<br>');
      view.insertAdjacentHTML('beforeend', logLine(line));
      view.scrollTop = view.scrollHeight;
    }
  });
  listen('server-status', (e) => {
    S.server = withServerKey(e.payload || { running: false, ready: false });
    renderSide();
    if (S.page === 'run' || S.page === 'chat') render();
  });
  listen('server-note', (e) => {
    const text = String(e.payload == null ? '' : e.payload);
    S.run.note = text;
    toast(text.replace(/^\[启动器\] /, ''), 6000);
  });
  listen('server-crashed', (e) => settle(onServerCrashed(e.payload || {})));
}

every(1000, () => S.run.starting || (S.server.running && !S.server.ready), async () => {
  try {
    S.run.load = await invoke('load_progress', {});
  } catch (e) {
    return;
  }
  const card = document.getElementById('runLoad');
  if (card && S.page === 'run') card.outerHTML = loadHtml();
  renderSide();
});

every(2000, () => S.server.running && S.page === 'run', async () => {
  try {
    S.run.stats = await invoke('live_stats', {});
  } catch (e) {
    return;
  }
  if (!S.streaming && S.page === 'run') render();
});

// ---- Crash banner and recovery ----

function crashBanner() {
  const c = S.crash;
  if (!c) return '';
  const parts = String(c.message || '').split(/\n\s*\n/);
  const more = parts.slice(1).join('\n\n');
  return '<div class="crash-banner"><div><b>模型进程意外退出</b></div><div>' + esc(parts[0]) + '</div>' +
    '<div class="row"><button type="button" class="btn small" data-act="closeCrash">关闭</button>' +
    '<button type="button" class="btn small primary" data-act="restartModel">重新启动模型</button></div>' +
    (more ? '<details><summary>查看日志</summary><div class="logs">' + more.split('\n').map(logLine).join('<br>') + '</div></details>' : '') +
    '</div>';
}

const CRASH_WINDOW_MS = 600000;
const GPU_ADVICE = '五级兼容模式都试过了，还是出显卡计算错误。如果换别的模型也一样，问题多半不在模型，而在推理引擎版本或显卡本身。可以按顺序试：① 日志第一行有引擎版本号，到「设置 → 推理引擎」换一个旧一点的版本（手动导入 llama.cpp 官方 Releases 里一两周前的 cuda-12.4 包）；② 关掉显卡超频 / 降压工具（MSI Afterburner、挖矿软件等），恢复默认频率和功耗；③ 用 DDU 卸干净后重装 NVIDIA 驱动。';

async function onServerCrashed(info) {
  try {
    S.server = await invoke('server_status', {});
  } catch (e) {
    // Keep the last status.
  }
  const level = (S.run.actual && S.run.actual.safe_level) || 0;
  const rec = Object.assign({}, info);
  if (rec.gpu_error && level < 5 && rec.model_path) {
    S.autoRecovering = true;
    S.crash = null;
    toast('显卡计算出错，正在切换兼容模式 ' + (level + 1) + ' 重新启动…', 6000);
    S.run.path = rec.model_path;
    if (S.page !== 'chat') render();
    await startModel({ safe: level + 1 });
    S.autoRecovering = false;
    if (S.server.ready) {
      toast('已切换兼容模式，正在重新回答');
      if (S.page === 'chat') render();
      setTimeout(() => {
        if (typeof retryLast === 'function') settle(retryLast());
      }, 300);
    } else {
      S.crash = rec;
      render();
    }
    return;
  }
  if (!rec.gpu_error && rec.model_path && !(S.settings && S.settings.auto_restart === false)) {
    const now = Date.now();
    S.crashTimes = S.crashTimes.filter((t) => now - t < CRASH_WINDOW_MS);
    if (S.crashTimes.length < 3) {
      S.crashTimes.push(now);
      S.autoRecovering = true;
      S.crash = null;
      toast('模型进程意外退出，正在自动重启（第 ' + S.crashTimes.length + ' 次）…', 6000);
      S.run.path = rec.model_path;
      render();
      await startModel({ safe: level });
      S.autoRecovering = false;
      if (S.server.ready) {
        toast('模型已自动重启。刚才没答完的问题，可以点「重新生成」');
        if (S.page === 'chat') render();
        return;
      }
    } else {
      rec.message = '10 分钟内已经自动重启了 3 次还是退出，先停下来。' + String(rec.message || '');
    }
  } else if (rec.gpu_error && level >= 5) {
    const rest = String(rec.message || '').split(/\n\s*\n/).slice(1);
    rec.message = [GPU_ADVICE].concat(rest).join('\n\n');
  }
  S.crash = rec;
  toast('模型进程意外退出了，原因见对话页顶部', 6000);
  render();
}

// ---- Vision help ----

function showVisionHelp(why) {
  const a = S.run.actual || {};
  openModal({
    step: 'vision',
    why: why || '',
    reason: a.vision_off || '',
    repo: a.model_repo || '',
    level: a.safe_level || 0,
    path: S.run.path || (S.server && S.server.model_path) || '',
    busy: false,
    error: '',
  });
}

function visionHtml(m) {
  const pickBtn = '<button type="button" class="btn" data-act="visionPick"' + (m.busy ? ' disabled' : '') + '>选择看图组件文件</button>';
  const dlBtn = (label) => '<button type="button" class="btn primary" data-act="visionFetch"' + (m.busy ? ' disabled' : '') + '>' +
    (m.busy ? '正在下载…' : label) + '</button>';
  let title;
  let text;
  let btns = '';
  if (m.reason === 'safe') {
    title = '看图组件被兼容模式关掉了';
    text = '这个模型之前在你的电脑上运行出过错，软件为了稳定自动进入了兼容模式（第 ' + m.level + ' 级），其中一项是不加载看图组件，所以现在不能看图。\n可以恢复看图并重启模型；如果之后又出错，软件会再次自动关掉它。';
    btns = '<button type="button" class="btn primary" data-act="visionRestore"' + (m.busy ? ' disabled' : '') + '>' +
      (m.busy ? '正在重启…' : '恢复看图并重启模型') + '</button>';
  } else if (m.reason === 'mismatch') {
    title = '看图组件和模型不配套';
    text = '模型文件夹里的看图组件（mmproj 文件）和这个模型对不上，启动时已自动去掉，所以现在只能文字对话。\n' +
      (m.repo ? '可以重新下载配套的看图组件。' : '请选择和这个模型同系列、同样大小的 mmproj 文件。');
    btns = pickBtn + (m.repo ? dlBtn('下载配套的看图组件') : '');
  } else if (m.reason === 'none') {
    title = '这个模型没带看图组件';
    text = '模型要看图，除了模型文件，同一个文件夹里还要有配套的「看图组件」（文件名带 mmproj 的 .gguf 文件）。你的模型文件夹里没有，所以只能文字对话。\n' +
      (m.repo ? '点下面的按钮自动补下载（几百 MB 到 1 GB 多，模型本身不用重新下载）。' : '这个模型是手动导入的：把配套的 mmproj 文件放到模型同一个文件夹，或者点「选择看图组件文件」。');
    btns = pickBtn + (m.repo ? dlBtn('自动下载看图组件') : '');
  } else {
    title = '当前模型不能看图';
    text = '请换一个带「看图」标签的模型（例如 Qwen3.6、Gemma 4），或者去掉图片再发送。';
  }
  if (m.why === 'computer') text = '「操作电脑」要先看屏幕截图，所以需要模型能看图。' + text;
  const progress = m.busy && m.reason !== 'safe' ? '<div class="small" id="visionProgress">' + (m.progress || '正在连接…下载完会自动重启模型') + '</div>' : '';
  return '<h3>' + esc(title) + '</h3><p class="pre-line">' + esc(text) + '</p>' +
    (m.error ? '<div class="err-text">' + esc(m.error) + '</div>' : '') + progress +
    '<div class="row">' + btns + '<button type="button" class="btn" data-act="closeModal">关闭</button></div>';
}

async function visionRestart() {
  closeModal();
  S.vision = {};
  if (!S.run.path && S.server && S.server.model_path) S.run.path = S.server.model_path;
  await startModel({});
  if (S.server.ready) {
    go('chat');
    toast(S.run.actual && S.run.actual.vision ? '已可以看图，请重新发送' : '模型已重启，但仍然不能看图', 5000);
  }
}

function visionFail(m, e) {
  m.busy = false;
  m.error = errText(e).replace(/^NO_MMPROJ\|/, '');
  if (S.modal === m) renderModal();
}

// Runs one vision action's command with the dialog marked busy; on success
// the model restarts (the library reloaded first when files changed).
async function visionBusy(cmd, reload) {
  const m = S.modal;
  if (!m) return;
  m.busy = true;
  m.error = '';
  renderModal();
  try {
    await call(cmd, { path: m.path });
  } catch (e) {
    return visionFail(m, e);
  }
  if (reload) S.local = null;
  await visionRestart();
}

Object.assign(actions, {
  visionRestore: () => visionBusy('restore_vision', false),
  visionFetch: () => visionBusy('fetch_mmproj', true),
  visionPick: async () => {
    const m = S.modal;
    if (!m) return;
    m.error = '';
    let picked;
    try {
      picked = await call('pick_mmproj_file', { path: m.path });
    } catch (e) {
      return visionFail(m, e);
    }
    if (picked == null) return;
    m.busy = true;
    renderModal();
    S.local = null;
    await visionRestart();
  },
});

if (typeof listen === 'function') {
  listen('download-progress', (e) => {
    const m = S.modal;
    const p = e.payload || {};
    if (!m || m.step !== 'vision' || !m.busy || p.status !== 'downloading') return;
    m.progress = null;
    const el = document.getElementById('visionProgress');
    if (el) el.innerHTML = typeof dlHtml === 'function' ? dlHtml(p) : esc(p.message || '');
  });
}
