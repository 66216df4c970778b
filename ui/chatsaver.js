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
  return { copies: new Map(), written: new Map(), pending: new Map(), tails: new Map() };
}

// A string as JSON writes it between its quotes.
const jsonInner = (s) => JSON.stringify(s).slice(1, -1);

// The text of a chat's last message as UTF-8 bytes of its JSON, grown with
// each gain while the answer streams: at its end, writing the chat out
// encodes only what lies around that text, not megabytes of it again.
// { n (the chat's number of messages), chars (how many of the text's UTF-16
// code units are in bytes), held (the first half of a pair of code units,
// waiting for its second: escaped alone it would not be the JSON of the
// whole), bytes, size }
function chatTail(n, text) {
  const t = { n, chars: 0, held: '', bytes: new Uint8Array(0), size: 0 };
  tailGrow(t, text);
  return t;
}

function tailGrow(t, gain) {
  let seg = t.held + gain;
  t.held = '';
  const last = seg.charCodeAt(seg.length - 1);
  if (last >= 0xd800 && last <= 0xdbff) {
    t.held = seg.slice(-1);
    seg = seg.slice(0, -1);
  }
  const b = new TextEncoder().encode(jsonInner(seg));
  if (t.size + b.length > t.bytes.length) {
    const more = new Uint8Array(Math.max(t.bytes.length * 2, t.size + b.length));
    more.set(t.bytes.subarray(0, t.size));
    t.bytes = more;
  }
  t.bytes.set(b, t.size);
  t.size += b.length;
  t.chars += seg.length;
}

// Stands for the text of the last message in the JSON written around it:
// nothing a chat holds can be it by chance.
const TAIL_MARK = '\u0001sarvenix-' + Math.random().toString(36).slice(2) + '-' + Date.now().toString(36);
const TAIL_MARK_JSON = JSON.stringify(TAIL_MARK);

// The UTF-8 bytes of chat c's JSON (as JSON.stringify writes it) as pieces,
// from its tail; null when that cannot be.
function chatBytes(st, id, c) {
  const last = c.messages[c.messages.length - 1];
  if (!last || typeof last.content !== 'string') return null;
  let t = st.tails.get(id);
  if (!t || t.n !== c.messages.length || t.chars + t.held.length !== last.content.length) {
    t = chatTail(c.messages.length, last.content);
    st.tails.set(id, t);
  }
  const around = JSON.stringify({ ...c, messages: c.messages.slice(0, -1).concat([{ ...last, content: TAIL_MARK }]) });
  const at = around.indexOf(TAIL_MARK_JSON);
  if (at < 0 || around.lastIndexOf(TAIL_MARK_JSON) !== at) return null;
  const enc = new TextEncoder();
  // An answer that is over gains nothing more.
  if (last.done === true) st.tails.delete(id);
  return [enc.encode(around.slice(0, at + 1)), t.bytes.subarray(0, t.size), enc.encode(jsonInner(t.held)),
    enc.encode(around.slice(at + TAIL_MARK_JSON.length - 1))];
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
    const had = String(prev.content || '');
    const last = { ...item.last, content: had + item.content };
    if (prev.reasoning != null || item.reasoning) last.reasoning = String(prev.reasoning || '') + item.reasoning;
    c = { ...item.fields, messages: old.messages.slice(0, item.n - 1).concat([last]) };
    const t = st.tails.get(item.id);
    if (t && t.n === item.n && t.chars + t.held.length === had.length) tailGrow(t, item.content);
    else st.tails.delete(item.id);
  } else {
    st.tails.delete(item.id);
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
    // In a worker the texts go back as UTF-8 bytes, handed over (not
    // copied) to the page, which gives them to the request without reading
    // them. (A Blob body is not readable by the window's request handler.)
    const bytes = !!m.bytes && typeof TextEncoder === 'function';
    const ids = [];
    const texts = [];
    const pieces = [];
    const missing = [];
    for (const item of m.chats || []) {
      const c = chatSaverTake(st, item);
      if (!c) {
        missing.push(item.id);
        continue;
      }
      // An answer still streaming, or one that just ended on what it had
      // gained, is written from its tail; any other chat as a whole (and
      // not again when its text is as written).
      const last = c.messages[c.messages.length - 1];
      const grows = last && (last.done === false || (!item.full && st.tails.has(item.id)));
      const got = bytes && grows ? chatBytes(st, item.id, c) : null;
      // The stored texts hold no raw line feed, so one per line is unambiguous.
      const text = got ? null : JSON.stringify(c);
      if (text != null && st.written.get(item.id) === text) continue;
      ids.push(item.id);
      texts.push(text);
      if (pieces.length) pieces.push('\n');
      pieces.push(...(got || [text]));
    }
    st.pending.set(m.seq, { ids, texts });
    if (!bytes) return { seq: m.seq, ids, text: texts.join('\n'), missing };
    const enc = new TextEncoder();
    const parts = pieces.map((x) => (typeof x === 'string' ? enc.encode(x) : x));
    const out = new Uint8Array(parts.reduce((n, x) => n + x.length, 0));
    let at = 0;
    for (const x of parts) {
      out.set(x, at);
      at += x.length;
    }
    return { seq: m.seq, ids, text: out, missing };
  }
  if (m.type === 'done') {
    const p = st.pending.get(m.seq);
    st.pending.delete(m.seq);
    if (p && m.ok) p.ids.forEach((id, i) => st.written.set(id, p.texts[i]));
    if (Array.isArray(m.order)) {
      const keep = new Set(m.order);
      for (const id of [...st.written.keys()]) if (!keep.has(id)) st.written.delete(id);
      for (const id of [...st.copies.keys()]) if (!keep.has(id)) st.copies.delete(id);
      for (const id of [...st.tails.keys()]) if (!keep.has(id)) st.tails.delete(id);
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
