// The chats and their storage: the open chat, loading the stored chats
// (leaving out what the page cannot draw), saving them through the writer
// in chatsaver.js, and telling the person when saves fail. The chat engine
// that fills them is chat.js.

'use strict';

function curChat() {
  return S.chats.find((c) => c.id === S.chatId) || null;
}

// The chat the page's message box writes to (the one pageChat shows).
composerOwners.chat = () => (S.chatStore === 'loading' ? null : curChat() || S.chats[0] || null);

function newChat() {
  // Each chat has a file of its own named by its id: two made within one
  // millisecond must not share it.
  let t = Date.now();
  while (S.chats.some((c) => c.id === t.toString(36))) t++;
  // Stored untitled: the default name is shown, and exported, in whatever
  // language the page has then.
  const c = { id: t.toString(36), title: '', messages: [], updated: Date.now() };
  S.chats.unshift(c);
  S.chatId = c.id;
  saveChats(c);
  return c;
}

// The chats live in the data folder, one file per chat (chats_load,
// chats_save): the web view's own storage has a quota of a few megabytes for
// everything, where one long answer once stopped every later save. Chats an
// earlier version kept there move over once.
//
// S.chatStore: 'loading' until the stored chats are in, then 'ready', or
// 'failed' when they could not be read (nothing is saved then, so nothing
// stored is overwritten).
Object.assign(S, { chatStore: 'loading', chatsKept: [] });

// Answers broken off while the model restarts by itself: what their error
// says holds only until the restart ends (restartEnded in chat.js), so the
// chat stores what happened instead. answer → { chat, stored, how }
const restartNotes = new Map();

// What a chat stores: pictures keep their thumbnail and path (the viewer
// reloads the full picture), documents their first 30,000 characters, marked
// as cut when they were longer (their chip says so after a restart).
function storedChat(c) {
  const { allow, ...rest } = c;
  rest.messages = (c.messages || []).map((m0) => {
    const note = restartNotes.get(m0);
    const m = note ? { ...m0, error: note.stored } : m0;
    if (!Array.isArray(m.attachments) || !m.attachments.length) return m;
    return {
      ...m,
      attachments: m.attachments.map((a) => {
        if (a.kind === 'image') return { ...a, data: '' };
        const data = cutChars(a.data || '', DOC_STORE_CHARS);
        return data.length < String(a.data || '').length ? { ...a, data, truncated: true } : a;
      }),
    };
  });
  return rest;
}

// While an answer streams the chats are saved at most this often, so a
// closed window loses at most this much of the answer.
let chatSaveEveryMs = 2000;
let chatSaveTimer = 0;

function saveChatsSoon(chat) {
  if (chat) {
    markChat(chat, 'stream');
    feedChatSaver(chat);
  }
  if (chatSaveTimer) return;
  chatSaveTimer = setTimeout(() => {
    chatSaveTimer = 0;
    saveChats();
  }, chatSaveEveryMs);
}

// Chats changed since they were last written: id → 'full', or 'stream' when
// only the answer at its end grew or changed (see chatsaver.js).
const chatDirty = new Map();
let chatOrderWritten = null;
let chatSaving = null;
let chatQueued = null;

function markChat(chat, how) {
  if (chatDirty.get(chat.id) !== 'full') chatDirty.set(chat.id, how);
}

// Saves the chat given (each caller names the chat it changed; `how` is
// 'stream' for an answer that only grew) and the list's order; resolves
// whether that reached the disk. Saves run one after another; changes asked
// for while one runs go together into the next. `atOnce` (the end of an
// answer) hands the chats to the writer in this very task when no save
// runs: the answer is written out while the page draws its end.
function saveChats(chat, how = 'full', atOnce = false) {
  if (chat && chat.id) markChat(chat, how);
  if (atOnce && !chatQueued && !chatSaving) {
    const run = writeChats();
    chatSaving = run;
    settle(run.finally(() => {
      if (chatSaving === run) chatSaving = null;
    }));
    return run;
  }
  if (!chatQueued) {
    chatQueued = (async () => {
      await chatSaving;
      // In a task of its own: not in the one that changed the chat (the end
      // of an answer, which draws the page), so the window answers between.
      await new Promise((r) => setTimeout(r, 0));
      chatQueued = null;
      const run = writeChats();
      chatSaving = run;
      try {
        return await run;
      } finally {
        if (chatSaving === run) chatSaving = null;
      }
    })();
  }
  return chatQueued;
}

