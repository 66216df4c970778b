// The providers page: the relay through "api-stream" events, the request
// functions, the source menu and the add/edit dialog.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage, START_COMMANDS } from './load.mjs';

const PROVIDERS = [
  { id: 'p1', name: 'Prov', base_url: 'https://p.test/v1', key: 'sk-1', models: ['m-a', 'm-def', 'm-b'], model: 'm-def' },
  { id: 'p2', name: 'NoKey', base_url: 'https://q.test/v1', key: '  ', models: ['x'], model: 'x' },
];

// A page whose source is provider p1, with the relay's commands recorded.
function apiPage(extra, fn) {
  const commands = {
    ...START_COMMANDS,
    api_list: PROVIDERS,
    api_stream: null,
    api_abort: null,
    ...(extra.commands || {}),
  };
  return withPage({ commands, storage: { modelSrc: JSON.stringify({ type: 'api', id: 'p1', model: '' }) } }, async (p) => {
    // The web view has these; jsdom does not.
    Object.assign(p.win, { ReadableStream, TextEncoder, TextDecoder });
    await p.flush();
    await fn(p);
  });
}

const lastCall = (p, name) => [...p.calls].reverse().find((c) => c.name === name);
const events = (p, id, list) => list.forEach(([kind, text]) => p.emit('api-stream', { id, kind, text }));

async function readAll(res) {
  const r = res.body.getReader();
  const dec = new TextDecoder();
  let s = '';
  for (;;) {
    const { value, done } = await r.read();
    if (done) return s;
    s += dec.decode(value, { stream: true });
  }
}

test('a provider gets only the standard parameters, and the stream arrives piece by piece', async () => {
  await apiPage({}, async (p) => {
    const pending = p.get(`llmFetch({ messages: [{ role: 'user', content: 'hi' }], stream: false, tools: [{ type: 'function' }],
      top_k: 40, min_p: 0.05, repeat_penalty: 1.1, chat_template_kwargs: { enable_thinking: false },
      temperature: 0.7, seed: 3, max_tokens: 9 })`);
    await p.flush();
    const c = lastCall(p, 'api_stream');
    assert.equal(c.args.provider, 'p1');
    assert.equal(c.args.model, '');
    assert.match(c.args.reqId, /^r[0-9a-z]+$/);
    assert.deepEqual(JSON.parse(JSON.stringify(c.args.body)), {
      messages: [{ role: 'user', content: 'hi' }], stream: true, tools: [{ type: 'function' }], temperature: 0.7, max_tokens: 9, seed: 3,
    });
    events(p, c.args.reqId, [['data', 'data: 你'], ['data', '好\n\n'], ['end', '']]);
    const res = await pending;
    assert.equal(res.ok, true);
    assert.equal(res.status, 200);
    assert.equal(await readAll(res), 'data: 你好\n\n');
    assert.equal(p.get('apiReqs.size'), 0);
  });
});

test('end without data is an empty answer; errors before and after data differ', async () => {
  await apiPage({}, async (p) => {
    let pending = p.get(`llmFetch({ messages: [] })`);
    await p.flush();
    events(p, lastCall(p, 'api_stream').args.reqId, [['end', '']]);
    let res = await pending;
    assert.equal(res.ok, true);
    assert.equal(await readAll(res), '');

    pending = p.get(`llmFetch({ messages: [] })`);
    await p.flush();
    events(p, lastCall(p, 'api_stream').args.reqId, [['error', 'API 返回错误 HTTP 401：bad']]);
    res = await pending;
    assert.equal(res.ok, false);
    assert.equal(res.status, 0);
    assert.equal(res.apiError, true);
    assert.equal(await res.text(), 'API 返回错误 HTTP 401：bad');

    pending = p.get(`llmFetch({ messages: [] })`);
    await p.flush();
    const id = lastCall(p, 'api_stream').args.reqId;
    events(p, id, [['data', 'x'], ['error', '连接中断：reset']]);
    res = await pending;
    assert.equal(res.ok, true);
    await assert.rejects(readAll(res), /连接中断：reset/);
  });
});

