// The chat list and its management (search, filters, stars, categories,
// tags, export, batch delete), the actions under each message, and the
// draggable splitters between page columns. The chats and their storage
// are chatstore.js.

Object.assign(S, {
  chatQ: '',
  chatFilter: '',
  editMsg: null,
  editDraft: null,
  chatSel: null,
  chatListCollapsed: store.get('chatListCollapsed', false) === true,
  sprevFoldedList: false,
  chatRows: 0,
});

// The list draws this many chats, and this many more at each "显示更多":
// with thousands of chats stored, drawing them all made every redraw of the
// page and every key typed into the search slow.
const CHAT_ROWS = 50;

const TONES = [
  ['更简洁', '请把回答改得更简洁，只保留要点。'],
  ['更详细', '请把回答写得更详细，多给例子和步骤。'],
  ['更正式', '请用更正式、专业的语气重新回答。'],
  ['更口语', '请用更轻松、口语化的语气重新回答。'],
  ['换个说法', '请换一种思路和说法重新回答。'],
  ['改用英文', '请用英文重新回答。'],
];

const PANE_W = {
  'chat-list': { def: 200, min: 150, max: 420 },
  'ag-list': { def: 200, min: 150, max: 420 },
  'ag-side': { def: 300, min: 220, max: 560 },
};

// ---- Filtering ----

function msgText(m) {
  if (!m) return '';
  if (m.media) return String(m.media.prompt || '');
  return String(m.content || '');
}

// Each chat's messages as the search reads them, lower-cased once and kept
// until the chat changes (a message added, removed, edited or growing):
// lower-casing every long chat again at each key typed was what made the
// search slow.
const chatSearchText = new WeakMap();
// The last search text each chat did not match, while the chat is unchanged:
// a longer search text holding it cannot match either, so typing on reads
// only the chats that still match.
const chatSearchMiss = new WeakMap();

function searchKey(c) {
  const msgs = c.messages || [];
  const last = msgs[msgs.length - 1];
  return msgs.length + '|' + (c.updated || 0) + '|' + (last ? msgText(last).length : 0);
}

function searchTextOf(c) {
  const msgs = c.messages || [];
  const last = msgs[msgs.length - 1];
  const key = searchKey(c);
  const had = chatSearchText.get(c);
  if (had && had.msgs === msgs && had.last === last && had.key === key) return had.text;
  // Messages are joined by a character no typed search holds across two.
  const text = msgs.map((m) => msgText(m).toLowerCase()).join('\u0000');
  chatSearchText.set(c, { msgs, last, key, text });
  return text;
}

function chatHasText(c, needle) {
  const msgs = c.messages || [];
  const last = msgs[msgs.length - 1];
  // An untitled chat is found by the name it is shown under.
  const title = chatTitleText(c);
  const key = searchKey(c) + '|' + title;
  const miss = chatSearchMiss.get(c);
  if (miss && miss.msgs === msgs && miss.last === last && miss.key === key && needle.includes(miss.needle)) return false;
  const hit = title.toLowerCase().includes(needle) || searchTextOf(c).includes(needle);
  if (hit) chatSearchMiss.delete(c);
  else chatSearchMiss.set(c, { msgs, last, key, needle });
  return hit;
}

// Reads the chats for the search a few at a time after they are loaded,
// so the first key typed finds them ready.
function warmChatSearch(from = 0) {
  const t0 = performance.now();
  let i = from;
  for (; i < S.chats.length && performance.now() - t0 < 8; i++) searchTextOf(S.chats[i]);
  if (i < S.chats.length) setTimeout(() => warmChatSearch(i), 16);
}

function chatMatches(c, filter = S.chatFilter, q = S.chatQ) {
  if (filter === 'star' && !c.star) return false;
  if (filter.startsWith('cat:') && (c.cat || '') !== filter.slice(4)) return false;
  if (filter.startsWith('tag:') && !(Array.isArray(c.tags) && c.tags.includes(filter.slice(4)))) return false;
  const needle = String(q || '').trim().toLowerCase();
  if (!needle) return true;
  return chatHasText(c, needle);
}

// The first `n` chats the search and filter let through, and whether there
// are more: the search stops once it has enough to draw.
function chatsShown(n) {
  const out = [];
  for (const c of S.chats) {
    if (!chatMatches(c)) continue;
    if (out.length === n) return { list: out, more: true };
    out.push(c);
  }
  return { list: out, more: false };
}