async function writeChats() {
  if (S.chatStore === 'loading') return false;
  if (S.chatStore !== 'ready') {
    chatSaveFailed(CHAT_LOAD_FAILED + (S.chatLoadError || ''));
    return false;
  }
  // Every chat is stored: a chat file goes only when the user deletes the
  // chat. Chats whose stored text the page could not read stay where they are.
  const list = S.chats;
  const ids = new Set(list.map((c) => c.id));
  const order = [...ids].concat(S.chatsKept.filter((id) => !ids.has(id)));
  const orderText = order.join('\n');
  const changed = list.filter((c) => chatDirty.has(c.id)).map((c) => [c, chatDirty.get(c.id)]);
  chatDirty.clear();
  if (!changed.length && orderText === chatOrderWritten) return true;
  const out = await chatTexts(changed, order);
  try {
    if (typeof invokeText === 'function') await invokeText('chats_save', { order, ids: out.ids }, out.text);
    else await invoke('chats_save', { order, ids: out.ids, text: out.text });
  } catch (e) {
    out.done(false, null);
    for (const [c] of changed) chatDirty.set(c.id, 'full');
    noteUnsaved(changed.map(([c]) => c.id), true, order);
    chatSaveFailed(errText(e));
    return false;
  }
  out.done(true, order);
  noteUnsaved(changed.map(([c]) => c.id), false, order);
  chatOrderWritten = orderText;
  if (S.chatSaveFailed) {
    S.chatSaveFailed = false;
    showChatSaveBanner();
  }
  return true;
}

// The window is closing (it is already off the screen): what is left to save
// is saved now, a long answer in one piece, and the program ends when this
// settles (the native side waits a few seconds at most). True when
// everything reached the disk.
let chatClosing = false;

async function flushChats() {
  chatClosing = true;
  if (chatSaveTimer) {
    clearTimeout(chatSaveTimer);
    chatSaveTimer = 0;
  }
  const a = answeringChat();
  if (a) markChat(a, 'stream');
  for (let i = 0; i < 20; i++) {
    if (!(await saveChats())) return false;
    if (!chatDirty.size && !chatQueued && !chatSaving) return true;
  }
  return false;
}

// Asked by the window's close button before it closes: while saves keep
// failing, closing loses what is not saved, so the person decides.
// A store that could not be read saves nothing: what was written since is
// lost the same way.
async function chatCloseAllowed() {
  const unsaved = S.chatStore === 'ready' || (S.chatStore === 'failed' && chatDirty.size > 0);
  if (!S.chatSaveFailed || !unsaved) return true;
  try {
    return !!(await confirm(S.chatSaveFailed + '\n' + CHAT_CLOSE_UNSAVED));
  } catch (_) {
    return true;
  }
}
const CHAT_CLOSE_UNSAVED = '最近的对话还没保存下来，现在关闭窗口就会丢掉它们。仍然关闭吗？';

// Said for as long as saves fail: a banner on the Chat page stays until a
// save succeeds again, and the notice comes back now and then (saves run
// every few seconds while an answer streams: never once for each). The
// chats stay in the window and every later save tries them again.
const CHAT_SAVE_RETELL_MS = 60000;
let chatSaveToldAt = -Infinity;

function chatSaveFailed(why) {
  const text = /^对话没能保存|^对话记录没读出来/.test(why) ? why : '对话没能保存：' + why;
  const changed = S.chatSaveFailed !== text;
  S.chatSaveFailed = text;
  if (changed || Date.now() - chatSaveToldAt >= CHAT_SAVE_RETELL_MS) {
    chatSaveToldAt = Date.now();
    toast(text, 8000);
  }
  if (changed) showChatSaveBanner();
}

// The Chat page's banner while saves fail (empty otherwise).
function chatSaveBannerHtml() {
  if (!S.chatSaveFailed || S.chatStore !== 'ready') return '';
  return '<div class="crash-banner chat-save-failed" role="alert"><div>' + esc(S.chatSaveFailed) + '</div>' +
    '<div class="muted">在能保存之前，新的问题和回答只留在这个窗口里，关闭窗口就会丢掉</div></div>';
}

