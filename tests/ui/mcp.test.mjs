// The MCP bridge (naming, schemas, labels, confirmation, calls, switches) and
// the manager (templates, edits, saving, restarting) under jsdom.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage, START_COMMANDS } from './load.mjs';

const plain = (v) => JSON.parse(JSON.stringify(v));
const server = (name, tools, extra = {}) => ({
  name, kind: 'stdio', state: 'ready', error: '', auto_approve: false, server_info: '', log: [],
  tools: tools.map((t) => (typeof t === 'string' ? { name: t, description: '', input_schema: { type: 'object' } } : t)),
  ...extra,
});

async function withStatus(list, fn, opts = {}) {
  let current = list;
  const commands = { ...START_COMMANDS, mcp_status: () => current, ...(opts.commands || {}) };
  await withPage({ ...opts, commands }, async (p) => {
    await p.run('MCP.refresh()');
    await fn(p, (l) => { current = l; });
  });
}

test('model tool names: cleaned, hashed when long or taken', async () => {
  const long = 'x'.repeat(40);
  await withStatus([
    server('fs', ['read_file']),
    server('我的 服务', ['a.b']),
    server('a-b', ['t']), server('a.b', ['t']), server('a_b', ['t']),
    server(long, [long]),
    server('down', ['t'], { state: 'error' }),
  ], async (p) => {
    const names = plain(p.get('[...MCP.map.keys()]'));
    const hash = (s) => p.get(`mcpHash(${JSON.stringify(s)})`);
    const longName = ('mcp_' + long + '__' + long).slice(0, 57) + '_' + hash(long + '/' + long);
    assert.deepEqual(names, ['mcp_fs__read_file', 'mcp____a_b', 'mcp_a-b__t', 'mcp_a_b__t',
      'mcp_a_b__t'.slice(0, 57) + '_' + hash('a_b/t'), longName]);
    assert.ok(longName.length <= 63);
    assert.ok(names.every((n) => /^[A-Za-z0-9_-]{1,64}$/.test(n)));
    // The hash over code points, in base 36, first five digits.
    assert.equal(hash('a'), '2p');
    assert.equal(p.get('MCP.def("mcp_fs__read_file").tool'), 'read_file');
    assert.equal(p.get('MCP.def("mcp_down__t")'), null);
  });
});

test('schemas: object parameters only, no $schema, descriptions cut to 1024', async () => {
  const tools = [
    { name: 'none', description: 'd'.repeat(2000) },
    { name: 'nul', description: '', input_schema: null },
    { name: 'txt', description: '', input_schema: 'x' },
    { name: 'arr', description: '', input_schema: { type: 'array' } },
    { name: 'ok', description: 'fine', input_schema: { $schema: 'http://x', type: 'object', required: ['a'] } },
  ];
  await withStatus([server('s', tools)], async (p) => {
    const s = plain(p.get('MCP.schemas()'));
    assert.equal(s.length, 5);
    assert.equal(s[0].function.description.length, 1024);
    assert.ok(s[0].function.description.startsWith('[MCP · s] ddd'));
    for (const i of [0, 1, 2, 3]) assert.deepEqual(s[i].function.parameters, { type: 'object', properties: {} });
    assert.deepEqual(s[4], { type: 'function', function: { name: 'mcp_s__ok', description: '[MCP · s] fine', parameters: { type: 'object', required: ['a'], properties: {} } } });
    // The stored schema is untouched.
    assert.equal(p.get('MCP.list[0].tools[4].input_schema.$schema'), 'http://x');
  });
});

test('labels, switches and the saved mcpOff', async () => {
  await withStatus([server('fs', ['read']), server('b', ['t'])], async (p) => {
    assert.equal(p.get('MCP.label("mcp_fs__read", { n: 1, path: "  ", file: "' + 'f'.repeat(40) + '" })'), 'fs · read「' + 'f'.repeat(30) + '…」');
    assert.equal(p.get('MCP.label("mcp_fs__read", {})'), 'fs · read');
    assert.equal(p.get('MCP.label("other", {})'), 'other');
    assert.equal(p.get('MCP.count()'), 2);
    p.run('MCP.setOn("fs", false)');
    assert.equal(p.win.localStorage.getItem('mcpOff'), '["fs"]');
    assert.equal(p.get('MCP.def("mcp_fs__read")'), null);
    assert.deepEqual(plain(p.get('MCP.schemas().map((s) => s.function.name)')), ['mcp_b__t']);
    assert.equal(p.get('MCP.count()'), 1);
    p.run('MCP.setOn("fs", true)');
    assert.equal(p.win.localStorage.getItem('mcpOff'), '[]');
    assert.equal(p.get('MCP.schemas().length'), 2);
  });
  await withStatus([server('fs', ['read'])], async (p) => {
    assert.equal(p.get('MCP.on("fs")'), false);
  }, { storage: { mcpOff: '["fs"]' } });
  await withStatus([], async (p) => {
    assert.equal(p.get('MCP.off.size'), 0);
  }, { storage: { mcpOff: '{bad' } });
});