function chatCats() {
  return [...new Set(S.chats.map((c) => String(c.cat || '').trim()).filter(Boolean))].sort();
}

function chatTags() {
  return [...new Set(S.chats.flatMap((c) => (Array.isArray(c.tags) ? c.tags : [])).filter(Boolean))].sort();
}

// ---- The list column ----

function chatListWrap() {
  return chatListHtml() + paneSplit('chat-list', 'left');
}

function chatListHtml() {
  if (S.chatListCollapsed) {
    return '<div class="chat-rail">' +
      '<button type="button" class="icon-btn" data-act="toggleChatList" title="展开对话列表" aria-label="展开对话列表">›</button>' +
      '<button type="button" class="icon-btn" data-act="newChat" title="新对话" aria-label="新对话">＋</button></div>';
  }
  const f = S.chatFilter;
  const opt = (v, label) => '<option value="' + esc(v) + '"' + (f === v ? ' selected' : '') + '>' + esc(label) + '</option>';
  const filters = opt('', '全部') + opt('star', '★ 收藏') +
    chatCats().map((c) => opt('cat:' + c, '分类 · ' + c)).join('') +
    chatTags().map((t) => opt('tag:' + t, '#' + t)).join('');
  let batch = '';
  if (S.chatSel) {
    const shown = S.chats.filter((c) => chatMatches(c));
    const all = shown.length > 0 && shown.every((c) => S.chatSel.has(c.id));
    batch = '<div class="chat-batch"><label><input type="checkbox" data-change="chatSelAll"' + (all ? ' checked' : '') + '> 全选</label>' +
      '<span class="muted">已选 ' + S.chatSel.size + '</span>' +
      '<button type="button" class="btn small danger" data-act="chatBatchDelete"' + (S.chatSel.size ? '' : ' disabled') + '>删除选中</button>' +
      '<button type="button" class="btn small" data-act="chatBatchDone">完成</button></div>';
  } else if (S.chats.length > 1) {
    batch = '<div class="chat-batch"><button type="button" class="btn small" data-act="chatBatch">批量管理</button></div>';
  }
  return '<aside class="chat-list" id="chatList">' +
    '<div class="chat-list-head"><button type="button" class="btn small primary" data-act="newChat">+ 新对话</button>' +
    '<button type="button" class="icon-btn" data-act="toggleChatList" title="收起对话列表" aria-label="收起对话列表">‹</button></div>' +
    '<input type="search" id="chatQ" class="chat-q" placeholder="搜索对话" value="' + esc(S.chatQ) + '" data-chatq="1">' +
    '<select class="chat-filter" data-change="chatFilter">' + filters + '</select>' + batch +
    '<div id="chatItems" class="chat-items">' + chatItemsHtml() + '</div></aside>';
}

function chatItemsHtml() {
  const { list: shown, more } = chatsShown(Math.max(CHAT_ROWS, S.chatRows || 0));
  if (!shown.length) return S.chatQ.trim() || S.chatFilter ? '<div class="muted pad">没有符合条件的对话</div>' : '';
  return shown.map((c) => {
    const on = c.id === S.chatId ? ' on' : '';
    const title = (c.star ? '<span class="star">★</span>' : '') + '<bdi class="t">' + esc(c.title || '新对话') + '</bdi>' +
      (c.cat ? '<span class="cat">' + esc(c.cat) + '</span>' : '');
    if (S.chatSel) {
      return '<label class="chat-item' + on + '"><input type="checkbox" data-change="chatSel" data-id="' + esc(c.id) + '"' +
        (S.chatSel.has(c.id) ? ' checked' : '') + '> ' + title + '</label>';
    }
    return '<div class="chat-item' + on + '" data-act="openChat" data-id="' + esc(c.id) + '">' + title +
      '<button type="button" class="more" data-act="chatDialog" data-id="' + esc(c.id) + '" title="改名、收藏、分类、标签、导出、删除">⋯</button></div>';
  }).join('') + (more ? '<button type="button" class="btn small chat-more" data-act="chatRowsMore">显示更多对话</button>' : '');
}

function redrawChatItems() {
  const box = document.getElementById('chatItems');
  if (box) box.innerHTML = chatItemsHtml();
}

// ---- History changes ----

function touchHistory(chat, i) {
  if (chat.summary && i < chat.summary.upto) delete chat.summary;
  chat.updated = Date.now();
}

