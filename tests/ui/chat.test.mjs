// The chat engine, list and view under jsdom: the streamed request, the tool
// loop, history and storage rules, summarising, statistics, the preview
// document, and the list's filters, tags and export.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, withPage, START_COMMANDS } from './load.mjs';

let p;
const recorded = [];

// The data folder's chats as chats_load and chats_save keep them: one text
// per chat and the order; `fail` makes the next saves fail with its text.
// While `hold` is set a save is neither written nor answered until the test
// calls `answer` on its entry in `held`; `mostWriting` is the most saves
// that were under way at once.
const disk = { order: [], texts: new Map(), saves: [], fail: null, load: null, hold: false, held: [], writing: 0, mostWriting: 0 };
function diskWrite(a) {
  if (disk.fail) throw disk.fail;
  const texts = a.ids.length ? a.text.split('\n') : [];
  assert.equal(texts.length, a.ids.length);
  a.ids.forEach((id, i) => disk.texts.set(id, texts[i]));
  disk.order = a.order.slice();
  for (const id of [...disk.texts.keys()]) if (!disk.order.includes(id)) disk.texts.delete(id);
  disk.saves.push(a);
  return null;
}
const diskChats = {
  chats_load: () => disk.load ? disk.load() : ({
    present: disk.order.length > 0,
    chats: disk.order.filter((id) => disk.texts.has(id)).map((id) => ({ id, text: disk.texts.get(id) })),
    set_aside: [],
    folder: '/data/chats',
  }),
  chats_save: (a) => {
    if (!disk.hold) return diskWrite(a);
    disk.writing++;
    disk.mostWriting = Math.max(disk.mostWriting, disk.writing);
    return new Promise((resolve, reject) => disk.held.push({
      a,
      answer: () => {
        disk.writing--;
        try {
          resolve(diskWrite(a));
        } catch (e) {
          reject(e);
        }
      },
    }));
  },
};
const onDisk = (id) => (disk.texts.has(id) ? JSON.parse(disk.texts.get(id)) : null);

// The native side's answers; a test may change one for its own run.
const COMMANDS = { ...START_COMMANDS, ...diskChats, record_tps: (a) => { recorded.push(a); return null; } };

before(async () => {
  p = await loadPage({ commands: COMMANDS });
  // Streams and text decoding as the web view has them.
  Object.assign(p.win, { TextDecoder, TextEncoder, ReadableStream });
  p.win.requestAnimationFrame = (f) => p.win.setTimeout(f, 0);
});
after(() => p.close());
// One page serves every test here: each fails on its own page errors.
afterEach(() => p.checkErrors());

const plain = (v) => JSON.parse(JSON.stringify(v));

// A response whose body arrives in the given pieces (strings or byte arrays),
// then the end mark, unless `cut` (a stream that broke off).
function sse(pieces, init = {}) {
  const enc = new TextEncoder();
  return {
    ok: init.ok ?? true,
    status: init.status ?? 200,
    apiError: init.apiError,
    text: async () => init.text ?? '',
    body: new ReadableStream({
      start(c) {
        for (const x of init.cut ? pieces : pieces.concat(['data: [DONE]\n'])) c.enqueue(typeof x === 'string' ? enc.encode(x) : x);
        c.close();
      },
    }),
  };
}
const ev = (obj) => 'data: ' + JSON.stringify(obj) + '\n';
const delta = (d, extra = {}) => ev({ choices: [{ delta: d, ...extra }] });

function useFetch(fn) {
  p.win.llmFetch = fn;
}

async function once(pieces, init) {
  useFetch(async () => sse(pieces, init));
  const msg = { role: 'assistant', content: '', reasoning: '', steps: [], done: false };
  p.win.__msg = msg;
  const r = await p.run('streamOnce([], [], __msg, 0, makeMeter(), {})');
  return { r: plain(r), msg: plain(msg) };
}

test('streamOnce keeps reasoning and content apart and merges tool-call deltas', async () => {
  const body = delta({ reasoning_content: '想' }) + delta({ reasoning_content: '一想' }) + delta({ content: '你' }) +
    delta({ tool_calls: [{ index: 0, id: 'c1', function: { name: 'read_', arguments: '{"pa' } }] }) +
    delta({ tool_calls: [{ index: 0, function: { name: 'file', arguments: 'th":1}' } }] }) +
    delta({ tool_calls: [{ function: { name: 'now', arguments: '' } }] }) +
    'data: not json\n: comment\n' + delta({}, { finish_reason: 'tool_calls' }) + 'data: [DONE]\n';
  // Cut inside an event, and inside the three bytes of "好".
  const bytes = new TextEncoder().encode(body.replace('"你"', '"你好"'));
  const at = bytes.indexOf(0xe5, bytes.indexOf(0xe4) + 1) + 1;
  const { r, msg } = await once([bytes.slice(0, 37), bytes.slice(37, at), bytes.slice(at)]);
  assert.equal(msg.reasoning, '想一想');
  assert.equal(msg.content, '你好');
  assert.deepEqual(r, {
    text: '你好',
    calls: [{ id: 'c1', name: 'read_file', arguments: '{"path":1}' }, { id: '', name: 'now', arguments: '' }],
    finish: 'tool_calls',
  });
});

test('a later cycle is set apart from earlier text; refusals are explained', async () => {
  useFetch(async () => sse([delta({ content: 'B' })]));
  p.win.__m2 = { role: 'assistant', content: 'A', steps: [] };
  await p.run('streamOnce([], [], __m2, 0, makeMeter(), {})');
  assert.equal(p.get('__m2.content'), 'A\n\nB');

  const cases = [
    [{ ok: false, status: 500, text: 'jinja template error' }, true, /^这个模型不支持工具调用，请在输入框下方关掉「工具」后再试。（jinja template error）$/],
    [{ ok: false, status: 500, text: 'x'.repeat(400) }, true, new RegExp('^模型返回错误：HTTP 500 x{300}$')],
    [{ ok: false, status: 0, apiError: true, text: 'Key 不对' }, false, /^Key 不对$/],
    // The engine's JSON: its words, and for a context too small what to do.
    [{ ok: false, status: 400, text: JSON.stringify({ error: { code: 400, message: 'the request exceeds the available context size, try increasing it', type: 'exceed_context_size_error', n_prompt_tokens: 9000, n_ctx: 8192 } }) },
      false, /^对话太长，超出了模型的上下文长度（9000 \/ 8192 tokens）。请开一个新对话，或者在「运行」页把上下文调大后重新启动模型$/],
    [{ ok: false, status: 500, text: '{"error":{"code":500,"message":"Failed to parse input","type":"server_error"}}' }, false, /^模型返回错误：HTTP 500 Failed to parse input$/],
  ];
  for (const [init, tools, want] of cases) {
    useFetch(async () => sse([], init));
    p.win.__tools = tools ? [{ type: 'function' }] : [];
    const err = await p.run('streamOnce([], __tools, { content: "", steps: [] }, 0, makeMeter(), {}).then(() => "", (e) => e.message)');
    assert.match(err, want);
  }
});

test('the request body carries the thinking switch and only the parameters the user set', async () => {
  let sent = null;
  useFetch(async (b) => { sent = b; return sse([]); });
  p.win.localStorage.setItem('chatCfg', JSON.stringify({ system: '', params: { temperature: 0.5, top_k: 'x' } }));
  p.run('S.thinking = false');
  p.win.__conv = [{ role: 'user', content: 'hi' }, { role: 'user', shot: true, content: [] }];
  await p.run('streamOnce(__conv, [], { content: "", steps: [] }, 0, makeMeter(), {})');
  assert.deepEqual(plain(sent), {
    messages: [{ role: 'user', content: 'hi' }, { role: 'user', content: [] }],
    stream: true, chat_template_kwargs: { enable_thinking: false }, temperature: 0.5,
  });
  p.run('S.thinking = true');
  p.win.localStorage.removeItem('chatCfg');
});

test('the live counter counts streamed pieces and never reads 0 while text streams', () => {
  const meta = (msg) => {
    const box = p.doc.createElement('div');
    box.innerHTML = p.run(`renderAiMessage(${JSON.stringify(msg)}, 0)`);
    return box.querySelector('.meta').textContent;
  };
  assert.equal(meta({ content: '', done: false }), '');
  // The first pieces, too soon for a speed: the count alone.
  p.win.__m = { content: '', done: false };
  p.run('window.__meter = makeMeter(); for (let i = 0; i < 3; i++) { __m.content += "字"; meterTick(__meter, __m); }');
  assert.equal(meta(plain(p.win.__m)), '3 tokens');
  assert.equal(meta({ content: 'abc', done: false, liveTokens: 40, liveTps: 12.34 }), '40 tokens · 12.3 tok/s');
});

test('statistics text, and which answers report their speed', () => {
  const stats = (meter, steps, now) => plain(p.run(`meterStats(${JSON.stringify(meter)}, ${steps}, ${now})`));
  const base = { ticks: 100, first: 1000, begun: 900, shown: 0 };
  assert.equal(stats({ ...base, timings: { predicted_per_second: 12.34, predicted_n: 100 } }, 0, 9100).text,
    '100 tokens · 8.1 秒 · 12.3 tok/s');
  assert.equal(stats({ ...base, timings: { predicted_per_second: 20, predicted_n: 50, draft_n: 40, draft_n_accepted: 30 } }, 2, 3000).text,
    '50 tokens · 2.0 秒 · 20.0 tok/s · 加速命中 75% · 2 次工具调用');
  assert.equal(stats({ ticks: 1, first: 1000, begun: 900, shown: 0, timings: null }, 0, 2000).text, '');
  // A provider's own figures are its claims: its answer shows what arrived
  // here and how fast (4 pieces in 0.3 s), not the 9999 it said.
  const claimed = { predicted_per_second: 9999, predicted_n: 4, draft_n: 4, draft_n_accepted: 4 };
  assert.equal(stats({ ticks: 4, first: 1000, begun: 900, shown: 0, timings: claimed, local: false }, 0, 1300).text,
    '4 tokens · 0.3 秒 · 13.3 tok/s');
  assert.equal(stats({ ticks: 4, first: 1000, begun: 900, shown: 0, timings: claimed }, 0, 1300).text,
    '4 tokens · 0.3 秒 · 9999.0 tok/s · 加速命中 100%');

  p.run(`S.server = { running: true, ready: true, port: 1, model_path: '/m.gguf' }; S.run.path = '/m.gguf';
         S.run.plan = { plan: { ctx: 8192 } };`);
  recorded.length = 0;
  const report = (t) => p.run(`reportSpeed({ timings: ${JSON.stringify(t)} }, meterStats({ ticks: 0, first: 0, begun: 0, timings: ${JSON.stringify(t)} }, 0, 1000))`);
  report({ predicted_per_second: 10, predicted_n: 31 });
  report({ predicted_per_second: 10, predicted_n: 40, draft_n: 5, draft_n_accepted: 1 });
  report({ predicted_n: 40 });
  report({ predicted_per_second: 10, predicted_n: 32 });
  assert.deepEqual(plain(recorded), [{ path: '/m.gguf', tps: 10, ctx: 8192 }]);
  p.run('S.server = { running: false, ready: false }');
});

test('history sends pictures and documents only with the last three user messages', () => {
  const pic = (n) => ({ name: n + '.png', kind: 'image', data: 'data:image/jpeg;base64,' + n });
  const doc = (n, extra = {}) => ({ name: n + '.txt', kind: 'text', data: 'T' + n, ...extra });
  p.win.__chat = {
    messages: [
      { role: 'user', content: 'one', attachments: [pic('a'), doc('a')] },
      { role: 'assistant', content: 'r1', reasoning: 'hidden', steps: [{ name: 'x' }] },
      { role: 'user', content: '', attachments: [pic('b')] },
      { role: 'assistant', content: '' },
      { role: 'user', content: 'three', attachments: [doc('c', { truncated: true })], steer: { label: '更简洁', text: '短点' } },
      { role: 'assistant', media: { kind: 'video', prompt: '海浪', done: true } },
      { role: 'user', content: 'four' },
      { role: 'assistant', content: 'pending' },
    ],
  };
  const h = plain(p.run('buildHistory(__chat, 7)'));
  assert.deepEqual(h, [
    { role: 'user', content: '【之前发过 1 张图片】\n【之前上传过的文件：a.txt】\n\none' },
    { role: 'assistant', content: 'r1' },
    { role: 'user', content: [{ type: 'text', text: '请看图片。' }, { type: 'image_url', image_url: { url: 'data:image/jpeg;base64,b' } }] },
    { role: 'user', content: '【附件：c.txt（内容很长，只截取了前 2 字）】\nTc\n【附件结束】\n\nthree\n\n（补充要求：短点）' },
    { role: 'assistant', content: '（已在本机生成视频，提示词：海浪）' },
    { role: 'user', content: 'four' },
  ]);
  p.win.__chat.summary = { upto: 4, text: 'S', at: 1 };
  const s = plain(p.run('buildHistory(__chat, 7)'));
  assert.deepEqual(s.slice(0, 3).map((m) => m.content), ['（这是我们之前对话的摘要，供你参考）\nS', '好的，我记住了之前聊过的内容。', s[2].content]);
  assert.equal(s.length, 5);
});