test('confirmation: auto-approved servers, always, deny', async () => {
  await withStatus([server('auto', ['t'], { auto_approve: true }), server('ask', ['t'])], async (p) => {
    p.run('window.__chat = { id: 1 }');
    assert.equal(await p.run('MCP.confirm(__chat, "mcp_auto__t", {})'), true);
    assert.equal(p.doc.getElementById('confirm-host'), null);
    assert.equal(await p.run('MCP.confirm(__chat, "nope", {})'), false);

    const ask = (args) => p.run(`window.__a = MCP.confirm(__chat, "mcp_ask__t", ${args})`);
    ask('{ big: "' + 'y'.repeat(2000) + '" }');
    await p.flush();
    assert.equal(p.doc.getElementById('confirm-title').textContent, '模型想调用「ask」的工具 t');
    assert.match(p.doc.querySelector('.confirm-always').textContent, /这次不再询问「ask」的工具/);
    assert.match(p.doc.querySelector('.confirm-detail').textContent, /\n……$/);
    p.click(p.doc.getElementById('confirm-deny'));
    assert.equal(await p.get('__a'), false);

    ask('{}');
    await p.flush();
    p.doc.getElementById('confirm-always').checked = true;
    p.click(p.doc.getElementById('confirm-allow'));
    assert.equal(await p.get('__a'), true);
    // No question any more in this chat, and the permission is not saved with it.
    assert.equal(await p.run('MCP.confirm(__chat, "mcp_ask__t", {})'), true);
    assert.equal(p.get('JSON.stringify(__chat)'), '{"id":1}');
  });
});

test('calls: arguments, error prefix, long results, failures', async () => {
  const seen = [];
  const answers = [
    { text: 'x'.repeat(70000), images: [], is_error: false },
    { text: 'boom', images: ['data:image/png;base64,AA=='], is_error: true },
  ];
  await withStatus([server('s', ['t'])], async (p) => {
    let r = plain(await p.run('MCP.call("mcp_s__t", [1])'));
    assert.equal(r.text.length, 60000 + '\n……（内容太长，后面的省略了）'.length);
    assert.ok(r.text.endsWith('x\n……（内容太长，后面的省略了）'));
    r = plain(await p.run('MCP.call("mcp_s__t", { a: 1 })'));
    assert.deepEqual(r, { text: '工具报错：boom', images: ['data:image/png;base64,AA=='] });
    assert.deepEqual(plain(seen), [{ server: 's', tool: 't', args: {} }, { server: 's', tool: 't', args: { a: 1 } }]);
    await assert.rejects(p.run('MCP.call("mcp_s__t", {})'), /MCP 服务「s」没有连上：/);
    await assert.rejects(p.run('MCP.call("zzz", {})'), /没有这个工具：zzz/);
  }, {
    commands: {
      mcp_call: (a) => {
        seen.push(a);
        if (!answers.length) throw 'MCP 服务「s」没有连上：';
        return answers.shift();
      },
    },
  });
});

test('a failed status leaves no tools', async () => {
  await withPage({ commands: { ...START_COMMANDS, mcp_status: () => { throw 'x'; } } }, async (p) => {
    assert.deepEqual(plain(await p.run('MCP.refresh()')), []);
    assert.equal(p.get('MCP.schemas().length'), 0);
  });
});

