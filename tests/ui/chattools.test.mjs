// The chat's tools: the calculator, step labels, the offered schemas, the
// question before a tool touches the computer and its "always", screenshot
// pruning, the commands each tool calls, and the tool panel's switches.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, START_COMMANDS } from './load.mjs';

let p;
const calls = [];

before(async () => {
  p = await loadPage({
    commands: {
      ...START_COMMANDS,
      tool_read_file: (a) => { calls.push(['tool_read_file', a]); return '文件内容'; },
      tool_list_dir: (a) => { calls.push(['tool_list_dir', a]); return '目录'; },
      tool_write_file: (a) => { calls.push(['tool_write_file', a]); return '已写入'; },
      tool_run_command: (a) => { calls.push(['tool_run_command', a]); throw '命令失败'; },
      tool_web_search: (a) => { calls.push(['tool_web_search', a]); return '结果'; },
      tool_web_fetch: (a) => { calls.push(['tool_web_fetch', a]); return '正文'; },
      computer_screenshot: { data_url: 'data:image/jpeg;base64,AA', width: 1280, height: 720 },
      computer_action: (a) => { calls.push(['computer_action', a]); return { message: '已点击', shot: { data_url: 'data:image/jpeg;base64,BB', width: 1280, height: 800 } }; },
    },
  });
});
after(() => p.close());

const plain = (v) => JSON.parse(JSON.stringify(v));

test('the calculator: its own parser, exact texts for results and refusals', () => {
  const ok = [
    ['2^10', '1024'], ['sqrt(2)', '1.4142135623731'], ['2^3^2', '512'], ['0.1+0.2', '0.3'], ['(3+5)*2^3', '64'],
    ['-7 % 3', '-1'], ['7 % -3', '1'], ['6×7÷2', '21'], ['max(1, 5, 3) + min(4, 2)', '7'], ['round(2.5) + round(-2.5)', '1'],
    ['log(E)', '1'], ['pow(2, 0.5)', '1.4142135623731'], ['2^-1', '0.5'], ['-(2^2)', '-4'], ['--3', '3'], ['.5*4', '2'],
    ['10^21', '1e+21'], ['1/3', '0.333333333333333'], ['floor(PI*100)/100', '3.14'],
  ];
  for (const [expr, want] of ok) assert.equal(p.get('calc')(expr), want, expr);
  const bad = [
    ['1/0', '结果不是有效数字'], ['0/0', '结果不是有效数字'], ['sqrt(-1)', '结果不是有效数字'], ['max()', '结果不是有效数字'],
    ['Math.PI', '不支持 Math'], ['1e5', '不支持 e5'], ['pi', '不支持 pi'], ['constructor', '不支持 constructor'],
    ['alert(1)', '不支持 alert'], ['2 & 3', '表达式里有不支持的符号'], ['"1"+1', '表达式里有不支持的符号'], ['[1]', '表达式里有不支持的符号'],
  ];
  for (const [expr, want] of bad) assert.throws(() => p.get('calc')(expr), (e) => e.message === want, expr);
  // Malformed syntax fails with the evaluator's own words, never a value.
  for (const expr of ['-2^2', '(1', '1 2', 'sqrt', 'PI(2)', 'pow(2)', '1,2', '', '2**', '()']) {
    assert.throws(() => p.get('calc')(expr), /^Error: 表达式写法有误/, expr);
  }
});

test('calculator and clock results through execTool', async () => {
  const r = plain(await p.get('execTool')('calculator', { expression: '2^10' }));
  assert.deepEqual(r, { text: '2^10 = 1024' });
  const now = plain(await p.get('execTool')('get_current_time', {}));
  assert.match(now.text, /^现在是 \d{4}\/\d{1,2}\/\d{1,2} \d{2}:\d{2}:\d{2}，星期[日一二三四五六]，时区 \S+$/);
  await assert.rejects(p.get('execTool')('calculator', { expression: 'Math.PI' }), /不支持 Math/);
  await assert.rejects(p.get('execTool')('nope', {}), /没有这个工具：nope/);
});