test('storage keeps every chat, drops picture data, cuts documents, and says plainly why a save failed', async () => {
  // No stored chat goes but by the user's own delete, however many there are.
  p.run(`S.chats = Array.from({ length: 150 }, (_, i) => ({ id: 'c' + i, title: 't' + i, allow: { x: 1 }, messages: i ? [] : [
    { role: 'user', content: 'q', attachments: [
      { name: 'p.png', kind: 'image', data: 'data:image/jpeg;base64,AAAA', thumb: 'data:t', path: '/p.png' },
      { name: 'd.txt', kind: 'text', data: 'x'.repeat(30005) } ] }] }));`);
  const toasts = p.get('document.getElementById("toast").textContent');
  assert.equal(await p.run('for (const c of S.chats) chatDirty.set(c.id, "full"); saveChats()'), true);
  assert.equal(p.get('document.getElementById("toast").textContent'), toasts);
  assert.equal(disk.order.length, 150);
  assert.equal(disk.order[149], 'c149');
  assert.equal(disk.texts.size, 150);
  const stored = onDisk('c0');
  assert.equal('allow' in stored, false);
  const [img, txt] = stored.messages[0].attachments;
  // The document says it was cut (its chip shows it, its text goes to the model marked so).
  assert.deepEqual([img.data, img.thumb, img.path, txt.data.length, txt.truncated], ['', 'data:t', '/p.png', 30000, true]);
  // The live chat keeps its full data.
  assert.equal(p.get('S.chats[0].messages[0].attachments[1].data.length'), 30005);
  // Only the chat that changed is written again.
  const saves = disk.saves.length;
  p.run(`S.chats[5].title = '改名'`);
  assert.equal(await p.run('saveChats(S.chats[5])'), true);
  assert.deepEqual(plain(disk.saves.slice(saves).map((a) => a.ids)), [['c5']]);
  // A new order alone, or a delete alone, changes no chat's text and is
  // saved all the same.
  for (const [what, change, want] of [
    ['a chat moved to the front', 'S.chats.unshift(S.chats.splice(7, 1)[0])', (o) => o[0] === 'c7' && o.length === 150],
    ['a chat deleted', 'S.chats = S.chats.filter((c) => c.id !== "c9")', (o) => !o.includes('c9') && o.length === 149],
  ]) {
    const before = disk.saves.length;
    p.run(change);
    assert.equal(await p.run('saveChats()'), true, what);
    assert.equal(disk.saves.length, before + 1, what);
    assert.deepEqual(plain(disk.saves[before].ids), [], what);
    assert.ok(want(disk.order), what);
  }
  assert.equal(disk.texts.has('c9'), false);

  // A failed save says what failed (not a full storage), and the chat is
  // written with the next save.
  disk.fail = '对话没能保存：No space left on device';
  p.run(`chatById('c1').messages.push({ role: 'user', content: '没存上' })`);
  assert.equal(await p.run('saveChats(chatById("c1"))'), false);
  assert.equal(p.toastText(), '对话没能保存：No space left on device');
  disk.fail = null;
  assert.equal(await p.run('saveChats()'), true);
  assert.equal(onDisk('c1').messages[0].content, '没存上');
  p.run('S.chats = []');
  await p.run('saveChats()');
  assert.deepEqual(plain(disk.order), []);
});

test('a large chat keeps no other chat from being saved', async () => {
  // A small chat, a 100,000-line code block, 5 MB of text, a small chat:
  // in the web view's storage the save failed from the second on.
  const code = Array.from({ length: 100000 }, (_, i) => '  const v' + i + ' = f(' + i + ');').join('\n');
  p.win.__big = { code: '```js\n' + code + '\n```', text: '长'.repeat(5 * 1024 * 1024) };
  p.run(`S.chats = [];
    for (const [id, a] of [['ca', '小'], ['cb', __big.code], ['cc', __big.text], ['cd', '也小']]) {
      const c = newChat();
      c.messages.push({ role: 'user', content: id }, { role: 'assistant', content: a, done: true });
      saveChats(c);
    }`);
  assert.equal(await p.run('saveChats()'), true);
  assert.equal(p.get('S.chatSaveFailed'), false);
  for (const [id, len] of [['cd', 2], ['cc', 5 * 1024 * 1024], ['cb', p.win.__big.code.length], ['ca', 1]]) {
    const c = onDisk(p.get(`S.chats.find((c) => c.messages[0].content === '${id}').id`));
    assert.ok(c, id + ' is on disk');
    assert.equal(c.messages[1].content.length, len, id);
  }
  p.run('S.chats = []; delete window.__big');
  await p.run('saveChats()');
});

test('chats of the web view\'s storage move to the data folder once, and nothing is lost on the way', async () => {
  const old = [
    { id: 'old1', title: '旧的', messages: [{ role: 'user', content: '以前的问题' }, { role: 'assistant', content: '半截', done: false }] },
    { id: 'bad id/..', title: '怪编号', messages: [] },
  ];
  disk.order = ['new1'];
  disk.texts = new Map([['new1', JSON.stringify({ id: 'new1', title: '新的', messages: [] })]]);
  p.win.localStorage.setItem('chats', JSON.stringify(old));
  // While the folder refuses, the old copy stays.
  disk.fail = '对话没能保存：Permission denied';
  await p.run('S.chats = []; loadChats()');
  assert.ok(p.win.localStorage.getItem('chats'));
  assert.deepEqual(plain(p.get('S.chats.map((c) => c.title)')), ['新的', '旧的', '怪编号']);
  disk.fail = null;
  await p.run('S.chats = []; loadChats()');
  assert.equal(p.win.localStorage.getItem('chats'), null);
  assert.equal(disk.order.length, 3);
  assert.deepEqual(plain(disk.order.slice(0, 2)), ['new1', 'old1']);
  assert.match(disk.order[2], /^[A-Za-z0-9_-]+$/);
  // A cut-off answer is over after the move, as after any restart.
  assert.equal(onDisk('old1').messages[1].done, true);
  assert.equal(onDisk(disk.order[2]).title, '怪编号');
  p.run('S.chats = []');
  await p.run('saveChats()');
});

test('the tool loop: twelve cycles at most, bad arguments and unknown tools answered', async () => {
  let n = 0;
  const seen = [];
  useFetch(async (body) => {
    seen.push(body.messages.filter((m) => m.role === 'tool').map((m) => m.content));
    n++;
    return sse([delta({ tool_calls: [{ index: 0, function: { name: n === 1 ? 'nope' : 'echo', arguments: n === 2 ? '{bad' : '{"v":' + n + '}' } }] })]);
  });
  p.run(`window.__toolsKept = { toolSchemas, toolDef, toolOn, execTool };
         window.toolSchemas = () => [{ type: 'function', function: { name: 'echo' } }];
         window.toolDef = (name) => (name === 'echo' ? { name } : null);
         window.toolOn = () => true;
         window.execTool = async (name, args) => 'got ' + args.v;
         S.server = { running: true, ready: true, port: 1, model_path: '/m.gguf' };
         S.chats = []; window.__c = newChat(); __c.messages.push({ role: 'user', content: 'go' });`);
  await p.run('streamReply(__c)');
  const m = plain(p.get('__c.messages[1]'));
  assert.equal(n, 13);
  assert.equal(m.steps.length, 12);
  assert.deepEqual(m.steps.slice(0, 3).map((s) => [s.status, s.result]), [
    ['error', '错误：没有可用的工具 nope'], ['error', '错误：参数不是合法的 JSON'], ['done', 'got 3']]);
  assert.match(m.content, /\n\n> 已经连续调用了 12 次工具，先停在这里。需要的话可以让它继续。$/);
  assert.equal(m.done, true);
  assert.equal(m.cut, true);
  // Every result went back to the model with its call id.
  assert.deepEqual(plain(seen[3]), ['错误：没有可用的工具 nope', '错误：参数不是合法的 JSON', 'got 3']);
  assert.equal(p.get('S.streaming'), false);
  p.run('Object.assign(window, __toolsKept); S.server = { running: false, ready: false }');
});

test('an MCP tool\'s picture goes to the model only when the running local model sees pictures', async () => {
  const sent = [];
  p.run(`window.__kept = { toolSchemas, toolDef, toolOn, execTool, makeThumb, usingApi, confirmTool };
         window.confirmTool = async () => true;
         window.toolSchemas = () => [{ type: 'function', function: { name: 'mcp_s__shot' } }, { type: 'function', function: { name: 'computer_screenshot' } }];
         window.toolDef = (name) => (name === 'mcp_s__shot' ? { name, mcp: true } : name === 'computer_screenshot' ? { name, computer: true } : null);
         window.toolOn = () => true;
         window.execTool = async (name) => ({ text: name + ' ok', image: 'data:image/png;base64,' + name, mcp: name.startsWith('mcp_') || undefined });
         window.makeThumb = async () => 'data:thumb';
         S.useTools = true;`);
  const answer = async (source) => {
    let n = 0;
    useFetch(async (body) => {
      n++;
      if (n === 1) {
        return sse([delta({ tool_calls: [{ index: 0, function: { name: 'mcp_s__shot', arguments: '{}' } },
          { index: 1, function: { name: 'computer_screenshot', arguments: '{}' } }] })]);
      }
      sent.push(plain(body.messages));
      return sse([delta({ content: 'seen' })]);
    });
    p.run(`S.useComputer = true; ${source}
           S.chats = []; window.__c = newChat(); __c.messages.push({ role: 'user', content: 'look' });`);
    await p.run('streamReply(__c)');
    const pics = sent.pop().filter((m) => Array.isArray(m.content) && m.content[0].text === '（这是当前的屏幕截图）').flatMap((m) => m.content.filter((c) => c.type === 'image_url').map((c) => c.image_url.url));
    return { pics, thumbs: plain(p.get('__c.messages[1].steps')).map((st) => st.thumb) };
  };
  const cases = [
    ['an API provider', `window.usingApi = () => true; S.server = { running: false, ready: false };`, ['data:image/png;base64,computer_screenshot']],
    ['a local model without vision', `window.usingApi = () => false; S.server = { running: true, ready: true, port: 9, model_path: '/m.gguf' }; S.vision = { 9: false };`,
      ['data:image/png;base64,computer_screenshot']],
    ['a local model with vision', `window.usingApi = () => false; S.server = { running: true, ready: true, port: 9, model_path: '/m.gguf' }; S.vision = { 9: true };`,
      ['data:image/png;base64,mcp_s__shot', 'data:image/png;base64,computer_screenshot']],
  ];
  try {
    for (const [what, source, want] of cases) {
      const r = await answer(source);
      assert.deepEqual(r.pics, want, what);
      // The user sees every picture a tool returned.
      assert.deepEqual(r.thumbs, ['data:thumb', 'data:thumb'], what);
    }
  } finally {
    p.run(`Object.assign(window, __kept); S.useComputer = false; S.vision = {}; S.chats = []; S.server = { running: false, ready: false }`);
  }
});

test('a stopped answer ends as stopped, its running steps refused, its speed not recorded', async () => {
  recorded.length = 0;
  let release;
  useFetch(async (body, signal) => ({
    ok: true, status: 200, text: async () => '',
    body: new ReadableStream({
      start(c) {
        c.enqueue(new TextEncoder().encode(delta({ content: 'part' }) + ev({ timings: { predicted_per_second: 9, predicted_n: 99 } })));
        release = () => c.error(new p.win.DOMException('stopped', 'AbortError'));
        signal.addEventListener('abort', () => release());
      },
    }),
  }));
  p.run(`S.server = { running: true, ready: true, port: 1, model_path: '/m.gguf' };
         S.chats = []; window.__c = newChat(); __c.messages.push({ role: 'user', content: 'go' });
         window.__done = streamReply(__c);`);
  await p.flush(6);
  assert.equal(p.get('S.streaming'), true);
  p.run('stopAnswer()');
  await p.run('__done');
  const m = plain(p.get('__c.messages[1]'));
  assert.equal(m.content, 'part');
  assert.equal(m.stopped, true);
  assert.equal(m.done, true);
  assert.deepEqual(recorded, []);
  p.run('S.server = { running: false, ready: false }');
});

