// An answer laid out in parts and within bounds: what is drawn stays small
// whatever the model sends (megabytes of text, a code block of 100,000
// lines, one word of millions of characters), a streamed answer redraws only
// its unfinished end, and an ordinary answer looks as the Markdown renderer
// draws it.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, START_COMMANDS } from './load.mjs';

let p;
before(async () => {
  p = await loadPage({ commands: START_COMMANDS });
  p.run(`S.chats = []; window.__chat = newChat(); S.page = 'chat';`);
});
after(() => p.close());
afterEach(() => p.checkErrors());

// Streams `text` into a drawn answer box in pieces, as the redraw does once
// per frame; gives what each redraw wrote and the box.
function stream(text, piece) {
  p.win.__msg = { role: 'assistant', content: '', done: false, steps: [] };
  const box = p.doc.createElement('div');
  box.className = 'md';
  p.doc.body.appendChild(box);
  p.win.__box = box;
  const writes = [];
  let parts = [];
  for (let at = 0; at < text.length; at += piece) {
    // As the chat engine does: the text grows, and what it gained is fed to the view.
    p.win.__msg.content = text.slice(0, at + piece);
    p.win.__piece = text.slice(at, at + piece);
    p.run('feedAnswer(__msg, __piece)');
    const before = box.querySelectorAll('.md-part').length;
    p.run('updateAnswerBody(__box, __msg, 1)');
    const now = [...box.querySelectorAll('.md-part')];
    // Parts drawn before stay the same elements.
    parts.forEach((el, i) => assert.equal(now[i], el, 'part ' + i + ' was kept'));
    parts = now;
    writes.push({ added: now.slice(before).reduce((n, el) => n + el.innerHTML.length, 0), tail: box.lastElementChild.innerHTML.length,
      elements: box.querySelectorAll('code').length });
  }
  p.win.__msg.done = true;
  p.run('updateAnswerBody(__box, __msg, 1)');
  box.remove();
  return { box, writes };
}

const whole = (text) => {
  const el = p.doc.createElement('div');
  el.innerHTML = p.get(`MD.render(${JSON.stringify(text)}, (b) => codeBlockHtml(b, 1)).html`);
  return el;
};
const laid = (text, done = true) => {
  const el = p.doc.createElement('div');
  el.innerHTML = p.get(`answerLayout(${JSON.stringify(text)}, 1, ${done}).html`);
  return el;
};

const ORDINARY = [
  '## 标题', '', '一段话，带 **粗体**、`代码` 和 [链接](https://example.com/a)。', '第二行。', '',
  '- 一', '- 二', '', '1. 甲', '2. 乙', '', '> 引用', '> 第二行', '',
  '| 列 | 值 |', '|---|---|', '| a | 1 |', '| b | 2 |', '',
  '```python', 'def f():', '    return 1', '```', '后面的段落', '~~~', '没有语言', '~~~', '',
  ...Array.from({ length: 40 }, (_, i) => '第 ' + i + ' 段：' + '这是为了跨过几个部分的普通文字。'.repeat(12) + '\n'),
  '```js', 'const x = 1;', '```',
].join('\n');

test('an ordinary answer looks as the Markdown renderer draws it, in parts and as it streams', () => {
  const want = whole(ORDINARY);
  const got = laid(ORDINARY);
  assert.ok(got.querySelectorAll('.md-part').length > 3, 'cut into several parts');
  assert.equal(got.textContent, want.textContent);
  for (const sel of ['h2', 'ul li', 'ol li', 'blockquote', 'table td', 'pre', 'strong', 'a', 'code.inl']) {
    assert.equal(got.querySelectorAll(sel).length, want.querySelectorAll(sel).length, sel);
  }
  // Code blocks keep the numbers the copy and preview buttons use.
  const ci = (el) => [...el.querySelectorAll('[data-act="copyCode"]')].map((b) => b.dataset.ci).join(',');
  assert.equal(ci(got), '0,1,2');
  assert.equal(ci(got), ci(want));
  // Streamed in uneven pieces, it ends the same.
  for (const piece of [7, 333]) assert.equal(stream(ORDINARY, piece).box.textContent, want.textContent, 'pieces of ' + piece);
  // Text added other than through the feed (a note that the answer broke off) is shown all the same.
  const box = p.doc.createElement('div');
  box.className = 'md';
  p.win.__box = box;
  p.win.__msg = { role: 'assistant', content: 'x', done: false };
  p.run(`feedAnswer(__msg, 'x'); updateAnswerBody(__box, __msg, 1); __msg.content += '\\n\\n> 回答中断：断了'; updateAnswerBody(__box, __msg, 1)`);
  assert.match(box.textContent, /回答中断：断了/);
});

