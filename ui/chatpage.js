// The Chat page: messages and the rendering of an answer, code-block actions
// with a sandboxed live preview, the composer, the chat settings dialog and
// the page's handlers. The list column and the actions under each message are
// chatmgr.js; the picture viewer it opens is viewer.js.
'use strict';

const CHAT_PARAMS = [
  ['temperature', '温度 temperature', '越高越有创意、越低越严谨，常用 0.6～1.0', 0.1],
  ['top_p', 'Top P', '只从累计概率前 P 的词里选，常用 0.8～0.95', 0.05],
  ['top_k', 'Top K', '只从概率最高的 K 个词里选，常用 20～40', 1],
  ['min_p', 'Min P', '过滤概率太低的词，常用 0～0.05', 0.01],
  ['repeat_penalty', '重复惩罚', '大于 1 减少车轱辘话，常用 1.0～1.1', 0.05],
  ['presence_penalty', '话题新鲜度 presence', '大于 0 鼓励换新话题，常用 0～1.5', 0.1],
  ['max_tokens', '最大回复长度', '单次回复最多多少 token，留空 = 不限', 256],
  ['seed', '随机种子', '固定后同样的问题回答一样，留空 = 随机', 1],
];

const EXT = {
  html: 'html', htm: 'html', javascript: 'js', js: 'js', typescript: 'ts', ts: 'ts', python: 'py', py: 'py',
  bash: 'sh', sh: 'sh', shell: 'sh', zsh: 'sh', powershell: 'ps1', ps1: 'ps1', bat: 'bat', cmd: 'bat', batch: 'bat',
  css: 'css', json: 'json', sql: 'sql', go: 'go', rust: 'rs', rs: 'rs', java: 'java', c: 'c', cpp: 'cpp', 'c++': 'cpp',
  csharp: 'cs', cs: 'cs', php: 'php', ruby: 'rb', rb: 'rb', lua: 'lua', vue: 'vue', jsx: 'jsx', tsx: 'tsx', yaml: 'yml',
  yml: 'yml', xml: 'xml', markdown: 'md', md: 'md', svg: 'svg', dockerfile: 'Dockerfile', kotlin: 'kt', swift: 'swift',
  r: 'r', toml: 'toml', ini: 'ini',
};
const PREVIEWABLE = new Set(['html', 'htm', 'svg', 'xml']);

function codeExt(lang) {
  return Object.hasOwn(EXT, lang) ? EXT[lang] : 'txt';
}

function canPreview(block) {
  if (PREVIEWABLE.has(block.lang)) return true;
  return !block.lang && /^\s*(<!doctype|<html|<svg)/i.test(block.text);
}

function chatRun() {
  return (S.server && S.server.running) || false;
}

function pageChat() {
  // No chat is begun before the stored ones are in: it would be saved over them.
  if (S.chatStore === 'loading') {
    return '<div class="page chat-page"><section class="chat-main"><div class="chat-empty"><p class="muted">正在读取对话…</p></div></section></div>';
  }
  let chat = curChat();
  if (!chat) {
    if (!S.chats.length) chat = newChat();
    else {
      S.chatId = S.chats[0].id;
      chat = S.chats[0];
    }
  }
  const src = typeof srcButton === 'function' ? srcButton() : '';
  const crash = (S.crash && typeof crashBanner === 'function' ? crashBanner() : '') +
    // Said on the page for as long as it holds: chats are not saved meanwhile.
    (S.chatStore === 'failed' ? '<div class="crash-banner chat-store-failed">' + esc(CHAT_LOAD_FAILED + (S.chatLoadError || '')) + '</div>' : '') +
    // While saves fail (a full disk); kept up to date without a redraw.
    '<div id="chatSaveBanner">' + chatSaveBannerHtml() + '</div>';
  return '<div class="page chat-page">' + chatListWrap() +
    '<section class="chat-main"><div class="chat-top">' + src +
    '<span class="muted">思考：' + (S.thinking ? '开' : '关') + '</span><span class="muted">本机运行 · 不联网</span></div>' + crash +
    '<div id="msgs" class="msgs">' + chatMsgsHtml(chat) + '</div>' + composerHtml() + '</section></div>';
}