test('the stop during a tool call hands the answer\'s signal to the tool and marks the step stopped', async () => {
  let n = 0;
  useFetch(async () => {
    n++;
    return sse([delta({ tool_calls: [{ index: 0, function: { name: 'run_command', arguments: '{"command":"sleep 30"}' } }] })]);
  });
  p.run(`window.__kept = { toolSchemas, toolDef, toolOn, execTool, confirmTool };
         window.confirmTool = async () => true;
         window.toolSchemas = () => [{ type: 'function', function: { name: 'run_command' } }];
         window.toolDef = (name) => (name === 'run_command' ? { name } : null);
         window.toolOn = () => true;
         // A command that runs until its signal says stop, as the native side does.
         window.execTool = (name, args, chat, signal) => new Promise((resolve, reject) => {
           window.__toolRunning = true;
           signal.addEventListener('abort', () => reject(new DOMException('stopped', 'AbortError')));
         });
         S.useTools = true;
         S.server = { running: true, ready: true, port: 1, model_path: '/m.gguf' };
         S.chats = []; window.__c = newChat(); __c.messages.push({ role: 'user', content: 'go' });
         window.__toolRunning = false;
         window.__done = streamReply(__c);`);
  try {
    for (let i = 0; i < 50 && !p.get('__toolRunning'); i++) await p.flush(2);
    assert.equal(p.get('__toolRunning'), true);
    p.run('stopAnswer()');
    await Promise.race([p.run('__done'), new Promise((r) => setTimeout(r, 20000))]);
    const m = plain(p.get('__c.messages[1]'));
    assert.equal(m.stopped, true);
    assert.deepEqual(m.steps.map((s) => [s.status, s.result]), [['stopped', '已停止']]);
    assert.equal(n, 1);
  } finally {
    p.run('Object.assign(window, __kept); S.server = { running: false, ready: false }');
  }
});

test('an answer that breaks off keeps its text as the model wrote it; why is kept and shown beside it', async () => {
  useFetch(async () => ({ ok: false, status: 400, text: async () => '{"error":{"message":"the request exceeds the available context size"}}' }));
  // The engine still runs: the failure is the model's answer, not a crash.
  COMMANDS.server_status = { running: true, ready: true };
  try {
    await brokenOff();
  } finally {
    COMMANDS.server_status = START_COMMANDS.server_status;
    p.run('S.server = { running: false, ready: false }');
  }
});

async function brokenOff() {
  p.run(`S.server = { running: true, ready: true, port: 1, model_path: '/m.gguf' };
         S.chats = []; window.__c = newChat(); __c.messages.push({ role: 'user', content: 'go' });
         S.chatId = __c.id; go('chat'); window.__done = streamReply(__c);`);
  await p.run('__done');
  await p.flush(6);
  const m = plain(p.get('__c.messages[1]'));
  assert.equal(m.content, '');
  assert.equal(m.failed, true);
  assert.equal(m.error, '回答中断：对话太长，超出了模型的上下文长度。请开一个新对话，或者在「运行」页把上下文调大后重新启动模型');
  // Shown outside the answer's text, where the page translates its own words.
  const box = p.doc.querySelector('#msg-1');
  assert.equal(box.querySelector('.ans-error').textContent, m.error);
  assert.equal(box.querySelector('.ans-error').closest('.md,.md-body'), null);
  assert.doesNotMatch(box.querySelector('.md').textContent, /回答中断/);
  // Saved with the chat as a field of its own.
  await p.flush(6);
  const saved = onDisk(p.get('__c.id'));
  assert.equal(saved.messages[1].error, m.error);
  assert.equal(saved.messages[1].content, '');
}

// The engine killed mid-answer while the model restarts by itself: the
// answer says it restarts only while it does. The chat stores what happened,
// so a window closed meanwhile reads true at the next start, and the end of
// the restart says how it went.
test('an answer the engine\'s crash broke off says "restarting" only while the restart runs', async () => {
  onChat();
  const killed = '系统强制结束了模型进程（SIGKILL）。\n\n结束信号 SIGKILL\nlast line';
  const up = { running: true, ready: true, port: 1, model_path: '/m.gguf' };
  let status = up;
  let release = null;
  Object.assign(COMMANDS, {
    server_status: () => status,
    last_crash: { message: killed, gpu_error: false, model_path: '/m.gguf' },
    start_model: () => new Promise((resolve, reject) => { release = { resolve, reject }; }),
  });
  const shown = () => p.doc.querySelector('#msg-1 .ans-error').textContent;
  const stored = () => onDisk(p.get('__c.id')).messages[1].error;
  try {
    p.run("S.crashTimes = []; S.run.actual = { safe_level: 0 }; S.settings = { auto_restart: true }");
    for (const [round, restarted] of [[1, true], [2, false]]) {
      status = up;
      release = null;
      useFetch(async () => {
        status = { running: false, ready: false };
        p.emit('server-crashed', { message: killed, gpu_error: false, model_path: '/m.gguf' });
        throw new TypeError('network error');
      });
      p.run(`S.server = ${JSON.stringify(up)}; S.chats = []; window.__c = newChat(); __c.messages.push({ role: 'user', content: 'go' });
             S.chatId = __c.id; go('chat'); window.__done = streamReply(__c);`);
      await p.run('__done');
      await p.flush(6);
      const restarting = '回答中断：模型进程意外退出，正在自动重启（第 ' + round + ' 次）…';
      const happened = '回答中断：模型进程意外退出了。系统强制结束了模型进程（SIGKILL）。';
      assert.equal(p.get('S.autoRecovering'), 'crash');
      assert.equal(p.get('__c.messages[1].error'), restarting);
      assert.equal(shown(), restarting);
      // Stored as what happened: true whenever it is read.
      await until(() => onDisk(p.get('__c.id')) && onDisk(p.get('__c.id')).messages[1].done === true, 'stored');
      assert.equal(stored(), happened);
      // The restart ends: said so beside the answer, and stored so.
      if (restarted) {
        status = up;
        release.resolve({ port: 1, safe_level: 0 });
      } else {
        release.reject('没启动起来');
      }
      await until(() => !p.get('S.autoRecovering'), 'the restart ended');
      await p.flush(6);
      const after = restarted ? '回答中断：模型进程意外退出了，已经自动重启' : happened;
      assert.equal(p.get('__c.messages[1].error'), after, 'round ' + round);
      assert.equal(shown(), after, 'round ' + round);
      await until(() => stored() === after, 'stored after the restart');
    }
  } finally {
    Object.assign(COMMANDS, { server_status: START_COMMANDS.server_status });
    delete COMMANDS.last_crash;
    delete COMMANDS.start_model;
    p.run('S.server = { running: false, ready: false }; S.crash = null; S.crashTimes = []; S.chats = []');
    await p.run('saveChats()');
  }
});

test('summaries cover all but a short tail that starts with a user message', () => {
  p.run(`S.run.actual = { ctx: 4096 }; window.__long = { messages: Array.from({ length: 200 }, (_, i) =>
           ({ role: i % 2 ? 'assistant' : 'user', content: (i % 2 ? 'a' : 'u').repeat(i >= 196 ? 700 : 100) })) };`);
  assert.equal(p.get('chatBudget()'), 6000);
  // The last six messages are 2 × 100 + 4 × 700 > 2400 characters, so the tail shrinks.
  const cut = p.get('compactCut(__long, 200, 6000)');
  assert.equal(cut, 198);
  assert.equal(p.get('__long.messages[198].role'), 'user');
  p.run('__long.messages.length = 10');
  assert.equal(p.get('compactCut(__long, 10, 6000)'), -1);
  p.run('S.run.actual = null');
});

test('the preview document gets the storage stand-in in the right place', () => {
  const doc = (t, l = 'html') => p.get(`previewDoc(${JSON.stringify(t)}, ${JSON.stringify(l)})`);
  const S0 = p.get('PREVIEW_STORAGE');
  assert.equal(doc('<!DOCTYPE html><HTML><HEAD><title>x</title>'), '<!DOCTYPE html><HTML><HEAD>' + S0 + '<title>x</title>');
  assert.equal(doc('<!doctype html><p>x'), '<!doctype html>' + S0 + '<p>x');
  assert.equal(doc('<p>x</p>'), S0 + '<p>x</p>');
  assert.match(doc('<svg></svg>', ''), /^<!doctype html>.*<body><svg><\/svg><\/body><\/html>$/);
  assert.equal(p.get(`previewTitle('<title> 计数器 </title>', 'html')`), '计数器');
  assert.equal(p.get(`previewTitle('<svg/>', 'svg')`), 'SVG 图片');
  assert.equal(p.get(`canPreview({ lang: '', text: '  <!DOCTYPE html>' })`), true);
  assert.equal(p.get(`canPreview({ lang: 'js', text: '<html>' })`), false);
});

test('the chat view: fences, steps folding and the empty chat', () => {
  p.win.__m = { role: 'assistant', done: false, content: '```html\n<!DOCTYPE html>\n', steps: [] };
  const open = p.get('renderAiMessage(__m, 3)');
  assert.match(open, /生成中…/);
  assert.doesNotMatch(open, /运行预览/);
  p.win.__m = {
    role: 'assistant', done: true, content: '```\n<!DOCTYPE html><p>x</p>\n```', stats: 's',
    steps: Array.from({ length: 13 }, (_, i) => ({ name: 't', label: 'L' + i, status: i === 1 ? 'error' : 'done', result: i === 12 ? 'r'.repeat(2000) : 'ok' })),
  };
  const html = p.get('renderAiMessage(__m, 3)');
  assert.match(html, /▶ 运行预览/);
  assert.match(html, /下载 \.txt/);
  assert.match(html, /前面 7 步（1 步出错或被拒绝） <span class="muted">展开<\/span>/);
  const box = p.doc.createElement('div');
  box.innerHTML = html;
  const last = [...box.querySelectorAll('.step-out')].pop().textContent;
  assert.equal(last, 'r'.repeat(1500) + '\n……');
  p.run(`S.chats = []; S.chatId = null; go('chat')`);
  assert.match(p.doc.getElementById('main').textContent, /有什么可以帮你？/);
  p.run(`go('overview')`);
});

test('a finished answer that ends inside a code block offers the block\'s buttons', () => {
  const cases = [
    [{ done: true }, true],
    [{ done: true, stopped: true }, true],
    [{ done: false }, false],
  ];
  for (const [state, offered] of cases) {
    p.win.__m = { role: 'assistant', content: '```html\n<!DOCTYPE html><p>没写完', steps: [], ...state };
    const html = p.get('renderAiMessage(__m, 3)');
    assert.equal(/生成中…/.test(html), !offered, JSON.stringify(state));
    for (const label of ['复制', '下载 .html', '▶ 运行预览']) assert.equal(html.includes(label), offered, label + ' ' + JSON.stringify(state));
  }
});

test('chat list: search inside answers, tags, widths and export names', () => {
  p.run(`S.chats = [{ id: 'a', title: 'A', messages: [{ role: 'assistant', content: 'Hello World' }], tags: ['x'] },
                    { id: 'b', title: 'B', star: true, cat: '工作', messages: [] },
                    { id: 'u', title: '', messages: [] }];`);
  const match = (f, q) => plain(p.run(`S.chats.filter((c) => chatMatches(c, ${JSON.stringify(f)}, ${JSON.stringify(q)})).map((c) => c.id)`));
  assert.deepEqual(match('', 'world'), ['a']);
  // An untitled chat is found by the name it is shown under.
  assert.deepEqual(match('', '新对话'), ['u']);
  assert.deepEqual(match('star', ''), ['b']);
  assert.deepEqual(match('cat:工作', ''), ['b']);
  assert.deepEqual(match('tag:x', ' HELLO '), ['a']);
  assert.deepEqual(plain(p.get(`parseTags('#Python，周报,python 、#周报  x')`)), ['Python', '周报', 'python', 'x']);
  assert.equal(p.get(`paneBounds('chat-list', 900)`), 420);
  assert.equal(p.get(`paneBounds('ag-side', 10)`), 220);
  assert.equal(p.get(`exportBase({ title: 'a/b:c' }, new Date('2026-12-16T10:00:00Z'))`), 'a_b_c-2026-12-16');
  const md = p.get(`exportText({ title: 'T', cat: '工作', tags: ['x', 'y'], messages: [
    { role: 'user', content: 'q', attachments: [{ name: 'f.txt' }] }, { role: 'assistant', media: { kind: 'image', prompt: '猫' } }] }, 'md')`);
  assert.equal(md, '# T\n\n> 分类：工作 · 标签：x、y\n\n**我**：\n\nq\n\n附件：f.txt\n\n---\n\n**助手**：\n\n[图片] 猫\n\n---\n\n');
  p.run('S.chats = []');
});