test('however long the answer, one redraw writes a bounded amount', () => {
  const cases = [
    ['5 MB of text', Array.from({ length: 300000 }, (_, i) => '第' + i + '行的文字，一行又一行。\n' + (i % 9 ? '' : '\n')).join('')],
    ['100,000 lines in one code block', '```js\n' + Array.from({ length: 100000 }, (_, i) => 'const v' + i + ' = f(' + i + ');').join('\n') + '\n```\n结束'],
    ['5,000,000 x without a break', 'x'.repeat(5000000)],
  ];
  assert.ok(cases[0][1].length > 5000000);
  for (const [what, text] of cases) {
    // Big pieces, as a fast stream delivers between two frames.
    const { writes, box } = stream(text, 97003);
    const most = Math.max(...writes.map((w) => w.added + w.tail));
    assert.ok(most < 300000, `${what}: one redraw wrote ${most} characters`);
    const shown = box.textContent.length;
    assert.ok(shown < 200000, `${what}: ${shown} characters laid out`);
    // What is not shown is said, and can be asked for.
    const note = box.querySelector('.answer-fold, .code-fold');
    assert.ok(note, what + ': says what is not shown');
    assert.ok(note.querySelector('[data-act="answerMore"], [data-act="codeMore"]'), what);
  }
});

test('a long code block shows its start and its size; copy takes it whole', () => {
  const code = Array.from({ length: 100000 }, (_, i) => 'line ' + i).join('\n');
  const text = '开头\n```text\n' + code + '\n```\n';
  const el = laid(text);
  const pre = el.querySelector('pre');
  assert.equal(pre.textContent.split('\n').length, 200);
  assert.match(el.querySelector('.code-fold').textContent, /共 100000 行/);
  // While it streams the count grows with it and the buttons wait.
  const open = laid('```text\n' + code.slice(0, 5000), false);
  assert.match(open.querySelector('.code-head').textContent, /生成中…/);
  assert.match(open.querySelector('.code-fold').textContent, /共 \d+ 行/);
  p.win.__chat.messages = [{ role: 'user', content: 'q' }, { role: 'assistant', content: text, done: true }];
  p.run(`S.chatId = __chat.id`);
  assert.equal(p.get('codeAt(1, 0).text'), code);
  // Asked for more, it shows more.
  p.run(`S.sidePrev = null; answerMore.clear(); actions.codeMore({ mi: '1', ci: '0' })`);
  // (The lines beyond the first ones in pieces of their own.)
  assert.equal(p.get(`(() => { const d = document.createElement('div'); d.innerHTML = answerBodyHtml(__chat.messages[1], 1);
    return [...d.querySelectorAll('.code-block pre')].map((el) => el.textContent).join('\\n').split('\\n').length; })()`), 2200);
  p.run('answerMore.clear()');
});