test('the relay refusing at once gives a failed response with its text', async () => {
  await apiPage({ commands: { api_stream: () => { throw '找不到这个 API 配置，可能已经删除'; } } }, async (p) => {
    const res = await p.get(`llmFetch({ messages: [] })`);
    assert.equal(res.ok, false);
    assert.equal(await res.text(), '找不到这个 API 配置，可能已经删除');
  });
});

test('stopping sends api_abort once and ignores what still arrives', async () => {
  await apiPage({}, async (p) => {
    p.run('var ac = new AbortController();');
    const pending = p.get(`llmFetch({ messages: [] }, ac.signal)`);
    await p.flush();
    const id = lastCall(p, 'api_stream').args.reqId;
    p.run('ac.abort()');
    await assert.rejects(pending, (e) => e.name === 'AbortError');
    p.run('ac.abort()');
    events(p, id, [['data', 'late'], ['end', '']]);
    await p.flush();
    assert.deepEqual(JSON.parse(JSON.stringify(p.calls.filter((c) => c.name === 'api_abort').map((c) => c.args))), [{ reqId: id }]);

    // Stopped mid-answer: the stream fails with the abort.
    p.run('var ac2 = new AbortController();');
    const second = p.get(`llmFetch({ messages: [] }, ac2.signal)`);
    await p.flush();
    const id2 = lastCall(p, 'api_stream').args.reqId;
    events(p, id2, [['data', 'a']]);
    const res = await second;
    p.run('ac2.abort()');
    await assert.rejects(readAll(res), (e) => e.name === 'AbortError');
    assert.equal(p.calls.filter((c) => c.name === 'api_abort').length, 2);
  });
});

test('llmComplete returns the answer without think blocks', async () => {
  await apiPage({}, async (p) => {
    const pending = p.get(`llmComplete([{ role: 'user', content: 'q' }])`);
    await p.flush();
    const c = lastCall(p, 'api_stream');
    assert.equal(c.args.body.max_tokens, 400);
    assert.equal(c.args.body.temperature, 0.6);
    assert.equal(c.args.body.chat_template_kwargs, undefined);
    const line = (t) => 'data: ' + JSON.stringify({ choices: [{ delta: { content: t } }] }) + '\n';
    const sse = line('<think>mull') + line(' it over</think>') + ': keep-alive\n' + line('  答案') + 'data: {broken\n' + line('！ ') + 'data: [DONE]\n';
    // Pieces end mid-line, as a provider's do.
    const at = sse.indexOf('答');
    events(p, c.args.reqId, [['data', sse.slice(0, 20)], ['data', sse.slice(20, at)], ['data', sse.slice(at)], ['end', '']]);
    assert.equal(await pending, '答案！');
  });
});

// A summary that broke off replaces nothing: an error event or a stream
// cut before its end fails; an end with a reason but no end mark is whole.
test('llmComplete fails on a stream that broke off', async () => {
  await apiPage({}, async (p) => {
    const line = (o) => 'data: ' + JSON.stringify(o) + '\n';
    const part = line({ choices: [{ delta: { content: '前半' } }] });
    for (const [sse, want] of [
      [part + line({ error: { code: 500, message: 'peg-native format' } }), /^模型中途报错（500）：peg-native format$/],
      [part, /^模型的回答没有正常结束/],
      [part + line({ choices: [{ delta: {}, finish_reason: 'stop' }] }), '前半'],
    ]) {
      const pending = p.get(`llmComplete([{ role: 'user', content: 'q' }])`);
      await p.flush();
      events(p, lastCall(p, 'api_stream').args.reqId, [['data', sse], ['end', '']]);
      if (typeof want === 'string') assert.equal(await pending, want);
      else await assert.rejects(pending, (e) => want.test(e.message));
    }
  });
});