function chatMsgsHtml(chat) {
  if (!chat.messages.length) {
    return '<div class="chat-empty"><h2>有什么可以帮你？</h2><p class="muted">模型完全在你的电脑上运行，对话内容不会上传。</p></div>';
  }
  const upto = chat.summary && chat.summary.upto > 0 ? chat.summary.upto : -1;
  let out = '';
  chat.messages.forEach((m, i) => {
    if (i === upto) {
      out += '<details class="summary-bar"><summary>以上 ' + upto + ' 条消息已压缩成摘要（模型现在只记得摘要，你仍然可以往上翻看原文）</summary>' +
        '<div class="summary-text">' + esc(chat.summary.text) + '</div></details>';
    }
    if (S.editMsg === i) {
      out += '<div class="msg ' + (m.role === 'user' ? 'user' : 'ai') + '">' + msgEditorHtml(m, i) + '</div>';
    } else if (m.role === 'user') {
      out += '<div class="msg user">' +
        (Array.isArray(m.attachments) && m.attachments.length ? attachChips(m.attachments, false, 'msg:' + i) : '') +
        '<div class="bubble">' + esc(m.content) + '</div>' + msgActionsHtml(m, i) + '</div>';
    } else {
      out += '<div class="msg ai"><div class="ai-box" id="msg-' + i + '">' + renderAiMessage(m, i) + '</div>' + msgActionsHtml(m, i) + '</div>';
    }
  });
  return out;
}

// `done`: the answer is over, so a block it left open is as long as it gets.
function codeBlockHtml(b, mi, done) {
  const key = mi + ':' + b.index;
  const lang = b.lang || 'text';
  const prev = S.sidePrev && S.sidePrev.key === key;
  let btns;
  if (!b.closed && !done) btns = '<span class="muted">生成中…</span>';
  else {
    btns = '<button type="button" class="mini" data-act="copyCode" data-mi="' + mi + '" data-ci="' + b.index + '">复制</button>' +
      '<button type="button" class="mini" data-act="saveCode" data-mi="' + mi + '" data-ci="' + b.index + '">下载 .' + esc(codeExt(b.lang)) + '</button>' +
      (canPreview(b) ? '<button type="button" class="mini" data-act="previewCode" data-mi="' + mi + '" data-ci="' + b.index + '">' +
        (prev ? '收起预览' : '▶ 运行预览') + '</button>' : '');
  }
  // A long block shows its start (answerview.js); copy and download take it whole.
  const fold = b.fold
    ? '<div class="code-bar code-fold"><span>代码很长，这里只显示了开头（共 ' + b.fold.lines + ' 行）</span>' +
      '<button type="button" class="mini" data-act="codeMore" data-mi="' + mi + '" data-ci="' + b.index + '"' +
      (b.fold.from ? ' data-at="' + b.fold.from.at + '" data-line="' + b.fold.from.line + '" data-mark="' + esc(b.fold.from.mark) + '"' : '') +
      '>显示更多</button></div>'
    : '';
  return '<div class="code-block' + (prev ? ' previewed' : '') + '" data-lang="' + esc(b.lang || '') + '"><div class="code-head"><span class="lang">' + esc(lang) + '</span>' +
    '<span class="code-btns">' + btns + '</span></div>' + codeBodyHtml(b.text, b.lang) + fold + '</div>';
}

// A block's lines: beyond the lines a block shows at first (what the user
// asked to see more of), in the pieces "显示更多" adds, so that drawing the
// answer again lays out only the pieces in view.
function codeBodyHtml(text, lang) {
  const first = typeof ANSWER_VIEW === 'object' ? ANSWER_VIEW.codeLines : Infinity;
  let cut = -1;
  for (let k = 0; k < first && (cut = text.indexOf('\n', cut + 1)) >= 0; k++);
  if (cut < 0 || typeof codeMoreHtml !== 'function') return '<pre><code>' + highlightedCode(text, lang) + '</code></pre>';
  const lines = text.slice(cut + 1).split('\n');
  let out = '<pre><code>' + highlightedCode(text.slice(0, cut), lang) + '</code></pre>';
  for (let i = 0; i < lines.length; i += ANSWER_VIEW.moreCodeLines) {
    const piece = lines.slice(i, i + ANSWER_VIEW.moreCodeLines);
    out += codeMoreHtml(piece.join('\n'), piece.length, lang);
  }
  return out;
}

// The last blocks highlighted: a streaming block that shows only its start
// is drawn again every frame with the same start.
const highlightMemo = new Map();

// Coloured pieces one block may have: a few dozen a line, as code has. A
// line of thousands of them ("<a" 39,000 times, a tag of 40,000 attributes)
// held the window for most of a second while the browser laid that line
// out; such a block is shown uncoloured.
const CODE_PIECES_BASE = 1000;
const CODE_PIECES_LINE = 12;

function codePieces(html, most) {
  let n = 0;
  for (let i = html.indexOf('<span'); i >= 0 && n <= most; i = html.indexOf('<span', i + 5)) n++;
  return n;
}

