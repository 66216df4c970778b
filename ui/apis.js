// The user's own API providers: where chat answers come from (the local
// model or a provider's model), the relay of provider requests through the
// native side, the two request functions every model call goes through, and
// the providers section of the Settings page with its add/edit dialog.
'use strict';

Object.assign(S, {
  apis: [],
  src: store.get('modelSrc', { type: 'local' }),
  srcMenu: false,
  quickLoad: null, // the model path a quick load is starting, else null
  apiEdit: null, // the add/edit dialog's working copy
});
if (!S.src || (S.src.type !== 'local' && S.src.type !== 'api')) S.src = { type: 'local' };

// Sampling keys every OpenAI-compatible provider understands; the local
// server's own keys would make some providers refuse the request.
const STD_PARAMS = ['temperature', 'top_p', 'max_tokens', 'presence_penalty', 'frequency_penalty', 'seed', 'stop'];

const API_PRESETS = [
  { name: 'DeepSeek', base: 'https://api.deepseek.com/v1', models: ['deepseek-chat', 'deepseek-reasoner'], keyUrl: 'https://platform.deepseek.com/api_keys' },
  { name: '阿里通义（百炼）', base: 'https://dashscope.aliyuncs.com/compatible-mode/v1', models: ['qwen-plus', 'qwen-max'], keyUrl: 'https://bailian.console.aliyun.com/?apiKey=1' },
  { name: 'Kimi（月之暗面）', base: 'https://api.moonshot.cn/v1', models: [], keyUrl: 'https://platform.moonshot.cn/console/api-keys' },
  { name: '智谱 GLM', base: 'https://open.bigmodel.cn/api/paas/v4', models: [], keyUrl: 'https://open.bigmodel.cn/usercenter/apikeys' },
  { name: '硅基流动', base: 'https://api.siliconflow.cn/v1', models: [], keyUrl: 'https://cloud.siliconflow.cn/account/ak' },
  { name: 'OpenRouter', base: 'https://openrouter.ai/api/v1', models: [], keyUrl: 'https://openrouter.ai/keys' },
  { name: 'OpenAI', base: 'https://api.openai.com/v1', models: [], keyUrl: 'https://platform.openai.com/api-keys' },
  { name: '自定义（OpenAI 兼容接口）', base: '', models: [], keyUrl: '' },
];

// ---- The model source ------------------------------------------------------

function setSrc(src) {
  S.src = src;
  store.set('modelSrc', src);
}

function srcProvider() {
  if (!S.src || S.src.type !== 'api') return null;
  return (S.apis || []).find((p) => p.id === S.src.id) || null;
}

async function loadApis() {
  let list = [];
  try {
    const r = await invoke('api_list', {});
    if (Array.isArray(r)) list = r;
  } catch (e) {
    // No list: the page behaves as if no provider existed.
  }
  S.apis = list;
  if (S.src && S.src.type === 'api' && !srcProvider()) setSrc({ type: 'local' });
  return list;
}

function usingApi() {
  return !!srcProvider();
}

function hasKey(p) {
  return !!(p && String(p.key || '').trim());
}

function srcReady() {
  if (S.src && S.src.type === 'api') return hasKey(srcProvider());
  return !!(S.server && S.server.running && S.server.ready);
}

function srcName() {
  const p = srcProvider();
  if (p) return p.name + ' · ' + ((S.src.model || '') || p.model || '');
  if (S.server && S.server.running && S.server.model_name) return S.server.model_name;
  return '本地模型';
}

// ---- Requests --------------------------------------------------------------

// Relayed requests of this page: request id -> event callback.
const apiReqs = new Map();

if (typeof listen === 'function') {
  listen('api-stream', (e) => {
    const ev = e && e.payload;
    if (!ev || typeof ev.id !== 'string') return;
    const cb = apiReqs.get(ev.id);
    if (cb) cb(ev);
  });
}

function apiReqId() {
  let rnd = '';
  for (let i = 0; i < 5; i++) rnd += Math.floor(Math.random() * 36).toString(36);
  return 'r' + Date.now().toString(36) + rnd;
}

function abortError() {
  try {
    return new DOMException('The operation was aborted.', 'AbortError');
  } catch (e) {
    const err = new Error('The operation was aborted.');
    err.name = 'AbortError';
    return err;
  }
}

// A failed relay as the chat engine reads any failed response.
function apiFailure(message) {
  const text = String(message == null ? '' : message);
  return { ok: false, status: 0, apiError: true, body: null, text: async () => text };
}