test('step labels', () => {
  const label = p.get('stepLabel');
  const long = 'a'.repeat(70);
  const cases = [
    ['get_current_time', {}, '查看当前时间'],
    ['calculator', { expression: '1+1' }, '计算 1+1'],
    ['calculator', {}, '计算 '],
    ['web_search', { query: 'x'.repeat(41) }, '联网搜索「' + 'x'.repeat(40) + '…」'],
    ['web_fetch', { url: long }, '打开网页 ' + 'a'.repeat(60) + '…'],
    ['read_file', { path: '/etc/hosts' }, '读取文件 /etc/hosts'],
    ['list_dir', { path: '/tmp' }, '查看文件夹 /tmp'],
    ['write_file', { path: '/tmp/a' }, '写入文件 /tmp/a'],
    ['run_command', { command: long }, '执行命令 ' + 'a'.repeat(50) + '…'],
    ['computer_screenshot', {}, '查看屏幕'],
    ['computer_action', { action: 'click', x: 10.4, y: 20.5 }, '点击（10, 21）'],
    ['computer_action', { action: 'double_click', x: 1, y: 2 }, '双击（1, 2）'],
    ['computer_action', { action: 'right_click', x: 1 }, '右键点击'],
    ['computer_action', { action: 'move', x: 0, y: 0 }, '移动鼠标（0, 0）'],
    ['computer_action', { action: 'type', text: '你'.repeat(31) }, '输入「' + '你'.repeat(30) + '…」'],
    ['computer_action', { action: 'key', keys: 'ctrl+c' }, '按键 ctrl+c'],
    ['computer_action', { action: 'key' }, '按键 '],
    ['computer_action', { action: 'scroll' }, '滚动 3 格'],
    ['computer_action', { action: 'scroll', amount: -2 }, '滚动 -2 格'],
    ['computer_action', { action: 'wait' }, '等待界面加载'],
    ['computer_action', { action: 'drag' }, '操作电脑：drag'],
    ['something', {}, 'something'],
  ];
  for (const [name, args, want] of cases) assert.equal(label(name, args), want, name + ' ' + JSON.stringify(args));
});

// Whatever the model sends, a step shows and keeps only the start of it: a
// million-key "key" action is labelled in a moment, and its confirmation,
// the stored step and the saved chat stay small.
test('a step shows and keeps only the start of any argument, however long', async () => {
  const label = p.get('stepLabel');
  const keys = 'a+'.repeat(1000000);
  const t0 = Date.now();
  const cases = [
    ['computer_action', { action: 'key', keys }, '按键 ' + keys.slice(0, 512) + '…'],
    ['computer_action', { action: 'key', keys: 'ctrl+' + ' '.repeat(506) + 'c' }, '按键 ctrl+' + ' '.repeat(506) + 'c'],
    ['computer_action', { action: 'type', text: keys }, '输入「' + keys.slice(0, 30) + '…」'],
    ['computer_action', { action: 'x'.repeat(2000000) }, '操作电脑：' + 'x'.repeat(30) + '…'],
    ['computer_action', { action: 'scroll', amount: '9'.repeat(2000000) }, '滚动 ' + '9'.repeat(20) + '… 格'],
    ['n'.repeat(2000000), {}, 'n'.repeat(60) + '…'],
  ];
  for (const [name, args, want] of cases) {
    const got = label(name, args);
    assert.ok(got === want, name.slice(0, 20) + ' gave ' + got.length + ' characters: ' + got.slice(0, 80));
  }
  assert.ok(Date.now() - t0 < 2000, 'labels took ' + (Date.now() - t0) + ' ms');

  const saved = [];
  const q = await loadPage({
    commands: {
      ...START_COMMANDS,
      chats_save: (a) => { saved.push(a.text); return null; },
      computer_action: () => { throw '按键太多：一次最多同时按 8 个键'; },
    },
  });
  try {
    Object.assign(q.win, { TextDecoder, TextEncoder, ReadableStream });
    let n = 0;
    q.win.llmFetch = async () => {
      const enc = new TextEncoder();
      const d = n++ === 0
        ? { tool_calls: [{ index: 0, id: 'k1', function: { name: 'computer_action', arguments: JSON.stringify({ action: 'key', keys }) } }] }
        : { content: 'done' };
      return { ok: true, status: 200, text: async () => '', body: new ReadableStream({ start(c) { c.enqueue(enc.encode('data: ' + JSON.stringify({ choices: [{ delta: d }] }) + '\ndata: [DONE]\n')); c.close(); } }) };
    };
    const t1 = Date.now();
    q.run(`S.useComputer = true; S.server = { running: true, ready: true, port: 1, model_path: '/m.gguf' };
           S.chats = []; window.__c = newChat(); __c.messages.push({ role: 'user', content: 'press' });
           window.__done = streamReply(__c);`);
    for (let i = 0; i < 200 && !q.doc.getElementById('confirm-allow'); i++) await q.flush();
    const detail = q.doc.querySelector('#confirm-host .confirm-detail');
    assert.ok(detail && detail.textContent.length < 600, 'confirmation detail of ' + (detail && detail.textContent.length));
    q.click(q.doc.getElementById('confirm-allow'));
    await q.get('__done');
    const step = plain(q.get('__c.messages[1].steps[0]'));
    assert.equal(step.label, '按键 ' + keys.slice(0, 512) + '…');
    assert.equal(step.status, 'error');
    assert.equal(step.result, '错误：按键太多：一次最多同时按 8 个键');
    await q.run('saveChats(__c)');
    for (let i = 0; i < 50 && !saved.length; i++) await q.flush();
    assert.ok(saved.length, 'the chat was saved');
    assert.ok(Math.max(...saved.map((t) => t.length)) < 5000, 'a saved chat of ' + Math.max(...saved.map((t) => t.length)));
    assert.ok(Date.now() - t1 < 10000, 'the turn took ' + (Date.now() - t1) + ' ms');
  } finally {
    q.close();
  }
});

