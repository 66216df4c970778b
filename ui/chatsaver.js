// The chats' stored text: written out as JSON in a worker of the chats'
// storage (chatstore.js), away from the page's thread, where a long answer would
// hold up the window for as long as writing it out takes. The page runs this
// file too, for the same work where no worker can run (the page tests).
//
// The worker keeps a copy of every chat it was given. A chat whose answer is
// streaming comes as what its last message gained since the last time
// (handing over a long answer whole is slow too): { id, fields (the chat
// without its messages), n (its number of messages), last (the last message
// without its text and thinking), content, reasoning (what they gained) }.
// Other chats come whole: { id, full }.
'use strict';

function chatSaverState() {
  return { copies: new Map(), written: new Map(), pending: new Map() };
}

// The chat an item makes of the writer's copy, now the writer's copy too;
// null when it is a gain on a copy the writer does not hold (dropped).
function chatSaverTake(st, item) {
  let c = item.full;
  if (!c) {
    const old = st.copies.get(item.id);
    const prev = old && old.messages.length === item.n ? old.messages[item.n - 1] : null;
    if (!prev) {
      st.copies.delete(item.id);
      return null;
    }
    const last = { ...item.last, content: String(prev.content || '') + item.content };
    if (prev.reasoning != null || item.reasoning) last.reasoning = String(prev.reasoning || '') + item.reasoning;
    c = { ...item.fields, messages: old.messages.slice(0, item.n - 1).concat([last]) };
  }
  st.copies.set(item.id, c);
  return c;
}

// One request of the page: 'texts' gives { seq, ids, text, missing } (the
// chats whose text changed, their texts one per line, and the chats sent as
// a gain that had no copy to gain on); 'feed' only brings the copies up to
// date (what a streaming answer gained, handed over as it comes); 'done'
// says whether those texts were written.
function chatSaverStep(st, m) {
  if (m.type === 'feed') {
    for (const item of m.chats || []) chatSaverTake(st, item);
    return null;
  }
  if (m.type === 'texts') {
    const ids = [];
    const texts = [];
    const missing = [];
    for (const item of m.chats || []) {
      const c = chatSaverTake(st, item);
      if (!c) {
        missing.push(item.id);
        continue;
      }
      // The stored texts hold no raw line feed, so one per line is unambiguous.
      const text = JSON.stringify(c);
      if (st.written.get(item.id) === text) continue;
      ids.push(item.id);
      texts.push(text);
    }
    st.pending.set(m.seq, { ids, texts });
    // In a worker the texts go back as UTF-8 bytes, handed over (not
    // copied) to the page, which gives them to the request without reading
    // them. (A Blob body is not readable by the window's request handler.)
    const text = texts.join('\n');
    return { seq: m.seq, ids, text: m.bytes && typeof TextEncoder === 'function' ? new TextEncoder().encode(text) : text, missing };
  }
  if (m.type === 'done') {
    const p = st.pending.get(m.seq);
    st.pending.delete(m.seq);
    if (p && m.ok) p.ids.forEach((id, i) => st.written.set(id, p.texts[i]));
    if (Array.isArray(m.order)) {
      const keep = new Set(m.order);
      for (const id of [...st.written.keys()]) if (!keep.has(id)) st.written.delete(id);
      for (const id of [...st.copies.keys()]) if (!keep.has(id)) st.copies.delete(id);
    }
  }
  return null;
}

if (typeof WorkerGlobalScope !== 'undefined' && self instanceof WorkerGlobalScope) {
  const st = chatSaverState();
  self.onmessage = (e) => {
    const out = chatSaverStep(st, e.data || {});
    if (out) self.postMessage(out, out.text instanceof Uint8Array ? [out.text.buffer] : []);
  };
}