test('a word of millions of characters is cut into parts that can break anywhere', () => {
  const el = laid('x'.repeat(5000000));
  const parts = [...el.querySelectorAll('.md-part')];
  assert.ok(parts.length > 1);
  for (const part of parts) assert.ok(part.textContent.length <= p.get('ANSWER_VIEW.partMax'));
  assert.match(el.querySelector('.answer-fold').textContent, /后面还有 \d+ 字没有显示/);
  // Asked for more, the answer lays out the next stretch.
  const before = el.textContent.length;
  p.win.__chat.messages = [{ role: 'user', content: 'q' }, { role: 'assistant', content: 'x'.repeat(5000000), done: true }];
  p.run(`S.chatId = __chat.id; actions.answerMore({ mi: '1' })`);
  const more = p.doc.createElement('div');
  more.innerHTML = p.get('answerBodyHtml(__chat.messages[1], 1)');
  assert.ok(more.textContent.length > before + 50000);
  p.run('answerMore.clear()');
});

test('a huge table cut into parts keeps its head in each part', () => {
  const rows = Array.from({ length: 2000 }, (_, i) => '| 型号 ' + i + ' | ' + i * 3 + ' |');
  // The table begins inside a part, after a few lines of text.
  const el = laid('先说几句。\n\n| 型号 | 值 |\n|---|---|\n' + rows.join('\n') + '\n');
  const tables = el.querySelectorAll('table');
  assert.ok(tables.length > 1);
  for (const t of tables) assert.equal(t.querySelector('th').textContent, '型号');
  assert.equal([...tables].reduce((n, t) => n + t.querySelectorAll('tbody tr').length, 0) >= 1000, true);
});

test('megabytes arriving between two frames are laid out over several frames, and all of them', () => {
  const text = '```js\n' + Array.from({ length: 60000 }, (_, i) => 'let v' + i + ' = ' + i + ';').join('\n') + '\n```\n\n结束。';
  p.win.__msg = { role: 'assistant', content: text, done: false, steps: [] };
  const box = p.doc.createElement('div');
  box.className = 'md';
  p.doc.body.appendChild(box);
  p.win.__box = box;
  p.run('feedAnswer(__msg, __msg.content); window.__frames = 0; window.__later = updateStreamingMessage; updateStreamingMessage = () => { __frames++; }');
  try {
    const frame = () => p.get('(updateAnswerBody(__box, __msg, 1), answerState.get(__box).len)');
    const seen = [frame()];
    // One frame took at most its share, and asked for another.
    assert.ok(seen[0] <= p.get('ANSWER_VIEW.frameChars'), 'laid out at once: ' + seen[0]);
    assert.equal(p.get('__frames'), 1);
    while (seen[seen.length - 1] < text.length && seen.length < 100) seen.push(frame());
    assert.equal(seen[seen.length - 1], text.length);
    assert.ok(seen.length > 3, 'frames: ' + seen.length);
    // The end as it would be drawn whole.
    p.run('__msg.done = true; updateAnswerBody(__box, __msg, 1)');
    assert.match(box.textContent, /结束。/);
    assert.match(box.textContent, /共 60000 行/);
  } finally {
    p.run('updateStreamingMessage = __later');
    box.remove();
  }
});

// Elements laid out, less the coloured pieces of code.
const elements = (el) => el.querySelectorAll('*').length - el.querySelectorAll('span[class^="t-"]').length;

// What small local models stuck in a loop write: tens of thousands of
// elements in a few dozen kilobytes.
const SMALL_BLOCKS = [
  ['5,000 empty code blocks', '```\n'.repeat(10000)],
  ['200 KB of empty code blocks', '```\n'.repeat(50000)],
  ['3,000 one-line js blocks', Array.from({ length: 3000 }, (_, i) => '```js\nconsole.log(' + i + ');\n```\n').join('')],
  ['a list of 20,000 items', '- a\n'.repeat(20000)],
  ['30,000 code spans', '`a`'.repeat(30000)],
  ['45,000 "[`"', '[`'.repeat(45000)],
];