test('the tool-menu group: rows by state, switch only with tools on', async () => {
  await withStatus([
    server('r', ['a', 'b']), server('s', [], { state: 'starting' }), server('d', [], { state: 'disabled' }),
    server('e<x>', [], { state: 'error', error: 'bad "thing"' }),
  ], async (p) => {
    p.run('S.useTools = true');
    const host = p.doc.createElement('div');
    host.innerHTML = p.get('mcpMenuHtml()');
    const rows = [...host.querySelectorAll('.tm-row')];
    assert.deepEqual(rows.map((r) => r.querySelector('.tm-note').textContent), ['2 个工具', '连接中…', '已停用', '连接失败']);
    assert.equal(rows[0].title, 'a、b');
    assert.equal(rows[3].title, 'bad "thing"');
    assert.equal(rows[3].querySelector('.tm-name').textContent, 'e<x>');
    assert.deepEqual(rows.map((r) => r.querySelector('input').disabled), [false, true, true, true]);
    assert.equal(host.querySelector('[data-act="openMcp"]').textContent, '管理');
    p.run('S.useTools = false');
    host.innerHTML = p.get('mcpMenuHtml()');
    assert.equal(host.querySelector('input').disabled, true);
    // The switch persists.
    const box = host.querySelector('input');
    box.checked = false;
    p.get('changeHandlers.mcpOne')(box);
    assert.equal(p.win.localStorage.getItem('mcpOff'), '["r"]');
  });
  await withStatus([], async (p) => {
    assert.match(p.get('mcpMenuHtml()'), /还没有添加。可以接入 Blender、浏览器、文件系统等，让模型操作其他软件/);
    assert.match(p.get('mcpMenuHtml()'), />添加</);
  });
});

function managerCommands(state) {
  return {
    mcp_config: () => [state.file, '/data/mcp.json'],
    mcp_save_config: ({ text }) => {
      state.saved.push(text);
      if (state.fail) throw state.fail;
      return state.list;
    },
    mcp_restart: ({ name }) => {
      state.restarted.push(name);
      if (name === 'off') throw '这个服务已停用，先在配置里去掉 "disabled": true';
      return state.list;
    },
  };
}

test('manager: templates, edits, saving and restarting', async () => {
  const state = { file: '{"a": {"command": "x"}}', saved: [], restarted: [], list: [server('files', ['read_text_file'])] };
  await withStatus([server('a', ['t'], { log: ['[Sarvenix] 已连接，1 个工具', '<b>raw</b>'] })], async (p, setStatus) => {
    await p.run('openMcpManager()');
    const doc = p.doc;
    const editor = () => doc.getElementById('mcp-text');
    assert.equal(editor().value, '{"a": {"command": "x"}}');
    assert.equal(doc.querySelector('.mcp-path').textContent, '/data/mcp.json');
    assert.match(doc.querySelector('.mcp-badge').textContent, /已连接/);
    assert.equal(doc.querySelector('.mcp-log pre').textContent, '[Sarvenix] 已连接，1 个工具\n<b>raw</b>');
    assert.equal(doc.querySelectorAll('.mcp-tpl').length, 4);

    // A bare object of servers moves under "mcpServers"; "files" twice gives files2.
    p.click(doc.querySelector('[data-k="files"]'));
    assert.match(p.toastText(), /已加入「files」，改好里面的路径 \/ 网址后点「保存并连接」/);
    p.click(doc.querySelector('[data-k="files"]'));
    p.click(doc.querySelector('[data-k="blender"]'));
    assert.match(p.toastText(), /已加入「blender」，点「保存并连接」/);
    const cfg = JSON.parse(editor().value);
    assert.deepEqual(Object.keys(cfg.mcpServers), ['a', 'files', 'files2', 'blender']);
    assert.deepEqual(cfg.mcpServers.files.args.slice(0, 2), ['-y', '@modelcontextprotocol/server-filesystem']);
    // The folder to change is written the way this system names a home folder.
    assert.equal(cfg.mcpServers.files.args[2], '/home/你的用户名/Documents');
    assert.deepEqual(cfg.mcpServers.blender, { command: 'uvx', args: ['blender-mcp'] });

    // Invalid JSON stops template and switch edits; the text stays.
    editor().value = '{oops';
    p.click(doc.querySelector('[data-k="remote"]'));
    assert.equal(doc.getElementById('mcp-err').textContent, '配置不是合法的 JSON，先改好再添加模板');
    assert.equal(editor().value, '{oops');
    p.click(doc.querySelector('[data-act="mcpToggle"]'));
    await p.flush();
    assert.equal(doc.getElementById('mcp-err').textContent, '配置不是合法的 JSON，先改好再操作');
    assert.equal(state.saved.length, 0);

    // Disabling a server the editor no longer names does nothing.
    editor().value = '{"mcpServers": {"b": {"command": "y"}}}';
    p.click(doc.querySelector('[data-act="mcpToggle"]'));
    await p.flush();
    assert.equal(state.saved.length, 0);

    // Disabling and auto-approving edit the text and save it.
    editor().value = '{"servers": {"a": {"command": "x", "autoApprove": true}}}';
    p.click(doc.querySelector('[data-act="mcpToggle"]'));
    await p.flush();
    assert.deepEqual(JSON.parse(state.saved.at(-1)), { servers: { a: { command: 'x', disabled: true, autoApprove: true } } });
    assert.equal(doc.querySelector('.mcp-name').textContent, 'files');  // the saved list is shown
    setStatus([server('a', ['t'], { auto_approve: true })]);
    await p.run('MCP.refresh()');
    p.run('renderMcp(true)');
    const auto = doc.querySelector('[data-change="mcpAuto"]');
    auto.checked = false;
    auto.dispatchEvent(new p.win.Event('change', { bubbles: true }));
    await p.flush();
    assert.deepEqual(JSON.parse(state.saved.at(-1)), { servers: { a: { command: 'x', disabled: true } } });

    // A save failure shows under the editor and keeps the list.
    state.fail = '服务「x」要写 "command"（本机程序）或 "url"（网络服务）';
    p.click(doc.querySelector('[data-act="mcpSave"]'));
    await p.flush();
    assert.equal(doc.getElementById('mcp-err').textContent, state.fail);

    // Restart failures toast and refresh.
    setStatus([server('off', [], { state: 'disabled' })]);
    await p.run('MCP.refresh()');
    p.run('renderMcp(true)');
    assert.equal(doc.querySelector('[data-act="mcpRestart"]'), null);
    await p.run('mcpRestart("off")');
    assert.match(p.toastText(), /这个服务已停用/);

    // Escape closes, keeping the editor text.
    editor().value = 'kept';
    p.key('Escape');
    assert.equal(doc.getElementById('mcp-host'), null);
    assert.equal(p.get('mcpUi.text'), 'kept');
    assert.equal(p.get('mcpUi.timer'), null);
  }, { commands: managerCommands(state) });
});

