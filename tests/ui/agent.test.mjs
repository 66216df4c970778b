// The Agent under jsdom: the permission table, the loop against a scripted
// model with stand-in native tools, confirmations and their per-task waiver,
// the plan and the changed files, stopping, the round limit, context
// compaction and summaries, storage, and the page's actions.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { posix } from 'node:path';
import { loadPage, START_COMMANDS } from './load.mjs';

const WS = '/home/u/proj';
let p;
let files;
const toolCalls = [];
const imageSide = { catalog: [], engine: null };

// Work-folder stand-ins: paths resolve like the native side does, files live in a map.
function resolve({ ws, path }) {
  const q = String(path).trim().replace(/^"+|"+$/g, '') || '.';
  const full = posix.normalize(q.startsWith('/') ? q : posix.join(ws, q)).replace(/(.)\/$/, '$1');
  return { path: full, inside: full === ws || full.startsWith(ws + '/'), exists: files.has(full) || full === ws };
}

// Commands that run until the page stops them, by their call id.
const hanging = new Map();
const cancelled = [];

function agentTool({ ws, name, args, level, callId }) {
  toolCalls.push({ name, args, level });
  if (name === 'run_command' && args.command === 'hang') return new Promise((resolve, reject) => hanging.set(callId, reject));
  const at = (x) => resolve({ ws, path: x == null || x === '' ? '.' : x }).path;
  switch (name) {
    case 'list_files': {
      const names = [...files.keys()].map((f) => posix.relative(ws, f)).sort();
      return ws + '\n' + names.map((n) => '├── ' + n).join('\n');
    }
    case 'write_file':
      files.set(at(args.path), String(args.content));
      return '已写入 ' + args.path;
    case 'read_file':
      if (!files.has(at(args.path))) throw '文件不存在：' + args.path;
      return files.get(at(args.path));
    case 'run_command':
      return '$ ' + args.command + '\n' + [...files.keys()].map((f) => posix.basename(f)).join('\n');
    case 'delete_path':
      files.delete(at(args.path));
      return '已删除';
    default:
      return 'ok ' + name;
  }
}

before(async () => {
  p = await loadPage({
    commands: {
      ...START_COMMANDS,
      agent_resolve: resolve,
      agent_tool: agentTool,
      cancel_call: ({ callId }) => {
        cancelled.push(callId);
        if (hanging.has(callId)) hanging.get(callId)('已取消');
        return null;
      },
      tool_web_search: (a) => '搜到：' + a.query,
      open_path: () => null,
      image_catalog: () => imageSide.catalog,
      image_engine_status: () => imageSide.engine,
      image_history: [],
      image_status: {},
      list_loras: [],
    },
  });
  Object.assign(p.win, { TextDecoder, TextEncoder, ReadableStream });
  p.win.requestAnimationFrame = (f) => p.win.setTimeout(f, 0);
});
after(() => p.close());

const plain = (v) => JSON.parse(JSON.stringify(v));
const ev = (obj) => 'data: ' + JSON.stringify(obj) + '\n';

function sse(text) {
  const enc = new TextEncoder();
  return {
    ok: true, status: 200, text: async () => '',
    body: new ReadableStream({ start(c) { c.enqueue(enc.encode(text)); c.close(); } }),
  };
}

// One model answer: optional words, then tool calls [name, argument text].
function answer({ say = '', calls = [] } = {}) {
  let out = say ? ev({ choices: [{ delta: { content: say } }] }) : '';
  calls.forEach(([name, args], i) => {
    out += ev({ choices: [{ delta: { tool_calls: [{ index: i, id: 'id' + i, function: { name, arguments: args } }] } }] });
  });
  return out + 'data: [DONE]\n';
}

// The model: a list of answers played in order; every request body is kept.
let requests = [];
function script(list) {
  requests = [];
  let i = 0;
  p.win.llmFetch = async (body) => {
    requests.push(plain(body));
    const a = list[Math.min(i++, list.length - 1)];
    return sse(typeof a === 'function' ? a(body) : answer(a));
  };
}

function fresh(perm = 'ws', extra = '') {
  files = new Map([[WS + '/old.txt', 'old']]);
  toolCalls.length = 0;
  p.run(`S.ag.tasks = []; S.ag.id = null; S.ag.ws = ${JSON.stringify(WS)}; S.ag.perm = ${JSON.stringify(perm)}; S.ag.media = false;
         S.src = { type: 'local' }; S.server = { running: true, ready: true, port: 1 }; S.pending = []; go('agent'); ${extra}`);
}

async function send(text) {
  p.doc.getElementById('msgInput').value = text;
  await p.run('agentSend()');
}

// Answers the confirmation dialog when it comes.
async function whenAsked(button, tick) {
  for (let i = 0; i < 50; i++) {
    await p.flush(2);
    const box = p.doc.querySelector('#confirm-host [role="alertdialog"]');
    if (!box) continue;
    const shown = [box.querySelector('.confirm-title').textContent, box.querySelector('.confirm-body') ? box.querySelector('.confirm-body').textContent : null,
      box.querySelector('.confirm-detail').textContent, box.querySelector('.confirm-always').textContent.trim()];
    if (tick) p.doc.getElementById('confirm-always').checked = true;
    p.click(p.doc.getElementById(button));
    return shown;
  }
  return null;
}

const WS_OUT = '当前是「仅限工作区」权限，不能访问工作文件夹以外的文件。需要的话请用户切换到「完全权限」，或者把文件复制进工作文件夹。';
const RO_WRITE = '当前是「仅限查看」权限，不能修改文件或执行命令。请把修改方案告诉用户。';
const RO_OUT = '当前是「仅限查看」权限，只能查看工作文件夹里的文件。';

// A task sent while the chat model is paused for the image engine: the model
// is resumed (the page may change meanwhile) and the box shown afterwards is
// empty, with no draft of the words just sent kept for the next new task.
test('a task sent through a resumed model leaves no copy of itself in the box', async () => {
  fresh();
  script(['好了']);
  p.run(`S.server = { running: false, ready: false }; S.pausedChat = { path: '/m.gguf' };
         window.resumePausedChat = async () => { go('run'); S.server = { running: true, ready: true, port: 1 }; S.pausedChat = null; return true; };`);
  await send('整理一下文件夹');
  await p.flush(4);
  assert.equal(p.get('S.ag.tasks.length'), 1);
  assert.equal(p.doc.getElementById('msgInput').value, '');
  p.run(`S.ag.id = null; render();`);
  assert.equal(p.doc.getElementById('msgInput').value, '');
  p.run('delete window.resumePausedChat');
});