test('an answer of many small blocks lays out a bounded number of elements, and says the rest', () => {
  const most = p.get('ANSWER_VIEW.showNodes') * 2;
  for (const [what, text] of SMALL_BLOCKS) {
    const el = laid(text);
    const n = elements(el);
    assert.ok(n < most, `${what}: ${n} elements laid out`);
    const note = el.querySelector('.answer-fold');
    assert.ok(note && note.querySelector('[data-act="answerMore"]'), what + ': says what is not shown');
    assert.match(note.textContent, /后面还有 \d+ 字没有显示/, what);
  }
  // A stretch of a code span every three characters is shown as its text.
  const ticks = laid('`a`'.repeat(20000));
  assert.equal(ticks.querySelectorAll('code.inl').length, 0);
  assert.match(ticks.querySelector('.md-raw').textContent, /^(`a`)+$/);
  // An ordinary answer is not.
  assert.equal(laid(ORDINARY).querySelectorAll('.md-raw').length, 0);
  // Asked for more, the answer lays out the next stretch of blocks.
  const text = SMALL_BLOCKS[0][1];
  p.win.__chat.messages = [{ role: 'user', content: 'q' }, { role: 'assistant', content: text, done: true }];
  p.run(`S.chatId = __chat.id; S.sidePrev = null; answerMore.clear()`);
  const count = () => {
    const d = p.doc.createElement('div');
    d.innerHTML = p.get('answerBodyHtml(__chat.messages[1], 1)');
    return d.querySelectorAll('.code-block').length;
  };
  const before = count();
  p.run(`actions.answerMore({ mi: '1' })`);
  assert.ok(count() > before * 1.5, 'more blocks after 显示更多');
  p.run('answerMore.clear()');
});

test('many small blocks arriving between two frames are laid out over several frames, each bounded', () => {
  const frameMost = p.get('ANSWER_VIEW.frameNodes') * 3;
  for (const [what, text] of [SMALL_BLOCKS[0], SMALL_BLOCKS[2], SMALL_BLOCKS[3]]) {
    p.win.__msg = { role: 'assistant', content: text, done: false, steps: [] };
    const box = p.doc.createElement('div');
    box.className = 'md';
    p.doc.body.appendChild(box);
    p.win.__box = box;
    p.run('feedAnswer(__msg, __msg.content); window.__frames = 0; window.__later = updateStreamingMessage; updateStreamingMessage = () => { __frames++; }');
    try {
      let last = 0;
      let frames = 0;
      for (; frames < 50; frames++) {
        const asked = p.get('__frames');
        p.run('updateAnswerBody(__box, __msg, 1)');
        const n = elements(box);
        assert.ok(n - last < frameMost, `${what}: one frame laid out ${n - last} elements`);
        last = n;
        if (p.get('__frames') === asked) break;
      }
      assert.ok(frames >= 1, what + ': another frame was asked for');
      assert.ok(box.querySelector('.answer-fold'), what + ': ends with what is not shown');
    } finally {
      p.run('updateStreamingMessage = __later');
      box.remove();
    }
  }
});

test('a code block of thousands of pieces on one line is shown uncoloured; ordinary code keeps its colours', () => {
  const cases = [
    ['"<a" 39,000 times', '', '<a'.repeat(39000)],
    ['a tag of 40,000 unquoted attributes', 'html', '<div ' + Array.from({ length: 40000 }, (_, i) => 'a' + i + '=b' + i).join(' ') + '>'],
  ];
  for (const [what, lang, code] of cases) {
    const el = laid('```' + lang + '\n' + code + '\n```\n');
    const pre = el.querySelector('pre');
    assert.ok(pre.querySelectorAll('*').length < 1500, `${what}: ${pre.querySelectorAll('*').length} elements in the block`);
    assert.ok(pre.textContent.length > 5000, what + ': its start is shown');
  }
  const ordinary = Array.from({ length: 200 }, (_, i) => `  const v${i} = compute(${i}, "text", { a: ${i} }); // note ${i}`).join('\n');
  const el = laid('```js\n' + ordinary + '\n```\n');
  assert.ok(el.querySelectorAll('pre span.t-kw').length >= 200, 'keywords coloured');
  assert.ok(el.querySelectorAll('pre span.t-com').length >= 200, 'comments coloured');
});

