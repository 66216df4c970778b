// The page shell: shared state and helpers, rendering and navigation, event
// delegation, keys, the dialog host and the page's start-up. Every later
// script builds on what is defined here (see "Extending the shell" below).
//
// Page layout: one file per page or concern, loaded by index.html in this
// order (a new page or concern gets its own file, named for it, listed here,
// there and in tests/ui/shell.test.mjs):
//   theme.js, i18n.js  colour theme and translation, run in the head
//   early.js           the collapsed side bar, before the first frame
//   markdown.js        Markdown of model answers (MD)
//   highlight.js       code highlighter (HL)
//   app.js             this shell: S, render/go, call/settle, the dialog host,
//                      toasts, navigation, keys, every(), start-up
//   downloads.js       download progress and the slot a view puts where its
//                      download button is (dlSlot)
//   settings.js        the Settings page and its download-server card
//   hardware.js        hardware views: primary GPU, capacity ruler, GPU card
//   engine.js          the engine card: install, import, warnings, self-test
//   overview.js        the Overview page and its loader (loadOverview)
//   models.js          the Models page: catalog, local library, import; the
//                      loaders loadCatalog/loadLocal and the shared row helpers
//   search.js          the Models page's HuggingFace search tab
//   run.js             the Run page, crash banner and recovery, vision help
//   confirm.js         the question before a tool or the Agent acts
//   chatsaver.js       the chats' stored text, written in a worker
//   chat.js            chat engine: what a request carries, summarising,
//                      the speed meter, streaming, the tool loop, sending
//   chatstore.js       the chats and their storage
//   composer.js        the message box's attachments: picked, dropped, pasted
//   chatpage.js        the Chat page: messages, code actions and preview,
//                      composer, chat settings
//   answerview.js      an answer's text laid out in parts and within bounds
//   viewer.js          the picture viewer
//   chattools.js       the chat's tools and the tool panel
//   chatmgr.js         chat list, message actions, column splitters
//   monitor.js         the Monitor page
//   apis.js            API providers and their Settings section
//   updater.js         update check and dialog
//   imagemodels.js     image state and loader, the Models page's image tab,
//                      the engine notice, the no-model card
//   imagepages.js      the Image and Video pages
//   mediawords.js      media from words: intent, prompt, size and count
//   chatmedia.js       pictures and videos in the chat
//   agentmedia.js      the Agent's media tools
//   canvas.js          the image page's canvas
//   mcp.js             MCP manager and the chat's tool bridge
//   agentpage.js       the Agent page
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
  // Fields of the first pages (downloads.js to run.js).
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

// A log line as written, except the program's own ("[Sarvenix] …"), which is
// in the page's language. Logs sit in blocks the page never translates.
function ownLogLine(line) {
  const text = String(line == null ? '' : line);
  return text.startsWith('[Sarvenix]') && typeof tr === 'function' ? tr(plainOsErrors(text)) : text;
}

function ownLogLines(lines) {
  return lines.map(ownLogLine);
}

// Numbers from the native side may be missing; show them as 0 rather than "NaN".
function finiteOr0(v) {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
}

// Below 1 GB in whole MB, so a small file never reads "0.0 GB"; something
// that is there reads at least "1 MB".
function fmtMB(bytes) {
  const v = finiteOr0(bytes);
  return (v > 0 ? Math.max(1, Math.round(v / 1048576)) : 0) + ' MB';
}

function fmtGB(bytes) {
  const v = finiteOr0(bytes);
  if (v < GB) return fmtMB(v);
  const g = v / GB;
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
  if (finiteOr0(bytes) < GB) return fmtMB(bytes);
  const g = finiteOr0(bytes) / GB;
  if (g >= 1000) return (g / 1024).toFixed(1) + ' TB';
  return (g >= 10 ? g.toFixed(0) : g.toFixed(1)) + ' GB';
}

// The first n characters of a text, counted in code points. Cutting at
// UTF-16 units can split an emoji and leave half of it, which the page
// bridge and JSON consumers reject as malformed text.
// A file the user picked, pasted or dropped as a data: URL; '' when it
// cannot be read.
function fileDataUrl(file) {
  return new Promise((resolve) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result || ''));
    r.onerror = () => resolve('');
    r.readAsDataURL(file);
  });
}

