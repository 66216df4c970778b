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

function pageOverview() {
  return emptyPage();
}

function pageModels() {
  if (S.modelsTab === 'search' && typeof searchPane === 'function') return '<div class="page">' + searchPane() + '</div>';
  return emptyPage();
}

function pageRun() {
  return emptyPage();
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
            '<div class="hf-sub">下载 ' + finiteOr0(h.downloads).toLocaleString() + ' · 赞 ' + finiteOr0(h.likes) + '</div></div>' +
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