async function regenerateFrom(chat, i) {
  // One answer at a time: a second would cut the history under the first.
  if (S.streaming) return;
  if (!sourceReady()) {
    if (S.pausedChat && typeof resumePausedChat === 'function') {
      if (!(await resumePausedChat())) return;
    } else {
      toast(apiSource() ? '这个 API 还没填 Key' : '先在「运行」页启动一个模型');
      return;
    }
  }
  chat.messages = chat.messages.slice(0, i);
  touchHistory(chat, i);
  S.editMsg = null;
  await streamReply(chat);
}

function firstUserTitle(chat) {
  const u = chat.messages.find((m) => m.role === 'user');
  const t = u ? cutChars(String(u.content || '').trim(), 24) : '';
  if (t) chat.title = t;
}

// ---- Export ----

// A chat the user never named: new chats are stored untitled; earlier
// versions stored the Chinese default name itself.
function untitledChat(chat) {
  return !chat.title || chat.title === '新对话';
}

// The title as the user reads it: the default name in the page's language.
function chatTitleText(chat) {
  if (!untitledChat(chat)) return String(chat.title);
  return typeof tr === 'function' ? tr('新对话') : '新对话';
}

function exportBase(chat, now = new Date()) {
  const name = cutChars(chatTitleText(chat).replace(/[\\/:*?"<>|]/g, '_'), 40);
  return name + '-' + now.toISOString().slice(0, 10);
}

function mediaText(m) {
  return '[' + (m.media.kind === 'video' ? '视频' : '图片') + '] ' + (m.media.prompt || '');
}

function exportText(chat, kind, now = new Date()) {
  const body = (m) => (m.media ? mediaText(m) : String(m.content || ''));
  const names = (m) => (Array.isArray(m.attachments) ? m.attachments.map((a) => a.name) : []);
  if (kind === 'json') {
    return JSON.stringify({
      title: chatTitleText(chat),
      cat: chat.cat || '',
      tags: Array.isArray(chat.tags) ? chat.tags : [],
      star: !!chat.star,
      exported: now.toISOString(),
      messages: chat.messages.map((m) => ({ role: m.role, content: body(m), attachments: names(m) })),
    }, null, 2);
  }
  let s = '# ' + chatTitleText(chat) + '\n\n';
  const meta = [];
  if (chat.cat) meta.push('分类：' + chat.cat);
  if (Array.isArray(chat.tags) && chat.tags.length) meta.push('标签：' + chat.tags.join('、'));
  if (meta.length) s += '> ' + meta.join(' · ') + '\n\n';
  for (const m of chat.messages) {
    s += (m.role === 'user' ? '**我**' : '**助手**') + '：\n\n' + body(m);
    const n = names(m);
    if (n.length) s += '\n\n附件：' + n.join('、');
    s += '\n\n---\n\n';
  }
  return s;
}

// save_text_file, with a build that lacks it saying so instead of failing oddly.
// `title` names the save dialog (the native side says "保存代码" without one).
async function saveTextFile(fileName, content, title) {
  try {
    return await invoke('save_text_file', title ? { fileName, content, title } : { fileName, content });
  } catch (e) {
    const t = errText(e);
    if (/^Command \S+ not found/.test(t)) toast('这个版本还不能保存文件');
    else if (t !== '已取消') toast(t.split('\n')[0], 5000);
    return null;
  }
}

async function exportChat(chat, kind) {
  const path = await saveTextFile(exportBase(chat) + (kind === 'json' ? '.json' : '.md'), exportText(chat, kind), '导出对话');
  if (path) toast('已导出到 ' + path);
}

// ---- The chat dialog ----

function chatDialogHtml(m) {
  const c = S.chats.find((x) => x.id === m.id);
  if (!c) return '';
  const cats = chatCats().map((x) => '<option value="' + esc(x) + '">').join('');
  return '<h3>管理对话</h3>' +
    '<label class="field"><span>标题</span><input id="cdTitle" value="' + esc(untitledChat(c) ? '' : c.title) + '" placeholder="新对话"></label>' +
    '<label class="field"><span>分类</span><input id="cdCat" list="cdCats" value="' + esc(c.cat || '') + '" placeholder="例如：工作、学习、写作（留空 = 不分类）"><datalist id="cdCats">' + cats + '</datalist></label>' +
    '<label class="field"><span>标签</span><input id="cdTags" value="' + esc((c.tags || []).join('，')) + '" placeholder="多个标签用逗号隔开，例如：Python，周报"></label>' +
    '<label class="check"><input type="checkbox" id="cdStar"' + (c.star ? ' checked' : '') + '> ★ 收藏这个对话</label>' +
    '<p class="muted">' + c.messages.length + ' 条消息</p>' +
    '<div class="modal-btns left"><button type="button" class="btn" data-act="chatExport" data-id="' + esc(c.id) + '" data-kind="md">导出 Markdown</button>' +
    '<button type="button" class="btn" data-act="chatExport" data-id="' + esc(c.id) + '" data-kind="json">导出 JSON</button>' +
    '<button type="button" class="btn danger" data-act="chatDelete" data-id="' + esc(c.id) + '">删除对话</button></div>' +
    '<div class="modal-btns"><button type="button" class="btn" data-act="closeModal">取消</button>' +
    '<button type="button" class="btn primary" data-act="chatDialogSave" data-id="' + esc(c.id) + '">保存</button></div>';
}

function parseTags(text) {
  const out = [];
  for (let t of String(text || '').split(/[,，、\s]+/)) {
    t = t.trim().replace(/^#/, '');
    if (t && !out.includes(t)) out.push(t);
    if (out.length >= 10) break;
  }
  return out;
}

function applyChatDialog(c, { title, cat, tags, star }) {
  const t = cutChars(String(title || '').trim(), 60);
  if (t) c.title = t;
  c.cat = cutChars(String(cat || '').trim(), 20);
  c.tags = parseTags(tags);
  c.star = !!star;
}

// ---- Message actions ----

function msgActionsHtml(m, i) {
  if (S.streaming || m.media || (m.role === 'assistant' && !m.done)) return '';
  const b = (act, label, extra = '') => '<button type="button" class="mini" data-act="' + act + '" data-i="' + i + '"' + extra + '>' + label + '</button>';
  if (m.role === 'user') {
    return '<div class="msg-acts">' + (m.steer && m.steer.label ? '<span class="steer">要求：' + esc(m.steer.label) + '</span>' : '') +
      b('copyMsg', '复制') + b('editMsg', '编辑') + b('deleteMsg', '删除') + '</div>';
  }
  const tones = '<select class="mini" data-change="toneMsg" data-i="' + i + '"><option value="">调整回答…</option>' +
    TONES.map(([label], k) => '<option value="' + k + '">' + esc(label) + '</option>').join('') + '</select>';
  return '<div class="msg-acts">' + b('copyMsg', '复制') + b('regenMsg', '重新生成') + tones + b('editMsg', '编辑') + b('deleteMsg', '删除') + '</div>';
}

// The text typed into a message's editor, kept apart from the page so that
// no redraw (an answer finishing meanwhile) can put the old text back.
function editKey(i) {
  const c = curChat();
  return (c ? c.id : '') + ':' + i;
}

function msgEditorHtml(m, i) {
  const key = editKey(i);
  const d = S.editDraft;
  const text = d && d.key === key ? d.text : String(m.content || '');
  const rows = Math.max(3, Math.min(14, text.split('\n').length + 1));
  const btns = m.role === 'user'
    ? '<button type="button" class="btn small" data-act="editSave" data-i="' + i + '">只保存</button>' +
      '<button type="button" class="btn small primary" data-act="editSave" data-i="' + i + '" data-again="1"' + (S.streaming ? ' disabled' : '') + '>保存并重新回答</button>'
    : '<button type="button" class="btn small primary" data-act="editSave" data-i="' + i + '">保存</button>';
  return '<div class="msg-edit"><textarea id="editBox" data-key="' + esc(key) + '" rows="' + rows + '">' + esc(text) + '</textarea>' +
    '<div class="msg-acts"><button type="button" class="btn small" data-act="editCancel">取消</button>' + btns + '</div></div>';
}

function copyText(text, btn) {
  // The label to restore is the one from before the first of quick copies:
  // what the button shows meanwhile may be "已复制" in any language.
  const done = () => {
    if (!btn) return;
    if (!btn.copiedTimer) btn.copiedLabel = btn.textContent;
    clearTimeout(btn.copiedTimer);
    btn.textContent = '已复制';
    btn.copiedTimer = setTimeout(() => {
      btn.copiedTimer = 0;
      btn.textContent = btn.copiedLabel;
    }, 1200);
  };
  try {
    const p = navigator.clipboard && navigator.clipboard.writeText(text);
    if (p && typeof p.then === 'function') p.then(done, () => toast('复制失败'));
    else done();
  } catch (e) {
    toast('复制失败');
  }
}

// Deleting a question takes its answer with it.
function deleteMessage(chat, i) {
  const m = chat.messages[i];
  const next = chat.messages[i + 1];
  const n = m.role === 'user' && next && next.role === 'assistant' ? 2 : 1;
  chat.messages.splice(i, n);
  touchHistory(chat, i);
  return n;
}

function prevUser(chat, i) {
  for (let k = i - 1; k >= 0; k--) if (chat.messages[k].role === 'user') return chat.messages[k];
  return null;
}

// ---- Splitters ----

function paneBounds(key, w) {
  const b = PANE_W[key];
  return Math.round(Math.min(b.max, Math.max(b.min, Number(w) || b.def)));
}

function applyPaneWidths() {
  const saved = store.get('paneW', {}) || {};
  for (const key of Object.keys(PANE_W)) {
    const w = Object.hasOwn(saved, key) ? paneBounds(key, saved[key]) : PANE_W[key].def;
    document.documentElement.style.setProperty('--' + key + '-w', w + 'px');
  }
}

function paneSplit(key, side) {
  return '<div class="pane-split" data-pane="' + esc(key) + '" data-side="' + esc(side) + '" title="拖动调整宽度，双击恢复默认"></div>';
}

document.addEventListener('mousedown', (e) => {
  const el = e.target instanceof Element ? e.target.closest('.pane-split') : null;
  if (!el || e.button !== 0 || !Object.hasOwn(PANE_W, el.dataset.pane)) return;
  e.preventDefault();
  const key = el.dataset.pane;
  const right = el.dataset.side === 'right';
  const x0 = e.clientX;
  const cur = parseFloat(getComputedStyle(document.documentElement).getPropertyValue('--' + key + '-w')) || PANE_W[key].def;
  let w = cur;
  const move = (ev) => {
    w = paneBounds(key, cur + (right ? x0 - ev.clientX : ev.clientX - x0));
    document.documentElement.style.setProperty('--' + key + '-w', w + 'px');
  };
  const up = () => {
    document.removeEventListener('mousemove', move);
    document.removeEventListener('mouseup', up);
    const saved = store.get('paneW', {}) || {};
    saved[key] = w;
    store.set('paneW', saved);
  };
  document.addEventListener('mousemove', move);
  document.addEventListener('mouseup', up);
});

document.addEventListener('dblclick', (e) => {
  const el = e.target instanceof Element ? e.target.closest('.pane-split') : null;
  if (!el) return;
  const saved = store.get('paneW', {}) || {};
  delete saved[el.dataset.pane];
  store.set('paneW', saved);
  applyPaneWidths();
});

document.addEventListener('input', (e) => {
  if (!(e.target instanceof Element) || e.target.id !== 'editBox') return;
  S.editDraft = { key: e.target.dataset.key, text: e.target.value };
});

// The search field redraws only the item list, so it keeps its focus.
document.addEventListener('input', (e) => {
  if (!(e.target instanceof Element) || !e.target.matches('[data-chatq]')) return;
  S.chatQ = e.target.value;
  S.chatRows = 0;
  redrawChatItems();
});

// ---- Handlers ----

// The shell's native confirmation answers asynchronously.
async function confirmText(text) {
  try {
    return !!(await confirm(text));
  } catch (e) {
    return false;
  }
}

function chatById(id) {
  return S.chats.find((c) => c.id === id) || null;
}

function openChatById(id) {
  if (!chatById(id)) return;
  S.chatId = id;
  S.editMsg = null;
  render();
  scrollMsgsToBottom();
}

Object.assign(actions, {
  newChat: () => {
    newChat();
    S.editMsg = null;
    render();
    const input = document.getElementById('msgInput');
    if (input) input.focus();
  },
  openChat: (d, el, e) => {
    if (e && e.target instanceof Element && e.target.closest('.more')) return;
    openChatById(d.id);
  },
  toggleChatList: () => {
    S.chatListCollapsed = !S.chatListCollapsed;
    S.sprevFoldedList = false;
    store.set('chatListCollapsed', S.chatListCollapsed);
    render();
  },
  chatRowsMore: () => {
    S.chatRows = Math.max(CHAT_ROWS, S.chatRows || 0) + CHAT_ROWS;
    redrawChatItems();
  },
  chatBatch: () => {
    S.chatSel = new Set();
    render();
  },
  chatBatchDone: () => {
    S.chatSel = null;
    render();
  },
  chatBatchDelete: async () => {
    if (!S.chatSel || !S.chatSel.size) return;
    const n = S.chatSel.size;
    if (!(await confirmText('删除选中的 {0} 个对话？删除后不能恢复。'.replace('{0}', n)))) return;
    S.chats = S.chats.filter((c) => !S.chatSel.has(c.id));
    if (!chatById(S.chatId)) S.chatId = null;
    S.chatSel = S.chats.length ? new Set() : null;
    saveChats();
    toast('已删除 {0} 个对话'.replace('{0}', n));
    render();
  },
  chatDialog: (d) => openModal({ step: 'custom', id: d.id, html: chatDialogHtml }),
  chatDialogSave: (d) => {
    const c = chatById(d.id);
    if (c) {
      applyChatDialog(c, {
        title: $('#cdTitle').value,
        cat: $('#cdCat').value,
        tags: $('#cdTags').value,
        star: $('#cdStar').checked,
      });
      saveChats(c);
    }
    closeModal();
    render();
  },
  chatExport: (d) => {
    const c = chatById(d.id);
    if (c) return exportChat(c, d.kind === 'json' ? 'json' : 'md');
  },
  chatDelete: async (d) => {
    const c = chatById(d.id);
    if (!c) return;
    if (!(await confirmText('确定删除这个对话？删除后不能恢复。'))) return;
    S.chats = S.chats.filter((x) => x !== c);
    if (S.chatId === c.id) S.chatId = null;
    saveChats();
    closeModal();
    render();
  },
  copyMsg: (d, el) => {
    const c = curChat();
    const m = c && c.messages[Number(d.i)];
    if (m) copyText(msgText(m), el);
  },
  editMsg: (d) => {
    S.editMsg = Number(d.i);
    S.editDraft = null;
    render();
  },
  editCancel: () => {
    S.editMsg = null;
    S.editDraft = null;
    render();
  },
  editSave: async (d) => {
    const c = curChat();
    const i = Number(d.i);
    const m = c && c.messages[i];
    const box = document.getElementById('editBox');
    if (!m || !box) return;
    if (d.again && S.streaming) return;
    const text = box.value;
    if (!text.trim() && !(Array.isArray(m.attachments) && m.attachments.length)) {
      toast('内容不能为空');
      return;
    }
    m.content = text;
    m.edited = true;
    touchHistory(c, i);
    firstUserTitle(c);
    S.editMsg = null;
    S.editDraft = null;
    saveChats(c);
    if (d.again) await regenerateFrom(c, i + 1);
    else render();
  },
  deleteMsg: async (d) => {
    const c = curChat();
    const i = Number(d.i);
    const m = c && c.messages[i];
    if (!m) return;
    const next = c.messages[i + 1];
    const pair = m.role === 'user' && next && next.role === 'assistant';
    if (!(await confirmText(pair ? '删除这个问题和它的回答？' : '删除这条消息？'))) return;
    deleteMessage(c, i);
    saveChats(c);
    render();
  },
  regenMsg: (d) => {
    const c = curChat();
    const i = Number(d.i);
    if (!c || S.streaming) return;
    const u = prevUser(c, i);
    if (u) delete u.steer;
    return regenerateFrom(c, i);
  },
});

Object.assign(changeHandlers, {
  chatFilter: (el) => {
    S.chatFilter = el.value;
    S.chatRows = 0;
    redrawChatItems();
  },
  chatSel: (el) => {
    if (!S.chatSel) return;
    if (el.checked) S.chatSel.add(el.dataset.id);
    else S.chatSel.delete(el.dataset.id);
    render();
  },
  chatSelAll: (el) => {
    if (!S.chatSel) return;
    for (const c of S.chats.filter((x) => chatMatches(x))) {
      if (el.checked) S.chatSel.add(c.id);
      else S.chatSel.delete(c.id);
    }
    render();
  },
  toneMsg: (el) => {
    const c = curChat();
    const i = Number(el.dataset.i);
    const tone = TONES[Number(el.value)];
    if (!c || !tone || S.streaming) return;
    const u = prevUser(c, i);
    if (u) u.steer = { label: tone[0], text: tone[1] };
    return regenerateFrom(c, i);
  },
});

applyPaneWidths();