function highlightedCode(text, lang) {
  const key = (lang || '') + '\u0000' + text;
  let html = highlightMemo.get(key);
  if (html === undefined) {
    html = HL.highlight(text, lang);
    let lines = 1;
    for (let i = text.indexOf('\n'); i >= 0; i = text.indexOf('\n', i + 1)) lines++;
    const most = CODE_PIECES_BASE + CODE_PIECES_LINE * lines;
    if (codePieces(html, most) > most) html = esc(text);
    highlightMemo.set(key, html);
    while (highlightMemo.size > 8) highlightMemo.delete(highlightMemo.keys().next().value);
  }
  return html;
}

// An answer's box: its head (thinking, tool steps, the live line), its text
// and its figures, each redrawn on its own while the answer streams.
function renderAiMessage(msg, mi) {
  if (msg.media && typeof chatMediaHtml === 'function') return aiReasoningHtml(msg) + chatMediaHtml(msg, mi);
  return '<div class="ai-head">' + aiHeadHtml(msg, mi) + '</div>' + aiBodyHtml(msg, mi) + '<div class="ai-meta">' + aiMetaHtml(msg) + '</div>';
}

function aiReasoningHtml(msg) {
  if (!msg.reasoning) return '';
  return '<details class="reasoning"' + (msg.done ? '' : ' open') + '><summary>' + (msg.done ? '思考过程' : '正在思考…') +
    '</summary><div class="reasoning-text">' + esc(reasoningShown(msg)) + '</div></details>';
}

function aiLive(msg) {
  return !msg.done && msg.live && msg.live.label;
}

function aiHeadHtml(msg, mi) {
  let out = aiReasoningHtml(msg) + stepsHtml(msg, mi);
  if (aiLive(msg)) {
    out += '<div class="live-bar"><span class="spin"></span>' + esc(msg.live.label) +
      (msg.live.elapsed ? ' · ' + esc(msg.live.elapsed) : '') + '</div>';
  }
  return out;
}

function aiBodyHtml(msg, mi) {
  if (msg.content) return answerBodyHtml(msg, mi);
  const waiting = !aiLive(msg) && !(msg.steps && msg.steps.length);
  return '<div class="md' + (waiting ? ' muted' : '') + '">' + (waiting ? '…' : '') + '</div>';
}

function aiMetaHtml(msg) {
  // Why the answer broke off, in the page's words; before its figures.
  const err = msg.error ? '<div class="ans-error">' + esc(msg.error) + '</div>' : '';
  const cut = msg.atLimit && msg.done ? '<div class="meta ans-cut">' + ANSWER_AT_LIMIT + '</div>' : '';
  return err + cut + aiMetaFigures(msg);
}

const ANSWER_AT_LIMIT = '回答到了长度上限，在这里停下了，没有写完';

function aiMetaFigures(msg) {
  if (msg.unfinished && msg.done && msg.unsaved) return '<div class="meta">这个回答没写完：保存失败，只存下了前面一部分</div>';
  if (msg.unfinished && msg.done) return '<div class="meta">这个回答没写完：窗口在它生成或保存完之前关闭了</div>';
  if (msg.stats) return '<div class="meta">' + esc(msg.stats) + '</div>';
  if (msg.done) return '';
  const n = finiteOr0(msg.liveTokens);
  const tps = finiteOr0(msg.liveTps);
  const figs = [n > 0 ? n + ' tokens' : '', tps > 0 ? tps.toFixed(1) + ' tok/s' : ''].filter(Boolean).join(' · ');
  return '<div class="meta"><span class="live-dot"></span>' + figs + '</div>';
}

// Brings a drawn answer box up to its message, drawing only what changed;
// false when the box is not one renderAiMessage drew (then it is drawn whole).
const aiShown = new WeakMap();

function patchAiMessage(box, msg, mi) {
  if (msg.media) return false;
  const [head, body, meta] = box.children;
  if (box.children.length !== 3 || !head.classList.contains('ai-head') || !body.classList.contains('md') || !meta.classList.contains('ai-meta')) return false;
  let shown = aiShown.get(box);
  if (!shown) aiShown.set(box, (shown = { head: null, body: null, meta: null }));
  const h = aiHeadHtml(msg, mi);
  if (h !== shown.head) {
    if (shown.head !== null || head.innerHTML !== h) head.innerHTML = h;
    shown.head = h;
  }
  if (msg.content && !body.classList.contains('muted')) updateAnswerBody(body, msg, mi);
  else if (msg.content) {
    // The first text: a box of its own, drawn as the stream goes on.
    const el = document.createElement('div');
    el.className = 'md';
    body.replaceWith(el);
    updateAnswerBody(el, msg, mi);
    shown.body = null;
  } else {
    const b = aiBodyHtml(msg, mi);
    if (b !== shown.body) {
      body.outerHTML = b;
      adoptAnswerBoxes(box);
    }
    shown.body = b;
  }
  const m = aiMetaHtml(msg);
  if (m !== shown.meta) {
    meta.innerHTML = m;
    shown.meta = m;
  }
  return true;
}