function showChatSaveBanner() {
  const slot = document.getElementById('chatSaveBanner');
  if (slot) slot.innerHTML = chatSaveBannerHtml();
}

// Writing chats out as text takes long for a long answer: a worker does it
// (chatsaver.js), off the page's thread; where none can run (the page
// tests) the same code runs here.
let chatSaver;
let chatSaveSeq = 0;
const chatSaverWaits = new Map();
let chatSaverHere = null;
// What the writer holds of each chat: its number of messages, its last
// message and that message's text and thinking as they were handed over.
const chatSent = new Map();

function chatSaverWorker() {
  if (chatSaver !== undefined) return chatSaver;
  chatSaver = null;
  try {
    if (typeof Worker === 'function' && typeof invokeText === 'function') {
      const w = new Worker('chatsaver.js');
      w.onmessage = (e) => {
        const f = chatSaverWaits.get(e.data && e.data.seq);
        if (f) f(e.data);
      };
      w.onerror = () => {
        // A worker that failed leaves the work to the page from now on;
        // what it held is handed over whole again.
        chatSaver = null;
        chatSent.clear();
        const waits = [...chatSaverWaits.values()];
        chatSaverWaits.clear();
        for (const f of waits) f(null);
      };
      chatSaver = w;
    }
  } catch (e) {
    chatSaver = null;
  }
  return chatSaver;
}

// A chat as the writer is given it: whole, or for an answer that only grew
// since it was last handed over, what it gained.
// At most this much of what a streaming answer gained goes to the writer at
// once: handing text to a worker copies it on the page's thread. The rest
// follows with the next saves, right after. An answer that is over (finished
// or stopped) goes whole at once: in pieces, each a save of the whole chat,
// it reached the disk seconds after its end, and a kill meanwhile lost it.
const CHAT_GAIN_MAX = 512 * 1024;

// `how` 'feed': only what a streaming answer gained (null when there is no
// such gain), with no save asked for; see feedChatSaver.
function chatForSaver(c, how) {
  const msgs = c.messages || [];
  const last = msgs[msgs.length - 1];
  const sent = chatSent.get(c.id);
  let content = last ? String(last.content || '') : '';
  let reasoning = last ? String(last.reasoning || '') : '';
  let item;
  const feed = how === 'feed';
  if ((how === 'stream' || feed) && sent && last && sent.n === msgs.length && sent.last === last &&
      content.startsWith(sent.content) && reasoning.startsWith(sent.reasoning)) {
    if (feed && content.length === sent.content.length && reasoning.length === sent.reasoning.length) return null;
    const { messages, allow, ...fields } = c;
    const { content: _c, reasoning: _r, ...rest } = storedChat({ messages: [last] }).messages[0];
    // A long gain goes in pieces; the chat stays to be saved (a feed goes
    // on with the next frame).
    const whole = !feed && (chatClosing || last.done === true);
    const room = (have, all) => (!whole && all.length - have.length > CHAT_GAIN_MAX ? safeCut(all, have.length + CHAT_GAIN_MAX) : all.length);
    const cEnd = room(sent.content, content);
    const rEnd = room(sent.reasoning, reasoning);
    if (cEnd < content.length || rEnd < reasoning.length) {
      if (!feed) {
        markChat(c, 'stream');
        setTimeout(() => settle(saveChats()), 0);
      }
      content = content.slice(0, cEnd);
      reasoning = reasoning.slice(0, rEnd);
      // Stored as unfinished until its end is stored too.
      rest.done = false;
    }
    item = { id: c.id, fields, n: msgs.length, last: rest, content: content.slice(sent.content.length), reasoning: reasoning.slice(sent.reasoning.length) };
  } else if (feed) {
    return null;
  } else {
    item = { id: c.id, full: storedChat(c) };
  }
  chatSent.set(c.id, { n: msgs.length, last, content, reasoning });
  return item;
}

// What a streaming answer gains goes to the writer's worker as it comes,
// with each frame that draws it, without a save: at the answer's end only
// its last words are left to hand over, where copying megabytes to the
// worker then held the page and the save up for a tenth of a second or more.
function feedChatSaver(chat) {
  if (!chatSaver || chatClosing) return;
  const item = chatForSaver(chat, 'feed');
  if (item) chatSaver.postMessage({ type: 'feed', chats: [item] });
}