// Sends a provider request through the native relay; resolves like fetch
// once the first piece (or the end) arrives.
function apiFetch(provider, model, body, signal) {
  return new Promise((resolve, reject) => {
    const id = apiReqId();
    const enc = new TextEncoder();
    let ctl = null;
    let settled = false;
    let closed = false;
    const stream = new ReadableStream({ start: (c) => { ctl = c; } });
    const okResponse = { ok: true, status: 200, body: stream, text: async () => '' };
    const settleOk = () => {
      if (!settled) {
        settled = true;
        resolve(okResponse);
      }
    };
    const finish = () => {
      apiReqs.delete(id);
      if (signal) signal.removeEventListener('abort', onAbort);
    };
    const fail = (message) => {
      finish();
      if (!settled) {
        settled = true;
        resolve(apiFailure(message));
      } else if (!closed) {
        closed = true;
        ctl.error(new Error(message));
      }
    };
    const onAbort = () => {
      if (!apiReqs.has(id)) return;
      finish();
      invoke('api_abort', { reqId: id }).catch(() => {});
      const err = abortError();
      if (!settled) {
        settled = true;
        reject(err);
      } else if (!closed) {
        closed = true;
        ctl.error(err);
      }
    };
    if (signal && signal.aborted) {
      reject(abortError());
      return;
    }
    apiReqs.set(id, (ev) => {
      if (ev.kind === 'data') {
        settleOk();
        if (!closed) ctl.enqueue(enc.encode(ev.text || ''));
      } else if (ev.kind === 'end') {
        settleOk();
        finish();
        if (!closed) {
          closed = true;
          ctl.close();
        }
      } else if (ev.kind === 'error') {
        fail(ev.text);
      }
    });
    if (signal) signal.addEventListener('abort', onAbort);
    invoke('api_stream', { reqId: id, provider, model: model || '', body }).catch((e) => {
      if (apiReqs.has(id)) fail(errText(e));
    });
  });
}

// The local server's key, when it answers on the network, as request headers.
function localHeaders(extra = {}) {
  const headers = { ...extra };
  const key = S.server && typeof S.server.api_key === 'string' ? S.server.api_key : '';
  if (key) headers.Authorization = 'Bearer ' + key;
  return headers;
}

function localFetch(body, signal) {
  const port = S.server && S.server.port;
  const headers = localHeaders({ 'Content-Type': 'application/json' });
  return fetch('http://127.0.0.1:' + port + '/v1/chat/completions', {
    method: 'POST',
    headers,
    body: JSON.stringify(body),
    signal,
  });
}

function providerBody(body) {
  const out = { messages: body.messages, stream: true };
  if (body.tools) out.tools = body.tools;
  for (const k of STD_PARAMS) if (Object.hasOwn(body, k)) out[k] = body[k];
  return out;
}

async function llmFetch(body, signal) {
  const p = srcProvider();
  if (!p) return localFetch(body, signal);
  return apiFetch(p.id, S.src.model || '', providerBody(body), signal);
}

function stripThink(text) {
  return String(text).replace(/<think>[\s\S]*?<\/think>/g, '').trim();
}

async function llmComplete(messages, opts = {}) {
  const res = await llmFetch(
    {
      messages,
      stream: true,
      max_tokens: opts.maxTokens != null ? opts.maxTokens : 400,
      temperature: opts.temperature != null ? opts.temperature : 0.6,
      chat_template_kwargs: { enable_thinking: false },
    },
    opts.signal,
  );
  if (!res.ok) throw new Error(await res.text());
  const reader = res.body.getReader();
  const dec = new TextDecoder();
  let buf = '';
  let out = '';
  // A summary that broke off must never stand in for what it summarises:
  // an error event, or an end with neither a reason nor the end mark, fails
  // as the chat's own answers do.
  let finish = null;
  let ended = false;
  let broke = null;
  const take = (line) => {
    const t = line.trim();
    if (!t.startsWith('data:')) return;
    if (t.slice(5).trim() === '[DONE]') {
      ended = true;
      return;
    }
    let j;
    try {
      j = JSON.parse(t.slice(5));
    } catch (e) {
      return;  // keep-alive lines
    }
    if (!j || typeof j !== 'object') return;
    if (j.error != null) {
      broke = broke || streamBroke(j.error);
      return;
    }
    const ch = Array.isArray(j.choices) && j.choices[0] && typeof j.choices[0] === 'object' ? j.choices[0] : null;
    if (!ch) return;
    if (ch.finish_reason != null) finish = ch.finish_reason;
    const c = ch.delta && ch.delta.content;
    if (typeof c === 'string') out += c;
  };
  while (!broke) {
    const { value, done } = await reader.read();
    if (done) break;
    buf += dec.decode(value, { stream: true });
    const lines = buf.split('\n');
    buf = lines.pop();
    lines.forEach(take);
  }
  if (broke) {
    reader.cancel().catch(() => {});
    throw broke;
  }
  buf += dec.decode();
  if (buf) take(buf);
  if (broke) throw broke;
  if (finish == null && !ended) throw new Error(CHAT_STREAM_CUT);
  return stripThink(out);
}