const STEP_LOOK = {
  running: ['<span class="spin"></span>', '进行中'],
  done: ['✓', '完成'],
  error: ['!', '出错'],
  denied: ['×', '已拒绝'],
  stopped: ['×', '已停止'],
};

function stepHtml(st, mi, si) {
  if (st.name === '_note') return '<div class="step-note">' + esc(st.result || st.label) + '</div>';
  const [icon, word] = Object.hasOwn(STEP_LOOK, st.status) ? STEP_LOOK[st.status] : STEP_LOOK.running;
  const result = String(st.result || '');
  const shown = result.length > 1500 ? cutChars(result, 1500) + '\n……' : result;
  return '<details class="step ' + esc(st.status) + '"><summary><span class="ico">' + icon + '</span> ' + esc(st.label || st.name) +
    ' <span class="muted">' + word + '</span></summary>' +
    (st.thumb ? '<img class="shot" src="' + esc(st.thumb) + '" alt="" data-act="viewShot" data-mi="' + mi + '" data-si="' + si + '">' : '') +
    (shown ? '<pre class="step-out">' + esc(shown) + '</pre>' : '') + '</details>';
}

function stepsHtml(msg, mi = -1) {
  const steps = Array.isArray(msg.steps) ? msg.steps : [];
  if (!steps.length) return '';
  let out = '';
  let from = 0;
  if (steps.length > 12) {
    from = steps.length - 6;
    const folded = steps.slice(0, from).filter((s) => s.name !== '_note');
    const bad = folded.filter((s) => s.status === 'error' || s.status === 'denied').length;
    out += '<details class="steps-fold"><summary>前面 ' + folded.length + ' 步' + (bad ? '（' + bad + ' 步出错或被拒绝）' : '') +
      ' <span class="muted">展开</span></summary>' + steps.slice(0, from).map((s, k) => stepHtml(s, mi, k)).join('') + '</details>';
  }
  out += steps.slice(from).map((s, k) => stepHtml(s, mi, from + k)).join('');
  return '<div class="steps">' + out + '</div>';
}

// Only picture data goes into an image's address.
function pictureSrc(v) {
  return typeof v === 'string' && /^data:image\//i.test(v) ? v : '';
}

function attachChips(list, removable, group) {
  return '<div class="chips">' + list.map((a, i) => {
    const x = removable
      ? '<button type="button" class="chip-x" data-act="removePending" data-i="' + i + '" aria-label="移除 ' + esc(isolated(a.name)) + '">✕</button>'
      : '';
    if (isPicture(a)) {
      const src = pictureSrc(a.thumb) || pictureSrc(a.data);
      return '<span class="chip pic" data-act="viewImage" data-group="' + esc(group) + '" data-i="' + i + '" title="点击查看大图：' + esc(isolated(a.name)) + '">' +
        (src ? '<img src="' + esc(src) + '" alt="">' : '') + x + '</span>';
    }
    return '<span class="chip doc"><svg class="ico" viewBox="0 0 24 24" aria-hidden="true"><path d="M6 3h8l4 4v14H6z"/><path d="M14 3v4h4M9 12h6M9 16h6"/></svg><bdi>' + esc(shownName(a.name)) + '</bdi> <span class="muted">' + finiteOr0(a.chars) + ' 字' +
      (a.truncated ? '，已截取' : '') + '</span>' + x + '</span>';
  }).join('') + '</div>';
}

function composerPlaceholder() {
  if (S.chatMedia === 'image') {
    return S.pending.some(isPicture) ? '说说要怎么改这张图，例如：把背景换成海边' : '描述你想要的画面，或者附一张图说怎么改';
  }
  if (S.chatMedia === 'video') return '描述视频里发生的事，例如：海浪拍打礁石，日落，镜头缓慢推进';
  if (sourceReady()) return S.useComputer ? '告诉它要在电脑上做什么，例如：打开记事本写一首诗' : '问点什么（Enter 发送，Shift+Enter 换行）';
  if (S.server && S.server.running) return '模型加载中…';
  if (S.pausedChat) return '对话模型已暂停（显存让给了画图），直接发消息会自动重新启动';
  return '点左上角的模型名，选一个本地模型就会自动加载；画图、做视频不用加载';
}