// { ids, text, done(ok, order) }: the chats whose text changed, their texts
// one per line; `done` says whether they were written.
async function chatTexts(changed, order) {
  const inOrder = new Set(order);
  for (const id of [...chatSent.keys()]) if (!inOrder.has(id)) chatSent.delete(id);
  const chats = changed.map(([c, how]) => chatForSaver(c, how));
  const seq = ++chatSaveSeq;
  const w = chatSaverWorker();
  let got = null;
  if (w) {
    try {
      got = await new Promise((resolve) => {
        chatSaverWaits.set(seq, resolve);
        w.postMessage({ type: 'texts', seq, chats, bytes: true });
      });
    } catch (e) {
      got = null;
    }
    chatSaverWaits.delete(seq);
  }
  const worker = got ? w : null;
  if (!got) {
    // Gains sent to a worker that failed find no copy here: those chats are
    // named missing, and go whole with the next save.
    if (!chatSaverHere) chatSaverHere = chatSaverState();
    // A copy, as a worker would get: the writer's copies must not grow with
    // the live chats.
    got = chatSaverStep(chatSaverHere, { type: 'texts', seq, chats: JSON.parse(JSON.stringify(chats)) });
  }
  // A chat the writer held no copy of goes whole with the next save.
  for (const id of got.missing || []) {
    chatSent.delete(id);
    const c = S.chats.find((x) => x.id === id);
    if (c) chatDirty.set(id, 'full');
  }
  if (got.missing && got.missing.length) settle(saveChats());
  const step = worker ? (m) => worker.postMessage(m) : (m) => chatSaverStep(chatSaverHere, m);
  return { ids: got.ids, text: got.text, done: (ok, ord) => step({ type: 'done', seq, ok, order: ord }) };
}

const CHAT_ID = /^[A-Za-z0-9_-]{1,64}$/;

function isChat(c) {
  return c && typeof c === 'object' && Array.isArray(c.messages);
}

const isEntry = (x) => x != null && typeof x === 'object' && !Array.isArray(x);

// How deep lists and objects nest in a chat file the page writes (the chat,
// its messages, their steps, attachments and pictures) is a handful of
// levels; this leaves room to spare. Anything deeper was written by
// something else, and drawing or saving it (String, JSON.stringify) would
// run out of stack. The store counts the same way (chat_store.cpp).
const CHAT_NESTING_MOST = 32;

// Whether v holds a list or object more than `most` levels deep, v itself
// being the first; walked with a list of its own rather than by recursion.
function nestsDeeper(v, most) {
  const todo = [[v, 1]];
  while (todo.length) {
    const [x, d] = todo.pop();
    if (x === null || typeof x !== 'object') continue;
    if (d > most) return true;
    for (const k of Object.keys(x)) todo.push([x[k], d + 1]);
  }
  return false;
}

// A message the page can place: a question or an answer.
function isMessage(m) {
  return isEntry(m) && (m.role === 'user' || m.role === 'assistant');
}

// What of v, a value `level` levels down the file, lies within `most`
// levels: lists and objects past them go, and so does a list or object left
// empty by that; undefined when nothing of v is left. `lost()` is called
// when anything went. The walk stops at the bound, so it never recurses
// deeper than `most`.
function withinDepth(v, level, most, lost) {
  if (v === null || typeof v !== 'object') return v;
  if (level > most) {
    lost();
    return undefined;
  }
  const list = Array.isArray(v);
  const out = list ? [] : {};
  let gone = false;
  for (const k of Object.keys(v)) {
    const x = withinDepth(v[k], level + 1, most, () => (gone = true));
    if (x === undefined) continue;
    if (list) out.push(x);
    else out[k] = x;
  }
  if (gone) lost();
  return gone && !Object.keys(out).length ? undefined : out;
}