test('manager: starter text when the configuration cannot be read, soft redraw keeps the editor', async () => {
  await withStatus([server('a', [], { state: 'starting' })], async (p, setStatus) => {
    await p.run('openMcpManager()');
    const ed = p.doc.getElementById('mcp-text');
    assert.equal(ed.value, '{\n  "mcpServers": {\n  }\n}');
    ed.value = 'unsaved';
    setStatus([server('a', ['t'])]);
    await p.run('MCP.refresh()');
    p.run('renderMcp(true)');
    assert.equal(p.doc.getElementById('mcp-text'), ed);
    assert.equal(ed.value, 'unsaved');
    assert.match(p.doc.querySelector('.mcp-badge').textContent, /已连接/);
    p.click(p.doc.querySelector('.mcp-bg'));
    assert.equal(p.doc.getElementById('mcp-host'), null);
  }, { commands: { mcp_config: () => { throw 'no'; } } });
});

test('the chat offers MCP tools after its own and runs them through the bridge', async () => {
  let answer = { text: 'file text', images: [], is_error: false };
  await withStatus([server('files', [{ name: 'read', description: 'reads', input_schema: { type: 'object' } }])], async (p) => {
    Object.assign(p.win, { TextDecoder, TextEncoder, ReadableStream });
    const bodies = [];
    let n = 0;
    p.win.llmFetch = async (body) => {
      bodies.push(JSON.parse(JSON.stringify(body)));
      n++;
      const enc = new TextEncoder();
      const d = n === 1
        ? { tool_calls: [{ index: 0, id: 'c1', function: { name: 'mcp_files__read', arguments: '{"path":"/a.txt"}' } }] }
        : { content: 'done' };
      return { ok: true, status: 200, text: async () => '', body: new ReadableStream({ start(c) { c.enqueue(enc.encode('data: ' + JSON.stringify({ choices: [{ delta: d }] }) + '\ndata: [DONE]\n')); c.close(); } }) };
    };
    p.run(`S.useTools = true; S.server = { running: true, ready: true, port: 1, model_path: '/m.gguf' };
           S.chats = []; window.__c = newChat(); __c.messages.push({ role: 'user', content: 'read it' });
           window.__done = streamReply(__c);`);
    for (let i = 0; i < 50 && !p.doc.getElementById('confirm-allow'); i++) await p.flush();
    p.click(p.doc.getElementById('confirm-allow'));
    await p.get('__done');
    // After the chat's own tools.
    const names = bodies[0].tools.map((t) => t.function.name);
    assert.equal(names[names.length - 1], 'mcp_files__read');
    assert.equal(names.filter((x) => x.startsWith('mcp_')).length, 1);
    const m = plain(p.get('__c.messages[1]'));
    assert.equal(m.steps[0].label, 'files · read「/a.txt」');
    assert.equal(m.steps[0].result, 'file text');
    assert.equal(bodies[1].messages.find((x) => x.role === 'tool').content, 'file text');
    // Pictures add a note for the model; the first one goes with the step.
    answer = { text: 'pic', images: ['data:image/png;base64,AA==', 'data:image/png;base64,BB=='], is_error: false };
    const r = plain(await p.run('execTool("mcp_files__read", {}, __c)'));
    assert.equal(r.text, 'pic\n（工具返回了 2 张图片，已显示给用户）');
    assert.equal(r.image, 'data:image/png;base64,AA==');
  }, {
    commands: {
      mcp_call: () => answer,
    },
  });
});