function composerHint() {
  if (S.chatMedia === 'image') return '画图模式：描述画面就能画，可以说「竖屏」「画 4 张」；附上图片说「把背景换成海边」就能改图';
  if (S.chatMedia === 'video') return '视频模式：描述画面就能生成视频，可以说「竖屏」「5 秒」；附上图片能让它动起来';
  if (S.useComputer) return '操作电脑已开启：每一步都会先问你，点 ■ 随时停止';
  return '支持图片和文档；要画图、改图或生成视频，先点下面的「画图」或「视频」按钮';
}

// The tool button carries its panel, which opens above it.
function toolWrap(btn) {
  if (!btn) return '';
  return '<span class="tool-wrap">' + btn + (S.toolMenu && typeof toolMenuHtml === 'function' ? toolMenuHtml() : '') + '</span>';
}

function composerBar() {
  const cfg = loadChatCfg();
  const cfgOn = !!cfg.system.trim() || Object.keys(cfg.params).length > 0;
  const tools = S.useTools && typeof toolCount === 'function' ? ' ' + toolCount() : '';
  // Switches of parts that are not in this build (tools, computer use,
  // pictures and videos) are left out rather than shown dead.
  const b = (act, label, on, extra = '') => (own(actions, act)
    ? '<button type="button" class="pill' + (on ? ' on' : '') + '" data-act="' + act + '"' + extra + '>' + label + '</button>'
    : '');
  return '<div class="composer-bar">' + b('attach', '附件', false) + toolWrap(b('toolMenu', '工具' + tools, S.useTools, ' aria-haspopup="dialog" aria-expanded="' + (S.toolMenu ? 'true' : 'false') + '"')) +
    b('toggleComputer', '操作电脑', S.useComputer) + b('toggleChatMedia', '画图', S.chatMedia === 'image',
      ' data-mode="image" title="打开后，发的每句话都会用来画图；附一张图片说「把…改成…」就能改图"') +
    b('toggleChatMedia', '视频', S.chatMedia === 'video', ' data-mode="video" title="打开后，发的每句话都会用来生成视频；附上一张图片可以让它动起来"') + b('toggleThinking', '思考', S.thinking) +
    b('openChatCfg', '对话设置', cfgOn) + '</div>';
}

function composerHtml() {
  const send = S.streaming
    ? '<button type="submit" class="send stop" aria-label="停止" title="停止">■</button>'
    : '<button type="submit" class="send" aria-label="发送" title="发送">↑</button>';
  return '<form class="composer" data-submit="send"><div id="pendingList" class="pending"' + (S.pending.length ? '' : ' hidden') + '>' +
    (S.pending.length ? attachChips(S.pending, true, 'pending') : '') + '</div>' +
    '<div class="composer-row"><textarea id="msgInput" rows="2" aria-label="输入消息" placeholder="' + esc(composerPlaceholder()) + '"></textarea>' +
    send + '</div>' + composerBar() + '<div class="hint muted">' + esc(composerHint()) + '</div></form>';
}

// ---- Code actions and the preview panel ----

function codeAt(mi, ci) {
  const chat = streamChat();
  const m = chat && chat.messages[Number(mi)];
  if (!m || !m.content) return null;
  return MD.render(m.content, () => '').codes[Number(ci)] || null;
}

function utcStamp(d = new Date()) {
  return d.toISOString().replace(/[-:T]/g, '').slice(0, 14);
}

// Runs inside the preview's own document: the sandbox makes storage throw,
// so pages that keep state there get an in-memory stand-in that is gone
// with the preview.
const PREVIEW_STORAGE =
  '<script>(function(){try{window.localStorage.getItem("x");}catch(e){var mk=function(){var d={};return{' +
  'getItem:function(k){return Object.prototype.hasOwnProperty.call(d,k)?d[k]:null;},' +
  'setItem:function(k,v){d[k]=String(v);},removeItem:function(k){delete d[k];},clear:function(){d={};},' +
  'key:function(i){var ks=Object.keys(d);return i>=0&&i<ks.length?ks[i]:null;},' +
  'get length(){return Object.keys(d).length;}};};' +
  'try{Object.defineProperty(window,"localStorage",{value:mk(),configurable:true});' +
  'Object.defineProperty(window,"sessionStorage",{value:mk(),configurable:true});}catch(e2){}}})();</script>';

function previewIsSvg(text, lang) {
  return lang === 'svg' || /^\s*<svg/i.test(text);
}