test('a streaming answer keeps the list at its end without reading the layout after drawing in the same frame', async () => {
  // A frame asked for by an earlier test is let run first.
  for (let i = 0; i < 3; i++) await new Promise((r) => p.win.setTimeout(r, 40));
  p.win.__chat.messages = [{ role: 'user', content: 'q' }, { role: 'assistant', content: '', done: false, steps: [] }];
  p.run(`S.chatId = __chat.id; S.sidePrev = null; go('chat')`);
  // Frames run by hand; what the list is asked and told is logged.
  p.run(`window.__log = []; window.__rafQ = []; window.__raf0 = requestAnimationFrame;
    requestAnimationFrame = (f) => { __rafQ.push(f); return __rafQ.length; };
    window.__patch0 = patchAiMessage;
    patchAiMessage = (...a) => { __log.push('draw'); return __patch0(...a); };
    (() => {
    const list = document.getElementById('msgs');
    let top = 0, height = 100;
    Object.defineProperty(list, 'scrollHeight', { configurable: true, get() { __log.push('read'); return height; } });
    Object.defineProperty(list, 'clientHeight', { configurable: true, get() { __log.push('read'); return 50; } });
    Object.defineProperty(list, 'scrollTop', { configurable: true, get() { __log.push('read'); return top; }, set(v) { __log.push('pin'); top = Math.min(v, height - 50); } });
    window.__grow = () => { height += 1000; };
    })();`);
  try {
    const frame = () => p.run(`__log.push('frame'); for (const f of __rafQ.splice(0)) f();`);
    const m = p.win.__chat.messages[1];
    for (let k = 0; k < 6; k++) {
      const piece = '第' + k + '段，流式到来的文字。\n\n';
      m.content += piece;
      p.win.__piece = piece;
      p.run(`feedAnswer(__chat.messages[1], __piece); updateStreamingMessage(1); __grow()`);
      frame();
    }
    m.done = true;
    p.run('updateStreamingMessage(1)');
    frame();
    frame();
    frame();
    const log = p.get('__log.join(" ")');
    // Within a frame, nothing of the list's layout is read or set once a box was drawn.
    for (const f of log.split('frame').map((x) => x.trim())) {
      const after = f.split('draw').slice(1).join(' ');
      assert.doesNotMatch(after, /read|pin/, 'a frame: ' + f);
    }
    assert.match(log, /draw/);
    // And the list was put at its end after the last drawing.
    assert.match(log.slice(log.lastIndexOf('draw')), /pin/);
  } finally {
    p.run(`requestAnimationFrame = __raf0; patchAiMessage = __patch0;
      const msgs = document.getElementById('msgs');
      if (msgs) for (const k of ['scrollHeight', 'clientHeight', 'scrollTop']) delete msgs[k];`);
  }
});