// ---- Source button and menu -----------------------------------------------

// The button's text (plain; escaped where it is drawn).
function srcLabel() {
  const p = srcProvider();
  if (p) return srcName();
  if (S.quickLoad) return '正在加载 ' + quickLoadName() + '…';
  if (S.server && S.server.running) {
    return (S.server.model_name || '本地模型') + (S.server.ready ? '' : '（加载中）');
  }
  if (S.pausedChat) return '对话模型已暂停（显存让给了画图）';
  return '本地模型：还没有启动';
}

function quickLoadName() {
  const m = (S.local || []).find((x) => x.path === S.quickLoad);
  return m ? m.name : String(S.quickLoad || '').split('/').pop();
}

function srcButton() {
  const p = srcProvider();
  let dot = 'off';
  if (p) dot = 'api';
  else if (S.server && S.server.running && S.server.ready) dot = 'live';
  else if (S.quickLoad || (S.server && S.server.running)) dot = 'busy';
  const label = srcLabel();
  return (
    '<div class="src-wrap">' +
    '<button type="button" class="src-btn" data-act="srcToggle" title="' + esc(label + '（点一下切换模型）') + '">' +
    '<i class="src-dot ' + dot + '"></i><span class="src-name">' + esc(label) + '</span><span class="src-caret">▾</span></button>' +
    (S.srcMenu ? srcMenuHtml() : '') +
    '</div>'
  );
}

function isChatModel(m) {
  return !(m && m.info && (m.info.is_diffusion || m.info.is_mmproj));
}

function srcMenuHtml() {
  const starting = !!(S.run && S.run.starting) || !!S.quickLoad;
  let h = '<div class="src-menu" role="menu"><div class="src-group">本地模型</div>';
  if (S.local == null) {
    h += '<div class="src-note">正在读取本地模型…</div>';
  } else {
    const models = S.local.filter(isChatModel);
    if (!models.length) h += '<div class="src-note">还没有下载对话模型。</div>';
    for (const m of models) {
      const facts = [m.info && m.info.file_type, m.info && m.info.total_bytes ? fmtSize(m.info.total_bytes) : '', m.plan && m.plan.tier_label]
        .filter(Boolean)
        .join(' · ');
      let state = '';
      const runningThis = S.server && S.server.running && S.server.model_path === m.path;
      if (S.quickLoad === m.path) state = '正在加载…';
      else if (runningThis && S.server.ready) state = '使用中';
      else if (runningThis) state = '加载中…';
      const cur = !usingApi() && runningThis;
      h +=
        '<button type="button" class="src-item' + (cur ? ' on' : '') + '" data-act="srcLocal" data-path="' + esc(m.path) + '"' +
        (starting ? ' disabled' : '') + '><span class="src-iname">' + esc(m.name) + '</span>' +
        (facts ? '<span class="src-facts">' + esc(facts) + '</span>' : '') +
        (state ? '<span class="src-state">' + esc(state) + '</span>' : '') + '</button>';
    }
  }
  for (const p of S.apis || []) {
    if (!hasKey(p)) continue;
    h += '<div class="src-group">' + esc(p.name) + '</div>';
    const seen = new Set();
    const models = [];
    for (const m of [p.model, ...(p.models || [])]) {
      if (!m || seen.has(m)) continue;
      seen.add(m);
      models.push(m);
      if (models.length >= 30) break;
    }
    for (const m of models) {
      const cur = usingApi() && S.src.id === p.id && ((S.src.model || '') || p.model) === m;
      h +=
        '<button type="button" class="src-item' + (cur ? ' on' : '') + '" data-act="srcApi" data-id="' + esc(p.id) + '" data-model="' + esc(m) + '">' +
        '<span class="src-iname">' + esc(m) + '</span>' + (cur ? '<span class="src-state">✓</span>' : '') + '</button>';
    }
  }
  h += '<button type="button" class="src-item src-more" data-act="srcMore">＋ 下载更多模型</button></div>';
  return h;
}

