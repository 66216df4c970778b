// How an answer's text is laid out: in parts, so that a streamed answer
// redraws only its unfinished end, and within bounds, so that no answer,
// however long, holds up the window. The browser needs several milliseconds
// for every thousand characters it lays out; an answer of megabytes, one
// code block of 100,000 lines or one word of millions of characters would
// otherwise stop the window for seconds or minutes.
//
// - The text is cut into parts at block ends (a blank line, the start and
//   end of a code fence), near ANSWER_VIEW.partChars characters; a part that
//   grows past partMax without one is cut at a line end, or anywhere in a
//   line that long. Each part is its own box, which the browser skips while
//   it is out of view.
// - One answer lays out showChars characters and showNodes elements until
//   the user asks for more; one code block codeLines lines (codeChars
//   characters). Characters alone do not bound the work: 40 KB of empty
//   code blocks, or of one-item list lines, are tens of thousands of
//   elements, and the browser spends far more on an element than on a
//   character. Copy and download always take the whole text.
// - While an answer streams, finished parts stay as they are; only the
//   last, unfinished one is drawn again (updateAnswerBody).
'use strict';

const ANSWER_VIEW = {
  partChars: 3000,
  partMax: 6000,
  showChars: 60000,
  // Elements other than the coloured pieces of code (a code block bounds
  // those itself, see chatpage.js).
  showNodes: 3000,
  codeLines: 200,
  codeChars: 12000,
  moreCodeLines: 2000,
  moreCodeChars: 120000,
  // Drawn anew (the chat opened again), a block shows at most this many
  // pieces of what the user asked to see; "显示更多" goes on from there.
  redrawCodePieces: 5,
  // Thinking is shown as its last part while it streams, its start when done.
  reasoningLive: 4000,
  reasoningChars: 20000,
  // What one frame of a streaming answer lays out at most; the rest waits
  // for the next frames.
  frameChars: 65536,
  frameNodes: 1500,
  // Text kept for a box that is not being drawn before it is drawn whole.
  feedMax: 8000000,
};

// What the user asked to see beyond the bounds: answer key → characters,
// code key → [lines, characters]. Keys hold the chat's id.
const answerMore = new Map();