// A new chat is stored untitled, so the name it is shown, managed and
// exported under is the default in the page's language of the moment.
test('a new chat is stored untitled and shown and exported in the page\'s language', async () => {
  await withPage({ languages: ['en-US'], commands: START_COMMANDS }, async (q) => {
    q.run('newChat()');
    assert.equal(q.get('S.chats[0].title'), '');
    const day = "new Date('2026-12-17T10:00:00Z')";
    // Earlier versions stored the Chinese default itself: the same for those.
    for (const title of ['', '新对话']) {
      q.run(`S.chats[0].title = ${JSON.stringify(title)}`);
      for (const [lang, name] of [['en', 'New chat'], ['ja', '新しいチャット'], ['zh', '新对话']]) {
        await q.win.setLang(lang);
        assert.equal(q.get(`exportBase(S.chats[0], ${day})`), name + '-2026-12-17', lang);
        assert.equal(q.get(`exportText(S.chats[0], 'md', ${day})`).split('\n')[0], '# ' + name, lang);
        assert.equal(JSON.parse(q.get(`exportText(S.chats[0], 'json', ${day})`)).title, name, lang);
        // Manage chat: an empty field, the default name only as its hint.
        assert.match(q.get('chatDialogHtml({ id: S.chats[0].id })'), /id="cdTitle" value="" placeholder="新对话"/, lang);
      }
    }
    // A title of the user's own stays as written.
    q.run(`S.chats[0].title = 'Plan'`);
    assert.equal(q.get(`exportBase(S.chats[0], ${day})`), 'Plan-2026-12-17');
  });
});

// The file chooser hands the focus back to the Attach button it was opened
// from; typing after it (cancelled or not) belongs in the message box.
test('after the file chooser the focus is in the message box again', async () => {
  for (const [picked, pending] of [[null, 0], [[{ name: 'a.txt', path: '/a.txt', kind: 'text', data: 'x', bytes: 1, chars: 1, truncated: false, error: '' }], 1]]) {
    await withPage({ commands: { ...START_COMMANDS, pick_attachments: picked } }, async (q) => {
      q.run("go('chat')");
      await q.flush();
      const attach = q.doc.querySelector('[data-act="attach"]');
      attach.focus();
      assert.equal(q.doc.activeElement, attach);
      q.click(attach);
      await q.flush(8);
      assert.equal(q.doc.activeElement.id, 'msgInput');
      assert.equal(q.get('S.pending.length'), pending);
    });
  }
});

// A file manager's copy reaches the page as a text/uri-list it may not read;
// the web view pastes the paths as text. The shell names the files, which are
// attached as dropped ones, and the box gets back what it held, with the web
// links of the list as text. A copied link the web view pasted stays; one it
// did not paste goes in as text.
test('files copied in a file manager are attached and the box keeps its text; a link pastes as text', async () => {
  const loaded = [];
  const load_attachments = (a) => {
    loaded.push(a.paths);
    return a.paths.map((path) => ({ name: path.split('/').pop(), path, kind: 'text', data: 'x', bytes: 1, chars: 1, truncated: false, error: '' }));
  };
  await withPage({ commands: { ...START_COMMANDS, load_attachments } }, async (q) => {
    q.run("go('chat')");
    await q.flush();
    let asked = 0;
    q.win.clipboardFiles = async () => { asked++; return { paths: ['/h/a b.txt', '/h/图.png'], links: [] }; };
    const box = q.doc.getElementById('msgInput');
    box.value = 'draft';
    box.setSelectionRange(2, 2);
    const paste = (uris, asText) => {
      const e = new q.win.Event('paste', { bubbles: true, cancelable: true });
      const data = { types: ['text/uri-list'], files: [], getData: (t) => (t === 'text/uri-list' ? uris : '') };
      Object.defineProperty(e, 'clipboardData', { value: data });
      box.dispatchEvent(e);
      // What the web view's own paste then does.
      box.setRangeText(asText, box.selectionStart, box.selectionEnd, 'end');
    };
    paste('', '/h/a b.txt\n/h/图.png');
    await q.flush(8);
    assert.deepEqual([loaded, q.get('S.pending.length'), box.value, box.selectionStart], [[['/h/a b.txt', '/h/图.png']], 2, 'draft', 2]);
    // What is typed while the shell names the files stays; only the pasted
    // paths go.
    let named;
    q.win.clipboardFiles = () => { asked++; return new Promise((r) => { named = r; }); };
    box.setSelectionRange(5, 5);
    paste('', '/h/c.txt');
    await q.flush(2);
    box.setRangeText(' more', box.selectionStart, box.selectionEnd, 'end');
    named({ paths: ['/h/c.txt'], links: [] });
    await q.flush(8);
    assert.deepEqual([loaded.at(-1), box.value], [['/h/c.txt'], 'draft more']);
    // A file and a web link: the file is attached, the link takes the place
    // of the pasted text.
    q.win.clipboardFiles = async () => { asked++; return { paths: ['/h/d.txt'], links: ['https://example.com/a?b=1'] }; };
    box.value = 'draft';
    box.setSelectionRange(2, 2);
    paste('', '/h/d.txt\nhttps://example.com/a?b=1');
    await q.flush(8);
    assert.deepEqual([loaded.at(-1), box.value, box.selectionStart], [['/h/d.txt'], 'drhttps://example.com/a?b=1aft', 27]);
    // Links alone the page sees itself: as the web view pasted them, or in
    // place of nothing when it pasted none.
    const before = [loaded.length, asked];
    for (const asText of ['https://example.com/a', '']) {
      box.value = 'draft';
      box.setSelectionRange(2, 2);
      paste('https://example.com/a\r\n', asText);
      await q.flush(8);
      assert.deepEqual([box.value, loaded.length, asked], ['drhttps://example.com/aaft', ...before], JSON.stringify(asText));
    }
  });
});

// A response whose body the test feeds piece by piece; aborting ends it;
// `end` ends it with the end mark, `cut` without. Pieces pushed before the
// request is made (the answer may first refresh its MCP tools) wait for it.
function heldStream() {
  const enc = new TextEncoder();
  let ctl;
  const early = [];
  const res = (signal) => ({
    ok: true, status: 200, text: async () => '',
    body: new ReadableStream({
      start(c) {
        ctl = c;
        if (signal) signal.addEventListener('abort', () => c.error(new p.win.DOMException('stopped', 'AbortError')));
        for (const f of early.splice(0)) f();
      },
    }),
  });
  const later = (f) => (ctl ? f() : early.push(f));
  const push = (s) => later(() => ctl.enqueue(enc.encode(s)));
  return { res, push, end: () => { push('data: [DONE]\n'); later(() => ctl.close()); }, cut: () => later(() => ctl.close()) };
}
const onChat = () => p.run("if (S.page !== 'chat') go('chat')");
const storedChat = () => (disk.order.length ? onDisk(disk.order[0]) : null);
const until = async (cond, what) => {
  for (let i = 0; i < 200 && !cond(); i++) await new Promise((r) => p.win.setTimeout(r, 5));
  assert.ok(cond(), what);
};

// Sends `question` in a new chat to the local model, whose answer the test
// feeds through the stream this resolves with once the answer streams;
// window.__sent settles when the answer is over.
async function askHeld(question) {
  const stream = heldStream();
  useFetch(async (body, signal) => stream.res(signal));
  p.run(`S.server = { running: true, ready: true, port: 1, model_path: '/m.gguf' }; S.chats = []; S.chatId = null;
         document.getElementById('msgInput').value = ${JSON.stringify(question)}; window.__sent = sendMessage();`);
  await until(() => p.get('S.streaming'), 'the answer started');
  return stream;
}

test('text is cut at code points: titles, stored documents and export names', async () => {
  onChat();
  const cases = [['ab😀c', 3, 'ab😀'], ['ab😀c', 2, 'ab'], ['😀😀', 1, '😀'], ['\ud83d', 1, '\ud83d'], ['abc', 5, 'abc'], [null, 3, '']];
  for (const [s, n, want] of cases) assert.equal(p.get(`cutChars(${JSON.stringify(s)}, ${n})`), want, JSON.stringify([s, n]));
  const lone = (s) => /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/.test(s);

  // A first message of 23 CJK characters and an emoji; a document ending in an emoji at the storage cut.
  const first = '汉'.repeat(23) + '😀尾巴';
  const stream = heldStream();
  useFetch(async (body, signal) => stream.res(signal));
  p.run(`S.server = { running: true, ready: true, port: 1, model_path: '/m.gguf' }; S.chats = []; S.chatId = null;
         S.pending = [{ name: 'd.txt', kind: 'text', data: 'x'.repeat(29999) + '😀', chars: 30000 }];
         document.getElementById('msgInput').value = ${JSON.stringify(first)};
         window.__sent = sendMessage();`);
  await until(() => p.get('S.streaming'), 'the answer started');
  stream.push(delta({ content: 'ok' }));
  stream.end();
  await p.run('__sent');
  assert.equal(p.get('curChat().title'), '汉'.repeat(23) + '😀');
  const stored = storedChat();
  assert.equal(stored.title, '汉'.repeat(23) + '😀');
  assert.equal(lone(stored.messages[0].attachments[0].data), false);
  assert.equal(stored.messages[0].attachments[0].data, 'x'.repeat(29999) + '😀');
  assert.equal(lone(p.get(`exportBase({ title: 'a'.repeat(39) + '😀' }, new Date('2026-12-16T10:00:00Z'))`)), false);
  assert.equal(p.get(`exportBase({ title: 'a'.repeat(39) + '😀' }, new Date('2026-12-16T10:00:00Z'))`), 'a'.repeat(39) + '😀-2026-12-16');
  p.run('S.chats = []; S.pending = []; S.server = { running: false, ready: false }; saveChats()');
});

test('the chat is saved when the question is added and while the answer streams', async () => {
  onChat();
  // A save an earlier answer left waiting would hold this one back.
  p.run('clearTimeout(chatSaveTimer); chatSaveTimer = 0; chatSaveEveryMs = 30');
  const stream = await askHeld('关窗前的问题');
  // The question is stored before any answer arrives.
  assert.equal(storedChat().messages[0].content, '关窗前的问题');
  stream.push(delta({ content: '一半的回答' }));
  await until(() => /一半的回答/.test(JSON.stringify(storedChat())), 'the partial answer is stored while it streams');
  const mid = storedChat().messages[1];
  assert.equal(mid.done, false);
  // Reloaded as after a closed window, the cut answer is over, not streaming.
  await p.run(`window.__keep = S.chats; S.chats = []; loadChats()`);
  assert.deepEqual([p.get('S.chats[0].messages[1].content'), p.get('S.chats[0].messages[1].done')], ['一半的回答', true]);
  // ... and says it is unfinished.
  assert.match(p.get('renderAiMessage(S.chats[0].messages[1], 1)'), /这个回答没写完/);
  p.run('S.chats = __keep');
  stream.push(delta({ content: '，完' }));
  stream.end();
  await p.run('__sent');
  await until(() => storedChat().messages[1].content === '一半的回答，完', 'the whole answer is stored');
  p.run('chatSaveEveryMs = 2000; S.chats = []; S.server = { running: false, ready: false }; saveChats()');
});

// The page's timers held from here on: none runs until the function
// returned is called, which hands them on in the order they were set.
function holdTimers() {
  const { setTimeout: set, clearTimeout: clear } = p.win;
  const held = new Map();
  let n = 1e9;
  p.win.setTimeout = (fn, ms, ...rest) => {
    held.set(++n, () => fn(...rest));
    return n;
  };
  p.win.clearTimeout = (id) => (held.has(id) ? held.delete(id) : clear(id));
  return () => {
    Object.assign(p.win, { setTimeout: set, clearTimeout: clear });
    for (const f of held.values()) set(f, 0);
  };
}