test('agentPermit: level by tool by place', async () => {
  p.run(`window.__t = { ws: ${JSON.stringify(WS)}, allow: { run_command: true, delete: true } }`);
  const permit = async (level, name, inside) => {
    p.run(`S.ag.perm = ${JSON.stringify(level)}`);
    return p.get('agentPermit')(p.get('__t'), name, { command: 'x' }, { inside, path: '/x', exists: true });
  };
  // [level, tool, inside, decision]; "ask" tools are waived in this task, so they answer true.
  const table = [
    ['read', 'update_plan', true, true], ['read', 'web_search', true, true], ['read', 'web_fetch', true, true],
    ['read', 'list_files', true, true], ['read', 'read_file', true, true], ['read', 'search_files', true, true],
    ['read', 'list_files', false, 'blocked:' + RO_OUT], ['read', 'read_file', false, 'blocked:' + RO_OUT],
    ['read', 'write_file', true, 'blocked:' + RO_WRITE], ['read', 'edit_file', true, 'blocked:' + RO_WRITE],
    ['read', 'make_dir', true, 'blocked:' + RO_WRITE], ['read', 'delete_path', true, 'blocked:' + RO_WRITE],
    ['read', 'run_command', true, 'blocked:' + RO_WRITE],
    ['ws', 'read_file', true, true], ['ws', 'write_file', true, true], ['ws', 'edit_file', true, true], ['ws', 'make_dir', true, true],
    ['ws', 'read_file', false, 'blocked:' + WS_OUT], ['ws', 'write_file', false, 'blocked:' + WS_OUT], ['ws', 'delete_path', false, 'blocked:' + WS_OUT],
    ['ws', 'run_command', true, true], ['ws', 'delete_path', true, true], ['ws', 'web_fetch', true, true],
    ['full', 'read_file', false, true], ['full', 'write_file', false, true], ['full', 'delete_path', false, true], ['full', 'run_command', false, true],
  ];
  for (const [level, name, inside, want] of table) assert.equal(await permit(level, name, inside), want, `${level} ${name} ${inside}`);
  // Without the waiver, "ws" asks for commands and deletions, "full" never does.
  p.run('__t.allow = {}');
  for (const [name, title, detail, box] of [
    ['run_command', 'Agent 想执行一条命令', 'x', '这个任务不再询问执行命令'],
    ['delete_path', 'Agent 想删除', '/x', '这个任务不再询问删除'],
  ]) {
    const r = permit('ws', name, true);
    const shown = await whenAsked('confirm-deny');
    assert.deepEqual([shown[0], shown[2], shown[3]], [title, detail, box]);
    assert.equal(await r, false);
  }
  assert.equal(await permit('full', 'run_command', true), true);
});

test('a task in "ws": plan, list, refused read outside, write new then over, asked command waived for the task only', async () => {
  fresh('ws');
  script([
    { say: '先列个计划。', calls: [['update_plan', JSON.stringify({ items: [{ text: '看文件', status: 'completed' }, { text: '写文件', status: 'in_progress' }, { text: '' }] })]] },
    { calls: [['list_files', '{}'], ['read_file', '{"path":"/etc/hosts"}']] },
    { calls: [['write_file', '{"path":"hello.txt","content":"hi"}']] },
    { calls: [['run_command', '{"command":"ls"}']] },
    { calls: [['write_file', '{"path":"hello.txt","content":"hi again"}'], ['run_command', '{"command":"cat hello.txt"}'], ['read_file', '{bad']] },
    { say: '做完了：写了 hello.txt。' },
  ]);
  const done = send('写一个 hello.txt');
  const asked = await whenAsked('confirm-allow', true);
  await done;
  assert.deepEqual(asked, ['Agent 想执行一条命令', '在 ' + WS + ' 里执行。请确认命令是安全的再允许。', 'ls', '这个任务不再询问执行命令']);
  const t = plain(p.get('curTask()'));
  assert.equal(t.status, 'done');
  assert.equal(t.title, '写一个 hello.txt');
  const m = t.messages[1];
  assert.deepEqual(m.steps.map((s) => [s.name, s.label, s.status]), [
    ['_note', '先列个计划。', 'done'],
    ['update_plan', '更新计划', 'done'],
    ['list_files', '查看文件夹 .', 'done'],
    ['read_file', '读取 /etc/hosts', 'denied'],
    ['write_file', '写入 hello.txt', 'done'],
    ['run_command', '执行 ls', 'done'],
    ['write_file', '写入 hello.txt', 'done'],
    ['run_command', '执行 cat hello.txt', 'done'],
    ['read_file', '读取 ', 'error'],
  ]);
  assert.equal(m.steps[1].result, '计划已更新（1/2 完成）');
  assert.deepEqual(t.todos, [{ text: '看文件', status: 'done' }, { text: '写文件', status: 'in_progress' }]);
  assert.equal(m.steps[3].result, WS_OUT);
  assert.equal(m.steps[8].result, '错误：参数不是合法的 JSON（内容太长时请分几次写，或者用 edit_file 分段修改）');
  assert.equal(m.content, '做完了：写了 hello.txt。');
  assert.match(m.stats, /^\d+s · 8 步 · \d+ tokens · /);
  assert.equal(m.done, true);
  assert.equal(m.live, undefined);
  // The refused read never reached the native side; every call carried the level.
  assert.deepEqual(toolCalls.filter((c) => !(c.name === 'list_files' && c.args.depth === 2)).map((c) => [c.name, c.level]),
    [['list_files', 'ws'], ['write_file', 'ws'], ['run_command', 'ws'], ['write_file', 'ws'], ['run_command', 'ws']]);
  assert.ok(toolCalls.every((c) => c.level === 'ws'));
  assert.ok(!toolCalls.some((c) => c.name === 'read_file'));
  assert.equal(files.get(WS + '/hello.txt'), 'hi again');
  // One entry per path, newest first: new, then overwritten.
  assert.deepEqual(t.changed, [{ path: WS + '/hello.txt', op: '覆盖' }]);
  // What the model received: the refusal text as the tool result, and call ids kept.
  const last = requests[5].messages;
  assert.equal(last[0].role, 'system');
  assert.match(last[0].content, /^你是 Sarvenix Agent，在用户的 Linux 电脑上替用户完成任务。\n工作文件夹：\/home\/u\/proj（所有相对路径都相对它）。/);
  assert.match(last[0].content, /5\. 当前是「仅限工作区」权限/);
  const toolMsgs = last.filter((x) => x.role === 'tool');
  assert.equal(toolMsgs[2].content, WS_OUT);
  assert.equal(toolMsgs[2].tool_call_id, 'id1');
  assert.equal(last[1].content, '写一个 hello.txt');
  assert.equal(last[2].content, '先列个计划。');
  assert.deepEqual(requests[0].tools.map((x) => x.function.name),
    ['update_plan', 'list_files', 'read_file', 'write_file', 'edit_file', 'make_dir', 'delete_path', 'search_files', 'run_command', 'web_search', 'web_fetch']);
  // The side panel shows the plan, the change and the tree.
  await p.flush(4);
  const side = p.doc.getElementById('agSide');
  assert.match(side.querySelector('h4').textContent, /计划 1\/2/);
  assert.deepEqual([...side.querySelectorAll('.ag-changed li')].map((li) => li.textContent), ['覆盖hello.txt']);
  assert.match(p.doc.getElementById('agTree').textContent, /hello\.txt/);

  // A second send to the same task runs without asking again; its history names the earlier steps.
  script([{ calls: [['run_command', '{"command":"pwd"}']] }, { say: '好了' }]);
  await send('再看一下');
  const again = plain(p.get('curTask()'));
  assert.equal(again.messages.length, 4);
  assert.equal(again.messages[3].steps[0].status, 'done');
  assert.match(requests[0].messages[2].content, /^（本轮做过的操作：\n- 查看文件夹 \.\n- 读取 \/etc\/hosts（被拒绝）\n- 写入 hello\.txt\n/);
  assert.match(requests[0].messages[2].content, /- 读取 （出错））\n\n做完了：写了 hello\.txt。$/);

  // A new task asks again.
  p.run('S.ag.id = null');
  script([{ calls: [['run_command', '{"command":"ls"}']] }, { say: '好' }]);
  const third = send('新任务');
  assert.ok(await whenAsked('confirm-deny'));
  await third;
  const t3 = plain(p.get('curTask()'));
  assert.equal(t3.messages[1].steps[0].status, 'denied');
  assert.equal(t3.messages[1].steps[0].result, '用户拒绝了这个操作。请换一种方式，或者告诉用户需要他自己做什么。');
  assert.equal(p.get('S.ag.tasks.length'), 2);
});