// Leaves out of a stored chat only what the page cannot show, keeping the
// rest of the chat and of each message: entries that have not the shape of
// a message (a null from a file edited by hand or written by something
// else, or one that is neither a question nor an answer), attachments and
// steps that are no objects, and of the chat, a message, a step or an
// attachment each field nested past the page's depth (a step without its
// arguments). A content that is no text is shown as the JSON it is (a
// number as that number), without what of it nests past the page's depth:
// the words of a question stay beside a part nested deeper. (The store
// keeps a copy of such a file as it was; chat_store.cpp.)
// 'left out' when something went, 'recast' when a content was only turned
// into text, '' when the chat stays as it was.
function mendChat(c) {
  let dropped = false;
  let recast = false;
  // Fields of an entry `depth` levels down the file (the chat being the
  // first) that nest past the page's depth.
  const trim = (x, depth) => {
    for (const k of Object.keys(x)) {
      if ((depth === 1 && k === 'messages') || !nestsDeeper(x[k], CHAT_NESTING_MOST - depth)) continue;
      delete x[k];
      dropped = true;
    }
  };
  trim(c, 1);
  const msgs = c.messages.filter(isMessage);
  if (msgs.length !== c.messages.length) dropped = true;
  for (const m of msgs) {
    for (const k of ['attachments', 'steps']) {
      if (!(k in m)) continue;
      const list = Array.isArray(m[k]) ? m[k].filter(isEntry) : null;
      if (!list) {
        delete m[k];
        dropped = true;
        continue;
      }
      if (list.length !== m[k].length) dropped = true;
      for (const x of list) trim(x, 5);
      m[k] = list;
    }
    if (m.content != null && typeof m.content !== 'string') {
      // The file's top, its messages and the message lie above the content.
      const kept = withinDepth(m.content, 4, CHAT_NESTING_MOST, () => (dropped = true));
      if (kept === undefined) delete m.content;
      else m.content = JSON.stringify(kept);
      recast = true;
    }
    trim(m, 3);
  }
  c.messages = msgs;
  return dropped ? 'left out' : recast ? 'recast' : '';
}

// The chats whose last save failed (a full disk): an answer that was stored
// only in part says so after a restart, rather than blaming a closed window.
// Kept in the web view's storage, away from the folder that failed.
function chatsUnsaved() {
  const v = store.get('chatsUnsaved', []);
  return Array.isArray(v) ? v.filter((x) => typeof x === 'string') : [];
}

// (A chat the user deleted meanwhile is no longer one.)
function noteUnsaved(ids, failed, order) {
  const had = chatsUnsaved();
  const keep = order && new Set(order);
  const next = (failed ? [...new Set(had.concat(ids))] : had.filter((id) => !ids.includes(id))).filter((id) => !keep || keep.has(id));
  if (next.join('\n') !== had.join('\n')) store.set('chatsUnsaved', next);
}

const CHAT_LOAD_FAILED = '对话记录没读出来，为了不覆盖它们，暂时不保存：';