function previewDoc(text, lang) {
  if (previewIsSvg(text, lang)) {
    return '<!doctype html><html><head><meta charset="utf-8"><style>html,body{margin:0;height:100%;background:#fff}' +
      'body{display:flex;align-items:center;justify-content:center}svg{max-width:100%;max-height:100%}</style></head><body>' +
      text + '</body></html>';
  }
  for (const re of [/<head\b[^>]*>/i, /<html\b[^>]*>/i, /<!doctype[^>]*>/i]) {
    const m = re.exec(text);
    if (m) return text.slice(0, m.index + m[0].length) + PREVIEW_STORAGE + text.slice(m.index + m[0].length);
  }
  return PREVIEW_STORAGE + text;
}

function previewTitle(text, lang) {
  const m = /<title[^>]*>([\s\S]*?)<\/title>/i.exec(text);
  const t = m ? m[1].trim() : '';
  if (t && t.length <= 80) return t;
  return previewIsSvg(text, lang) ? 'SVG 图片' : '网页预览';
}

const PREVIEW_SANDBOX = 'allow-scripts allow-modals allow-forms allow-pointer-lock';

// The preview's document runs where its scripts cannot hold up the window:
// in a web view of its own (its own process) that the shell lays over the
// panel, served under a policy of its own. Without the shell (page tests)
// it runs in a sandboxed frame, given inline.
function nativePreview() {
  return typeof previewShow === 'function';
}

function previewFrameHtml(cls) {
  if (nativePreview()) return '<div class="' + cls + '"></div>';
  return '<iframe class="' + cls + '" sandbox="' + PREVIEW_SANDBOX + '" referrerpolicy="no-referrer"></iframe>';
}

async function loadPreviewFrame(frame, doc) {
  if (!nativePreview()) {
    frame.srcdoc = doc;
    return;
  }
  try {
    previewShown = null;
    await previewShow(doc, previewRect());
    watchPreview();
  } catch (e) {
    toast('预览打不开：' + errText(e));
  }
}

// Where the preview shows: the full view when open, else the panel; hidden
// while a dialog or the picture viewer of the page lies over it.
const PREVIEW_COVERS = '.modal-bg, .viewer, .video-view, .drop-mask.show';

function previewRect() {
  const el = document.querySelector('.full-view .full-frame') || document.querySelector('#sprev .sprev-frame');
  const r = el ? el.getBoundingClientRect() : null;
  const covered = !r || r.width < 1 || r.height < 1 || !!document.querySelector(PREVIEW_COVERS);
  return r ? { x: r.left, y: r.top, width: r.width, height: r.height, hidden: covered } : { x: 0, y: 0, width: 1, height: 1, hidden: true };
}

let previewShown = null;
let previewWatch = null;

function placePreview() {
  if (!nativePreview() || !S.sidePrev) return;
  const rect = previewRect();
  const key = JSON.stringify(rect);
  if (key === previewShown) return;
  previewShown = key;
  settle(previewPlace(rect).catch(() => {}));
}

// The panel moves and resizes with the window and its edge; dialogs come
// and go over it: the preview's view follows, once per frame at most.
function watchPreview() {
  if (previewWatch) return;
  let queued = false;
  const soon = () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      placePreview();
    });
  };
  const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(soon) : null;
  const frame = document.querySelector('#sprev .sprev-frame');
  if (ro && frame) ro.observe(frame);
  const mo = new MutationObserver(soon);
  mo.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['class'] });
  window.addEventListener('resize', soon);
  previewWatch = () => {
    if (ro) ro.disconnect();
    mo.disconnect();
    window.removeEventListener('resize', soon);
  };
}

function unwatchPreview() {
  if (previewWatch) previewWatch();
  previewWatch = null;
  previewShown = null;
}

function sprevBounds() {
  const side = document.getElementById('side');
  const room = Math.max(0, window.innerWidth - (side ? side.getBoundingClientRect().width : 0));
  const min = Math.min(340, room);
  const max = Math.max(min, room - 380);
  return { room, min, max };
}

function sprevWidth() {
  const { room, min, max } = sprevBounds();
  const stored = store.get('sprevW', null);
  const w = typeof stored === 'number' && Number.isFinite(stored) ? stored : room / 2;
  return Math.round(Math.min(max, Math.max(min, w)));
}