// What the shell is reading from the system's clipboard for a paste, as
// the words for a paste meanwhile; '' when nothing is. An owner that serves
// one reader at a time (xclip) leaves any other read of the clipboard
// unanswered while it sends a picture in pieces, until GTK gives up after
// 30 s; the web view's own paste waits for such a read with the page held
// all that time. A paste meanwhile is stopped before the web view reads
// anything, and says why nothing comes.
let clipboardReading = '';

async function readClipboard(words, read) {
  clipboardReading = words;
  try {
    return await read();
  } finally {
    clipboardReading = '';
  }
}

document.addEventListener('paste', (e) => {
  if (!clipboardReading) return;
  e.preventDefault();
  e.stopImmediatePropagation();
  toast(clipboardReading, 3000);
}, true);

// The pictures a paste brings, as [{ name, data, bytes }]: the paste's own
// picture files, or, when it brings neither a picture nor text, the picture
// on the system's clipboard (WebKitGTK hands the page an empty clipboard for
// a copied picture). A text paste brings none and goes on as usual.
async function pastedPictures(e) {
  const cd = e.clipboardData;
  const files = [...((cd && cd.files) || [])].filter((f) => /^image\//.test(f.type));
  const out = [];
  if (files.length) {
    e.preventDefault();
    for (const f of files) {
      const data = await fileDataUrl(f);
      if (data) out.push({ name: f.name || '粘贴的图片.png', data, bytes: f.size });
    }
    return out;
  }
  if ([...((cd && cd.types) || [])].some((t) => /^text\//.test(t)) || typeof clipboardPicture !== 'function') return out;
  let data = null;
  try {
    // The web view's own paste reads the clipboard as text once this event
    // is handled: the picture is asked for once that read is done.
    data = await readClipboard('上一张图片还在读取，请稍等一下再粘贴', async () => {
      await new Promise((r) => setTimeout(r, 0));
      return clipboardPicture();
    });
  } catch (err) {
    // A picture that cannot be pasted: the person is told why nothing came.
    toast(errText(err), 5000);
    return out;
  }
  if (typeof data === 'string' && data.startsWith('data:image/')) {
    out.push({ name: '粘贴的图片.png', data, bytes: Math.floor(((data.length - data.indexOf(',') - 1) * 3) / 4) });
  }
  return out;
}

// The local files a file manager's copy brings, as a promise of paths; null
// for any other paste. WebKitGTK shows the page such a copy as a
// text/uri-list whose addresses it keeps back (an empty list) when one
// names a file, and pastes the paths as text; the shell names the files
// and the other addresses, and the text box gets the addresses in place of
// what was pasted. A list of web addresses alone the web view does not
// paste: they go in as text. (Stopping the web view's own paste instead
// leaves it seeing an empty clipboard at the next paste.)
function pastedFiles(e) {
  const cd = e.clipboardData;
  if (!cd || ![...(cd.types || [])].includes('text/uri-list') || typeof clipboardFiles !== 'function') return null;
  const uris = String(cd.getData('text/uri-list') || '').split(/\r?\n/).filter((l) => l && !l.startsWith('#'));
  const seen = uris.length && uris.every((u) => !/^file:/i.test(u)) ? { paths: [], links: uris } : null;
  const box = e.target;
  const held = box && typeof box.value === 'string' ? [box.value, box.selectionStart, box.selectionEnd] : null;
  const named = async () => {
    await new Promise((r) => setTimeout(r, 0));
    // What the web view's own paste put in place of the selection; only that
    // goes, so whatever is typed while the files are named stays.
    const pre = held ? held[0].slice(0, held[1]) : '';
    const post = held ? held[0].slice(held[2]) : '';
    const after = held ? box.value : '';
    const pasted = held && after.startsWith(pre) && after.endsWith(post) ? after.slice(pre.length, after.length - post.length) : null;
    let got = seen;
    if (!got) {
      try {
        got = await clipboardFiles();
      } catch (err) {
        toast(errText(err), 3000);
      }
    }
    const paths = got && Array.isArray(got.paths) ? got.paths : [];
    const links = got && Array.isArray(got.links) ? got.links.join('\n') : '';
    // Text the web view pasted of a list without files stays as it is.
    if (!paths.length && pasted) return [];
    const now = box ? box.value : '';
    if (pasted !== null && now.startsWith(pre + pasted) && (pasted || links)) {
      box.value = pre + links + now.slice(pre.length + pasted.length);
      const at = box.value === held[0] ? [held[1], held[2]] : [pre.length + links.length, pre.length + links.length];
      box.setSelectionRange(at[0], at[1]);
      box.dispatchEvent(new Event('input', { bubbles: true }));
    }
    return paths;
  };
  return seen ? named() : readClipboard('上一次复制的文件还在读取，请稍等一下再粘贴', named);
}

// A cut inside a text never splits a surrogate pair.
function safeCut(text, at) {
  const c = text.charCodeAt(at - 1);
  return c >= 0xd800 && c <= 0xdbff ? at - 1 : at;
}

function cutChars(text, n) {
  const s = String(text == null ? '' : text);
  if (s.length <= n) return s;
  let i = 0;
  for (let k = 0; k < n && i < s.length; k++) {
    const c = s.charCodeAt(i);
    i += c >= 0xd800 && c <= 0xdbff && i + 1 < s.length && (s.charCodeAt(i + 1) & 0xfc00) === 0xdc00 ? 2 : 1;
  }
  return s.slice(0, i);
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
  el.textContent = msg == null ? '' : plainOsErrors(msg);
  el.classList.add('show');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => el.classList.remove('show'), ms);
}

// Command errors arrive as plain strings; anything else is read as well as it can be.
function errText(e) {
  if (typeof e === 'string') return plainOsErrors(e);
  if (e && typeof e.message === 'string' && e.message) return plainOsErrors(e.message);
  try {
    return plainOsErrors(String(e));
  } catch (_) {
    return '';
  }
}

// The native side passes on the system's own words for a failed call, in
// the system's language ("No space left on device (os error 28)"). The
// common ones read in the page's words instead (translated with the rest of
// the page); the number stays, for whoever looks it up.
const OS_ERROR_WORDS = {
  1: '系统不允许这个操作',
  2: '文件或文件夹不存在',
  5: '读写磁盘时出错',
  8: '这个程序不能在这台电脑上运行',
  12: '内存不足',
  13: '没有权限',
  16: '文件或设备正被占用',
  17: '已经有同名的文件',
  18: '不能跨磁盘移动',
  20: '路径中有一项不是文件夹',
  21: '这是一个文件夹，不是文件',
  24: '同时打开的文件太多',
  26: '程序文件正在运行，不能改写',
  27: '文件太大',
  28: '磁盘空间不足',
  30: '磁盘是只读的',
  32: '对方已经关闭了连接',
  36: '文件名太长',
  39: '文件夹不是空的',
  98: '端口已经被占用',
  101: '网络不通',
  104: '连接被对方断开了',
  110: '连接超时',
  111: '对方拒绝了连接',
  113: '找不到通往对方的网络路径',
  122: '超出了磁盘配额',
};
// The words run from the text's start or a stop before them to the number.
const OS_ERROR_RE = /(^|[：:，,；;（(]\s*|\n)([^\n：:，,；;（()）]+?) \(os error (\d+)\)/g;

function plainOsErrors(text) {
  const s = String(text == null ? '' : text);
  if (!s.includes('(os error ')) return s;
  return s.replace(OS_ERROR_RE, (all, before, words, n) => (OS_ERROR_WORDS[n] ? before + OS_ERROR_WORDS[n] + '（os error ' + n + '）' : all));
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
// The side bar's labels as written in the index page. The folded bar shows
// them as tooltips; copying a label's shown text instead would carry the
// language of the moment into a tooltip that a later switch cannot bring back.
const NAV_NAMES = { overview: '概览', models: '模型', run: '运行', chat: '对话', agent: 'Agent', image: '画图', video: '视频', monitor: '监测', settings: '设置' };

function emptyPage() {
  return '<div class="page"></div>';
}

// Builders of other files are looked up on every redraw, so a file that is
// missing (or not yet loaded) just leaves the page empty.
function pageHtml(page) {
  switch (page) {
    case 'overview': return pageOverview();
    case 'models': return pageModels();
    case 'run': return pageRun();
    case 'chat': return typeof pageChat === 'function' ? pageChat() : emptyPage();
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

// What the message box writes to, per page (a chat, the Agent's task),
// named by the page files: its unsent words and attachments (S.pending) are
// kept with it while the program runs, so leaving the page or the chat and
// coming back finds them as they were. Kept by the object itself, so a
// deleted chat takes its draft along.
const composerOwners = {};
const unsent = new WeakMap();
let unsentOwner = null;

function composerOwner() {
  const f = Object.hasOwn(composerOwners, S.page) ? composerOwners[S.page] : null;
  return typeof f === 'function' ? f() || null : null;
}

// Puts the shown box's words and attachments away under their owner and
// takes out those of the owner about to be shown; null when that is the
// same owner (the box then carries over as drawn).
function swapUnsent(box, owner) {
  if (owner === unsentOwner) return null;
  const pending = Array.isArray(S.pending) ? S.pending : [];
  if (unsentOwner) {
    const text = box ? box.value : '';
    if (text || pending.length) unsent.set(unsentOwner, { text, pending });
    else unsent.delete(unsentOwner);
  }
  const next = owner ? unsent.get(owner) : null;
  S.pending = next ? next.pending : [];
  // Attachments that came while no box was shown (a file dropped while the
  // chats are still read) go to the box shown next.
  if (!unsentOwner && owner) S.pending.push(...pending);
  unsentOwner = owner;
  return next ? next.text : '';
}

// The attachments of the box an attachment was added in: the shown box's,
// or, once the page or chat has changed while it was read, those kept with
// that box.
function pendingOf(owner) {
  if (!owner || owner === unsentOwner) return S.pending;
  let kept = unsent.get(owner);
  if (!kept) unsent.set(owner, (kept = { text: '', pending: [] }));
  return kept.pending;
}

function render() {
  if (typeof syncSidePrev === 'function') syncSidePrev();
  renderSide();
  const main = $('#main');
  if (!main) return;
  for (const el of main.querySelectorAll('[data-open]')) S.run[el.dataset.open] = !!el.open;

  const page = S.page;
  const restored = swapUnsent($('#msgInput', main), composerOwner());
  const html = pageHtml(page);
  // A chat the page began as it drew has nothing unsent yet.
  unsentOwner = composerOwner();
  const same = page === renderedPage;
  const ownScroll = page === 'chat' || page === 'agent';

  const msgs = same && ownScroll ? $('#msgs', main) : null;
  // A list read to its end stays at its end (a finished answer adds its
  // statistics and buttons); elsewhere the reader's place is kept.
  const msgsTop = msgs ? (atListEnd(msgs) ? 'end' : msgs.scrollTop) : null;
  // Fields a redraw keeps as the user left them: the message box, and the
  // editor of a message while it edits the same message (data-key).
  const drafts = same
    ? ['msgInput', 'editBox'].map((id) => $('#' + id, main)).filter(Boolean).map((el) => ({
      id: el.id, key: el.dataset.key || '', value: el.value, focus: document.activeElement === el, start: el.selectionStart, end: el.selectionEnd,
    }))
    : [];
  if (restored !== null) {
    const box = drafts.find((d) => d.id === 'msgInput');
    if (box) Object.assign(box, { value: restored, start: restored.length, end: restored.length });
    else drafts.push({ id: 'msgInput', key: '', value: restored, focus: false, start: null, end: null });
  }
  const logs = same ? $('#logs', main) : null;
  let logPos = null;
  if (logs) logPos = logs.scrollHeight - logs.scrollTop - logs.clientHeight <= 8 ? 'end' : logs.scrollTop;

  main.innerHTML = html;
  renderedPage = page;
  // Answers drawn part by part keep their boxes (answerview.js).
  if (typeof adoptAnswerBoxes === 'function') adoptAnswerBoxes(main);

  if ((page === 'image' || page === 'video' || page === 'chat') && typeof fillThumbs === 'function') fillThumbs();

  const logs2 = logPos == null ? null : $('#logs', main);
  if (logs2) logs2.scrollTop = logPos === 'end' ? logs2.scrollHeight : logPos;
  for (const draft of drafts) {
    const input2 = $('#' + draft.id, main);
    if (!input2 || (input2.dataset.key || '') !== draft.key) continue;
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
  if (msgs2 && msgsTop === 'end') scrollToEnd(msgs2);
  else if (msgs2) msgs2.scrollTop = msgsTop;
}

// Where each list was last put at its end. A list counts as read to its end
// while the reader has not scrolled up from there, even when the boxes near
// its end grew meanwhile (a part of a long answer laid out as it came into
// view is taller than it was counted).
const listEnds = new WeakMap();

function atListEnd(el, slack = 120) {
  if (!el) return false;
  if (el.scrollHeight - el.scrollTop - el.clientHeight <= slack) return true;
  const at = listEnds.get(el);
  return at !== undefined && el.scrollTop >= at - 2;
}

function pinToEnd(el) {
  el.scrollTop = el.scrollHeight;
  listEnds.set(el, el.scrollTop);
}

// Scrolls a list to its end and keeps it there until its height has been
// steady for a few frames (at most two seconds), while the boxes near the
// end take their real height (the parts of a long answer are laid out only
// once in view, see answerview.js); the user's own scroll up ends that at
// once.
function scrollToEnd(el) {
  if (!el) return;
  pinToEnd(el);
  if (typeof requestAnimationFrame !== 'function') return;
  let at = el.scrollTop;
  let height = el.scrollHeight;
  let steady = 0;
  let n = 0;
  const again = () => {
    if (!el.isConnected || el.scrollTop < at - 2 || ++n > 120) return;
    steady = el.scrollHeight === height ? steady + 1 : 0;
    height = el.scrollHeight;
    pinToEnd(el);
    at = el.scrollTop;
    if (steady < 5) requestAnimationFrame(again);
  };
  requestAnimationFrame(again);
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
    scrollToEnd($('#msgs'));
  }
}

// ---- Full screen and the side bar ---------------------------------------

// The side bar's button says what a click does: enter or leave full screen.
function showFullscreen(on) {
  S.fullscreen = on;
  const b = document.getElementById('fsToggle');
  if (!b) return;
  const title = on ? '退出全屏（F11）' : '全屏（F11）';
  b.title = title;
  b.setAttribute('aria-label', title);
  b.classList.toggle('on', on);
  const label = $('.lbl', b);
  if (label) label.textContent = on ? '退出全屏' : '全屏';
}

async function toggleFullscreen(force) {
  try {
    const cur = !!(await appWindow.isFullscreen());
    const next = typeof force === 'boolean' ? force : !cur;
    if (next !== cur) await appWindow.setFullscreen(next);
    showFullscreen(next);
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
  // Labels hide in the narrow bar: only then does a button need a tooltip.
  for (const n of document.querySelectorAll('.nav .nav-btn')) {
    const lbl = n.querySelector('.lbl');
    if (collapsed && lbl) n.title = NAV_NAMES[n.dataset.page] || lbl.textContent;
    else n.removeAttribute('title');
  }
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
  // Full screen entered or left by the window manager (its keys, a double
  // click on the title bar), not through the page.
  listen('window-fullscreen', (e) => {
    if (e.payload && typeof e.payload.on === 'boolean') showFullscreen(e.payload.on);
  });
  // The page before this one died (its web process ended) and the window
  // loaded it again; what it was doing is as last saved.
  listen('page-reloaded', (e) => {
    const memory = e.payload && e.payload.reason === 'memory';
    toast(memory ? '页面占用内存过多被停止，已重新载入。' : '页面意外停止，已重新载入。', 12000);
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
    // A page loaded again while the model runs (its web process died, or a
    // new language) shows the engine's log as far as the program keeps it.
    if (S.server && S.server.running) {
      const kept = await invoke('server_logs', {});
      if (!S.logs.length && Array.isArray(kept)) S.logs = kept.map(String);
    }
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
// a page builder of an earlier one; `const`/`let` at the top level of a
// page file must not reuse a name defined here.