async function loadChats() {
  S.chatStore = 'loading';
  let shelf;
  try {
    shelf = await invoke('chats_load', {});
  } catch (e) {
    // Never taken for an empty folder: a save from an empty list would
    // remove every chat stored there.
    S.chatStore = 'failed';
    // The Chat page says so, and so does the first save it refuses.
    S.chatLoadError = errText(e).replace(/^对话记录读不出来：/, '');
    if (S.page === 'chat') render();
    return;
  }
  const loaded = [];
  const mended = [];
  // Chats of which the page shows less than the file holds.
  let leftOut = 0;
  // Files that could not be read as chats and stay under their own name.
  S.chatsKept = Array.isArray(shelf && shelf.kept) ? shelf.kept.filter((id) => CHAT_ID.test(id)) : [];
  let notChats = S.chatsKept.length;
  for (const e of (shelf && shelf.chats) || []) {
    let c = null;
    try {
      c = JSON.parse(e.text);
    } catch (err) {
      c = null;
    }
    if (isChat(c)) {
      c.id = e.id;
      // Saved again as shown, so the next start reads it plain.
      const how = mendChat(c);
      if (how) mended.push(c);
      if (how === 'left out') leftOut++;
      loaded.push(c);
    } else {
      S.chatsKept.push(e.id);
      notChats++;
    }
  }
  const have = new Set(loaded.map((c) => c.id));
  // Chats of an earlier version, from the web view's storage.
  const legacy = localStorage.getItem('chats') != null ? store.get('chats', null) : null;
  const moved = [];
  if (Array.isArray(legacy)) {
    for (const c of legacy) {
      if (!isChat(c)) continue;
      mendChat(c);
      if (typeof c.id !== 'string' || !CHAT_ID.test(c.id) || c.id === 'index') c.id = Date.now().toString(36) + '-' + moved.length;
      if (have.has(c.id)) continue;
      have.add(c.id);
      moved.push(c);
    }
  }
  // Chats begun while the store was read (none normally) stay in front.
  const early = S.chats.filter((c) => !have.has(c.id));
  S.chats = early.concat(loaded, moved);
  // An answer cut off by a closed window is over: never shown as still
  // streaming, and said to be unfinished (and why, when a save failed).
  const unsaved = new Set(chatsUnsaved());
  for (const c of S.chats) {
    for (const m of c.messages) {
      if (m && m.role === 'assistant' && m.done === false) {
        m.done = true;
        m.unfinished = true;
        if (unsaved.has(c.id)) m.unsaved = true;
        delete m.live;
      }
    }
  }
  // Chats whose saves failed until the window closed, and never reached
  // the disk: told once, at the start after.
  const lost = [...unsaved].filter((id) => !S.chats.some((c) => c.id === id) && !S.chatsKept.includes(id));
  if (lost.length) store.set('chatsUnsaved', [...unsaved].filter((id) => !lost.includes(id)));
  S.chatStore = 'ready';
  if (typeof warmChatSearch === 'function') setTimeout(() => warmChatSearch(), 0);
  // Chats whose bytes the store read as U+FFFD are saved so, once.
  const recoded = (Array.isArray(shelf && shelf.recoded) ? shelf.recoded : []).filter((id) => have.has(id));
  for (const c of early.concat(moved, mended, loaded.filter((x) => recoded.includes(x.id)))) chatDirty.set(c.id, 'full');
  // Every kind of file that could not be used, in one notice (notices
  // replace each other).
  const listOf = (k) => (shelf && Array.isArray(shelf[k]) ? shelf[k] : []);
  const waiting = listOf('waiting').length;
  const copied = listOf('copied').length;
  const told = [
    [listOf('set_aside').length, '有 {0} 个对话文件读不出来，已改名留在 {1}'],
    [notChats - waiting, '有 {0} 个对话文件读不出来，原样留在 {1}'],
    // No permission, or a link to a drive that is not there: not broken,
    // so left as it is and read at the next start that can.
    [waiting, '有 {0} 个对话文件现在读不了（没有权限，或者它所在的磁盘没有接上），原样留在 {1}；能读了以后，下次启动会自动读回来'],
    [lost.length, '上次关闭窗口前有 {0} 个对话没能保存（保存一直失败），它们没有留下来'],
    // A content shown as its JSON loses nothing: not told.
    [leftOut, copied ? '有 {0} 个对话里有显示不了的内容，已略过；原来的文件另存了一份在 {1}' : '有 {0} 个对话里有显示不了的内容，已略过'],
    [recoded.length, '有 {0} 个对话文件里有坏掉的字节，已显示成 �；原来的文件另存了一份在 {1}'],
    // The order is written anew by the save below.
    [shelf && shelf.index_copied ? 1 : 0, '对话列表的顺序文件坏了，对话按时间排列；原来的文件另存了一份在 {1}'],
  ].filter(([n]) => n > 0).map(([n, t]) => t.replace('{0}', n).replace('{1}', (shelf && shelf.folder) || ''));
  if (told.length) toast(told.join('\n'), 8000 * told.length);
  // The old copy goes once everything in it is in the data folder.
  if (legacy != null && (await saveChats()) && Array.isArray(legacy)) localStorage.removeItem('chats');
  else if (chatDirty.size || (shelf && shelf.index_copied)) settle(saveChats());
  if (S.page === 'chat') render();
}

function loadChatCfg() {
  const c = store.get('chatCfg', null);
  const system = c && typeof c.system === 'string' ? c.system : '';
  const params = {};
  if (c && c.params && typeof c.params === 'object') {
    for (const [k, v] of Object.entries(c.params)) if (typeof v === 'number' && Number.isFinite(v)) params[k] = v;
  }
  return { system, params };
}

settle(loadChats());