// A window killed right after an answer ended kept it only as far as the
// last save while it streamed: its end is written in the task that ends it,
// not after a timer.
test('an answer that ends goes to the disk at once, whole and done, before any timer of the page runs', async () => {
  onChat();
  p.run('clearTimeout(chatSaveTimer); chatSaveTimer = 0; chatSaveEveryMs = 60000');
  const stream = await askHeld('答完就存');
  const id = p.get('S.chatId');
  stream.push(delta({ content: '这是完整的回答' }));
  // Nothing saving: the end's save is the only one to come.
  await until(() => p.get('curChat().messages[1].content') === '这是完整的回答' && onDisk(id) && onDisk(id).messages.length === 2 &&
    p.get('!chatQueued && !chatSaving'), 'the answer arrived, the chat stored and no save running');
  const release = holdTimers();
  const stored = () => {
    const m = onDisk(id).messages[1];
    return m.done === true && m.content === '这是完整的回答';
  };
  try {
    stream.end();
    // The test's own clock: the page's timers stay held.
    const end = Date.now() + 5000;
    while (!stored() && Date.now() < end) await new Promise((r) => setTimeout(r, 5));
    assert.equal(p.get('S.streaming'), false, 'the answer ended');
    assert.ok(stored(), 'stored while no timer ran: ' + JSON.stringify(onDisk(id).messages[1]));
  } finally {
    release();
  }
  await p.run('__sent');
  p.run('chatSaveEveryMs = 2000; S.chats = []; S.server = { running: false, ready: false }; saveChats()');
});

// Two writes of one chat side by side may land in either order, the older
// text over the newer: the end of an answer waits for a save under way.
test('an answer that ends while a save is under way waits for it, and the disk ends with the whole, done answer', async () => {
  onChat();
  p.run('clearTimeout(chatSaveTimer); chatSaveTimer = 0; chatSaveEveryMs = 60000');
  const stream = await askHeld('存着的时候答完');
  const id = p.get('S.chatId');
  stream.push(delta({ content: '前一半' }));
  await until(() => p.get('curChat().messages[1].content') === '前一半' && onDisk(id) && onDisk(id).messages.length === 2 &&
    p.get('!chatQueued && !chatSaving'), 'the first words arrived, the chat stored and no save running');
  Object.assign(disk, { hold: true, held: [], writing: 0, mostWriting: 0 });
  try {
    p.run('window.__first = saveChats(curChat())');
    await until(() => disk.held.length === 1, 'a save is under way');
    stream.push(delta({ content: '，后一半' }));
    stream.end();
    await p.run('__sent');
    await p.flush();
    assert.equal(p.get('S.streaming'), false, 'the answer ended');
    assert.equal(disk.held.length, 1, 'no second write began beside the one under way');
    assert.equal(JSON.parse(disk.held[0].a.text).messages[1].content, '前一半');
    disk.held.shift().answer();
    assert.equal(await p.run('__first'), true);
    await until(() => disk.held.length === 1, "the end's save began once the first was answered");
    disk.held.shift().answer();
  } finally {
    disk.hold = false;
    for (const h of disk.held.splice(0)) h.answer();
  }
  await until(() => p.get('!chatQueued && !chatSaving') && onDisk(id).messages[1].done === true, 'the saves are over');
  const m = onDisk(id).messages[1];
  assert.deepEqual([m.role, m.content, m.done], ['assistant', '前一半，后一半', true]);
  assert.equal(disk.mostWriting, 1, 'one write at a time');
  p.run('clearTimeout(chatSaveTimer); chatSaveTimer = 0; chatSaveEveryMs = 2000; S.chats = []; S.server = { running: false, ready: false }; saveChats()');
});

test('text typed into a message editor survives the redraws of a streaming answer', async () => {
  onChat();
  const stream = heldStream();
  useFetch(async (body, signal) => stream.res(signal));
  p.run(`S.server = { running: true, ready: true, port: 1, model_path: '/m.gguf' }; S.chats = []; S.chatId = null;
         window.__c = newChat(); __c.messages.push({ role: 'user', content: '第一个问题' }, { role: 'assistant', content: '答', done: true });
         S.editMsg = null; render();`);
  p.click(p.doc.querySelector('.msg.user [data-act="editMsg"]'));
  p.doc.getElementById('msgInput').value = '第二个问题';
  p.run('window.__sent = sendMessage()');
  await until(() => p.get('S.streaming'), 'the answer started');
  const box = p.doc.getElementById('editBox');
  box.focus();
  box.value = '改过的第一个问题';
  box.dispatchEvent(new p.win.Event('input', { bubbles: true }));
  box.setSelectionRange(2, 5);
  stream.push(delta({ content: '第二个回答' }));
  stream.end();
  await p.run('__sent');
  assert.equal(p.get('__c.messages[3].content'), '第二个回答');
  const after = p.doc.getElementById('editBox');
  assert.notEqual(after, box, 'the page was drawn again');
  assert.equal(after.value, '改过的第一个问题');
  assert.equal(p.doc.activeElement, after);
  assert.deepEqual([after.selectionStart, after.selectionEnd], [2, 5]);
  // Another page and back: still the typed text. Another message's editor
  // shows that message's own text.
  p.run(`go('overview'); go('chat')`);
  assert.equal(p.doc.getElementById('editBox').value, '改过的第一个问题');
  p.run(`actions.editMsg({ i: '1' })`);
  assert.equal(p.doc.getElementById('editBox').value, '答');
  p.run(`actions.editCancel(); S.chats = []; S.server = { running: false, ready: false }`);
});

test('a streaming answer is handed to the writer as what it gained; anything else goes whole', async () => {
  onChat();
  p.run('clearTimeout(chatSaveTimer); chatSaveTimer = 0; chatSaveEveryMs = 20');
  const items = [];
  p.run('window.__step = chatSaverStep');
  p.win.chatSaverStep = (st, m) => {
    if (m.type === 'texts') for (const c of m.chats) items.push(c.full ? ['full', JSON.stringify(c.full).length] : ['gain', c.content.length]);
    return p.win.__step(st, m);
  };
  const stream = await askHeld('写长一点');
  const piece = '很长的回答。'.repeat(2000);
  for (let i = 0; i < 5; i++) {
    stream.push(delta({ content: piece }));
    const n = items.length;
    await until(() => items.length > n, 'saved while streaming');
  }
  stream.end();
  await p.run('__sent');
  await p.run('saveChats()');
  const id = p.get('S.chatId');
  assert.equal(onDisk(id).messages[1].content, piece.repeat(5));
  assert.equal(onDisk(id).messages[1].done, true);
  // After the first whole hand-over, only gains, each about one piece.
  const gains = items.filter((x) => x[0] === 'gain');
  assert.ok(gains.length >= 4, JSON.stringify(items));
  assert.ok(gains.every((x) => x[1] <= piece.length * 2), JSON.stringify(items));
  // An edit of an earlier message afterwards goes whole, and is kept.
  items.length = 0;
  p.run(`curChat().messages[0].content = '改过的问题'; saveChats(curChat())`);
  await p.run('saveChats()');
  assert.deepEqual(items.map((x) => x[0]), ['full']);
  assert.equal(onDisk(id).messages[0].content, '改过的问题');
  assert.equal(onDisk(id).messages[1].content, piece.repeat(5));
  p.run('chatSaverStep = __step; chatSaveEveryMs = 2000; S.chats = []; S.server = { running: false, ready: false }; saveChats()');
});

test('the bytes the writer gives for a chat whose answer grows by gains and feeds are exactly its JSON, escapes and halves of emoji included', () => {
  const st = p.win.chatSaverState();
  const dec = new TextDecoder();
  const q = { role: 'user', content: '问"题\\\n' };
  const write = (seq, item) => dec.decode(p.win.chatSaverStep(st, { type: 'texts', seq, bytes: true, chats: [item] }).text);
  const chat = (last, content) => ({ title: 't', messages: [q, { ...last, content }] });
  assert.equal(write(1, { id: 'a', full: chat({ role: 'assistant', done: false }, '') }), JSON.stringify(chat({ role: 'assistant', done: false }, '')));
  // [what the answer gains, whether it is written (else only fed), whether the answer is over]
  const emoji = '😀';
  const gains = [['abc"\\', true], ['\n\t\u0001', false], [emoji[0], true], [emoji[1] + 'x', false], ['中文' + emoji[0], true],
    [emoji[1], false], ['长'.repeat(70000), false], [emoji[0], true], ['完', true, true]];
  let content = '';
  gains.forEach(([gain, written, over], i) => {
    content += gain;
    const last = { role: 'assistant', done: !!over };
    const item = { id: 'a', fields: { title: 't' }, n: 2, last, content: gain, reasoning: '' };
    if (written) assert.equal(write(10 + i, item), JSON.stringify(chat(last, content)), 'after gain ' + i);
    else p.win.chatSaverStep(st, { type: 'feed', chats: [item] });
  });
  // A chat handed over whole, and one whose copy has a message more, are written as they are.
  const other = chat({ role: 'assistant', done: true }, '别的' + emoji);
  assert.equal(write(50, { id: 'a', full: other }), JSON.stringify(other));
});

test('rewriting a question while an answer streams is refused', async () => {
  onChat();
  const stream = heldStream();
  let requests = 0;
  useFetch(async (body, signal) => { requests++; return stream.res(signal); });
  p.run(`S.server = { running: true, ready: true, port: 1, model_path: '/m.gguf' };
         S.chats = []; window.__c = newChat(); __c.messages.push({ role: 'user', content: 'old' }, { role: 'assistant', content: 'a', done: true });
         __c.messages.push({ role: 'user', content: 'second' }); window.__done = streamReply(__c);`);
  await until(() => requests === 1, 'the answer was requested');
  stream.push(delta({ content: 'partial' }));
  await until(() => p.get('__c.messages[3].content') === 'partial', 'the partial answer arrived');
  p.run(`S.editMsg = 0; render();`);
  const again = p.doc.querySelector('[data-act="editSave"][data-again="1"]');
  assert.ok(again && again.disabled, 'the button is disabled while an answer streams');
  p.doc.getElementById('editBox').value = 'new';
  await p.run(`actions.editSave({ i: '0', again: '1' })`);
  await p.run(`regenerateFrom(__c, 1)`);
  assert.equal(requests, 1);
  assert.deepEqual(plain(p.get('__c.messages.map((m) => m.content)')), ['old', 'a', 'second', 'partial']);
  assert.equal(p.get('S.streaming'), true);
  stream.end();
  await p.run('__done');
  assert.equal(p.get('S.streaming'), false);
  p.run('S.editMsg = null; S.chats = []; S.server = { running: false, ready: false }');
});

test('a picture for a model that cannot see opens the vision help; the local key goes with the vision check', async () => {
  onChat();
  const seen = [];
  p.win.fetch = async (url, init) => { seen.push([url, init && init.headers]); return { ok: true, json: async () => ({ modalities: { vision: true } }) }; };
  p.run(`S.server = { running: true, ready: true, port: 7, model_path: '/m.gguf', api_key: 'k-lan' }; S.vision = {}; S.run.actual = null;`);
  assert.equal(await p.run('serverVision()'), true);
  assert.deepEqual(plain(seen), [['http://127.0.0.1:7/props', { Authorization: 'Bearer k-lan' }]]);

  let opened = null;
  p.run(`S.vision = { 7: false }; S.chats = []; S.chatId = null;
         S.pending = [{ name: 'p.png', kind: 'image', data: 'data:image/jpeg;base64,AA' }];
         document.getElementById('msgInput').value = '看图'; window.__orig = showVisionHelp;`);
  p.win.showVisionHelp = (why) => { opened = why === undefined ? 'none' : why; };
  await p.run('sendMessage()');
  assert.equal(opened, 'none');
  assert.equal(p.get('S.pending.length'), 1);
  p.run('showVisionHelp = __orig; S.pending = []; S.vision = {}; S.server = { running: false, ready: false }');

  // Another chat opened while the model's sight is asked: nothing is sent,
  // and the words and picture wait in the chat they were written in.
  let answer;
  // Only the question is held: an answer wrongly asked for fails at once.
  p.win.fetch = (url) => (String(url).endsWith('/props') ? new Promise((r) => { answer = r; }) : Promise.reject(new Error('sent')));
  p.run(`S.server = { running: true, ready: true, port: 7, model_path: '/m.gguf' }; S.run.actual = null;
         S.vision = {}; S.chats = []; window.__a = newChat(); window.__b = newChat(); S.chatId = __a.id; render();
         S.pending = [{ name: 'p.png', kind: 'image', data: 'data:image/jpeg;base64,AA' }];
         document.getElementById('msgInput').value = '给 A 的话';
         window.__sent = sendMessage();`);
  await until(() => answer, 'the model was asked whether it sees');
  p.run(`openChatById(__b.id)`);
  answer({ ok: true, json: async () => ({ modalities: { vision: true } }) });
  await p.run('__sent');
  assert.deepEqual(plain(p.get('[__a.messages.length, __b.messages.length, S.streaming]')), [0, 0, false]);
  p.run(`openChatById(__a.id)`);
  assert.deepEqual(plain(p.get(`[document.getElementById('msgInput').value, S.pending.length]`)), ['给 A 的话', 1]);
  p.run(`S.pending = []; document.getElementById('msgInput').value = ''; S.chats = []; S.chatId = null; S.vision = {}; S.server = { running: false, ready: false }`);

  // A chat model paused for the image engine (as the image pages record it) is resumed by sending.
  let resumed = 0;
  p.win.resumePausedChat = async () => { resumed++; return false; };
  p.run(`S.pausedChat = { path: '/m.gguf' }; document.getElementById('msgInput').value = '继续';`);
  await p.run('sendMessage()');
  await p.run('regenerateFrom({ messages: [] }, 0)');
  assert.equal(resumed, 2);
  p.run('S.pausedChat = null; delete window.resumePausedChat');
});