// The same fence rule as the Markdown renderer's (markdown.js), so parts and
// code-block numbers agree with it.
const AV_FENCE = /^\s*(```|~~~)([A-Za-z0-9_+#.-]*)\s*$/;
const AV_BLANK = /^\s*$/;
const AV_TABLE_LINE = /^\s*\|.*\|\s*$/;
const AV_TABLE_SEP = /^\|?\s*:?-{2,}/;

function answerKey(mi) {
  const chat = typeof streamChat === 'function' ? streamChat() : null;
  return (chat ? chat.id : '') + ':' + mi;
}

// The next part of `text` from `sc.at`, or null while it is not complete
// (`final`: the text will not grow). `sc` keeps how far the lines were read,
// so a streamed answer reads each line once.
// A part: { kind: 'text', start, end, carry } (positions in `text`), or
// { kind: 'code', lang, shown, lines, more, closed }: a code block keeps only
// the lines it shows, so a long one is never held (or read) twice.
function nextPart(text, sc, final) {
  const { partChars, partMax } = ANSWER_VIEW;
  for (;;) {
    const nl = text.indexOf('\n', sc.pos);
    const lineEnd = nl < 0 ? text.length : nl;
    const complete = nl >= 0 || final;
    const atEnd = sc.pos >= text.length;
    const f = sc.fence;
    if (f) {
      // A code block ends after the line that closes it.
      if (atEnd || !complete) return final ? takePart(sc, codePart(f, false), text.length) : null;
      // Past what the block shows, a line is only counted unless it may
      // close the block: a block of 100,000 lines is read at the speed of
      // indexOf, not cut into 100,000 strings.
      if (f.more && !mayClose(text, sc.pos, lineEnd, f.mark)) {
        f.lines++;
        sc.pos = lineEnd + 1;
        continue;
      }
      const line = text.slice(sc.pos, lineEnd);
      const lineAt = sc.base + sc.pos;
      sc.pos = lineEnd + 1;
      if (line.trim().startsWith(f.mark)) return takePart(sc, codePart(f, true), Math.min(sc.pos, text.length));
      f.lines++;
      if (f.shownLines < f.maxLines && f.shown.length + line.length + 1 <= f.maxChars) {
        f.shown += (f.shownLines ? '\n' : '') + line;
        f.shownLines++;
      } else if (f.shownLines < f.maxLines && !f.more) {
        // One line longer than the block shows: its start.
        f.shown += (f.shownLines ? '\n' : '') + line.slice(0, safeCut(line, Math.max(0, f.maxChars - f.shown.length)));
        f.more = true;
        f.shownLines = f.maxLines;
        f.cutLine = true;
      } else {
        // Where the lines not shown start: "显示更多" goes on from there.
        if (!f.more) f.nextAt = lineAt;
        f.more = true;
      }
      continue;
    }
    // A part that grew too long without a block end is cut: at the end of
    // its last whole line, or inside one line that long.
    if ((complete ? lineEnd : text.length) - sc.at > partMax) {
      if (sc.pos > sc.at) return takePart(sc, { kind: 'text', start: sc.at, end: sc.pos, carry: sc.carry, cut: true }, sc.pos);
      const cut = safeCut(text, sc.at + partMax);
      return takePart(sc, { kind: 'text', start: sc.at, end: cut, carry: sc.carry, cut: true, mid: true }, cut);
    }
    if (atEnd) return final && sc.pos > sc.at ? takePart(sc, { kind: 'text', start: sc.at, end: text.length, carry: sc.carry }, text.length) : null;
    if (!complete) return null;
    const line = text.slice(sc.pos, lineEnd);
    // The rest of a line cut in two is no block's first line.
    const first = !sc.mid;
    sc.mid = false;
    const fence = first ? AV_FENCE.exec(line) : null;
    if (fence) {
      if (sc.pos > sc.at) return takePart(sc, { kind: 'text', start: sc.at, end: sc.pos, carry: sc.carry }, sc.pos);
      const caps = sc.caps(sc.code);
      sc.fence = { mark: fence[1], lang: fence[2].toLowerCase(), lines: 0, shown: '', shownLines: 0, more: false, maxLines: caps[0], maxChars: caps[1],
        at: sc.base + lineEnd + 1, cutLine: false };
      sc.pos = lineEnd + 1;
      continue;
    }
    // A table cut in two keeps its head for the second half.
    if (!first || !AV_TABLE_LINE.test(line)) sc.head = '';
    else if (!sc.head) {
      const nl2 = text.indexOf('\n', lineEnd + 1);
      const next = text.slice(lineEnd + 1, nl2 < 0 ? text.length : nl2);
      if (AV_TABLE_SEP.test(next.trim())) sc.head = line + '\n' + next + '\n';
    }
    sc.pos = nl < 0 ? text.length : nl + 1;
    if (AV_BLANK.test(line) && sc.pos - sc.at >= partChars) {
      return takePart(sc, { kind: 'text', start: sc.at, end: sc.pos, carry: sc.carry }, sc.pos);
    }
  }
}

// Whether the line from `at` to `end` may be the one that closes a block
// fenced with `mark`: false only when its first character after spaces and
// tabs is plain ASCII other than the fence's (which trim() would not remove).
function mayClose(text, at, end, mark) {
  let k = at;
  while (k < end && (text.charCodeAt(k) === 32 || text.charCodeAt(k) === 9)) k++;
  if (k >= end) return true;
  const c = text.charCodeAt(k);
  return !(c > 0x20 && c < 0x7f) || c === mark.charCodeAt(0);
}

function codePart(f, closed) {
  return { kind: 'code', lang: f.lang, shown: f.shown, lines: f.lines, more: f.more, closed,
    // Where its first line not shown starts in the answer, for showing more
    // of it in place.
    from: f.more && !f.cutLine ? { at: f.nextAt, line: f.shownLines, mark: f.mark } : null };
}

function takePart(sc, part, end) {
  sc.carry = part.cut ? sc.head : '';
  sc.head = sc.carry;
  sc.mid = !!part.mid;
  sc.at = end;
  sc.pos = end;
  sc.fence = null;
  return part;
}

// The bounds of code block `ci` of the answer `key`: [lines, characters].
function codeCaps(key, ci) {
  const v = ANSWER_VIEW;
  const more = answerMore.get(key + ':' + ci);
  if (!more) return [v.codeLines, v.codeChars];
  return [Math.min(more[0], v.codeLines + v.redrawCodePieces * v.moreCodeLines), Math.min(more[1], v.codeChars + v.redrawCodePieces * v.moreCodeChars)];
}

// `done`: the answer is over (a block it left open is as long as it gets).
function partHtml(text, part, mi, codeIndex, done) {
  if (part.kind !== 'code') return textHtml(text.slice(part.start, part.end), part.carry, mi, done);
  return codeBlockHtml({
    lang: part.lang,
    text: part.shown,
    index: codeIndex,
    closed: part.closed,
    fold: part.more ? { lines: part.lines, from: part.from } : null,
  }, mi, done);
}

function textHtml(src, carry, mi, done) {
  const nl = src.indexOf('\n');
  if (carry && AV_TABLE_LINE.test(nl < 0 ? src : src.slice(0, nl))) src = carry + src;
  return MD.render(src, (b) => codeBlockHtml(b, mi, done)).html;
}

// A part out of view is not laid out; until it has been, it counts as about
// as tall as its text would make it, so the list's length changes little
// when it comes into view.
function partBox(text, part, st, mi) {
  const guess = part.kind === 'code' ? Math.min(part.lines, ANSWER_VIEW.codeLines) * 19 + 70 : Math.round((part.end - part.start) / 2) + 24;
  let inner = partHtml(text, part, mi, st.sc.code, st.done);
  let nodes = elementCount(inner);
  // A stretch of text that makes more elements than a frame lays out (a
  // code span or a list item every few characters), or elements with no
  // place to break a line between them, is shown as its text.
  if (part.kind === 'text' && (nodes > ANSWER_VIEW.frameNodes || unbreakable(text, part.start, part.end, nodes))) {
    inner = rawHtml(text.slice(part.start, part.end));
    nodes = 1;
  }
  const html = '<div class="md-part" style="contain-intrinsic-size:auto ' + Math.min(guess, 6000) + 'px">' + inner + '</div>';
  st.shown += part.kind === 'code' ? part.shown.length : part.end - part.start;
  st.nodes += nodes;
  st.frameNodes += nodes;
  if (part.kind === 'code') st.sc.code++;
  return html;
}

function rawHtml(src) {
  return '<p class="md-raw">' + esc(src) + '</p>';
}

// Whether the text from `start` to `end`, laid out as `nodes` elements, has
// many of them on a line that cannot break but anywhere ("[\`" or "\`a\`"
// thousands of times): the browser's work on such a line grows with the
// square of its elements (2.6 s for 3,000 code spans). Spaces and CJK
// characters are places to break.
const AV_BREAKS = /[\s\u2e80-\u9fff\uac00-\ud7af\uf900-\ufaff\uff00-\uffef]/g;
const AV_DENSE_NODES = 64;
function unbreakable(text, start, end, nodes) {
  if (nodes <= AV_DENSE_NODES) return false;
  const src = start === 0 && end === text.length ? text : text.slice(start, end);
  AV_BREAKS.lastIndex = 0;
  let breaks = 0;
  while (breaks < nodes && AV_BREAKS.exec(src)) breaks++;
  return breaks < nodes;
}

// The elements markup makes, less the coloured pieces of code: one pass of
// indexOf (every "<" in our markup starts a tag; text is escaped).
const AV_CODE_PIECE = '<span class="t-';
function elementCount(html) {
  let n = 0;
  for (let i = html.indexOf('<'); i >= 0; i = html.indexOf('<', i + 1)) if (html.charCodeAt(i + 1) !== 47) n++;
  for (let i = html.indexOf(AV_CODE_PIECE); i >= 0; i = html.indexOf(AV_CODE_PIECE, i + 1)) n--;
  return n;
}

// Whether the answer has laid out all it shows until the user asks for more.
function layoutFull(st) {
  return st.shown >= st.budget || st.nodes >= st.nodeBudget;
}

// A layout's state: `text` holds what is not yet in a finished part (from
// the start of the part being written; for a code block being written, from
// its line being written), `base` where that starts in the answer.
function newLayout(mi) {
  const key = answerKey(mi);
  const sc = { at: 0, pos: 0, base: 0, fence: null, mid: false, carry: '', head: '', code: 0, caps: (ci) => codeCaps(key, ci) };
  const budget = answerMore.get(key) || ANSWER_VIEW.showChars;
  return { key, sc, text: '', base: 0, len: 0, shown: 0, budget, nodes: 0, frameNodes: 0, waiting: false,
    nodeBudget: Math.round((budget / ANSWER_VIEW.showChars) * ANSWER_VIEW.showNodes), tailHtml: '' };
}

// Reads `add` (the answer's text that follows what the layout has read) into
// the layout; the markup of the parts it finished. `frameNodes`: the
// elements this call may make; when they are made, the parts left wait
// (st.waiting) for the next call.
function layOn(st, add, mi, final, frameNodes = Infinity) {
  st.len += add.length;
  st.done = !!final;
  st.waiting = false;
  if (layoutFull(st)) return '';
  st.text += add;
  st.frameNodes = 0;
  let html = '';
  while (!layoutFull(st)) {
    if (st.frameNodes >= frameNodes) {
      st.waiting = true;
      break;
    }
    const part = nextPart(st.text, st.sc, final);
    if (!part) break;
    html += partBox(st.text, part, st, mi);
  }
  // What was read and is kept elsewhere (finished parts, the lines of a code
  // block) is let go of.
  const sc = st.sc;
  const drop = sc.fence ? sc.pos : sc.at;
  if (drop > 0) {
    st.text = st.text.slice(drop);
    st.base += drop;
    sc.base = st.base;
    sc.at = Math.max(0, sc.at - drop);
    sc.pos -= drop;
  }
  return html;
}

// The unfinished end: the part being written, or the note on what is not shown.
function tailHtml(st, mi) {
  const sc = st.sc;
  const rest = st.len - st.base - (sc.fence ? 0 : sc.at);
  // Parts left for the next frame are not drawn as the unfinished end.
  if (st.waiting) return '';
  if (layoutFull(st)) {
    if (rest <= 0) return '';
    return '<div class="code-bar answer-fold"><span>回答很长，后面还有 ' + rest + ' 字没有显示</span>' +
      '<button type="button" class="mini" data-act="answerMore" data-mi="' + mi + '">显示更多</button></div>';
  }
  const f = sc.fence;
  if (f) {
    // An open code block: its lines so far, and the one being written.
    const partial = st.text.slice(sc.pos);
    const shown = partial && !f.more && f.shownLines < f.maxLines
      ? f.shown + (f.shownLines ? '\n' : '') + partial.slice(0, Math.max(0, f.maxChars - f.shown.length)) : f.shown;
    return codeBlockHtml({ lang: f.lang, text: shown, index: sc.code, closed: false,
      fold: f.more ? { lines: f.lines + (partial ? 1 : 0) } : null }, mi, st.done);
  }
  if (rest <= 0) return '';
  const src = st.text.slice(sc.at);
  const html = textHtml(src, sc.carry, mi, st.done);
  // Drawn again every frame while it streams: never a line the browser
  // cannot lay out in time (see unbreakable).
  return unbreakable(src, 0, src.length, elementCount(html)) ? rawHtml(src) : html;
}

// Lays the answer's text out from the start: its markup and the state the
// streaming redraw goes on from.
function answerLayout(text, mi, final, frameNodes = Infinity) {
  const st = newLayout(mi);
  const html = layOn(st, text, mi, final, frameNodes);
  st.tailHtml = tailHtml(st, mi);
  return { html: html + '<div class="md-tail">' + st.tailHtml + '</div>', st };
}

// The answer's Markdown as markup, within its bounds; done answers are kept
// (a page redraw draws every message of the chat).
const answerCache = new WeakMap();

function answerBodyHtml(msg, mi) {
  const key = answerKey(mi);
  const look = (S.sidePrev ? S.sidePrev.key : '') + '|' + answerMoreSig(mi);
  // An answer drawn part by part as it streamed keeps its box through a
  // redraw of the page (adoptAnswerBoxes): drawing it whole again would
  // take as long as the stream took to draw.
  const live = answerLive.get(key);
  if (live && live.msg === msg && live.look === look && answerState.has(live.el)) {
    updateAnswerBody(live.el, msg, mi);
    return '<div class="md" data-answer-keep="' + esc(key) + '"></div>';
  }
  const text = String(msg.content || '');
  const sig = [text.length, mi, key, look].join('|');
  const hit = answerCache.get(msg);
  if (hit && hit.sig === sig && hit.text === text) return hit.html;
  const html = '<div class="md">' + answerLayout(text, mi, !!msg.done).html + '</div>';
  if (msg.done) answerCache.set(msg, { sig, text, html });
  return html;
}

function answerMoreSig(mi) {
  const key = answerKey(mi);
  let s = String(answerMore.get(key) || '');
  for (const [k, v] of answerMore) if (k.startsWith(key + ':')) s += ';' + k + '=' + v;
  return s;
}

// The text a streaming answer gained since its box was last drawn, as the
// chat engine received it (feedAnswer): reading the whole answer again on
// every frame would copy megabytes each time.
const answerFeeds = new WeakMap();
const FEED_LOST = 'lost';

const reasoningTails = new WeakMap();

function feedAnswer(msg, piece, field = 'content') {
  if (field === 'reasoning') {
    // Thinking is shown by its end while it streams: only that is kept.
    const t = (reasoningTails.get(msg) || '') + piece;
    reasoningTails.set(msg, t.length > 2 * ANSWER_VIEW.reasoningLive ? t.slice(safeCut(t, t.length - ANSWER_VIEW.reasoningLive)) : t);
    return;
  }
  let f = answerFeeds.get(msg);
  if (f === FEED_LOST) return;
  if (!f) answerFeeds.set(msg, (f = { pieces: [], len: 0 }));
  f.pieces.push(piece);
  f.len += piece.length;
  // Nobody draws it (another chat is shown): it is drawn whole next time.
  // Well above what arrives between two frames of a busy window, where
  // drawing whole would cost as much as the answer is long.
  if (f.len > ANSWER_VIEW.feedMax) answerFeeds.set(msg, FEED_LOST);
}

// Brings the answer box `mdEl` (class "md") up to the message's text,
// drawing only what changed since the last call.
const answerState = new WeakMap();
// The box each answer key was last drawn in part by part, with the message
// and what else decided its look (the previewed block, what is unfolded).
const answerLive = new Map();

// Puts the boxes kept by answerBodyHtml back in place of their stand-ins.
function adoptAnswerBoxes(root) {
  for (const ph of root.querySelectorAll('.md[data-answer-keep]')) {
    const live = answerLive.get(ph.dataset.answerKeep);
    if (live) ph.replaceWith(live.el);
  }
}

function updateAnswerBody(mdEl, msg, mi) {
  const feed = answerFeeds.get(msg);
  answerFeeds.delete(msg);
  const len = msg.content ? msg.content.length : 0;
  const st = answerState.get(mdEl);
  const tail = mdEl.lastElementChild;
  // A box drawn anew, or text that changed other than by what was fed: whole.
  if (!st || feed === FEED_LOST || st.len + (feed ? feed.len : 0) !== len || st.key !== answerKey(mi) ||
      !tail || !tail.classList.contains('md-tail')) {
    const lay = answerLayout(laterPart(msg, String(msg.content || ''), mi), mi, !!msg.done && !answerFeeds.has(msg),
      ANSWER_VIEW.frameNodes);
    mdEl.innerHTML = lay.html;
    if (lay.st.waiting && typeof updateStreamingMessage === 'function') updateStreamingMessage(mi);
    answerState.set(mdEl, lay.st);
    // Only the last few answers keep their boxes.
    answerLive.delete(lay.st.key);
    answerLive.set(lay.st.key, { msg, el: mdEl, look: (S.sidePrev ? S.sidePrev.key : '') + '|' + answerMoreSig(mi) });
    while (answerLive.size > 4) answerLive.delete(answerLive.keys().next().value);
    return;
  }
  const add = layOn(st, laterPart(msg, feed ? feed.pieces.join('') : '', mi), mi, !!msg.done && !answerFeeds.has(msg),
    ANSWER_VIEW.frameNodes);
  if (add) tail.insertAdjacentHTML('beforebegin', add);
  // Many small blocks arriving between two frames are laid out over several.
  if (st.waiting && typeof updateStreamingMessage === 'function') updateStreamingMessage(mi);
  const html = tailHtml(st, mi);
  if (html !== st.tailHtml) {
    tail.innerHTML = html;
    st.tailHtml = html;
  }
}

// Of the text `add` that an answer's box is to lay out, what this frame
// lays out; the rest is kept as fed for the next frame, which is asked for.
// (A busy window gets few frames, each with megabytes to lay out.) An answer
// that has ended is read to its end at once, as when its chat is opened
// again: the layout's bounds keep that to what an opened chat costs, and a
// box still laid out frame by frame after its end redrew its unfinished code
// block, and the block's 显示更多, every frame for seconds.
function laterPart(msg, add, mi) {
  if (add.length <= ANSWER_VIEW.frameChars || msg.done) return add;
  const cut = safeCut(add, ANSWER_VIEW.frameChars);
  answerFeeds.set(msg, { pieces: [add.slice(cut)], len: add.length - cut });
  if (typeof updateStreamingMessage === 'function') updateStreamingMessage(mi);
  return add.slice(0, cut);
}

// What a streaming message's box shows beside its text: thinking, tool
// steps, the live bar and the figures. Drawn again only when changed.
function reasoningShown(msg) {
  if (!msg.done) {
    const len = msg.reasoning ? msg.reasoning.length : 0;
    // The end kept as it streamed in; a whole read only for thinking that
    // did not stream here.
    const t = reasoningTails.get(msg);
    const r = t != null && len >= t.length ? t : String(msg.reasoning || '');
    const tail = r.length > ANSWER_VIEW.reasoningLive ? r.slice(safeCut(r, r.length - ANSWER_VIEW.reasoningLive)) : r;
    return len > tail.length ? '…' + tail : tail;
  }
  const r = String(msg.reasoning || '');
  if (r.length <= ANSWER_VIEW.reasoningChars) return r;
  return r.slice(0, safeCut(r, ANSWER_VIEW.reasoningChars)) + '\n' +
    '……（思考过程很长，后面 {0} 字没有显示）'.replace('{0}', r.length - ANSWER_VIEW.reasoningChars);
}

Object.assign(actions, {
  answerMore: (d) => {
    const key = answerKey(d.mi);
    answerMore.set(key, (answerMore.get(key) || ANSWER_VIEW.showChars) + ANSWER_VIEW.showChars);
    redrawAnswer(Number(d.mi));
  },
  codeMore: (d, el) => {
    const key = answerKey(d.mi) + ':' + d.ci;
    const cur = answerMore.get(key) || [ANSWER_VIEW.codeLines, ANSWER_VIEW.codeChars];
    answerMore.set(key, [cur[0] + ANSWER_VIEW.moreCodeLines, cur[1] + ANSWER_VIEW.moreCodeChars]);
    if (!moreCodeInPlace(d, el)) redrawAnswer(Number(d.mi));
  },
});

// Shows the next lines of a finished code block under the ones shown, as a
// piece of its own: drawing the answer whole again took longer with every
// click, as the block grew (a second at the fifth click of a 100,000-line
// block). False when the block cannot be continued in place.
function moreCodeInPlace(d, el) {
  const block = el && el.closest ? el.closest('.code-block') : null;
  const chat = typeof streamChat === 'function' ? streamChat() : null;
  const m = chat && chat.messages[Number(d.mi)];
  const at = Number(d.at);
  const line = Number(d.line);
  if (!block || !m || !m.content || !d.mark || !Number.isInteger(at) || !Number.isInteger(line)) return false;
  const text = String(m.content);
  // The block's first line not shown yet, as the button keeps it: each
  // click reads only the lines it shows, however many were shown before.
  let pos = at;
  if (pos > text.length) return false;
  const lines = [];
  let chars = 0;
  let closed = false;
  while (pos <= text.length && lines.length < ANSWER_VIEW.moreCodeLines) {
    const nl = text.indexOf('\n', pos);
    const end = nl < 0 ? text.length : nl;
    const l = text.slice(pos, end);
    if (l.trim().startsWith(d.mark)) { closed = true; break; }
    if (chars + l.length + 1 > ANSWER_VIEW.moreCodeChars && lines.length) break;
    lines.push(l);
    chars += l.length + 1;
    pos = end + 1;
  }
  const bar = el.closest('.code-fold');
  bar.insertAdjacentHTML('beforebegin', codeMoreHtml(lines.join('\n'), lines.length, block.dataset.lang || ''));
  if (closed || pos > text.length) bar.remove();
  else {
    el.dataset.at = String(pos);
    el.dataset.line = String(line + lines.length);
  }
  return true;
}

// One piece of a code block's lines beyond its start. The browser lays out
// only the pieces in view (the block grows with every "显示更多", and laid
// out whole each click cost more than the last).
function codeMoreHtml(text, lines, lang) {
  return '<pre class="code-more" style="contain-intrinsic-size:auto ' + (lines * 19 + 8) + 'px"><code>' +
    (typeof highlightedCode === 'function' ? highlightedCode(text, lang) : esc(text)) + '</code></pre>';
}

// Draws one answer's box whole (after the user asked to see more of it).
function redrawAnswer(mi) {
  const box = document.getElementById('msg-' + mi);
  const chat = typeof streamChat === 'function' ? streamChat() : null;
  const m = chat && chat.messages[mi];
  if (!box || !m || typeof renderAiMessage !== 'function') return;
  box.innerHTML = renderAiMessage(m, mi);
  adoptAnswerBoxes(box);
}