test('level "read": no writing tools offered, a write anyway refused; "full" runs without asking, anywhere', async () => {
  fresh('read');
  script([{ calls: [['write_file', '{"path":"a.txt","content":"x"}'], ['read_file', '{"path":"/etc/hosts"}']] }, { say: '只能告诉你方案' }]);
  await send('改一下');
  let t = plain(p.get('curTask()'));
  assert.deepEqual(requests[0].tools.map((x) => x.function.name), ['update_plan', 'list_files', 'read_file', 'search_files', 'web_search', 'web_fetch']);
  assert.deepEqual(t.messages[1].steps.map((s) => [s.status, s.result]), [['denied', RO_WRITE], ['denied', RO_OUT]]);
  assert.equal(files.has(WS + '/a.txt'), false);

  fresh('full');
  files.set('/tmp/outside.txt', 'o');
  script([{ calls: [['run_command', '{"command":"ls"}'], ['delete_path', '{"path":"/tmp/outside.txt"}'], ['write_file', '{"path":"/tmp/new.txt","content":"n"}']] }, { say: '好' }]);
  await send('全权');
  t = plain(p.get('curTask()'));
  assert.deepEqual(t.messages[1].steps.map((s) => s.status), ['done', 'done', 'done']);
  assert.equal(p.doc.querySelector('#confirm-host [role="alertdialog"]'), null);
  assert.ok(toolCalls.length >= 3 && toolCalls.every((c) => c.level === 'full'));
  assert.deepEqual(t.changed, [{ path: '/tmp/new.txt', op: '新建' }, { path: '/tmp/outside.txt', op: '删除' }]);
  await p.flush(4);
  // Outside the work folder the full path is shown; a deleted entry is no link.
  const rows = [...p.doc.querySelectorAll('#agSide .ag-changed li')];
  assert.deepEqual(rows.map((li) => li.textContent), ['新建/tmp/new.txt', '删除/tmp/outside.txt']);
  assert.equal(rows[0].querySelector('a').dataset.path, '/tmp/new.txt');
  assert.equal(rows[1].querySelector('a'), null);
});

test('150 rounds at most: the next calls are not run and the task ends stopped', async () => {
  fresh('full');
  let n = 0;
  script([() => answer({ calls: [['update_plan', JSON.stringify({ items: [{ text: 'r' + n++, status: 'pending' }] })]] })]);
  await send('永远做不完');
  const t = plain(p.get('curTask()'));
  assert.equal(requests.length, 151);
  assert.equal(t.messages[1].steps.length, 150);
  assert.match(t.messages[1].content, /\n\n> 已经连续执行了 150 步，先停在这里。需要的话发「继续」。$/);
  assert.equal(t.status, 'stopped');
  assert.deepEqual(t.todos, [{ text: 'r149', status: 'pending' }]);
});

test('stop while the model streams: stopped, no further tool, a notice on another page', async () => {
  fresh('full');
  let release = null;
  requests = [];
  p.win.llmFetch = async (body, signal) => {
    requests.push(body);
    if (requests.length === 1) return sse(answer({ calls: [['run_command', '{"command":"one"}']] }));
    return {
      ok: true, status: 200, text: async () => '',
      body: new ReadableStream({
        start(c) {
          c.enqueue(new TextEncoder().encode(ev({ choices: [{ delta: { content: '正在想' } }] })));
          release = () => c.error(new p.win.DOMException('stopped', 'AbortError'));
          signal.addEventListener('abort', () => release());
        },
      }),
    };
  };
  p.doc.getElementById('msgInput').value = '停下';
  const done = p.run('agentSend()');
  for (let i = 0; i < 50 && !release; i++) await p.flush(2);
  assert.ok(release);
  assert.equal(p.doc.querySelector('.composer .send').getAttribute('aria-label'), '停止');
  assert.equal(p.doc.querySelector('.ag-item .live-dot') != null, true);
  // Deleting the running task is refused.
  p.click(p.doc.querySelector('.ag-item .ag-del'));
  assert.equal(p.toastText(), '任务还在运行，先停止');
  assert.equal(p.get('S.ag.tasks.length'), 1);
  p.run(`go('chat')`);
  p.run('agentSend()');
  await done;
  const t = plain(p.get('S.ag.tasks[0]'));
  assert.equal(t.status, 'stopped');
  assert.match(t.messages[1].content, /\n\n> 已停止。$/);
  assert.equal(p.toastText(), 'Agent 任务「停下」已停止');
  assert.equal(p.lastTimer(), 4000);
  assert.deepEqual(toolCalls.filter((c) => c.name !== 'list_files').map((c) => c.args.command), ['one']);
  assert.equal(p.get('S.ag.running'), null);
  p.run(`go('agent')`);
});