test('refused files are named together, each set apart from the text direction', async () => {
  onChat();
  p.run(`S.pending = [];`);
  await p.run(`addAttachments([{ name: '\\u202Egpj.exe.txt', error: '读取失败：x' }, { name: 'b.pdf', error: 'PDF 读取超时' },
    { name: '\\u202Edoc.txt', kind: 'text', data: 'x', chars: 1 }])`);
  assert.equal(p.toastText(), '没能添加 \u2068gpj.exe.txt\u2069：读取失败：x\n没能添加 \u2068b.pdf\u2069：PDF 读取超时');
  const chip = p.doc.querySelector('#pendingList .chip.doc bdi');
  assert.equal(chip.textContent, 'doc.txt');
  p.run('S.pending = []; renderPending()');
});

test('copying twice within the "已复制" time brings the button back to its own label, in any language', async () => {
  const { win } = p;
  win.navigator.clipboard = { writeText: () => Promise.resolve() };
  // "Copy" stands for the label as a translation shows it.
  for (const label of ['复制', 'Copy']) {
    const btn = win.document.createElement('button');
    btn.textContent = label;
    win.copyText('a', btn);
    await new Promise((r) => setTimeout(r, 0));
    btn.textContent = label === '复制' ? '已复制' : 'Copied';
    win.copyText('a', btn);
    await new Promise((r) => setTimeout(r, 0));
    assert.equal(btn.textContent, '已复制');
    await new Promise((r) => win.setTimeout(r, 1300));
    assert.equal(btn.textContent, label);
  }
});

test('a long answer is stored in pieces while it streams, marked unfinished; its end, or a closing window, stores it whole at once', async () => {
  onChat();
  p.run('clearTimeout(chatSaveTimer); chatSaveTimer = 0; chatSaveEveryMs = 60000');
  const big = '长'.repeat(1300 * 1024);
  // The answers this chat's saves stored since `from`, in order.
  const stored = (from, id) => disk.saves.slice(from).filter((a) => a.ids.includes(id))
    .map((a) => JSON.parse(a.text.split('\n')[a.ids.indexOf(id)]).messages[1]).filter((m) => m && m.content);
  const answer = async (end) => {
    const stream = await askHeld('写很长');
    // The empty answer is stored first; what it gains goes on top.
    // This chat's own file (not the last answer's): from here on the writer
    // holds it, and is handed only what the answer gains.
    await until(() => { const c = storedChat(); return c && c.id === p.get('S.chatId') && c.messages.length === 2; }, 'the empty answer stored');
    stream.push(delta({ content: big }));
    if (end) {
      stream.end();
      await p.run('__sent');
    }
    return { id: p.get('S.chatId'), stream };
  };
  // Still streaming: a long gain goes in pieces, each stored as unfinished.
  let from = disk.saves.length;
  let { id, stream } = await answer(false);
  await until(() => p.get('curChat().messages[1].content.length') === big.length, 'the gain arrived');
  p.run('saveChats(curChat(), "stream")');
  await until(() => onDisk(id).messages[1].content.length === big.length, 'the whole gain stored');
  const pieces = stored(from, id);
  assert.ok(pieces.length >= 3, 'stored in pieces: ' + pieces.length);
  for (const m of pieces) assert.equal(m.done, false, 'an answer still streaming is never stored as finished');
  stream.end();
  await p.run('__sent');
  await p.run('saveChats()');
  assert.equal(onDisk(id).messages[1].done, true);

  // Over before its first save: the answer's end stores it whole, at once.
  from = disk.saves.length;
  ({ id } = await answer(true));
  await until(() => onDisk(id) && onDisk(id).messages[1].content.length === big.length, 'the whole answer stored');
  assert.deepEqual(stored(from, id).map((m) => [m.content.length, m.done]), [[big.length, true]]);

  // Closing: what is left goes in one piece, stored when flushChats settles.
  p.run('chatSaveEveryMs = 60000');
  from = disk.saves.length;
  ({ id, stream } = await answer(false));
  await until(() => p.get('curChat().messages[1].content.length') === big.length, 'the gain arrived');
  assert.equal(await p.run('flushChats()'), true);
  assert.deepEqual(stored(from, id).map((m) => [m.content.length, m.done]), [[big.length, false]]);
  stream.end();
  await p.run('__sent');
  p.run('chatClosing = false; clearTimeout(chatSaveTimer); chatSaveTimer = 0; chatSaveEveryMs = 2000; S.chats = []; S.server = { running: false, ready: false }; saveChats()');
  await p.run('saveChats()');
});

test('an answer stored only in part because saving failed says so after a restart', async () => {
  onChat();
  p.run('clearTimeout(chatSaveTimer); chatSaveTimer = 0; chatSaveEveryMs = 30');
  const stream = await askHeld('磁盘满之前');
  stream.push(delta({ content: '存下的一半' }));
  await until(() => /存下的一半/.test(JSON.stringify(storedChat())), 'the partial answer is stored');
  disk.fail = '对话没能保存：No space left on device';
  stream.push(delta({ content: '，没存下的一半' }));
  stream.end();
  await p.run('__sent');
  await p.run('saveChats()');
  const id = p.get('S.chatId');
  const reload = async () => {
    await p.run(`window.__keep = S.chats; S.chats = []; loadChats()`);
    const meta = p.get(`renderAiMessage(chatById(${JSON.stringify(id)}).messages[1], 1)`);
    p.run('S.chats = __keep');
    return meta;
  };
  // The next start: the window never closed mid-answer; the save failed.
  const meta = await reload();
  assert.match(meta, /这个回答没写完：保存失败，只存下了前面一部分/);
  assert.doesNotMatch(meta, /窗口在它生成或保存完之前关闭了/);
  // Once the chat is saved again, an answer cut by a closed window is told as that.
  disk.fail = null;
  p.run(`chatById(${JSON.stringify(id)}).title = '又存上了'`);
  assert.equal(await p.run(`saveChats(chatById(${JSON.stringify(id)}))`), true);
  disk.texts.set(id, JSON.stringify({ ...onDisk(id), messages: [onDisk(id).messages[0], { role: 'assistant', content: '半', done: false }] }));
  assert.match(await reload(), /这个回答没写完：窗口在它生成或保存完之前关闭了/);
  p.run('chatSaveEveryMs = 2000; S.chats = []; S.server = { running: false, ready: false }; saveChats()');
  await p.run('saveChats()');
});

test('stored chats that cannot be read: never taken for none, nothing saved over them, the user told', async () => {
  onChat();
  // The folder cannot be read: the store fails, the page says so, and no
  // save reaches the folder, however the chat is used.
  disk.load = () => { throw '对话记录读不出来：没有权限读取 /data/chats'; };
  const before = disk.saves.length;
  await p.run('S.chats = []; S.chatId = null; S.chatSaveFailed = false; loadChats()');
  assert.equal(p.get('S.chatStore'), 'failed');
  // Nothing written yet: closing asks nothing.
  const asked = [];
  p.run('window.__confirm = confirm');
  p.win.confirm = async (m) => { asked.push(String(m)); return false; };
  assert.equal(await p.run('chatCloseAllowed()'), true);
  p.run(`go('overview'); go('chat')`);
  await p.run('saveChats()');
  assert.equal(p.toastText(), '对话记录没读出来，为了不覆盖它们，暂时不保存：没有权限读取 /data/chats');
  assert.equal(p.doc.querySelector('.chat-store-failed').textContent, '对话记录没读出来，为了不覆盖它们，暂时不保存：没有权限读取 /data/chats');
  p.run(`actions.newChat(); curChat().messages.push({ role: 'user', content: 'x' }); saveChats(curChat())`);
  assert.equal(await p.run('saveChats()'), false);
  assert.equal(disk.saves.length, before);
  // What was written since is lost by a close: the person is asked.
  assert.equal(await p.run('chatCloseAllowed()'), false);
  assert.equal(asked.length, 1);
  p.run('confirm = __confirm');

  // Files that hold JSON but no chat, or broken JSON the folder's check let
  // through: the user is told, and the files stay in the order.
  disk.load = () => ({
    present: true, folder: '/data/chats', set_aside: [], kept: ['k1'],
    chats: [{ id: 'g1', text: JSON.stringify({ id: 'g1', title: '好的', messages: [] }) },
      { id: 'h1', text: '{"hello":"world"}' }, { id: 'b1', text: '{"messages":[}' }],
  });
  await p.run('S.chats = []; S.chatId = null; S.chatSaveFailed = false; loadChats()');
  assert.equal(p.get('S.chatStore'), 'ready');
  assert.deepEqual(plain(p.get('S.chats.map((c) => c.id)')), ['g1']);
  assert.equal(p.toastText(), '有 3 个对话文件读不出来，原样留在 /data/chats');
  p.run(`S.chats[0].title = '改过'`);
  assert.equal(await p.run('saveChats(S.chats[0])'), true);
  assert.deepEqual(plain(disk.order), ['g1', 'k1', 'h1', 'b1']);
  disk.load = null;
  p.run('S.chats = []; S.chatsKept = []');
  await p.run('saveChats()');
});

test('thousands of chats: the list draws a bounded number of rows, and the search finds any of them', async () => {
  onChat();
  p.run(`S.chats = Array.from({ length: 2000 }, (_, i) => ({ id: 'n' + i, title: '对话 ' + i, updated: i,
    messages: [{ role: 'user', content: '问题 ' + i }, { role: 'assistant', content: (i === 1500 ? '独一无二的 NEEDLE ' : '') + '回答'.repeat(50), done: true }] }));
    S.chatId = 'n0'; S.chatQ = ''; S.chatFilter = ''; S.chatRows = 0; render();`);
  const rows = () => p.doc.querySelectorAll('#chatItems .chat-item').length;
  const step = p.get('CHAT_ROWS');
  assert.ok(step <= 100, 'rows drawn: ' + step);
  assert.equal(rows(), step);
  p.click(p.doc.querySelector('#chatItems [data-act="chatRowsMore"]'));
  assert.equal(rows(), 2 * step);
  // Typing: rows drawn stay bounded, and a chat far down the list is found by its answer, in any case.
  const q = p.doc.getElementById('chatQ');
  for (const text of ['回', 'needle', '独一无二的 needle']) {
    q.value = text;
    q.dispatchEvent(new p.win.Event('input', { bubbles: true }));
    assert.ok(rows() <= step, text + ': ' + rows());
  }
  assert.deepEqual([...p.doc.querySelectorAll('#chatItems .chat-item')].map((e) => e.dataset.id), ['n1500']);
  // A chat that did not match grows: the search sees what it gained.
  const type = (text) => {
    q.value = text;
    q.dispatchEvent(new p.win.Event('input', { bubbles: true }));
    return [...p.doc.querySelectorAll('#chatItems .chat-item')].map((e) => e.dataset.id);
  };
  assert.deepEqual(type('needle'), ['n1500']);
  p.run(`chatById('n7').messages[1].content += ' 后来的 needle'`);
  q.dispatchEvent(new p.win.Event('input', { bubbles: true }));
  assert.deepEqual([...p.doc.querySelectorAll('#chatItems .chat-item')].map((e) => e.dataset.id), ['n7', 'n1500']);
  p.run(`S.chatQ = ''; S.chats = []; render()`);
  await p.run('saveChats()');
});

test('a fast stream redraws its answer a few times a second, not at every token, and ends drawn whole', async () => {
  onChat();
  const stream = heldStream();
  useFetch(async (body, signal) => stream.res(signal));
  p.run(`S.server = { running: true, ready: true, port: 1, model_path: '/m.gguf' }; S.chats = []; S.chatId = null;
         document.getElementById('msgInput').value = '快一点'; window.__sent = sendMessage();
         window.__draws = 0; window.__patch = patchAiMessage; patchAiMessage = (...a) => { __draws++; return __patch(...a); };`);
  try {
    await until(() => p.get('S.streaming'), 'the answer started');
    // A token every few milliseconds, as a small model on a fast machine sends them.
    const t0 = Date.now();
    for (let i = 0; i < 60; i++) {
      stream.push(delta({ content: '字' }));
      await new Promise((r) => p.win.setTimeout(r, 4));
    }
    const elapsed = Date.now() - t0;
    const draws = p.get('__draws');
    stream.end();
    await p.run('__sent');
    // Ten a second at most (and one that was already due): however slow
    // the machine, never one per token.
    assert.ok(draws >= 1 && draws <= Math.floor(elapsed / 100) + 2, `${draws} draws in ${elapsed} ms`);
    await until(() => /字{60}/.test(p.win.document.querySelector('#msg-1 .md').textContent), 'the whole answer drawn');
  } finally {
    p.run('patchAiMessage = __patch; S.server = { running: false, ready: false }');
  }
});