test('source menu lists providers with keys, default model first and once', async () => {
  await apiPage({}, async (p) => {
    p.run('S.local = []; S.srcMenu = true;');
    const div = p.doc.createElement('div');
    div.innerHTML = p.get('srcMenuHtml()');
    const groups = [...div.querySelectorAll('.src-group')].map((g) => g.textContent);
    assert.deepEqual(groups, ['本地模型', 'Prov']);
    const models = [...div.querySelectorAll('[data-act="srcApi"]')].map((b) => b.dataset.model);
    assert.deepEqual(models, ['m-def', 'm-a', 'm-b']);
    assert.ok(div.querySelector('[data-model="m-def"]').classList.contains('on'));
    assert.match(div.textContent, /还没有下载对话模型。/);
    assert.equal(p.get('srcName()'), 'Prov · m-def');
    // A provider without key cannot be chosen.
    p.run(`chooseApi('p2', 'x')`);
    assert.equal(p.get('S.src.id'), 'p1');
    p.run(`chooseApi('p1', 'm-b')`);
    assert.deepEqual(JSON.parse(p.win.localStorage.getItem('modelSrc')), { type: 'api', id: 'p1', model: 'm-b' });
    assert.equal(p.toastText(), '已切换到 Prov · m-b');
  });
});

test('a source naming a deleted provider falls back to local', async () => {
  await apiPage({ commands: { api_list: [] } }, async (p) => {
    assert.deepEqual(JSON.parse(p.get('JSON.stringify(S.src)')), { type: 'local' });
    assert.equal(p.get('usingApi()'), false);
    assert.equal(p.get('srcName()'), '本地模型');
  });
});

test('settings section and the add dialog: validation, fetch, save', async () => {
  const saved = [];
  const commands = {
    api_list: [],
    api_save: (a) => { saved.push(a.list); return null; },
    api_models: () => ['deepseek-coder', 'deepseek-chat', 'r1'],
  };
  await apiPage({ commands }, async (p) => {
    p.run(`go('settings')`);
    assert.match(p.doc.querySelector('#apiSection').textContent, /还没有添加。/);
    p.click(p.doc.querySelector('[data-act="apiAdd"]'));
    const $ = (s) => p.doc.querySelector(s);
    assert.equal($('#apiName').value, 'DeepSeek');
    assert.equal($('#apiKey').type, 'password');
    assert.equal($('#apiKey').getAttribute('autocomplete'), 'off');
    const save = async () => { p.click($('[data-act="apiSaveForm"]')); await p.flush(); };
    const table = [
      [{ apiBase: 'api.deepseek.com/v1' }, '请填写名称和以 http(s):// 开头的接口地址'],
      [{ apiBase: 'https://api.deepseek.com/v1', apiName: '  ' }, '请填写名称和以 http(s):// 开头的接口地址'],
      [{ apiName: 'DS' }, '请填写 API Key'],
      [{ apiKey: ' sk-9 ', apiModel: '' }, '请填写或选择一个默认模型'],
    ];
    for (const [fields, want] of table) {
      for (const [id, v] of Object.entries(fields)) $('#' + id).value = v;
      await save();
      assert.equal($('.api-err').textContent, want);
    }
    assert.equal(saved.length, 0);
    // Fetching the list tests the key and picks a chat model.
    p.click($('[data-act="apiFetchModels"]'));
    await p.flush();
    assert.equal($('#apiModel').value, 'deepseek-chat');
    assert.equal($('.api-ok').textContent, '连接成功，获取到 3 个模型');
    assert.equal(lastCall(p, 'api_models').args.key, 'sk-9');
    await save();
    assert.equal(saved.length, 1);
    const rec = saved[0][0];
    assert.match(rec.id, /^api[0-9a-z]+$/);
    assert.deepEqual(JSON.parse(JSON.stringify({ ...rec, id: 0 })), { id: 0, name: 'DS', base_url: 'https://api.deepseek.com/v1', key: 'sk-9', models: ['deepseek-coder', 'deepseek-chat', 'r1'], model: 'deepseek-chat' });
    assert.deepEqual(JSON.parse(p.get('JSON.stringify(S.src)')), { type: 'api', id: rec.id, model: '' });
    assert.equal(p.toastText(), '已添加，对话和 Agent 现在用 DS · deepseek-chat（顶部可以随时切回本地模型）');
    assert.ok(p.state.timers.includes(4500));
    assert.equal(p.get('S.modal'), null);
    assert.match(p.doc.querySelector('#apiSection').textContent, /DS/);
  });
});