test('the offered schemas follow the switches, in their order, with their exact texts', () => {
  const names = (t, c) => plain(p.get('toolSchemas')(t, c)).map((s) => s.function.name);
  assert.deepEqual(names(true, false),
    ['get_current_time', 'calculator', 'web_search', 'web_fetch', 'read_file', 'list_dir', 'write_file', 'run_command']);
  assert.deepEqual(names(false, true), ['computer_screenshot', 'computer_action']);
  assert.deepEqual(names(false, false), []);
  p.run(`S.toolOff = new Set(['web_search', 'run_command'])`);
  assert.deepEqual(names(true, true),
    ['get_current_time', 'calculator', 'web_fetch', 'read_file', 'list_dir', 'write_file', 'computer_screenshot', 'computer_action']);
  p.run('S.toolOff = new Set()');
  const all = plain(p.get('toolSchemas')(true, true));
  const by = (n) => all.find((s) => s.function.name === n);
  assert.deepEqual(by('get_current_time'), {
    type: 'function',
    function: { name: 'get_current_time', description: '获取现在的日期、时间和星期。', parameters: { type: 'object', properties: {}, required: [] } },
  });
  assert.deepEqual(by('write_file').function.parameters, {
    type: 'object',
    properties: { path: { type: 'string', description: '完整路径' }, content: { type: 'string', description: '要写入的全部内容' } },
    required: ['path', 'content'],
  });
  assert.equal(by('run_command').function.description, '在用户电脑上执行一条 Linux 终端（sh）命令并返回输出（最长 120 秒）。会先征得用户同意。');
  assert.equal(by('read_file').function.parameters.properties.path.description, '完整路径，例如 /home/用户名/Desktop/笔记.txt');
  const act = by('computer_action').function.parameters;
  assert.deepEqual(act.required, ['action']);
  assert.deepEqual(act.properties.action.enum, ['click', 'double_click', 'right_click', 'move', 'type', 'key', 'scroll', 'wait']);
  assert.equal(act.properties.amount.type, 'integer');
  assert.equal(act.properties.keys.description, 'key 时的按键，例如 enter、ctrl+c、alt+tab、win+r');
  // The computer-use lines of the prompt, after the tool lines.
  const sys = p.get('systemPrompt')(false, true).split('\n');
  assert.equal(sys.length, 4);
  assert.match(sys[2], /^你可以操作用户的电脑：先调用 computer_screenshot/);
  assert.match(sys[3], /^不要做付款、删除文件、发送消息、修改系统设置等不可逆的操作/);
});