test('显示更多 on a long finished code block adds its next lines in place, the same amount each click', () => {
  const code = Array.from({ length: 100000 }, (_, i) => 'row ' + i + ';').join('\n');
  p.win.__chat.messages = [{ role: 'user', content: 'q' }, { role: 'assistant', content: '先说一句。\n\n```js\n' + code + '\n```\n\n说完了。', done: true, steps: [] }];
  p.run(`S.chatId = __chat.id; S.sidePrev = null; answerMore.clear(); go('chat')`);
  const box = () => p.doc.getElementById('msg-1');
  const first = box().querySelector('.md-part');
  const shown = () => [...box().querySelectorAll('.code-block pre')].map((el) => el.textContent).join('\n').split('\n');
  let before = shown().length;
  assert.equal(before, 200);
  for (let k = 1; k <= 5; k++) {
    p.run(`document.querySelector('#msg-1 [data-act="codeMore"]').click()`);
    // The answer is not drawn again: what was shown stays as it was.
    assert.equal(box().querySelector('.md-part'), first, 'click ' + k + ' kept the answer');
    const now = shown();
    assert.equal(now.length - before, p.get('ANSWER_VIEW.moreCodeLines'), 'click ' + k);
    assert.equal(now[now.length - 1], 'row ' + (now.length - 1) + ';', 'lines in order after click ' + k);
    before = now.length;
  }
  assert.match(box().querySelector('.code-fold').textContent, /共 100000 行/);
  // Drawn whole later (the page drawn again), it shows as much.
  p.run(`render()`);
  assert.equal(shown().length, before);
  // Each click reads only the lines it shows: the work of the thirtieth is
  // that of the first (the lines before are not walked again).
  p.run(`window.__io = String.prototype.indexOf; window.__reads = 0;
    String.prototype.indexOf = function (...a) { __reads++; return __io.apply(this, a); };`);
  const reads = [];
  try {
    for (let k = 6; k <= 30; k++) {
      p.run('__reads = 0');
      p.run(`document.querySelector('#msg-1 [data-act="codeMore"]').click()`);
      reads.push(p.get('__reads'));
    }
  } finally {
    p.run('String.prototype.indexOf = __io');
  }
  assert.ok(Math.max(...reads) <= 2 * Math.min(...reads), 'reads per click: ' + reads.join(' '));
  before = shown().length;
  assert.equal(before, 200 + 30 * p.get('ANSWER_VIEW.moreCodeLines'));
  assert.equal(shown()[before - 1], 'row ' + (before - 1) + ';');
  // Every piece is one the browser can skip while it is out of view.
  const pieces = () => [...box().querySelectorAll('.code-block pre.code-more')];
  assert.equal(pieces().length, 30);
  for (const el of pieces()) assert.match(el.getAttribute('style') || '', /contain-intrinsic-size/);
  // Drawn anew (the chat opened again), it does not lay out 60,000 lines at
  // once: a few pieces, each skipped while out of view, and 显示更多 goes on
  // from the end of them.
  p.run(`render()`);
  const most = p.get('ANSWER_VIEW.redrawCodePieces');
  assert.equal(pieces().length, most);
  assert.ok(pieces().every((el) => el.textContent.split('\n').length <= p.get('ANSWER_VIEW.moreCodeLines')));
  before = shown().length;
  assert.equal(before, 200 + most * p.get('ANSWER_VIEW.moreCodeLines'));
  p.run(`document.querySelector('#msg-1 [data-act="codeMore"]').click()`);
  assert.equal(shown().length, before + p.get('ANSWER_VIEW.moreCodeLines'));
  assert.equal(shown()[shown().length - 1], 'row ' + (shown().length - 1) + ';');
  assert.match(box().textContent, /说完了。|后面还有 \d+ 字没有显示/);
  p.run('answerMore.clear()');
});