// A server that listed a million tools arrives with the 128 the native side
// kept and the count of the rest; with a second server's 50 the chat's
// request carries at most 128 functions (its own, then the first 100 MCP
// tools), the Agent's too, and the manager says which were left out.
test('a request carries at most 128 tools, and the manager names the MCP tools left out', async () => {
  const many = Array.from({ length: 128 }, (_, i) => 't' + i);
  const more = Array.from({ length: 50 }, (_, i) => 'u' + i);
  await withStatus([server('big', many, { tools_left_out: 999872 }), server('small', more)], async (p) => {
    Object.assign(p.win, { TextDecoder, TextEncoder, ReadableStream });
    const bodies = [];
    p.win.llmFetch = async (body) => {
      bodies.push(JSON.parse(JSON.stringify(body)));
      const enc = new TextEncoder();
      return { ok: true, status: 200, text: async () => '', body: new ReadableStream({ start(c) { c.enqueue(enc.encode('data: ' + JSON.stringify({ choices: [{ delta: { content: 'ok' } }] }) + '\n')); c.close(); } }) };
    };
    p.run(`S.useTools = true; S.useComputer = true; S.server = { running: true, ready: true, port: 1, model_path: '/m.gguf' };
           S.chats = []; window.__c = newChat(); __c.messages.push({ role: 'user', content: 'hi' });`);
    await p.run('streamReply(__c)');
    const names = bodies[0].tools.map((t) => t.function.name);
    assert.ok(names.length <= 128, names.length + ' tools');
    const mcp = names.filter((n) => n.startsWith('mcp_'));
    assert.equal(mcp.length, 100);
    assert.deepEqual(mcp.slice(-2), ['mcp_big__t98', 'mcp_big__t99']);
    assert.ok(p.get('agentSchemas()').length <= 128);

    await p.run('openMcpManager()');
    const warns = [...p.doc.querySelectorAll('.mcp-warn')].map((e) => e.textContent);
    assert.deepEqual(warns, [
      '服务列出的工具太多，只收下了前 128 个，另有 999872 个没有收下',
      '一次对话最多带 100 个 MCP 工具，这 28 个没有发给模型：' + many.slice(100).join('、'),
      '一次对话最多带 100 个 MCP 工具，这 50 个没有发给模型：' + more.join('、'),
    ]);
    // A server switched off leaves room for the other's tools.
    p.run('MCP.setOn("big", false)');
    assert.equal(p.get('MCP.schemas()').length, 50);
    assert.equal(p.get('MCP.leftOut()').length, 0);
    await p.run('closeMcp()');
  });
});