function openSidePrev(mi, ci) {
  const b = codeAt(mi, ci);
  if (!b) return;
  const chat = streamChat();
  S.sidePrev = { mi: Number(mi), ci: Number(ci), key: mi + ':' + ci, page: S.page, chat: chat ? chat.id : null, text: b.text, lang: b.lang };
  if (S.page === 'chat' && !S.chatListCollapsed) {
    S.chatListCollapsed = true;
    S.sprevFoldedList = true;
  }
  let panel = document.getElementById('sprev');
  if (!panel) {
    panel = document.createElement('aside');
    panel.id = 'sprev';
    panel.className = 'sprev';
    document.getElementById('app').appendChild(panel);
  }
  panel.style.width = sprevWidth() + 'px';
  panel.innerHTML = '<div class="sprev-edge" title="拖动调整宽度"></div><div class="sprev-head"><div><b>' + esc(previewTitle(b.text, b.lang)) + '</b>' +
    '<div class="muted">沙箱运行 · 不能访问你的文件</div></div><div class="sprev-btns">' +
    '<button type="button" class="mini" data-act="sprevReload" title="重新运行">⟳</button>' +
    '<button type="button" class="mini" data-act="saveCode" data-mi="' + mi + '" data-ci="' + ci + '" title="下载">⤓</button>' +
    '<button type="button" class="mini" data-act="fullPreview" title="全屏">⤢</button>' +
    '<button type="button" class="mini" data-act="sprevClose" title="关闭">✕</button></div></div>' +
    previewFrameHtml('sprev-frame');
  unwatchPreview();
  // Drawn first, so the panel's place is known when the preview is laid over it.
  render();
  settle(loadPreviewFrame(panel.querySelector('.sprev-frame'), previewDoc(b.text, b.lang)));
}

function closeSidePrev() {
  const panel = document.getElementById('sprev');
  if (panel) panel.remove();
  if (S.sidePrev && nativePreview()) {
    unwatchPreview();
    settle(previewClose().catch(() => {}));
  }
  document.querySelectorAll('.full-view.preview-full').forEach((n) => n.remove());
  const was = S.sidePrev;
  S.sidePrev = null;
  if (S.sprevFoldedList) {
    S.chatListCollapsed = false;
    S.sprevFoldedList = false;
  }
  return was;
}

// Called by every redraw: the panel belongs to one page and one chat.
function syncSidePrev() {
  const p = S.sidePrev;
  if (!p) return;
  const chat = p.page === 'agent' ? streamChat() : curChat();
  if (S.page !== p.page || !chat || chat.id !== p.chat) closeSidePrev();
}

document.addEventListener('mousedown', (e) => {
  const edge = e.target instanceof Element ? e.target.closest('.sprev-edge') : null;
  if (!edge || e.button !== 0) return;
  e.preventDefault();
  const panel = document.getElementById('sprev');
  const cover = document.createElement('div');
  cover.className = 'drag-cover';
  document.body.appendChild(cover);
  const x0 = e.clientX;
  const w0 = panel.getBoundingClientRect().width;
  let w = w0;
  const move = (ev) => {
    const { min, max } = sprevBounds();
    w = Math.round(Math.min(max, Math.max(min, w0 + (x0 - ev.clientX))));
    panel.style.width = w + 'px';
  };
  const up = () => {
    document.removeEventListener('mousemove', move);
    document.removeEventListener('mouseup', up);
    cover.remove();
    store.set('sprevW', w);
  };
  document.addEventListener('mousemove', move);
  document.addEventListener('mouseup', up);
});

window.addEventListener('resize', () => {
  const panel = document.getElementById('sprev');
  if (panel) panel.style.width = sprevWidth() + 'px';
});

function fullPreview() {
  const p = S.sidePrev;
  if (!p) return;
  const box = document.createElement('div');
  box.className = 'full-view preview-full';
  box.innerHTML = '<div class="full-head"><span>全屏预览 · 按 Esc 关闭</span><button type="button" class="btn small" data-act="closeFull">关闭</button></div>' +
    previewFrameHtml('full-frame');
  document.body.appendChild(box);
  // The running preview moves into the full view (and back when it closes).
  if (nativePreview()) placePreview();
  else settle(loadPreviewFrame(box.querySelector('iframe'), previewDoc(p.text, p.lang)));
}

// ---- Chat settings ----