async function toggleSrcMenu() {
  S.srcMenu = !S.srcMenu;
  render();
  if (!S.srcMenu) return;
  const jobs = [loadApis()];
  if (S.local == null && typeof loadLocal === 'function') jobs.push(loadLocal());
  await Promise.all(jobs.map((j) => Promise.resolve(j).catch(() => {})));
  if (S.srcMenu) render();
}

async function quickLoadLocal(path) {
  S.srcMenu = false;
  if (!S.engine) {
    toast('先安装推理引擎');
    go('run');
    return;
  }
  if (S.streaming) {
    toast('正在回答，等它说完或先点停止再切换');
    render();
    return;
  }
  setSrc({ type: 'local' });
  if (S.server && S.server.running && S.server.model_path === path) {
    render();
    return;
  }
  if (S.img && S.img.status && S.img.status.running) {
    try {
      await invoke('stop_image', {});
    } catch (e) {
      // The start below reports what matters.
    }
  }
  S.pausedChat = null;
  S.run.path = path;
  S.run.ctx = 0;
  S.quickLoad = path;
  toast('正在加载 ' + quickLoadName() + '…');
  render();
  let error = '';
  try {
    if (typeof startModel === 'function') {
      await startModel({});
      error = S.run.error || '';
    } else {
      await invoke('start_model', { path, ctx: null, safe: null });
      try {
        S.server = await invoke('server_status', {});
      } catch (e) {
        // Shown as it was.
      }
    }
  } catch (e) {
    error = errText(e);
  }
  S.quickLoad = null;
  if (error) {
    toast('加载失败：' + error.replace(/^ENGINE_CRASH\|/, '').split(/\r?\n/)[0], 6000);
    go('run');
  } else {
    render();
  }
}

function chooseApi(id, model) {
  S.srcMenu = false;
  const p = (S.apis || []).find((x) => x.id === id);
  if (!p || !hasKey(p)) {
    render();
    return;
  }
  setSrc({ type: 'api', id, model: model || '' });
  toast('已切换到 ' + srcName());
  render();
}

Object.assign(actions, {
  srcToggle: () => toggleSrcMenu(),
  srcLocal: (d) => quickLoadLocal(d.path),
  srcApi: (d) => chooseApi(d.id, d.model),
  srcMore: () => {
    S.srcMenu = false;
    go('models');
  },
});

// A click outside the open menu closes it.
document.addEventListener('click', (e) => {
  if (!S.srcMenu) return;
  const t = e.target;
  if (t instanceof Element && t.closest('.src-wrap')) return;
  S.srcMenu = false;
  render();
}, true);

// ---- Settings section ------------------------------------------------------

function apisSection() {
  const list = S.apis || [];
  let rows = '';
  for (const p of list) {
    rows +=
      '<div class="api-row"><div class="api-main"><b>' + esc(p.name) + '</b> <span class="api-model">' +
      esc(p.model || '未选模型') + (hasKey(p) ? '' : ' · 未填 Key') + '</span>' +
      '<div class="api-base">' + esc(p.base_url) + '</div></div>' +
      '<div class="api-btns"><button type="button" class="btn" data-act="apiEdit" data-id="' + esc(p.id) + '">编辑</button>' +
      '<button type="button" class="btn" data-act="apiDelete" data-id="' + esc(p.id) + '">删除</button></div></div>';
  }
  if (!list.length) {
    rows = '<p class="api-empty">还没有添加。本地模型显存不够、或者要跑 Agent 长任务时，可以接入 DeepSeek、通义千问、Kimi、智谱等大模型 API（用你自己的 Key，按它们的价格付费）。</p>';
  }
  return (
    '<section class="card form set-sec api-section" id="apiSection"><div class="api-head"><h3>第三方 API</h3>' +
    '<button type="button" class="btn small primary" data-act="apiAdd">添加 API</button></div>' +
    rows +
    '<p class="api-tip">Key 只保存在这台电脑上，对话和 Agent 都可以在顶部切换用本地模型还是 API。</p></section>'
  );
}

// ---- Add/edit dialog -------------------------------------------------------

function presetShortName(name) {
  return String(name).replace(/（[^）]*）/g, '').trim();
}