// Sends `text` as a new task (at "full") whose model asks for `call` and then
// says `next`; once the call runs until stopped (`hanging`), stops the task.
// Whether the task then ended, within a bound: a stop that never reached the
// call would wait forever.
async function stopWhileHanging(call, text, next) {
  fresh('full');
  hanging.clear();
  cancelled.length = 0;
  script([{ calls: [call] }, { say: next }]);
  p.doc.getElementById('msgInput').value = text;
  const done = p.run('agentSend()');
  for (let i = 0; i < 50 && !hanging.size; i++) await p.flush(2);
  assert.equal(hanging.size, 1);
  p.run('agentSend()');
  return Promise.race([done.then(() => true), new Promise((r) => setTimeout(() => r(false), 20000))]);
}

test('stop while a command runs: the command is stopped by its call id at once and its step reads stopped', async () => {
  assert.equal(await stopWhileHanging(['run_command', '{"command":"hang"}'], '跑个长命令', '不该再问模型'), true, 'the task waits for the command');
  assert.deepEqual(cancelled, [...hanging.keys()]);
  const t = plain(p.get('S.ag.tasks[0]'));
  assert.equal(t.status, 'stopped');
  const step = t.messages[1].steps.find((s) => s.name === 'run_command');
  assert.equal(step.status, 'stopped');
  assert.equal(step.result, '已停止');
  assert.equal(requests.length, 1);
});

// The same stop while an MCP server's tool runs: the call goes to the native
// side under an id, the stop cancels that id and ends the task at once (not
// when the server answers), and the next message of the task goes out.
test('stop while an MCP tool runs: its call is cancelled by its id, the task stops, and the next message goes out', async () => {
  const mcpCalls = [];
  const orig = p.win.invoke;
  p.win.invoke = (name, args) => {
    if (name === 'mcp_status') {
      return Promise.resolve([{ name: 'slow', kind: 'stdio', state: 'ready', error: '', auto_approve: false, server_info: '', log: [],
        tools: [{ name: 'wait', description: '', input_schema: { type: 'object' } }] }]);
    }
    if (name === 'mcp_call') {
      mcpCalls.push(plain(args));
      return new Promise((resolve, reject) => hanging.set(args.callId, reject));
    }
    return orig(name, args);
  };
  try {
    assert.equal(await stopWhileHanging(['mcp_slow__wait', '{"seconds":30}'], '等一会', '第二条的回答'), true, 'the task waits for the MCP server');
    assert.equal(mcpCalls.length, 1);
    assert.deepEqual([mcpCalls[0].server, mcpCalls[0].tool, mcpCalls[0].args], ['slow', 'wait', { seconds: 30 }]);
    assert.ok(mcpCalls[0].callId, 'the call goes with an id');
    assert.deepEqual(cancelled, [mcpCalls[0].callId]);
    let t = plain(p.get('curTask()'));
    assert.equal(t.status, 'stopped');
    assert.deepEqual(t.messages[1].steps.map((s) => [s.label, s.status, s.result]), [['slow · wait', 'stopped', '已停止']]);
    assert.equal(p.get('S.ag.running'), null);
    await send('接着做');
    assert.equal(requests.length, 2, 'the message after the stop was not sent');
    assert.equal(requests[1].messages.filter((x) => x.role === 'user').at(-1).content, '接着做');
    t = plain(p.get('curTask()'));
    assert.deepEqual([t.status, t.messages.length, t.messages[3].content], ['done', 4, '第二条的回答']);
  } finally {
    p.win.invoke = orig;
    // A call left running (the stop never reached it) ends, and the server goes.
    for (const reject of hanging.values()) reject('测试结束');
    hanging.clear();
    await p.run('MCP.refresh()');
  }
});

test('labels: steps and live calling labels', () => {
  const L = p.get('agentStepLabel');
  const long = 'x'.repeat(55);
  const cases = [
    ['update_plan', {}, '更新计划'], ['list_files', {}, '查看文件夹 .'], ['list_files', { path: 'src' }, '查看文件夹 src'],
    ['read_file', { path: long }, '读取 ' + 'x'.repeat(50) + '…'], ['write_file', { path: 'a' }, '写入 a'], ['edit_file', { path: 'a' }, '修改 a'],
    ['make_dir', { path: 'd' }, '新建文件夹 d'], ['delete_path', { path: 'd' }, '删除 d'], ['search_files', { pattern: 'y'.repeat(31) }, '搜索「' + 'y'.repeat(30) + '…」'],
    ['run_command', { command: 'ls' }, '执行 ls'], ['web_search', { query: 'q' }, '联网搜索「q」'], ['web_fetch', { url: 'http://a' }, '打开网页 http://a'],
    ['generate_image', { prompt: '猫' }, '画图「猫」'], ['generate_image', { prompt: '猫', ref_image: 'a.png' }, '改图「猫」'],
    ['generate_video', { prompt: '海' }, '生成视频「海」'], ['other', {}, 'other'],
  ];
  for (const [n, a, want] of cases) assert.equal(L(n, a), want, n);
  const C = p.get('callingLabel');
  assert.equal(C('write_file', '{"path":"a\\"b.txt","content":"' + 'z'.repeat(2000)), '正在写 a\\"b.txt（已生成 2.0 KB）');
  assert.equal(C('write_file', '{"content":"abc'), '正在准备写文件（15 字）');
  assert.equal(C('edit_file', '{"path":"x.js"'), '正在准备修改 x.js（14 字）');
  assert.equal(C('edit_file', '{'), '正在准备修改文件');
  assert.equal(C('run_command', '{"command":"l'), '正在准备要执行的命令…');
  assert.equal(C('update_plan', ''), '正在更新计划…');
  assert.equal(C('read_file', '{"path":"r.md"}'), '准备读取 r.md…');
  assert.equal(C('web_search', '{"query":"q"}'), '准备联网搜索「」…');
  // A path of 2,000,000 characters: both labels show its start.
  const path = 'p'.repeat(2000000);
  assert.equal(L('write_file', { path }), '写入 ' + 'p'.repeat(50) + '…');
  const text = '{"path":"' + path + '","content":"c"}';
  assert.equal(C('write_file', text), '正在写 ' + 'p'.repeat(50) + '…（已生成 ' + (text.length / 1024).toFixed(1) + ' KB）');
  // While it streams in 4,000 pieces, the label is drawn for each piece at
  // its own cost, not at the cost of all that came before it (reading it
  // all at each piece took minutes).
  const t0 = Date.now();
  let shown = '';
  for (let got = 0; got < text.length; got += 500) shown = C('write_file', text.slice(0, got + 500));
  // Far from the minutes the old way took, on any machine.
  assert.ok(Date.now() - t0 < 60000, `labels of a streaming path took ${Date.now() - t0} ms`);
  assert.equal(shown, C('write_file', text));
  assert.equal(C('write_file', '{"path":"a/b'), '正在准备写文件（12 字）');
});