// Answers the next confirmation question: returns what it showed.
async function answer(button, tick = false) {
  await p.flush();
  const box = p.doc.querySelector('#confirm-host [role="alertdialog"]');
  if (!box) return null;
  const shown = {
    title: box.querySelector('.confirm-title').textContent,
    body: box.querySelector('.confirm-body') ? box.querySelector('.confirm-body').textContent : null,
    detail: box.querySelector('.confirm-detail') ? box.querySelector('.confirm-detail').textContent : null,
    always: box.querySelector('.confirm-always') ? box.querySelector('.confirm-always').textContent.trim() : null,
  };
  if (tick) p.doc.getElementById('confirm-always').checked = true;
  p.click(p.doc.getElementById(button));
  return shown;
}

test('confirmation: who asks, what is shown, and "always" waives one group in one chat', async () => {
  const confirm = p.get('confirmTool');
  const a = { allow: undefined };
  const b = {};
  // Tools without "confirm" run without a question.
  for (const n of ['get_current_time', 'calculator', 'web_search', 'web_fetch', 'computer_screenshot']) {
    assert.equal(await confirm(a, n, {}), true, n);
    assert.equal(p.doc.querySelector('#confirm-host [role="alertdialog"]'), null, n);
  }
  let r = confirm(a, 'run_command', { command: 'ls -la' });
  assert.deepEqual(await answer('confirm-allow', true), {
    title: '模型想在你电脑上执行命令', body: '请确认命令是安全的再允许。', detail: 'ls -la', always: '本次对话不再询问这类操作',
  });
  assert.equal(await r, true);
  assert.deepEqual(plain(a.allow), { run_command: true });
  // Waived in this chat for this group only.
  assert.equal(await confirm(a, 'run_command', { command: 'rm x' }), true);
  r = confirm(a, 'write_file', { path: '/tmp/x', content: 'y'.repeat(2000) });
  const shown = await answer('confirm-deny');
  assert.equal(shown.title, '模型想在你电脑上写入文件');
  assert.equal(shown.body, null);
  assert.equal(shown.detail, '/tmp/x\n\n' + 'y'.repeat(1500) + '\n……');
  assert.equal(await r, false);
  r = confirm(b, 'run_command', { command: 'ls' });
  assert.equal((await answer('confirm-allow')).title, '模型想在你电脑上执行命令');
  assert.equal(await r, true);
  assert.equal(b.allow, undefined, 'a single "once" records nothing');
  r = confirm(b, 'read_file', { path: '/etc/hosts' });
  assert.deepEqual(await answer('confirm-allow'), { title: '模型想读取你电脑上的文件', body: null, detail: '/etc/hosts', always: '本次对话不再询问这类操作' });
  await r;
  r = confirm(b, 'list_dir', { path: '/home' });
  assert.equal((await answer('confirm-allow')).title, '模型想查看你电脑上的文件夹');
  await r;

  // Computer actions: asked one by one until the box is ticked once.
  const c = {};
  for (let i = 0; i < 3; i++) {
    r = confirm(c, 'computer_action', { action: 'click', x: 10.4, y: 20.5 });
    const q = await answer('confirm-allow');
    assert.deepEqual(q, { title: '模型想操作你的鼠标键盘', body: '执行时 Sarvenix 窗口会暂时隐藏，执行完自动回来。', detail: '点击（10, 21）', always: '本次对话自动执行后续的电脑操作' });
    assert.equal(await r, true);
  }
  const d = {};
  r = confirm(d, 'computer_action', { action: 'key', keys: 'enter' });
  await answer('confirm-allow', true);
  assert.equal(await r, true);
  assert.deepEqual(plain(d.allow), { computer: true });
  assert.equal(await confirm(d, 'computer_action', { action: 'wait' }), true);
  assert.equal(await confirm(d, 'computer_action', { action: 'type', text: 'x' }), true);
  // Escape refuses.
  r = confirm({}, 'run_command', { command: 'x' });
  await p.flush();
  p.key('Escape');
  assert.equal(await r, false);
});