// An emoji is two UTF-16 units: a cut by units at an odd place leaves half of
// one, which the bridge and JSON readers reject. Every cut here counts code
// points and keeps whole characters.
test('descriptions, labels and results are cut by characters, never inside an emoji', async () => {
  const halfSurrogate = (s) => /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/.test(s);
  const emoji = '😀';
  const prefix = '[MCP · s] ';
  // One unit of text, then emoji: the 1024th character is a whole emoji.
  const desc = 'a' + emoji.repeat(1500);
  await withStatus([server('s', [{ name: 't', description: desc, input_schema: { type: 'object' } }])], async (p) => {
    const d = p.get('MCP.schemas()[0].function.description');
    assert.equal(halfSurrogate(d), false);
    assert.equal([...d].length, 1024);
    assert.equal(d, prefix + 'a' + emoji.repeat(1024 - prefix.length - 1));

    const label = p.get(`MCP.label("mcp_s__t", { q: ${JSON.stringify('b' + emoji.repeat(40))} })`);
    assert.equal(halfSurrogate(label), false);
    assert.equal(label, 's · t「b' + emoji.repeat(29) + '…」');
    // Thirty characters exactly are not cut.
    assert.equal(p.get(`MCP.label("mcp_s__t", { q: ${JSON.stringify(emoji.repeat(30))} })`), 's · t「' + emoji.repeat(30) + '」');

    const r = plain(await p.run('MCP.call("mcp_s__t", {})'));
    assert.equal(halfSurrogate(r.text), false);
    assert.equal(r.text, 'c' + emoji.repeat(59999) + '\n……（内容太长，后面的省略了）');
    const fits = plain(await p.run('MCP.call("mcp_s__t", {})'));
    assert.equal(fits.text, emoji.repeat(60000));
  }, {
    commands: {
      mcp_call: (() => {
        const answers = [{ text: 'c' + emoji.repeat(70000), images: [] }, { text: emoji.repeat(60000), images: [] }];
        return () => answers.shift();
      })(),
    },
  });
});

// The stop of an answer while an MCP tool runs ends the turn at once, not
// when the server answers: the native call is told to stop under the id it
// was called with, the step reads stopped, and a message written after the
// stop goes out.
test('the stop during an MCP tool call ends the turn, and the next message goes out', async () => {
  const calls = [];
  const cancelled = [];
  const pending = new Map();
  await withStatus([server('slow', ['wait'], { auto_approve: true })], async (p) => {
    Object.assign(p.win, { TextDecoder, TextEncoder, ReadableStream });
    const bodies = [];
    p.win.llmFetch = async (body) => {
      bodies.push(JSON.parse(JSON.stringify(body)));
      const enc = new TextEncoder();
      const d = bodies.length === 1
        ? { tool_calls: [{ index: 0, id: 'c1', function: { name: 'mcp_slow__wait', arguments: '{"seconds":30}' } }] }
        : { content: 'next answer' };
      return { ok: true, status: 200, text: async () => '', body: new ReadableStream({ start(c) { c.enqueue(enc.encode('data: ' + JSON.stringify({ choices: [{ delta: d }] }) + '\ndata: [DONE]\n')); c.close(); } }) };
    };
    p.run(`S.useTools = true; S.server = { running: true, ready: true, port: 1, model_path: '/m.gguf' };
           S.chats = []; window.__c = newChat(); S.chatId = __c.id; __c.messages.push({ role: 'user', content: 'wait' });
           window.__done = streamReply(__c);`);
    for (let i = 0; i < 100 && !calls.length; i++) await p.flush();
    assert.equal(calls.length, 1, 'the tool was called');
    p.run('stopAnswer()');
    const ended = await Promise.race([p.run('__done').then(() => true), new Promise((r) => setTimeout(() => r(false), 5000))]);
    assert.equal(ended, true, 'the turn waits for the server');
    assert.ok(calls[0].callId, 'the call goes with an id');
    assert.deepEqual(cancelled, [calls[0].callId]);
    assert.equal(p.get('S.streaming'), false);
    const m = plain(p.get('__c.messages[1]'));
    assert.deepEqual(m.steps.map((s) => [s.label, s.status, s.result]), [['slow · wait', 'stopped', '已停止']]);
    // The next message is sent, not dropped.
    p.run(`go('chat'); render(); document.getElementById('msgInput').value = 'again'; window.__sent = sendMessage();`);
    await p.run('__sent');
    for (let i = 0; i < 100 && bodies.length < 2; i++) await p.flush();
    assert.equal(bodies.length, 2, 'the message after the stop was not sent');
    assert.equal(bodies[1].messages.filter((x) => x.role === 'user').at(-1).content, 'again');
  }, {
    commands: {
      mcp_call: (a) => new Promise((resolve, reject) => {
        calls.push(a);
        pending.set(a.callId, reject);
      }),
      cancel_call: (a) => {
        cancelled.push(a.callId);
        const reject = pending.get(a.callId);
        if (reject) reject('已取消');
        return null;
      },
    },
  });
});