test('compaction spares the last 8 tool results, short ones and the last 10 messages; summaries need 16 messages', async () => {
  const big = 'r'.repeat(500);
  const conv = [{ role: 'system', content: 's' }];
  for (let i = 0; i < 12; i++) {
    conv.push({ role: 'assistant', content: '', tool_calls: [{ id: 'c' + i, type: 'function', function: { name: 'write_file', arguments: JSON.stringify({ path: 'f' + i, content: 'w'.repeat(900) }) } }] });
    conv.push({ role: 'tool', tool_call_id: 'c' + i, content: i === 1 ? 'short' : big });
  }
  p.win.__conv = conv;
  const size = p.get('convoSize(__conv)');
  p.run(`compactConvo(__conv, ${size + 1})`);
  assert.equal(p.get('convoSize(__conv)'), size, 'below the budget nothing changes');
  p.run('compactConvo(__conv, 1)');
  const c = plain(p.get('__conv'));
  const tools = c.filter((m) => m.role === 'tool').map((m) => m.content);
  assert.equal(tools[1], 'short');
  assert.deepEqual(tools.slice(0, 4).map((x) => x.length > 400), [false, false, false, false]);
  assert.equal(tools[0], 'r'.repeat(300) + '\n……（较早的工具结果已省略，需要时重新读取）');
  assert.deepEqual(tools.slice(4), Array(8).fill(big));
  // Long arguments outside the last 10 messages become a note with the path.
  const args = c.filter((m) => m.tool_calls).map((m) => m.tool_calls[0].function.arguments);
  assert.equal(args[0], JSON.stringify({ note: '（内容已省略）', path: 'f0' }));
  assert.equal(args[6], JSON.stringify({ note: '（内容已省略）', path: 'f6' }));
  assert.ok(args.slice(7).every((a) => a.length > 800));

  // Summaries: fewer than 16 messages never; a short answer changes nothing; a good one replaces the early part.
  let asked = 0;
  const kept = p.win.llmComplete;
  p.win.llmComplete = async (msgs) => { asked++; p.win.__asked = msgs; return p.win.__reply; };
  const msg = { live: null };
  p.win.__msg = msg;
  p.win.__small = c.slice(0, 15);
  assert.equal(await p.run('summarizeConvo(__small, 10, __msg, null, () => {})'), false);
  assert.equal(asked, 0);
  p.win.__reply = '太短';
  p.win.__conv = [...plain(c), { role: 'user', content: '继续' }];
  assert.equal(await p.run('summarizeConvo(__conv, 10, __msg, null, () => {})'), false);
  assert.equal(p.get('__conv.length'), 26);
  assert.equal(msg.live.label, '上下文快满了，正在把较早的工作过程压缩成摘要…');
  p.win.__reply = '摘要：已经写了 f0 到 f6，下一步继续写 f7 以后的文件。';
  assert.equal(await p.run('summarizeConvo(__conv, 1000000, __msg, null, () => {})'), false, 'under 0.85 of the budget');
  assert.equal(await p.run('summarizeConvo(__conv, 10, __msg, null, () => {})'), true);
  const s = plain(p.get('__conv'));
  // Cut at 26 - 10 = 16, a tool result there, so one back to 15 (its call).
  assert.equal(s.length, 1 + 2 + (26 - 15));
  assert.equal(s[1].content, '（较早的工作过程已压缩成下面的摘要，原文不再提供，需要时重新读取文件）\n' + p.win.__reply);
  assert.equal(s[2].content, '好的，我按这份进度继续。');
  assert.equal(s[3].role, 'assistant');
  assert.ok(s[3].tool_calls);
  const sent = plain(p.get('__asked'));
  assert.match(sent[0].content, /^你是任务记录整理助手。/);
  assert.equal(sent[1].content.length, 10, 'only the last budget of the text');
  p.win.llmComplete = kept;
});

test('stored form: 60 tasks, results cut to 1500, no pictures, no waivers; loading finishes answers', async () => {
  const tasks = [];
  for (let i = 0; i < 61; i++) {
    tasks.push({
      id: 't' + i, title: 'T' + i, ws: WS, status: 'done', created: i, todos: [], changed: [], allow: { run_command: true },
      messages: [
        { role: 'user', content: 'u', attachments: [{ name: 'a.png', kind: 'image', data: 'data:image/jpeg;base64,xx', thumb: 'th' }, { name: 'd.txt', kind: 'text', data: 'd'.repeat(40000) }] },
        { role: 'assistant', content: 'a', done: false, steps: [{ name: 'read_file', label: 'l', status: 'done', result: 'x'.repeat(4000) }] },
      ],
    });
  }
  p.win.__tasks = tasks;
  p.run('S.ag.tasks = __tasks; saveTasks()');
  const stored = JSON.parse(p.win.localStorage.getItem('agentTasks'));
  assert.equal(stored.length, 60);
  assert.equal(p.get('S.ag.tasks.length'), 61, 'the list in memory is not shortened');
  assert.equal(stored[0].allow, undefined);
  assert.equal(stored[0].messages[1].steps[0].result.length, 1500);
  assert.equal(stored[0].messages[0].attachments[0].data, '');
  assert.equal(stored[0].messages[0].attachments[0].thumb, 'th');
  assert.equal(stored[0].messages[0].attachments[1].data.length, 30000);
  assert.equal(p.get('S.ag.tasks[0].messages[1].steps[0].result.length'), 4000);
  // A cut never splits a character made of two UTF-16 units.
  p.run(`S.ag.tasks[1].messages[1].steps[0].result = 'x'.repeat(1499) + '😀' + 'y'; saveTasks()`);
  assert.equal(JSON.parse(p.win.localStorage.getItem('agentTasks'))[1].messages[1].steps[0].result, 'x'.repeat(1499));
  // A reload: answers finished, nothing else reset.
  const loaded = plain(p.get('agentLoadTasks()'));
  assert.equal(loaded.length, 60);
  assert.equal(loaded[0].messages[1].done, true);
  assert.equal(loaded[0].status, 'done');
  assert.equal(loaded[0].allow, undefined);
});