test('an answer that broke off mid-stream (an error event, a cut stream) is marked so, without figures or a recorded speed', async () => {
  onChat();
  COMMANDS.server_status = { running: true, ready: true };
  const timings = { timings: { predicted_per_second: 939, predicted_n: 216 } };
  const words = Array.from({ length: 40 }, (_, i) => delta({ content: 'w' + i + ' ' }));
  const cases = [
    ['an error event', [...words, ev({ error: { code: 500, message: 'The model produced output that does not match the expected peg-native format' }, ...timings })], {},
      '回答中断：模型中途报错（500）：The model produced output that does not match the expected peg-native format'],
    ['a stream cut without an end', [...words, ev({ choices: [{ delta: { content: 'x' } }], ...timings })], { cut: true },
      '回答中断：模型的回答没有正常结束：连接在中途断开了'],
    ['a whole answer without the end mark', [...words, ev({ choices: [{ delta: {}, finish_reason: 'stop' }], ...timings })], { cut: true }, null],
  ];
  try {
    for (const [what, pieces, init, error] of cases) {
      recorded.length = 0;
      useFetch(async () => sse(pieces, init));
      p.run(`S.server = { running: true, ready: true, port: 1, model_path: '/m.gguf' }; S.run.lastTps = 0;
             S.chats = []; window.__c = newChat(); __c.messages.push({ role: 'user', content: 'go' });
             S.chatId = __c.id; go('chat'); window.__done = streamReply(__c);`);
      await p.run('__done');
      await p.flush(6);
      const m = plain(p.get('__c.messages[1]'));
      assert.match(m.content, /^w0 w1 /, what);
      const meta = p.doc.querySelector('#msg-1 .ai-meta').textContent;
      if (error) {
        assert.equal(m.failed, true, what);
        assert.equal(m.error, error, what);
        assert.equal(m.stats, '', what);
        assert.doesNotMatch(meta, /tok\/s|tokens/, what);
        assert.match(meta, /回答中断/, what);
        assert.equal(p.get('S.run.lastTps'), 0, what);
        assert.deepEqual(recorded, [], what);
        await until(() => onDisk(p.get('__c.id')) && onDisk(p.get('__c.id')).messages[1].error === error, what + ': stored as broken off');
      } else {
        assert.equal(m.failed, undefined, what);
        assert.match(meta, /216 tokens .* 939\.0 tok\/s/, what);
        assert.equal(p.get('S.run.lastTps'), 939, what);
        assert.equal(recorded.length, 1, what);
      }
    }
  } finally {
    COMMANDS.server_status = START_COMMANDS.server_status;
    p.run('S.chats = []; S.server = { running: false, ready: false }');
    await p.run('saveChats()');
  }
});

test('only a whole answer of the local model sets the Run page\'s speed; one stopped at the length limit says so, also once reopened', async () => {
  onChat();
  const timings = { timings: { predicted_per_second: 939, predicted_n: 216 } };
  const words = Array.from({ length: 40 }, (_, i) => delta({ content: 'w' + i + ' ' }));
  const end = (reason) => ev({ choices: [{ delta: {}, finish_reason: reason }], ...timings });
  const cases = [
    // what, from a provider, the stream, speed kept, stopped at the limit
    ['a whole local answer', false, [...words, end('stop')], true, false],
    ['a local answer cut at the length limit', false, [...words, end('length')], false, true],
    ['a local answer of white space only', false, [delta({ content: ' \n\n ' }), delta({ content: '\t ' }), end('stop')], false, false],
    ['a provider\'s answer', true, [...words, end('stop')], false, false],
    ['a provider\'s answer cut at the length limit', true, [...words, end('length')], false, true],
  ];
  p.run('window.__usingApi = usingApi');
  try {
    for (const [what, provider, pieces, speed, atLimit] of cases) {
      recorded.length = 0;
      useFetch(async () => sse(pieces));
      p.run(`window.usingApi = () => ${provider}; S.server = { running: true, ready: true, port: 1, model_path: '/m.gguf' }; S.run.lastTps = 0;
             S.chats = []; window.__c = newChat(); __c.messages.push({ role: 'user', content: 'go' });
             S.chatId = __c.id; go('chat'); window.__done = streamReply(__c);`);
      await p.run('__done');
      await p.flush(6);
      assert.equal(p.get('S.run.lastTps'), speed ? 939 : 0, what);
      assert.equal(recorded.length, speed ? 1 : 0, what);
      const m = plain(p.get('__c.messages[1]'));
      assert.equal(m.failed, undefined, what);
      const noted = () => /回答到了长度上限/.test(p.doc.querySelector('#msg-1 .ai-meta').textContent);
      assert.equal(noted(), atLimit, what);
      // Its figures stay beside the note.
      if (!provider && /w0/.test(m.content)) assert.match(p.doc.querySelector('#msg-1 .ai-meta').textContent, /216 tokens .* 939\.0 tok\/s/, what);
      // A provider's are what arrived here: never the figures it claims.
      if (provider) assert.doesNotMatch(p.doc.querySelector('#msg-1 .ai-meta').textContent, /216|939/, what);
      // Stored so, and said again when the chat is read back.
      await until(() => onDisk(p.get('__c.id')) && onDisk(p.get('__c.id')).messages[1].done === true, what + ': stored');
      assert.equal(!!onDisk(p.get('__c.id')).messages[1].atLimit, atLimit, what);
      p.win.__back = onDisk(p.get('__c.id'));
      p.run('S.chats = [__back]; S.chatId = __back.id; render();');
      assert.equal(noted(), atLimit, what + ': reopened');
    }
  } finally {
    p.run('usingApi = __usingApi; S.chats = []; S.server = { running: false, ready: false }');
    await p.run('saveChats()');
  }
});

test('while saves keep failing the Chat page says so, without a notice for every save, until one succeeds', async () => {
  onChat();
  const told = [];
  p.run('window.__toast = toast');
  p.win.toast = (t, ms) => { told.push(String(t)); return p.win.__toast(t, ms); };
  try {
    p.run(`S.chats = []; S.chatId = null; S.chatSaveFailed = false; window.__c = newChat(); render();`);
    await p.run('saveChats()');
    disk.fail = '对话没能保存：设备上没有空间';
    for (let i = 0; i < 5; i++) {
      p.run(`__c.messages.push({ role: 'user', content: 'q' + ${i} })`);
      assert.equal(await p.run('saveChats(__c)'), false);
    }
    const banner = () => p.doc.querySelector('#chatSaveBanner .chat-save-failed');
    assert.deepEqual(told, ['对话没能保存：设备上没有空间']);
    assert.ok(banner(), 'a banner while saves fail');
    assert.match(banner().textContent, /对话没能保存：设备上没有空间/);
    assert.match(banner().textContent, /关闭窗口就会丢掉/);
    // The close button asks while saves fail; the person's answer decides.
    const asked = [];
    p.run('window.__confirm = confirm');
    for (const answer of [false, true]) {
      p.win.confirm = async (m) => { asked.push(String(m)); return answer; };
      assert.equal(await p.run('chatCloseAllowed()'), answer);
    }
    assert.equal(asked.length, 2);
    assert.match(asked[0], /设备上没有空间\n最近的对话还没保存下来/);
    // The banner stays through redraws; a minute later the notice comes again.
    p.run(`go('overview'); go('chat')`);
    assert.ok(banner());
    p.run('chatSaveToldAt -= CHAT_SAVE_RETELL_MS');
    assert.equal(await p.run('saveChats(__c)'), false);
    assert.equal(told.length, 2);
    disk.fail = null;
    assert.equal(await p.run('saveChats(__c)'), true);
    assert.equal(banner(), null);
    asked.length = 0;
    assert.equal(await p.run('chatCloseAllowed()'), true);
    assert.deepEqual(asked, [], 'nothing to ask once saves work');
    assert.equal(onDisk(p.get('__c.id')).messages.length, 5);
    // Closed while saves still failed: a chat that never reached the disk
    // is told of at the next start, once.
    disk.fail = '对话没能保存：设备上没有空间';
    p.run(`window.__d = newChat(); __d.messages.push({ role: 'user', content: '没存下的问题' })`);
    assert.equal(await p.run('saveChats(__d)'), false);
    disk.fail = null;
    await p.run('S.chats = []; S.chatId = null; loadChats()');
    assert.match(p.toastText(), /^上次关闭窗口前有 1 个对话没能保存（保存一直失败），它们没有留下来$/m);
    told.length = 0;
    await p.run('S.chats = []; S.chatId = null; loadChats()');
    assert.deepEqual(told, []);
  } finally {
    disk.fail = null;
    p.run('toast = __toast; S.chats = []; S.chatSaveFailed = false');
    p.run('if (window.__confirm) confirm = __confirm');
    await p.run('saveChats()');
  }
});

test('a chat whose bad bytes were read as U+FFFD is saved as read, and a damaged order is written anew; each told once', async () => {
  onChat();
  const chats = { iv: { title: 'bytes', messages: [{ role: 'user', content: '坏\ufffd字节' }] }, ok: { title: 'ok', messages: [] } };
  disk.load = () => ({
    present: true, folder: '/data/chats', set_aside: [], kept: [], waiting: [], copied: [],
    recoded: ['iv'], index_copied: '/data/chats/index.unreadable-1.json',
    chats: Object.entries(chats).map(([id, c]) => ({ id, text: JSON.stringify(c) })),
  });
  disk.order = [];
  disk.texts.clear();
  try {
    await p.run('S.chats = []; S.chatId = null; loadChats()');
    assert.deepEqual(p.toastText().split('\n'), [
      '有 1 个对话文件里有坏掉的字节，已显示成 �；原来的文件另存了一份在 /data/chats',
      '对话列表的顺序文件坏了，对话按时间排列；原来的文件另存了一份在 /data/chats',
    ]);
    // Saved at once: the chat as the page reads it, and the order.
    await until(() => disk.texts.has('iv') && disk.order.join() === 'iv,ok', 'saved');
    assert.deepEqual(onDisk('iv'), { ...chats.iv, id: 'iv' });
    assert.equal(disk.texts.has('ok'), false);
  } finally {
    disk.load = null;
    p.run('S.chats = []; S.chatsKept = []');
    await p.run('saveChats()');
  }
});