test('a long code answer just streamed in ends as it is opened again: nothing laid out after its end, 显示更多 in place', () => {
  const code = Array.from({ length: 120000 }, (_, i) => 'row ' + i + ';').join('\n');
  const text = '先说一句。\n\n```js\n' + code + '\n```\n\n说完了。';
  p.win.__chat.messages = [{ role: 'user', content: 'q' }, { role: 'assistant', content: '', done: false, steps: [] }];
  p.run(`S.chatId = __chat.id; S.sidePrev = null; answerMore.clear(); go('chat')`);
  // Frames run by hand, never held back by the time between two of them.
  p.run(`window.__rafQ = []; window.__raf0 = requestAnimationFrame; window.__now0 = Date.now; window.__t = 1e12;
    requestAnimationFrame = (f) => { __rafQ.push(f); return __rafQ.length; };
    Date.now = () => (__t += 1000);
    window.__io = String.prototype.indexOf; window.__reads = 0;`);
  // Runs the frames asked for; how many times they drew the answer.
  p.run(`window.__draws = 0; window.__patch0 = patchAiMessage; patchAiMessage = (...a) => { __draws++; return __patch0(...a); };`);
  const frames = () => p.get(`(() => { __draws = 0; for (let k = 0; k < 200 && __rafQ.length; k++) for (const f of __rafQ.splice(0)) f();
    return __draws; })()`);
  const box = () => p.doc.getElementById('msg-1');
  const more = () => box().querySelector('[data-act="codeMore"]');
  const lines = () => [...box().querySelectorAll('.code-block pre')].map((el) => el.textContent).join('\n').split('\n').length;
  // A click on 显示更多: the lines it added, and how much of the answer it read.
  const click = (btn) => {
    const before = lines();
    p.run(`__reads = 0; String.prototype.indexOf = function (...a) { __reads++; return __io.apply(this, a); };`);
    try {
      btn.click();
    } finally {
      p.run('String.prototype.indexOf = __io');
    }
    return { added: lines() - before, reads: p.get('__reads') };
  };
  try {
    // Sent faster than the window draws: at its end most of it is not laid out yet.
    const m = p.win.__chat.messages[1];
    const piece = 400000;
    for (let at = 0; at < text.length; at += piece) {
      m.content = text.slice(0, at + piece);
      p.win.__piece = text.slice(at, at + piece);
      p.run('feedAnswer(__chat.messages[1], __piece); updateStreamingMessage(1); for (const f of __rafQ.splice(0)) f();');
    }
    // The end, as the chat engine ends an answer: the page drawn again.
    m.done = true;
    p.run('render()');
    assert.match(box().textContent, /说完了。/);
    const streamed = box().querySelector('.md').innerHTML;
    const part = box().querySelector('.md-part');
    const btn = more();
    const block = btn.closest('.code-block');
    const step = p.get('ANSWER_VIEW.moreCodeLines');
    // The first click right after the end adds lines in place; nothing is
    // laid out again after it, and the same button goes on with the next ones.
    const first = click(btn);
    assert.equal(first.added, step);
    // At most the frame asked for before the end, which finds nothing to draw.
    assert.ok(frames() <= 1, 'drawn again after the end');
    assert.equal(box().querySelector('.md-part'), part, 'the answer was not drawn again');
    assert.equal(more(), btn, 'the button stays');
    assert.equal(btn.closest('.code-block'), block);
    assert.ok(btn.isConnected);
    assert.equal(click(btn).added, step);
    assert.equal(more(), btn);
    // Opened again, it looks the same, and a click costs as much.
    p.run('answerMore.clear(); answerCache.delete(__chat.messages[1]); answerLive.clear(); highlightMemo.clear(); render()');
    assert.equal(box().querySelector('.md').innerHTML, streamed);
    const reopened = click(more());
    assert.equal(reopened.added, step);
    assert.ok(first.reads <= 2 * reopened.reads, 'reads of the first click: ' + first.reads + ', opened again: ' + reopened.reads);
  } finally {
    p.run('requestAnimationFrame = __raf0; Date.now = __now0; String.prototype.indexOf = __io; patchAiMessage = __patch0; answerMore.clear()');
  }
});

test('code spans with nowhere to break a line between them are shown as text, streaming and done', () => {
  // The browser's work on such a line grows with the square of its
  // elements: 3,000 code spans in one unbroken run took it 2.6 s to lay out.
  for (const text of ['[`'.repeat(45000), '`a`'.repeat(30000)]) {
    const { box, writes } = stream(text, 500);
    // At no point of the stream, nor at its end.
    const most = Math.max(box.querySelectorAll('code').length, ...writes.map((w) => w.elements));
    assert.ok(most <= 64, JSON.stringify(text.slice(0, 6)) + ': ' + most);
    assert.ok(box.textContent.startsWith(text.slice(0, 20000)), 'shown as written');
  }
  // Code spans in prose (spaces or CJK text between them) stay code spans.
  for (const text of ['use `x` and then '.repeat(400), '先用`x`再用'.repeat(400)]) {
    const { box } = stream(text, 500);
    assert.equal(box.querySelectorAll('code').length, 400, text.slice(0, 10));
  }
});