function chatCfgHtml() {
  const cfg = loadChatCfg();
  const changed = Object.keys(cfg.params).length;
  const fields = CHAT_PARAMS.map(([key, label, help, step]) =>
    '<label class="field"><span>' + esc(label) + '</span><input type="number" step="' + step + '" data-param="' + key + '" placeholder="默认" value="' +
    (Object.hasOwn(cfg.params, key) ? esc(cfg.params[key]) : '') + '"><small class="muted">' + esc(help) + '</small></label>').join('');
  return '<h3>对话设置</h3>' +
    '<label class="check"><input type="checkbox" data-change="cfgThinking"' + (S.thinking ? ' checked' : '') + '> 思考模式</label>' +
    '<p class="muted">先想再答，更准但更慢；关掉直接回答，更快（支持的模型才有效，例如 Qwen3、DeepSeek）。立即生效</p>' +
    '<label class="field"><span>系统提示词</span><textarea id="cfgSystem" rows="4">' + esc(cfg.system) + '</textarea>' +
    '<small class="muted">每次对话都会先发给模型，用来设定角色、语气、回答格式。留空 = 不设置。</small></label>' +
    '<details class="adv"' + (changed ? ' open' : '') + '><summary>高级：模型参数' + (changed ? '（已改 ' + changed + ' 项）' : '') + '</summary>' +
    '<div class="param-grid">' + fields + '</div><p class="muted">留空 = 用模型自带的推荐值（大多数情况下最好）。改了效果不好，点「恢复默认」即可。</p></details>' +
    '<div class="modal-btns"><button type="button" class="btn" data-act="resetChatCfg">恢复默认</button>' +
    '<button type="button" class="btn" data-act="closeModal">取消</button><button type="button" class="btn primary" data-act="saveChatCfg">保存</button></div>';
}

function readChatCfgForm(root = document) {
  const system = (root.querySelector('#cfgSystem') || { value: '' }).value;
  const params = {};
  for (const el of root.querySelectorAll('[data-param]')) {
    const t = el.value.trim();
    if (t === '') continue;
    const n = Number(t);
    if (Number.isFinite(n)) params[el.dataset.param] = n;
  }
  return { system, params };
}

function setThinking(on) {
  S.thinking = !!on;
  store.set('thinking', S.thinking);
}

function pictureGroup(group) {
  if (group === 'pending') return S.pending;
  const m = /^msg:(\d+)$/.exec(group || '');
  const chat = streamChat();
  const msg = m && chat ? chat.messages[Number(m[1])] : null;
  return msg && Array.isArray(msg.attachments) ? msg.attachments : [];
}

// ---- Handlers of the view ----

Object.assign(actions, {
  copyCode: (d, el) => {
    const b = codeAt(d.mi, d.ci);
    if (b) copyText(b.text, el);
  },
  saveCode: async (d) => {
    const b = codeAt(d.mi, d.ci);
    if (!b) return;
    const ext = codeExt(b.lang);
    const name = ext === 'Dockerfile' ? 'Dockerfile' : 'code-' + utcStamp() + '.' + ext;
    const path = await saveTextFile(name, b.text);
    if (path) toast('已保存到 ' + path);
  },
  previewCode: (d) => {
    const key = d.mi + ':' + d.ci;
    if (S.sidePrev && S.sidePrev.key === key) {
      closeSidePrev();
      render();
    } else openSidePrev(d.mi, d.ci);
  },
  sprevReload: () => {
    const p = S.sidePrev;
    const frame = document.querySelector('#sprev .sprev-frame');
    if (p && frame) settle(loadPreviewFrame(frame, previewDoc(p.text, p.lang)));
  },
  sprevClose: () => {
    closeSidePrev();
    render();
  },
  fullPreview: () => fullPreview(),
  closeFull: () => document.querySelectorAll('.full-view').forEach((n) => n.remove()),
  toggleThinking: () => {
    setThinking(!S.thinking);
    toast(S.thinking ? '已开启思考模式：先想再答，更准但更慢' : '已关闭思考模式：直接回答，更快');
    render();
  },
  openChatCfg: () => openModal({ step: 'chatcfg' }),
  saveChatCfg: () => {
    store.set('chatCfg', readChatCfgForm());
    closeModal();
    toast('已保存，下一条消息开始生效');
    render();
  },
  resetChatCfg: () => {
    store.set('chatCfg', { system: '', params: {} });
    closeModal();
    toast('已恢复默认');
    render();
  },
  viewImage: (d, el, e) => {
    if (e && e.target instanceof Element && e.target.closest('.chip-x')) return;
    openViewer(pictureGroup(d.group), Number(d.i) || 0);
  },
  viewShot: (d) => {
    const chat = streamChat();
    const m = chat && chat.messages[Number(d.mi)];
    const st = m && m.steps ? m.steps[Number(d.si)] : null;
    if (st && st.thumb) openViewer([{ name: '屏幕截图', kind: 'image', data: '', thumb: st.thumb, path: '' }], 0);
  },
});

Object.assign(changeHandlers, {
  cfgThinking: (el) => setThinking(el.checked),
});