function apiEditOpen(p) {
  const first = API_PRESETS[0];
  S.apiEdit = p
    ? { isNew: false, preset: -1, id: p.id, name: p.name, base_url: p.base_url, key: p.key || '', model: p.model || '', models: [...(p.models || [])], fetched: false, showKey: false, busy: false, error: '', ok: '' }
    : { isNew: true, preset: 0, id: '', name: first.name, base_url: first.base, key: '', model: first.models[0] || '', models: [], fetched: false, showKey: false, busy: false, error: '', ok: '' };
  openModal({ step: 'custom', html: apiEditHtml });
}

function apiEditHtml() {
  const f = S.apiEdit;
  if (!f) return '';
  const preset = f.preset >= 0 ? API_PRESETS[f.preset] : null;
  const suggestions = [];
  for (const m of [...f.models, ...(preset ? preset.models : [])]) if (m && !suggestions.includes(m)) suggestions.push(m);
  let h = '<h3>' + (f.isNew ? '添加' : '编辑') + '第三方 API</h3><div class="api-form">';
  if (f.isNew) {
    h += '<label>服务商<select id="apiPreset" data-change="apiPreset">' +
      API_PRESETS.map((p, i) => '<option value="' + i + '"' + (i === f.preset ? ' selected' : '') + '>' + esc(p.name) + '</option>').join('') +
      '</select></label>';
  }
  h +=
    '<label>名称<input id="apiName" type="text" value="' + esc(f.name) + '"></label>' +
    '<label>接口地址（OpenAI 兼容）<input id="apiBase" type="text" placeholder="https://api.example.com/v1" value="' + esc(f.base_url) + '"></label>' +
    '<label>API Key<span class="api-key-row"><input id="apiKey" type="' + (f.showKey ? 'text' : 'password') + '" autocomplete="off" spellcheck="false" value="' + esc(f.key) + '">' +
    '<button type="button" class="btn" data-act="apiKeyShow">' + (f.showKey ? '隐藏' : '显示') + '</button></span></label>';
  if (f.isNew && preset && preset.keyUrl) {
    h += '<div class="api-keylink">还没有 Key？<a href="#" data-act="apiKeyLink">' + esc('去 ' + preset.name + ' 官网申请') + '</a></div>';
  }
  h +=
    '<label>默认模型<span class="api-key-row"><input id="apiModel" type="text" list="apiModelList" value="' + esc(f.model) + '">' +
    '<button type="button" class="btn" data-act="apiFetchModels"' + (f.busy ? ' disabled' : '') + '>' + (f.busy ? '获取中…' : '获取模型列表') + '</button></span></label>' +
    '<datalist id="apiModelList">' + suggestions.map((m) => '<option value="' + esc(m) + '"></option>').join('') + '</datalist>' +
    '<div class="api-hint">' + (f.fetched ? esc('已获取 ' + f.models.length + ' 个模型，可以在输入框里下拉选择。') : '点「获取模型列表」同时也能测试 Key 对不对。') + '</div>' +
    '<div class="api-err">' + esc(f.error) + '</div><div class="api-ok">' + esc(f.ok) + '</div></div>' +
    '<div class="modal-btns"><button type="button" class="btn" data-act="closeModal">取消</button>' +
    '<button type="button" class="btn primary" data-act="apiSaveForm">保存</button></div>';
  return h;
}

// Takes the typed values into the working copy (trimmed), so a redraw keeps them.
function readApiForm() {
  const f = S.apiEdit;
  const val = (id) => {
    const el = document.getElementById(id);
    return el ? String(el.value).trim() : null;
  };
  for (const [id, key] of [['apiName', 'name'], ['apiBase', 'base_url'], ['apiKey', 'key'], ['apiModel', 'model']]) {
    const v = val(id);
    if (v != null) f[key] = v;
  }
  return f;
}

function redrawApiEdit() {
  if (S.modal && S.modal.html === apiEditHtml) renderModal();
}

changeHandlers.apiPreset = (el) => {
  const f = readApiForm();
  const p = API_PRESETS[Number(el.value)] || API_PRESETS[0];
  f.preset = API_PRESETS.indexOf(p);
  f.name = presetShortName(p.name);
  f.base_url = p.base;
  f.models = [];
  f.fetched = false;
  f.model = p.models[0] || '';
  f.error = '';
  f.ok = '';
  redrawApiEdit();
};

const MODEL_HINTS = ['chat', 'plus', 'turbo', 'glm-4', 'instruct'];