test('history: attachments with their places only in full for the latest user message', () => {
  p.win.__t = {
    messages: [
      { role: 'user', content: '看看', attachments: [{ name: 'a.txt', path: '/d/a.txt', kind: 'text', data: 'AAA' }] },
      { role: 'assistant', content: '', steps: [{ name: 'update_plan', label: '更新计划', status: 'done' }] },
      { role: 'user', content: '再看', attachments: [{ name: 'b.txt', path: '/d/b.txt', kind: 'text', data: 'BBB' }, { name: 'p.png', path: '', kind: 'image', data: 'data:image/jpeg;base64,P' }] },
    ],
  };
  const h = plain(p.get('taskHistory(__t, 3)'));
  // An answer that only updated the plan is still the assistant's turn, so
  // user and assistant keep taking turns (chat templates refuse two users in a row).
  assert.deepEqual(h.map((m) => m.role), ['user', 'assistant', 'user']);
  assert.deepEqual(h[1], { role: 'assistant', content: '' });
  assert.equal(h[0].content, '（用户上传的文件，原文件位置：\n- a.txt：/d/a.txt）\n\n【之前上传过的文件：a.txt】\n\n看看');
  assert.equal(h[2].content[0].text, '（用户上传的文件，原文件位置：\n- b.txt：/d/b.txt）\n\n【附件：b.txt】\nBBB\n【附件结束】\n\n再看');
  assert.equal(h[2].content[1].image_url.url, 'data:image/jpeg;base64,P');
});

test('history: every answer with words or steps is a turn; its operations listed, plan updates not', () => {
  const step = (name, label, status = 'done') => ({ name, label, status });
  p.win.__t = {
    messages: [
      { role: 'user', content: 'a' },
      { role: 'assistant', content: '', steps: [step('update_plan', '更新计划'), step('update_plan', '更新计划')] },
      { role: 'user', content: 'b' },
      { role: 'assistant', content: '好', steps: [step('update_plan', '更新计划'), step('read_file', '读取 x'), step('run_command', '执行 ls', 'denied'), step('write_file', '写入 y', 'error')] },
      { role: 'user', content: 'c' },
      { role: 'assistant', content: '', steps: [] },
      { role: 'user', content: 'd' },
    ],
  };
  const h = plain(p.get('taskHistory(__t, 7)'));
  assert.deepEqual(h.map((m) => m.role), ['user', 'assistant', 'user', 'assistant', 'user', 'user']);
  assert.equal(h[1].content, '');
  assert.equal(h[3].content, '（本轮做过的操作：\n- 读取 x\n- 执行 ls（被拒绝）\n- 写入 y（出错））\n\n好');
});

test('page: sending needs text and a folder; the level switch asks before full; examples fill the input', async () => {
  fresh('ws', `S.ag.ws = ''; render()`);
  script([{ say: 'x' }]);
  await send('');
  assert.equal(requests.length, 0);
  assert.equal(p.get('S.ag.tasks.length'), 0);
  await send('做点事');
  assert.equal(p.toastText(), '先选一个工作文件夹');
  assert.equal(p.get('S.ag.tasks.length'), 0);
  assert.equal(p.doc.getElementById('msgInput').placeholder, '先选一个工作文件夹');
  assert.equal(p.doc.querySelector('.ag-top [data-act="pickWs"]').textContent, '选择…');
  assert.match(p.doc.querySelector('.ag-welcome').textContent, /交给 Agent 一个任务/);
  p.click(p.doc.querySelector('[data-act="agentExample"][data-i="2"]'));
  assert.equal(p.doc.getElementById('msgInput').value, '读一下这个项目，写一份 README.md 说明怎么运行');

  // The model source not ready.
  p.run(`S.ag.ws = ${JSON.stringify(WS)}; S.server = { running: false, ready: false }; render()`);
  await send('做点事');
  assert.equal(p.toastText(), '先在「运行」页启动一个模型，或者在顶部切换到第三方 API');
  p.run(`S.server = { running: true, ready: false }`);
  await send('做点事');
  assert.equal(p.toastText(), '模型还在加载，稍等一下');
  // A chat model paused for pictures is started again, and the task goes on.
  p.run(`S.server = { running: false, ready: false }; S.pausedChat = '/m.gguf';
         window.resumePausedChat = async () => { S.server = { running: true, ready: true, port: 1 }; S.pausedChat = null; go('chat'); return true; };`);
  script([{ say: '继续了' }]);
  await send('接着做');
  assert.equal(p.get('S.page'), 'agent');
  assert.equal(plain(p.get('curTask()')).messages[1].content, '继续了');
  p.run(`delete window.resumePausedChat; S.ag.tasks = []; S.ag.id = null; render()`);

  // Full asks first; a refusal leaves the selector and stores nothing.
  p.win.localStorage.removeItem('agPerm');
  p.run(`S.ag.perm = null; render()`);
  const sel = () => p.doc.querySelector('select[data-change="agPerm"]');
  assert.equal(sel().value, 'ws');
  assert.equal(sel().getAttribute('aria-label'), 'Agent 权限');
  assert.equal(p.doc.querySelector('.ag-note').textContent, '只能读写工作文件夹里的文件；执行命令、删除会先问你');
  let asked = null;
  p.win.confirm = async (text) => { asked = text; return false; };
  sel().value = 'full';
  sel().dispatchEvent(new p.win.Event('change', { bubbles: true }));
  await p.flush();
  assert.equal(asked, '切换到「完全权限」？Agent 将可以读写电脑上的任何文件、直接执行命令和删除，不再逐条询问。只在你信任这个任务时使用。');
  assert.equal(sel().value, 'ws');
  assert.equal(p.win.localStorage.getItem('agPerm'), null);
  p.win.confirm = async () => true;
  sel().value = 'full';
  sel().dispatchEvent(new p.win.Event('change', { bubbles: true }));
  await p.flush();
  assert.equal(p.win.localStorage.getItem('agPerm'), 'full');
  assert.equal(sel().value, 'full');
  sel().value = 'read';
  sel().dispatchEvent(new p.win.Event('change', { bubbles: true }));
  await p.flush();
  assert.equal(p.win.localStorage.getItem('agPerm'), 'read');
  p.run(`S.ag.perm = 'ws'`);
});