test('a plain-http address off this machine is saved only after the warning', async () => {
  const saved = [];
  await apiPage({ commands: { api_list: [], api_save: (a) => { saved.push(a.list); return null; }, api_models: ['m'] } }, async (p) => {
    const asked = [];
    let answer = false;
    p.win.confirm = async (m) => { asked.push(m); return answer; };
    p.run(`apiEditOpen(null)`);
    const $ = (s) => p.doc.querySelector(s);
    const fill = (base) => {
      $('#apiBase').value = base;
      $('#apiKey').value = 'k';
      $('#apiModel').value = 'm';
    };
    fill('http://10.0.0.5:8000/v1');
    p.click($('[data-act="apiSaveForm"]'));
    await p.flush();
    assert.equal(asked.length, 1);
    assert.match(asked[0], /http:\/\//);
    assert.equal(saved.length, 0);
    // Fetching the model list sends the key too: the same question first,
    // and once accepted for the address, saving does not ask again.
    p.click($('[data-act="apiFetchModels"]'));
    await p.flush();
    assert.equal(asked.length, 2);
    assert.ok(!p.calls.some((c) => c.name === 'api_models'));
    answer = true;
    p.click($('[data-act="apiFetchModels"]'));
    await p.flush();
    assert.equal(asked.length, 3);
    assert.ok(p.calls.some((c) => c.name === 'api_models'));
    p.click($('[data-act="apiSaveForm"]'));
    await p.flush();
    assert.equal(asked.length, 3);
    assert.equal(saved.length, 1);
    // Loopback needs no warning.
    p.run(`apiEditOpen(null)`);
    fill('http://127.0.0.1:9/v1');
    p.click($('[data-act="apiSaveForm"]'));
    await p.flush();
    assert.equal(asked.length, 3);
    assert.equal(saved.length, 2);
  });
});

test('changing the preset fills its name and address', async () => {
  await apiPage({ commands: { api_list: [] } }, async (p) => {
    p.run(`apiEditOpen(null)`);
    const sel = p.doc.querySelector('#apiPreset');
    sel.value = '2';
    sel.dispatchEvent(new p.win.Event('change', { bubbles: true }));
    await p.flush();
    assert.equal(p.doc.querySelector('#apiName').value, 'Kimi');
    assert.equal(p.doc.querySelector('#apiBase').value, 'https://api.moonshot.cn/v1');
    assert.equal(p.doc.querySelector('#apiModel').value, '');
    assert.match(p.doc.querySelector('.api-keylink').textContent, /去 Kimi（月之暗面） 官网申请/);
  });
});

test('quick load of a local model from the menu', async () => {
  let fail = null;
  const commands = {
    stop_image: () => { throw 'not running'; },
    start_model: () => { if (fail) throw fail; return { port: 9000 }; },
    server_status: { running: true, ready: true, port: 9000, model_path: '/m/a.gguf', model_name: 'A' },
    // The Run page's own preview stays pending: its toasts are not this test's.
    plan_model: () => new Promise(() => {}),
  };
  await apiPage({ commands }, async (p) => {
    const names = () => p.calls.map((c) => c.name);
    p.run(`S.engine = null; S.srcMenu = true;`);
    await p.get(`quickLoadLocal('/m/a.gguf')`);
    assert.equal(p.toastText(), '先安装推理引擎');
    assert.equal(p.get('S.page'), 'run');
    assert.equal(p.get('S.srcMenu'), false);

    p.run(`S.engine = { tag: 'b1' }; S.streaming = true;`);
    await p.get(`quickLoadLocal('/m/a.gguf')`);
    assert.equal(p.toastText(), '正在回答，等它说完或先点停止再切换');
    assert.ok(!names().includes('start_model'));

    // The image engine gives way (its failure ignored); the source becomes local.
    p.run(`S.streaming = false; S.server = { running: false, ready: false }; S.img = { status: { running: true } }; S.pausedChat = '/m/b.gguf';`);
    await p.get(`quickLoadLocal('/m/a.gguf')`);
    assert.ok(names().includes('stop_image'));
    const start = p.calls.find((c) => c.name === 'start_model');
    assert.deepEqual(JSON.parse(JSON.stringify(start.args)), { path: '/m/a.gguf', ctx: null, safe: null });
    assert.deepEqual(JSON.parse(p.get('JSON.stringify(S.src)')), { type: 'local' });
    assert.equal(p.get('S.pausedChat'), null);
    assert.equal(p.get('S.quickLoad'), null);
    assert.equal(p.get('srcName()'), 'A');

    fail = 'ENGINE_CRASH|引擎崩溃了\n详情';
    p.run(`S.server = { running: false, ready: false }; S.page = 'chat';`);
    await p.get(`quickLoadLocal('/m/a.gguf')`);
    assert.equal(p.toastText(), '加载失败：引擎崩溃了');
    assert.ok(p.state.timers.includes(6000));
    assert.equal(p.get('S.page'), 'run');
  });
});

test('llmComplete keeps text whose think block never closed', async () => {
  await apiPage({}, async (p) => {
    assert.equal(p.get(`stripThink(' <think>a</think>b<think>c</think> ')`), 'b');
    assert.equal(p.get(`stripThink('x <think>cut off')`), 'x <think>cut off');
  });
});

test('source button label by state, and the menu opens with fresh data and closes on an outside click', async () => {
  await apiPage({ commands: { api_list: [] } }, async (p) => {
    const label = (setup) => {
      p.run(setup);
      const div = p.doc.createElement('div');
      div.innerHTML = p.get('srcButton()');
      return [div.querySelector('.src-name').textContent, div.querySelector('.src-btn').title];
    };
    const table = [
      [`S.server = { running: false }; S.pausedChat = null; S.quickLoad = null;`, '本地模型：还没有启动'],
      [`S.pausedChat = '/m/p.gguf';`, '对话模型已暂停（显存让给了画图）'],
      [`S.server = { running: true, ready: false, model_name: 'Q<b>' };`, 'Q<b>（加载中）'],
      [`S.server.ready = true;`, 'Q<b>'],
      [`S.local = [{ path: '/m/x.gguf', name: 'X' }]; S.quickLoad = '/m/x.gguf';`, '正在加载 X…'],
    ];
    for (const [setup, want] of table) {
      const [text, title] = label(setup);
      assert.equal(text, want);
      assert.equal(title, want + '（点一下切换模型）');
    }
    p.run(`S.quickLoad = null; S.local = null; go('settings'); var loads = 0; window.loadLocal = async () => { loads++; S.local = []; };`);
    p.run(`document.querySelector('#main').insertAdjacentHTML('afterbegin', srcButton());`);
    const before = p.calls.filter((c) => c.name === 'api_list').length;
    await p.get(`toggleSrcMenu()`);
    assert.equal(p.get('S.srcMenu'), true);
    assert.equal(p.calls.filter((c) => c.name === 'api_list').length, before + 1);
    assert.equal(p.get('loads'), 1);
    p.click(p.doc.querySelector('#apiSection'));
    assert.equal(p.get('S.srcMenu'), false);
  });
});