test('screenshots: only the two newest keep their pictures', () => {
  const shot = (n) => ({ role: 'user', shot: true, content: [{ type: 'text', text: 's' + n }, { type: 'image_url', image_url: { url: 'data:' + n } }] });
  p.win.__conv = [
    { role: 'system', content: 'sys' },
    { role: 'user', content: [{ type: 'text', text: 'own picture' }] },
    shot(1), { role: 'tool', content: 't' }, shot(2), shot(3), { role: 'assistant', content: 'a' }, shot(4), shot(5),
  ];
  p.run('pruneScreenshots(__conv)');
  const c = plain(p.get('__conv'));
  assert.deepEqual(c.map((m) => (typeof m.content === 'string' ? m.content : m.content[0].text)),
    ['sys', 'own picture', '（更早的截图已省略）', 't', '（更早的截图已省略）', '（更早的截图已省略）', 'a', 's4', 's5']);
  assert.deepEqual(c.map((m) => !!m.shot), [false, false, false, false, false, false, false, true, true]);
});

test('tools call their commands with text arguments; failures reach the loop as errors', async () => {
  calls.length = 0;
  const run = (n, a) => p.get('execTool')(n, a).then((r) => plain(r), (e) => ({ err: String(e && e.message ? e.message : e) }));
  assert.deepEqual(await run('read_file', { path: 5 }), { text: '文件内容' });
  assert.deepEqual(await run('list_dir', {}), { text: '目录' });
  assert.deepEqual(await run('write_file', { path: '/a', content: null }), { text: '已写入' });
  assert.deepEqual(await run('run_command', { command: 'ls' }), { err: '命令失败' });
  assert.deepEqual(await run('web_search', { query: 'q' }), { text: '结果' });
  assert.deepEqual(await run('web_fetch', { url: 'http://x' }), { text: '正文' });
  assert.deepEqual(await run('computer_screenshot', {}),
    { text: '已截屏，截图尺寸 1280×720，坐标按这个尺寸计算。截图附在下一条消息里。', image: 'data:image/jpeg;base64,AA' });
  const act = { action: 'click', x: 3, y: 4, extra: true };
  assert.deepEqual(await run('computer_action', act),
    { text: '已点击。新的截图（1280×800）附在下一条消息里。', image: 'data:image/jpeg;base64,BB' });
  assert.deepEqual(plain(calls), [
    ['tool_read_file', { path: '5' }], ['tool_list_dir', { path: '' }], ['tool_write_file', { path: '/a', content: '' }],
    ['tool_run_command', { command: 'ls' }], ['tool_web_search', { query: 'q' }], ['tool_web_fetch', { url: 'http://x' }],
    ['computer_action', { action: act }],
  ]);
});

test('the tool panel: switches, the last tool off turns tools off, outside presses close it quietly', async () => {
  p.run(`S.useTools = true; S.toolOff = new Set(); S.useComputer = false; go('chat')`);
  const btn = () => p.doc.querySelector('[data-act="toolMenu"]');
  assert.equal(btn().textContent, '工具 8');
  p.click(btn());
  await p.flush();
  const menu = p.doc.getElementById('toolMenu');
  assert.equal(menu.getAttribute('aria-label'), '可调用的工具');
  assert.equal(btn().getAttribute('aria-expanded'), 'true');
  assert.deepEqual([...menu.querySelectorAll('.tool-group-h')].map((h) => h.textContent), ['联网与计算', '电脑文件与命令 每次先问你']);
  assert.deepEqual([...menu.querySelectorAll('.tool-entry')].map((e) => [e.textContent, e.title]).slice(3, 5),
    [['读取网页', '打开网址，读取正文'], ['读取文件', '读文本、代码、PDF、Word、Excel、PPT（每次执行前先问你）']]);
  assert.match(menu.querySelector('.tool-foot').textContent, /需要模型支持工具调用，如 Qwen3、GPT-OSS、DeepSeek/);

  // Switch every tool off one by one: the last one turns tools off and all come back on, dimmed.
  for (let i = 0; i < 8; i++) {
    const box = p.doc.querySelector('#toolMenu input[data-change="toolOne"]:checked');
    box.checked = false;
    box.dispatchEvent(new p.win.Event('change', { bubbles: true }));
  }
  assert.equal(p.get('S.useTools'), false);
  assert.equal(p.win.localStorage.getItem('useTools'), 'false');
  assert.equal(p.win.localStorage.getItem('toolOff'), '[]');
  const boxes = [...p.doc.querySelectorAll('#toolMenu input[data-change="toolOne"]')];
  assert.equal(boxes.length, 8);
  assert.ok(boxes.every((b) => b.checked && b.disabled));
  assert.ok([...p.doc.querySelectorAll('#toolMenu .tool-entry')].every((e) => e.classList.contains('dim')));
  p.click(p.doc.querySelector('#toolMenu [data-act="toggleTools"]'));
  assert.equal(p.get('S.useTools'), true);
  assert.equal(p.win.localStorage.getItem('useTools'), 'true');
  // One off is stored.
  const one = p.doc.querySelector('#toolMenu input[data-name="calculator"]');
  one.checked = false;
  one.dispatchEvent(new p.win.Event('change', { bubbles: true }));
  assert.equal(p.win.localStorage.getItem('toolOff'), '["calculator"]');
  assert.equal(btn().textContent, '工具 7');

  // A press elsewhere removes only the panel; the page is not redrawn.
  const input = p.doc.getElementById('msgInput');
  input.dispatchEvent(new p.win.MouseEvent('mousedown', { bubbles: true }));
  assert.equal(p.doc.getElementById('toolMenu'), null);
  assert.equal(p.doc.getElementById('msgInput'), input);
  assert.equal(btn().getAttribute('aria-expanded'), 'false');
  assert.equal(p.get('S.toolMenu'), false);
  p.click(btn());
  await p.flush();
  p.key('Escape');
  assert.equal(p.doc.getElementById('toolMenu'), null);
  p.run(`S.toolOff = new Set(); store.set('toolOff', [])`);
});