test('page: Enter sends, Shift+Enter and composition do not; folder picks move or close the task', async () => {
  fresh('ws');
  script([{ say: '好的' }]);
  const input = () => p.doc.getElementById('msgInput');
  input().value = '第一件事';
  p.key('Enter', input(), { isComposing: true });
  p.key('Enter', input(), { shiftKey: true });
  await p.flush(4);
  assert.equal(requests.length, 0);
  p.key('Enter', input());
  for (let i = 0; i < 20 && !(p.get('S.ag.tasks.length') && !p.get('S.ag.running')); i++) await p.flush(2);
  assert.equal(requests.length, 1);
  assert.equal(p.get('S.ag.tasks[0].title'), '第一件事');

  // The open task has messages: another folder closes it, and the next send makes a new task there.
  let next = '/home/u/other';
  p.win.invoke = ((orig) => (name, args) => (name === 'agent_pick_folder' ? Promise.resolve(next) : orig(name, args)))(p.win.invoke);
  await p.run('pickWs()');
  assert.equal(p.get('S.ag.id'), null);
  assert.equal(p.win.localStorage.getItem('agentWs'), JSON.stringify('/home/u/other'));
  script([{ say: '好' }]);
  await send('第二件事');
  assert.equal(p.get('S.ag.tasks.length'), 2);
  assert.equal(p.get('curTask().ws'), '/home/u/other');
  // A new task without messages takes the picked folder.
  p.click(p.doc.querySelector('[data-act="newTask"]'));
  p.run(`S.ag.tasks.unshift({ id: 'empty', title: '新任务', ws: '/a', messages: [], todos: [], changed: [], status: '' }); S.ag.id = 'empty'`);
  next = '/home/u/third';
  await p.run('pickWs()');
  assert.equal(p.get('curTask().ws'), '/home/u/third');
  next = null;
  await p.run('pickWs()');
  assert.equal(p.get('S.ag.ws'), '/home/u/third');
  // Opening a task makes its folder the chosen one for now; deleting the open task closes it.
  const first = p.get('S.ag.tasks.find((t) => t.title === "第一件事").id');
  p.click(p.doc.querySelector(`.ag-item[data-id="${first}"]`));
  assert.equal(p.get('S.ag.ws'), WS);
  assert.equal(p.win.localStorage.getItem('agentWs'), JSON.stringify('/home/u/third'));
  assert.equal(p.doc.querySelector('.ag-top [data-act="pickWs"]'), null, 'no folder change for a task with messages');
  p.click(p.doc.querySelector(`.ag-item[data-id="${first}"] .ag-del`));
  assert.equal(p.get('S.ag.id'), null);
  assert.equal(p.get('S.ag.tasks.some((t) => t.id === ' + JSON.stringify(first) + ')'), false);
  assert.equal(JSON.parse(p.win.localStorage.getItem('agentTasks')).length, 2);
});

test('outside text reaches the page escaped: file names in the tree, command output, model words, plan items', async () => {
  const evil = '<img src=x onerror=alert(1)>';
  fresh('full');
  files.set(WS + '/' + evil, 'x');
  script([
    { say: evil, calls: [['run_command', '{"command":"ls"}'], ['update_plan', JSON.stringify({ items: [{ text: evil, status: 'pending' }] })], ['write_file', JSON.stringify({ path: evil + '.txt', content: evil })]] },
    { say: '列出了 ' + evil },
  ]);
  p.run('S.ag.tree = ""');
  await send(evil);
  await p.flush(6);
  const t = plain(p.get('curTask()'));
  assert.match(t.messages[1].steps[1].result, /<img src=x onerror=alert\(1\)>/);
  p.run('render()');
  await p.flush(6);
  for (const d of p.doc.querySelectorAll('details')) d.open = true;
  assert.equal(p.doc.querySelectorAll('img[src="x"]').length, 0);
  assert.equal(p.doc.querySelectorAll('#main img').length, 0);
  assert.match(p.doc.getElementById('agTree').textContent, /<img src=x onerror=alert\(1\)>/);
  assert.match(p.doc.querySelector('.msg.user .bubble').textContent, /<img src=x/);
  assert.match(p.doc.querySelector('.ag-plan').textContent, /<img src=x/);
  assert.match(p.doc.querySelector('.ag-item .t').textContent, /<img src=x/);
  assert.match(p.doc.querySelector('.ag-changed').textContent, /<img src=x onerror=alert\(1\)>\.txt/);
});

test('the tree: empty folder, unreadable folder, read again after a refresh', async () => {
  fresh('ws');
  files.clear();
  p.run('S.ag.tree = ""; render()');
  for (let i = 0; i < 20 && p.get('S.ag.tree') === ''; i++) await p.flush(2);
  assert.equal(p.doc.getElementById('agTree').textContent, '（空文件夹）');
  const orig = p.win.invoke;
  p.win.invoke = (name, args) => (name === 'agent_tool' ? Promise.reject('打不开文件夹：No such file or directory') : orig(name, args));
  p.click(p.doc.querySelector('[data-act="refreshTree"]'));
  assert.equal(p.doc.getElementById('agTree').textContent, '读取中…');
  for (let i = 0; i < 20 && p.get('S.ag.tree') === ''; i++) await p.flush(2);
  assert.equal(p.doc.getElementById('agTree').textContent, '打不开文件夹：No such file or directory');
  p.win.invoke = orig;
});

// MCP stand-in: patched onto the page's MCP object when there is one, else put in place.
function withMcp(stub) {
  p.win.__mcpStub = stub;
  p.run(`window.__mcpKept = typeof MCP !== 'undefined' ? { ...MCP } : null;
         if (typeof MCP !== 'undefined') Object.assign(MCP, __mcpStub); else window.MCP = __mcpStub;`);
  return () => p.run(`if (__mcpKept) Object.assign(MCP, __mcpKept); else delete window.MCP;`);
}