test('parts that cannot be shown are left out, the rest of each message and chat kept, and told; chat files that cannot be read now are kept and told', async () => {
  onChat();
  const good = { role: 'user', content: '留下的问题', attachments: [{ name: 'a.txt', kind: 'text', data: 'x' }] };
  const chats = {
    n1: { title: 'odd', messages: [null] },
    n2: { title: 'odd2', messages: [{ ...good, attachments: [null, good.attachments[0]] }, 5, { content: '没有角色' }] },
    n3: { title: 'odd3', messages: [{ role: 'assistant', content: '答', done: true, steps: [null, { name: 'now', status: 'done', result: '' }] }] },
    n4: { title: 'odd4', messages: [{ role: 'assistant', content: '答', done: true, steps: null, attachments: 'x' }] },
    n5: { title: 'odd5', messages: [{ role: 'user', content: 5 }, { role: 'user', content: { text: '问' } }, { ...good, content: '留下' }] },
  };
  // Nested past any depth the page writes: drawing it (String) or saving it
  // (JSON.stringify) would run out of stack.
  const deep = (n) => '['.repeat(n) + ']'.repeat(n);
  const texts = {
    d1: `{"title":"deep","messages":[{"role":"user","content":"问"},{"role":"assistant","done":true,"content":${deep(10000)}}]}`,
    d2: `{"title":"deep2","messages":[{"role":"assistant","done":true,"content":"答","steps":[{"name":"x","label":${deep(100000)}}]}]}`,
    d3: `{"title":${deep(100000)},"messages":[{"role":"user","content":"问"}]}`,
    // One part past the page's depth beside words it can show: a step's
    // arguments, an attachment's field (40 levels), a step's arguments one
    // level past the depth (the store counts alike: chat_store_test.cpp);
    // and a number for the answer's text.
    e1: `{"title":"args","messages":[{"role":"user","content":"问一"},{"role":"assistant","done":true,"content":"答一","steps":[{"name":"x","label":"看","status":"done","args":${deep(40)}},{"name":"y","status":"done"}]}]}`,
    e2: `{"title":"attach","messages":[{"role":"user","content":"问二","attachments":[{"name":"a.txt","kind":"text","data":"x","meta":${deep(40)}}]},{"role":"assistant","done":true,"content":"答二"}]}`,
    e3: `{"title":"edge","messages":[{"role":"assistant","done":true,"content":"答三","steps":[{"name":"x","args":${deep(28)}}]}]}`,
    e4: `{"title":"number","messages":[{"role":"user","content":"问四"},{"role":"assistant","done":true,"content":12345}]}`,
    // The deepest the page shows stays whole, and is not saved again.
    f1: `{"title":"edge","messages":[{"role":"assistant","done":true,"content":"答","steps":[{"name":"x","args":${deep(27)}}]}]}`,
    // A content of lists as deep as the page shows: shown as its JSON, nothing left out.
    f2: `{"title":"lists","messages":[{"role":"user","content":${deep(29)}},{"role":"assistant","done":true,"content":"答"}]}`,
    // A question's words beside a part nested past the page's depth stay:
    // beside a picture's deep field, and at the deepest level there is
    // (the words one level below go).
    g1: `{"title":"parts","messages":[{"role":"user","content":[{"type":"text","text":"问五"},{"type":"image_url","image_url":{"url":${deep(40)}}}]},{"role":"assistant","done":true,"content":"答五"}]}`,
    g2: `{"title":"edge","messages":[{"role":"user","content":${'['.repeat(29)}"问六",["过深"]${']'.repeat(29)}},{"role":"assistant","done":true,"content":"答六"}]}`,
  };
  const ids = [...Object.keys(texts), ...Object.keys(chats)];
  const odd = ids.filter((id) => id !== 'f1');
  // Chats of which nothing was left out: their content was only shown as text.
  const recast = ['e4', 'f2', 'n5'];
  // Whose content, shown as its JSON, is lists.
  const lists = ['f2', 'g2'];
  disk.load = () => ({
    present: true, folder: '/data/chats', set_aside: [], kept: ['cb'], waiting: ['cb'],
    copied: odd.map((id) => '/data/chats/' + id + '.unreadable-1.json'),
    chats: [...Object.entries(texts).map(([id, text]) => ({ id, text })), ...Object.entries(chats).map(([id, c]) => ({ id, text: JSON.stringify(c) }))],
  });
  disk.order = [];
  disk.texts.clear();
  try {
    await p.run('S.chats = []; S.chatId = null; loadChats()');
    assert.deepEqual(p.toastText().split('\n'), [
      '有 1 个对话文件现在读不了（没有权限，或者它所在的磁盘没有接上），原样留在 /data/chats；能读了以后，下次启动会自动读回来',
      `有 ${odd.length - recast.length} 个对话里有显示不了的内容，已略过；原来的文件另存了一份在 /data/chats`,
    ]);
    // Each chat opens and draws; the newest (with the deep answer) is the one shown first.
    p.run('go("chat")');
    assert.equal(p.get('S.chatId'), 'd1');
    assert.equal(p.doc.querySelector('#msgs .msg.user .bubble').textContent, '问');
    for (const id of ids) {
      p.run(`openChatById(${JSON.stringify(id)})`);
      assert.equal(p.get('S.chatId'), id);
      assert.ok(p.doc.getElementById('msgs'), id);
    }
    // Every message that is a question or an answer stays, with all of it
    // but the part that cannot be shown.
    const shown = (id) => plain(p.get(`chatById(${JSON.stringify(id)}).messages`)).map((m) => [m.role, m.content,
      ...(m.steps ? [m.steps.map((s) => Object.keys(s).join())] : []), ...(m.attachments ? [m.attachments.map((a) => Object.keys(a).join())] : [])]);
    assert.deepEqual(Object.fromEntries(ids.map((id) => [id, shown(id)])), {
      d1: [['user', '问'], ['assistant', undefined]],
      d2: [['assistant', '答', ['name']]],
      d3: [['user', '问']],
      e1: [['user', '问一'], ['assistant', '答一', ['name,label,status', 'name,status']]],
      e2: [['user', '问二', ['name,kind,data']], ['assistant', '答二']],
      e3: [['assistant', '答三', ['name']]],
      e4: [['user', '问四'], ['assistant', '12345']],
      f1: [['assistant', '答', ['name,args']]],
      f2: [['user', deep(29)], ['assistant', '答']],
      g1: [['user', '[{"type":"text","text":"问五"},{"type":"image_url"}]'], ['assistant', '答五']],
      g2: [['user', '['.repeat(29) + '"问六"' + ']'.repeat(29)], ['assistant', '答六']],
      n1: [],
      n2: [['user', '留下的问题', ['name,kind,data']]],
      n3: [['assistant', '答', ['name,status,result']]],
      n4: [['assistant', '答']],
      n5: [['user', '5'], ['user', '{"text":"问"}'], ['user', '留下', ['name,kind,data']]],
    });
    assert.equal(p.get('chatById("d3").title'), undefined);
    assert.equal(p.get('chatById("e1").title'), 'args');
    // The answers read as any other: the text, and the step that stayed.
    p.run('openChatById("e1")');
    assert.equal(p.doc.querySelector('#msgs .msg.ai .md').textContent.trim(), '答一');
    assert.equal(p.doc.querySelectorAll('#msgs .msg.ai .step').length, 2);
    p.run('openChatById("e4")');
    assert.equal(p.doc.querySelector('#msgs .msg.ai .md').textContent.trim(), '12345');
    p.run('openChatById("g1")');
    assert.match(p.doc.querySelector('#msgs .msg.user .bubble').textContent, /"text":"问五"/);
    // Saved again as the page reads them; the file it cannot read now keeps its place.
    await until(() => odd.every((id) => disk.texts.has(id) && !(lists.includes(id) ? /"content":[^"]/ : /null|没有角色|\[\[|"content":[^"]/).test(disk.texts.get(id))), 'saved without the odd entries');
    assert.equal(disk.texts.has('f1'), false);
    assert.deepEqual(onDisk('e1').messages.map((m) => m.content), ['问一', '答一']);
    assert.deepEqual(onDisk('e2').messages[0].attachments, [{ name: 'a.txt', kind: 'text', data: 'x' }]);
    assert.deepEqual(onDisk('e4').messages.map((m) => m.content), ['问四', '12345']);
    assert.deepEqual(onDisk('g1').messages.map((m) => m.content), ['[{"type":"text","text":"问五"},{"type":"image_url"}]', '答五']);
    assert.deepEqual(onDisk('g2').messages.map((m) => m.content), ['['.repeat(29) + '"问六"' + ']'.repeat(29), '答六']);
    assert.ok(disk.order.includes('cb'));
  } finally {
    disk.load = null;
    p.run('S.chats = []; S.chatsKept = []');
    await p.run('saveChats()');
  }
});

test('unsent words and attachments stay with their chat and with the Agent\'s task across pages and chats', async () => {
  p.run("S.chats = []; S.chatId = null; S.pending = []; S.ag.tasks = [{ id: 't1', title: 't', ws: '/w', messages: [], todos: [], changed: [], status: '', created: 1 }]; S.ag.id = null");
  onChat();
  p.run('window.__a = newChat(); window.__b = newChat(); openChatById(__a.id)');
  const box = () => p.doc.getElementById('msgInput');
  const chips = () => [...p.doc.querySelectorAll('#pendingList .chip')].length;
  const file = (name) => `S.pending.push({ name: ${JSON.stringify(name)}, kind: 'text', data: 'x', chars: 1 }); renderPending()`;
  // [what the user does, the box afterwards, attachments shown]
  const steps = [
    [() => { box().value = '我还没发的话'; p.run(file('a.txt')); }, '我还没发的话', 1],
    [() => p.run("go('overview')"), null, 0],
    [() => p.run("go('chat')"), '我还没发的话', 1],
    [() => p.run('openChatById(__b.id)'), '', 0],
    [() => { box().value = 'second chat'; }, 'second chat', 0],
    [() => p.run("go('agent')"), '', 0],
    [() => { box().value = '新任务：整理文件夹'; p.run(file('plan.md')); }, '新任务：整理文件夹', 1],
    [() => p.run("S.ag.id = 't1'; render()"), '', 0],
    [() => { box().value = '继续 t1'; }, '继续 t1', 0],
    [() => p.run("go('chat')"), 'second chat', 0],
    [() => p.run('openChatById(__a.id)'), '我还没发的话', 1],
    [() => p.run("go('agent')"), '继续 t1', 0],
    [() => p.run("S.ag.id = null; render()"), '新任务：整理文件夹', 1],
    // A redraw of the same chat keeps what is typed (and the caret) as before.
    [() => { box().value = '新任务：整理文件夹！'; p.run('render()'); }, '新任务：整理文件夹！', 1],
  ];
  steps.forEach(([act, want, shown], i) => {
    act();
    if (want === null) assert.equal(box(), null, 'step ' + i);
    else assert.equal(box().value, want, 'step ' + i);
    assert.equal(chips(), shown, 'step ' + i);
    assert.equal(p.get('S.pending.length'), shown, 'step ' + i);
  });
  // Sent, it is gone from the chat's box for good.
  p.run("go('chat'); openChatById(__a.id); S.pending = []; document.getElementById('msgInput').value = ''; go('overview'); go('chat')");
  assert.equal(box().value, '');
  p.run("S.chats = []; S.chatId = null; S.ag.tasks = []; S.ag.id = null; go('overview')");
  await p.flush();
});

// Reading a dropped file, or laying out a pasted photo, takes a while; the
// person may go to another page or chat meanwhile. What arrives joins the
// box it was added in, never another chat's, and is not lost.
test('an attachment still being read when the page or chat changes joins the chat it was added to', async () => {
  const reads = [];
  const load_attachments = (a) => new Promise((resolve) => reads.push(() => resolve(a.paths.map((path) => ({ name: path.split('/').pop(), path, kind: 'text', data: 'x', bytes: 1, chars: 1, truncated: false, error: '' })))));
  await withPage({ commands: { ...START_COMMANDS, load_attachments } }, async (q) => {
    q.run("go('chat'); window.__a = newChat(); window.__b = newChat(); openChatById(__a.id)");
    const names = () => [...q.doc.querySelectorAll('#pendingList .chip')].map((c) => c.textContent.trim());
    // [what the person does while the file is read, where they look afterwards]
    const cases = [
      ['goes to the Overview', "go('overview')", "go('chat')"],
      ['opens another chat', 'openChatById(__b.id)', 'openChatById(__a.id)'],
    ];
    for (const [what, away, back] of cases) {
      q.run("openChatById(__a.id); S.pending = []; renderPending()");
      q.run("window.__drop = dropFiles(['/h/" + what + ".txt'], { x: 0, y: 0 })");
      await q.flush();
      q.run(away);
      reads.shift()();
      await q.run('__drop');
      await q.flush();
      if (q.doc.getElementById('msgInput')) assert.deepEqual(names(), [], what + ': not in the box shown');
      q.run(back);
      assert.equal(names().length, 1, what + ': in the chat it was added to');
      assert.match(names()[0], new RegExp(what));
    }
  });
});

// The chats of a large store take a while to read; a file dropped on the
// window meanwhile opens the Chat page, which shows no box yet. It is there
// in the box once the chats are in.
test('a file dropped while the chats are still being read is in the box once they are in', async () => {
  let loaded;
  const chats_load = () => new Promise((resolve) => {
    loaded = () => resolve({ present: true, folder: '/data/chats', set_aside: [], chats: [{ id: 'c1', text: JSON.stringify({ title: 't', messages: [] }) }] });
  });
  const load_attachments = (a) => a.paths.map((path) => ({ name: path.split('/').pop(), path, kind: 'text', data: 'x', bytes: 1, chars: 1, truncated: false, error: '' }));
  await withPage({ commands: { ...START_COMMANDS, chats_load, load_attachments } }, async (q) => {
    assert.equal(q.get('S.chatStore'), 'loading');
    await q.run("dropFiles(['/h/early.txt'], { x: 0, y: 0 })");
    assert.equal(q.get('S.page'), 'chat');
    loaded();
    await q.flush(8);
    assert.equal(q.get('S.chatStore'), 'ready');
    const chips = [...q.doc.querySelectorAll('#pendingList .chip')].map((c) => c.textContent.trim());
    assert.equal(chips.length, 1);
    assert.match(chips[0], /early\.txt/);
  });
});