async function apiFetchModels() {
  const f = readApiForm();
  f.error = '';
  f.ok = '';
  if (!f.base_url || !f.key) {
    f.error = '先填接口地址和 API Key';
    redrawApiEdit();
    return;
  }
  if (!(await clearTextAccepted(f))) return;
  f.busy = true;
  redrawApiEdit();
  try {
    const list = await invoke('api_models', { baseUrl: f.base_url, key: f.key });
    f.models = Array.isArray(list) ? list : [];
    f.fetched = true;
    if (!f.model || !f.models.includes(f.model)) {
      f.model = f.models.find((m) => MODEL_HINTS.some((k) => m.toLowerCase().includes(k))) || f.models[0] || '';
    }
    f.ok = '连接成功，获取到 ' + f.models.length + ' 个模型';
  } catch (e) {
    f.error = errText(e);
  }
  f.busy = false;
  if (S.apiEdit === f) redrawApiEdit();
}

// The key would cross the network unencrypted to anything but this machine.
function clearTextRemote(base) {
  let u;
  try {
    u = new URL(base);
  } catch (e) {
    return false;
  }
  if (u.protocol !== 'http:') return false;
  const h = u.hostname.replace(/^\[|\]$/g, '').toLowerCase();
  return !(h === 'localhost' || h === '::1' || /^127\.\d+\.\d+\.\d+$/.test(h));
}

// Asked once per address in the dialog, before the key is first sent to it.
async function clearTextAccepted(f) {
  if (!clearTextRemote(f.base_url) || f.clearOk === f.base_url) return true;
  if (!(await confirm('这个接口地址以 http:// 开头，API Key 会不加密地在网络上传输，可能被别人截获。确定要继续吗？'))) return false;
  f.clearOk = f.base_url;
  return true;
}

async function apiSaveForm() {
  const f = readApiForm();
  f.error = '';
  f.ok = '';
  let msg = '';
  if (!f.name || !/^https?:\/\//i.test(f.base_url)) msg = '请填写名称和以 http(s):// 开头的接口地址';
  else if (!f.key) msg = '请填写 API Key';
  else if (!f.model) msg = '请填写或选择一个默认模型';
  if (msg) {
    f.error = msg;
    redrawApiEdit();
    return;
  }
  if (!(await clearTextAccepted(f))) return;
  const rec = {
    id: f.isNew ? 'api' + Date.now().toString(36) : f.id,
    name: f.name,
    base_url: f.base_url,
    key: f.key,
    models: f.models,
    model: f.model,
  };
  const list = (S.apis || []).filter((p) => p.id !== rec.id).concat([rec]);
  try {
    await invoke('api_save', { list });
  } catch (e) {
    f.error = errText(e);
    redrawApiEdit();
    return;
  }
  S.apis = list;
  S.apiEdit = null;
  closeModal();
  if (f.isNew && !usingApi()) {
    setSrc({ type: 'api', id: rec.id, model: '' });
    toast('已添加，对话和 Agent 现在用 ' + rec.name + ' · ' + rec.model + '（顶部可以随时切回本地模型）', 4500);
  } else {
    toast('已保存');
  }
  render();
}

async function apiDelete(id) {
  const p = (S.apis || []).find((x) => x.id === id);
  if (!p) return;
  if (!(await confirm('删除「' + p.name + '」？'))) return;
  const list = S.apis.filter((x) => x.id !== id);
  try {
    await call('api_save', { list });
  } catch (e) {
    return;
  }
  S.apis = list;
  if (S.src && S.src.type === 'api' && S.src.id === id) setSrc({ type: 'local' });
  render();
}

Object.assign(actions, {
  apiAdd: () => apiEditOpen(null),
  apiEdit: (d) => {
    const p = (S.apis || []).find((x) => x.id === d.id);
    if (p) apiEditOpen(p);
  },
  apiDelete: (d) => apiDelete(d.id),
  apiKeyShow: () => {
    const f = readApiForm();
    f.showKey = !f.showKey;
    redrawApiEdit();
  },
  apiKeyLink: () => {
    const f = S.apiEdit;
    const p = f && f.preset >= 0 ? API_PRESETS[f.preset] : null;
    if (p && p.keyUrl) return call('open_url', { url: p.keyUrl }).catch(() => {});
    return undefined;
  },
  apiFetchModels: () => apiFetchModels(),
  apiSaveForm: () => apiSaveForm(),
});

// The list is read once at start; the pages that show it are redrawn then.
document.addEventListener('DOMContentLoaded', () => {
  settle(loadApis().then(() => {
    if (S.page === 'chat' || S.page === 'agent' || S.page === 'settings') render();
  }));
});