test('computer use: asked before it turns on, refused without vision', async () => {
  p.run(`S.useComputer = false; S.server = { running: false, ready: false }; go('chat')`);
  p.click(p.doc.querySelector('[data-act="toggleComputer"]'));
  let q = await answer('confirm-deny');
  assert.equal(q.title, '允许模型操作这台电脑？');
  assert.equal(q.always, null);
  assert.equal(p.get('S.useComputer'), false);
  p.click(p.doc.querySelector('[data-act="toggleComputer"]'));
  q = await answer('confirm-allow');
  await p.flush();
  assert.equal(p.get('S.useComputer'), true);
  assert.equal(p.toastText(), '已开启操作电脑，告诉它你想做什么，例如「打开记事本写一首诗」');
  p.click(p.doc.querySelector('[data-act="toggleComputer"]'));
  assert.equal(p.get('S.useComputer'), false);
  // A ready local model that cannot see pictures gets the vision help.
  p.run(`S.server = { running: true, ready: true, port: 7 }; S.vision[7] = false; S.run.actual = null`);
  p.click(p.doc.querySelector('[data-act="toggleComputer"]'));
  await p.flush();
  assert.equal(p.get('S.modal && S.modal.step'), 'vision');
  assert.equal(p.get('S.modal.why'), 'computer');
  assert.equal(p.get('S.useComputer'), false);
  p.run(`closeModal(); S.server = { running: false, ready: false }`);
});

test('MCP tools in the chat: offered with tools on, run with their pictures, confirmed by MCP', async () => {
  p.win.__mcpStub = {
    schemas: () => [{ type: 'function', function: { name: 'mcp_s__t' } }],
    def: (n) => (n === 'mcp_s__t' ? { server: 's', tool: 't' } : null),
    label: () => 's · t',
    confirm: async (chat, n, a) => chat.ok === true && n === 'mcp_s__t' && a.q === 1,
    call: async () => ({ text: '图来了', images: ['data:image/png;base64,A', 'data:image/png;base64,B'] }),
    count: () => 3,
  };
  p.run(`window.__mcpKept = typeof MCP !== 'undefined' ? { ...MCP } : null;
         if (typeof MCP !== 'undefined') Object.assign(MCP, __mcpStub); else window.MCP = __mcpStub;`);
  try {
    assert.deepEqual(plain(p.get('toolSchemas')(true, false)).map((s) => s.function.name).slice(-1), ['mcp_s__t']);
    assert.deepEqual(plain(p.get('toolSchemas')(false, true)).map((s) => s.function.name), ['computer_screenshot', 'computer_action']);
    assert.equal(p.get('toolCount()'), 11);
    assert.equal(p.get('stepLabel')('mcp_s__t', {}), 's · t');
    assert.deepEqual(plain(await p.get('execTool')('mcp_s__t', {})),
      { text: '图来了\n（工具返回了 2 张图片，已显示给用户）', image: 'data:image/png;base64,A', mcp: true });
    assert.equal(await p.get('confirmTool')({ ok: true }, 'mcp_s__t', { q: 1 }), true);
    assert.equal(await p.get('confirmTool')({}, 'mcp_s__t', { q: 1 }), false);
  } finally {
    p.run(`if (__mcpKept) Object.assign(MCP, __mcpKept); else delete window.MCP;`);
  }
});