test('MCP tools: not offered nor run at "read", asked below "full" unless waived, results with pictures', async () => {
  const asked = [];
  const ran = [];
  const restore = withMcp({
    refresh: async () => {},
    schemas: () => [{ type: 'function', function: { name: 'mcp_fs__read', description: '[MCP · fs] r', parameters: { type: 'object', properties: {} } } }],
    def: (n) => (n === 'mcp_fs__read' ? { server: 'fs', tool: 'read', auto: false } : null),
    label: (n, a) => 'fs · read「' + (a.p || '') + '」',
    confirm: async (holder, n) => { asked.push(n); return !!(holder.allow && holder.allow['mcp:fs']); },
    call: async (n, a) => { ran.push(a); return { text: '内容', images: ['data:image/png;base64,AA'] }; },
    count: () => 1,
  });
  // jsdom draws no pictures: the thumbnail is made up.
  const thumb = p.win.makeThumb;
  p.win.makeThumb = async (url, edge) => 'thumb:' + url + ':' + edge;
  try {
    fresh('read');
    script([{ calls: [['mcp_fs__read', '{"p":"x"}']] }, { say: '好' }]);
    await send('读');
    let t = plain(p.get('curTask()'));
    assert.ok(!requests[0].tools.some((x) => x.function.name.startsWith('mcp_')));
    assert.deepEqual(t.messages[1].steps.map((s) => [s.label, s.status, s.result]), [['fs · read「x」', 'denied', '当前是「仅限查看」权限，不能调用 MCP 服务的工具。']]);

    fresh('ws');
    script([{ calls: [['mcp_fs__read', '{"p":"y"}']] }, { say: '好' }]);
    await send('读二');
    t = p.get('curTask()');
    assert.ok(requests[0].tools.some((x) => x.function.name === 'mcp_fs__read'));
    assert.deepEqual(asked, ['mcp_fs__read']);
    assert.equal(t.messages[1].steps[0].status, 'denied');
    assert.equal(t.messages[1].steps[0].result, '用户拒绝了这个操作。请换一种方式，或者告诉用户需要他自己做什么。');
    t.allow = { 'mcp:fs': true };
    script([{ calls: [['mcp_fs__read', '{"p":"z"}']] }, { say: '好' }]);
    await send('读三');
    const step = plain(p.get('curTask()')).messages[3].steps[0];
    assert.equal(step.status, 'done');
    assert.equal(step.result, '内容\n（工具返回了 1 张图片，已显示给用户）');
    assert.equal(step.thumb, 'thumb:data:image/png;base64,AA:320');
    assert.deepEqual(plain(ran), [{ p: 'z' }]);

    fresh('full');
    asked.length = 0;
    script([{ calls: [['mcp_fs__read', '{}']] }, { say: '好' }]);
    await send('读四');
    assert.deepEqual(asked, []);
    assert.equal(plain(p.get('curTask()')).messages[1].steps[0].status, 'done');
  } finally {
    restore();
    p.win.makeThumb = thumb;
  }
});

test('the picture and video switch: stored, its notices, its tools and prompt line, its refusal when off', async () => {
  fresh('ws');
  p.win.localStorage.removeItem('agMedia');
  p.run('S.ag.media = null; render()');
  const btn = () => p.doc.querySelector('[data-act="agMedia"]');
  assert.equal(btn().textContent, '画图 / 视频');
  assert.equal(btn().getAttribute('aria-pressed'), 'false');
  let from = p.state.timers.length;
  p.click(btn());
  for (let i = 0; i < 20 && !/^已打开/.test(p.toastText() || ''); i++) await p.flush(2);
  assert.equal(p.toastText(), '已打开。但这台电脑还没有画图 / 视频模型，先到「模型 → 画图 / 视频模型」下载一个，Agent 才能用');
  assert.ok(p.state.timers.slice(from).includes(7000));
  assert.equal(p.win.localStorage.getItem('agMedia'), '1');
  assert.equal(btn().textContent, '✓ 画图 / 视频');
  assert.equal(btn().getAttribute('aria-pressed'), 'true');
  p.click(btn());
  await p.flush(4);
  assert.equal(p.win.localStorage.getItem('agMedia'), '0');

  imageSide.engine = { installed: true };
  imageSide.catalog = [{ id: 'i', kind: 'image', quants: [{ quant: 'Q4', installed: true }] }, { id: 'v', kind: 'video', quants: [{ quant: 'Q4', installed: true }] }];
  from = p.state.timers.length;
  p.click(btn());
  for (let i = 0; i < 20 && !/画图、生成视频/.test(p.toastText() || ''); i++) await p.flush(2);
  assert.equal(p.toastText(), '已打开：Agent 可以画图、生成视频了（本地模型当大脑时，每次生成会先暂停对话模型，完成后自动重新启动）');
  assert.ok(p.state.timers.slice(from).includes(6000));
  const names = plain(p.get('agentSchemas()')).map((x) => x.function.name);
  assert.deepEqual(names.slice(-2), ['generate_image', 'generate_video']);
  assert.match(p.get('agentSystem({ ws: "/w" })'), /\n画图 \/ 视频：需要配图、素材/);
  // With the switch off the model's call is refused.
  p.run(`S.ag.media = false`);
  assert.deepEqual(plain(await p.get('agentExec')({ ws: '/w' }, 'generate_image', { prompt: '猫' })),
    { denied: true, text: '用户没有打开「画图 / 视频」开关，不能生成图片或视频。需要的话请用户在输入框下面打开它。' });
  assert.doesNotMatch(p.get('agentSystem({ ws: "/w" })'), /画图 \/ 视频：/);
  imageSide.engine = null;
  imageSide.catalog = [];
});

// The Agent refuses a command past the 64 MiB bound as the chat does: before
// the question and before its text is handed to the native side.
test('an Agent command past the 64 MiB bound is refused before it is asked or sent', async () => {
  toolCalls.length = 0;
  p.run(`S.ag.perm = 'ws'`);
  const big = 'echo ' + 'x'.repeat(64 * 1024 * 1024);
  await assert.rejects(p.get('agentExec')({ ws: '/w' }, 'run_command', { command: big }),
    (e) => e.message === '无法执行命令：命令超过了 64 MiB 的上限；请把内容分几次写进文件，再用较短的命令处理');
  await p.flush();
  assert.equal(p.doc.querySelector('#confirm-host [role="alertdialog"]'), null, 'nobody is asked');
  assert.deepEqual(toolCalls, [], 'nothing is sent');
});