test('the answer\'s stop cancels the running native call by its id, and the step reads stopped', async () => {
  const cancelled = [];
  const pending = new Map();
  const q = await loadPage({
    commands: {
      ...START_COMMANDS,
      // Answers only when the native side is told to stop it, as a command
      // that runs for minutes does.
      tool_run_command: (a) => new Promise((resolve, reject) => pending.set(a.callId, reject)),
      computer_action: (a) => new Promise((resolve, reject) => pending.set(a.callId, reject)),
      cancel_call: (a) => {
        cancelled.push(a.callId);
        const reject = pending.get(a.callId);
        if (reject) reject('已取消');
        return null;
      },
    },
  });
  try {
    for (const [name, args] of [['run_command', { command: 'sleep 30; date > marker' }], ['computer_action', { action: 'type', text: '你好' }]]) {
      cancelled.length = 0;
      pending.clear();
      const ctl = new q.win.AbortController();
      const run = q.get('execTool')(name, args, null, ctl.signal).then(() => 'done', (e) => e && e.name);
      await q.flush();
      assert.equal(pending.size, 1, name);
      const [id] = pending.keys();
      assert.ok(id, name);
      ctl.abort();
      assert.equal(await run, 'AbortError', name);
      assert.deepEqual(cancelled, [id], name);
    }
    // A stopped step says so.
    const html = q.get('stepHtml')({ name: 'run_command', label: '执行命令', status: 'stopped', result: '已停止' }, 0, 0);
    assert.match(html, /已停止<\/span>/);
  } finally {
    q.close();
  }
});

// A command past the native side's 64 MiB bound is refused on the page, in
// plain words, before anyone is asked to allow it and before its text is
// handed over (that alone took longer than a quarter of a minute).
test('a command past the 64 MiB bound is refused before it is confirmed or sent', async () => {
  const tooLong = p.get('commandTooLong');
  const MiB64 = 64 * 1024 * 1024;
  const rows = [
    ['ASCII at the bound', 'a'.repeat(MiB64), false],
    ['ASCII one past', 'a'.repeat(MiB64 + 1), true],
    // Cyrillic, Greek, accented Latin, and the first and last characters
    // that take two bytes.
    ['two-byte characters at the bound', 'ЖЯλΩéñ\u0080\u07ff'.repeat(MiB64 / 16), false],
    ['two-byte characters one past', 'a' + 'ЖЯλΩéñ\u0080\u07ff'.repeat(MiB64 / 16), true],
    ['three-byte characters at the bound', 'a' + '中'.repeat((MiB64 - 1) / 3), false],
    ['three-byte characters one past', 'ab' + '中'.repeat((MiB64 - 1) / 3), true],
    ['pairs counted as four bytes', '😀'.repeat(MiB64 / 4), false],
    ['a pair one past', 'a' + '😀'.repeat(MiB64 / 4), true],
    ['a short command', 'ls -la', false],
    ['no command', undefined, false],
  ];
  for (const [what, command, want] of rows) assert.equal(tooLong(command), want, what);

  calls.length = 0;
  p.win.__big = 'echo ' + 'x'.repeat(MiB64);
  await p.run(`runToolCall({ messages: [] }, { steps: [] }, window.__conv = [], { id: 'c1', name: 'run_command', arguments: JSON.stringify({ command: window.__big }) }, false, [], undefined)`);
  await p.flush();
  assert.equal(p.doc.querySelector('#confirm-host [role="alertdialog"]'), null, 'nobody is asked');
  assert.deepEqual(calls, [], 'nothing is sent');
  const out = plain(p.win.__conv);
  assert.equal(out.length, 1);
  assert.equal(out[0].content, '错误：无法执行命令：命令超过了 64 MiB 的上限；请把内容分几次写进文件，再用较短的命令处理');
  delete p.win.__big;
});
