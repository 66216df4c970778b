// MCP: the tool bridge that turns the tools of ready MCP servers into function
// tools for chat models, and the "MCP 服务" manager with its editor of mcp.json.
'use strict';

const MCP_STARTER = '{\n  "mcpServers": {\n  }\n}';
const MCP_NAME_MAX = 64;
const MCP_RESULT_MAX = 60000;
// A request to a model carries at most 128 functions (TOOLS_SEND_MAX, the
// OpenAI API's bound); the chat's and the Agent's own tools take at most 13
// of them, so MCP tools get 100, in the order the manager shows them, and the
// manager names the ones left out.
const MCP_SEND_MAX = 100;

function mcpClean(s) {
  // Per UTF-16 unit on purpose: a character of two units becomes two "_"
  // before the runs collapse.
  return String(s).replace(/[^A-Za-z0-9_-]/g, '_').replace(/_+/g, '_');
}

function mcpHash(text) {
  let h = 0;
  for (const ch of text) h = (h * 31 + ch.codePointAt(0)) % 4294967296;
  return h.toString(36).slice(0, 5);
}

function mcpLoadOff() {
  try {
    const v = JSON.parse(localStorage.getItem('mcpOff') || '[]');
    return new Set(Array.isArray(v) ? v.filter((x) => typeof x === 'string') : []);
  } catch (e) {
    return new Set();
  }
}

// Permissions given with "always" live on the chat (or task) object, out of
// its saved form.
function mcpPerms(holder) {
  if (!holder || typeof holder !== 'object') return null;
  if (!Object.prototype.hasOwnProperty.call(holder, 'mcpPerms')) {
    Object.defineProperty(holder, 'mcpPerms', { value: new Set(), enumerable: false, writable: true });
  }
  return holder.mcpPerms;
}

const MCP = {
  list: [],
  map: new Map(),
  off: mcpLoadOff(),

  async refresh() {
    try {
      const l = await invoke('mcp_status', {});
      this.list = Array.isArray(l) ? l : [];
    } catch (e) {
      this.list = [];
    }
    this.index();
    return this.list;
  },

  index() {
    const map = new Map();
    for (const s of this.list) {
      if (!s || s.state !== 'ready') continue;
      for (const t of Array.isArray(s.tools) ? s.tools : []) {
        if (!t || typeof t.name !== 'string' || !t.name) continue;
        let name = 'mcp_' + mcpClean(s.name) + '__' + mcpClean(t.name);
        if (name.length > MCP_NAME_MAX || map.has(name)) name = name.slice(0, 57) + '_' + mcpHash(s.name + '/' + t.name);
        map.set(name, {
          server: s.name,
          tool: t.name,
          desc: typeof t.description === 'string' ? t.description : '',
          schema: t.input_schema,
          auto: !!s.auto_approve,
        });
      }
    }
    this.map = map;
  },

  on(server) {
    return !this.off.has(server);
  },

  setOn(server, on) {
    if (on) this.off.delete(server);
    else this.off.add(server);
    try {
      localStorage.setItem('mcpOff', JSON.stringify([...this.off]));
    } catch (e) {
      // Storage full or refused: the switch still holds for this page.
    }
    this.index();
  },

  def(name) {
    const e = this.map.get(name);
    return e && this.on(e.server) ? e : null;
  },

  schemas() {
    const out = [];
    for (const [name, e] of this.map) {
      if (!this.on(e.server)) continue;
      if (out.length >= MCP_SEND_MAX) break;
      const src = e.schema;
      let p = src && typeof src === 'object' ? { ...src } : {};
      if (p.type !== 'object') p = { type: 'object', properties: {} };
      if (!('properties' in p)) p.properties = {};
      delete p.$schema;
      out.push({
        type: 'function',
        function: { name, description: cutChars('[MCP · ' + e.server + '] ' + e.desc, 1024), parameters: p },
      });
    }
    return out;
  },

  // The entries of switched-on servers that `schemas` leaves out.
  leftOut() {
    const out = [];
    let n = 0;
    for (const e of this.map.values()) if (this.on(e.server) && ++n > MCP_SEND_MAX) out.push(e);
    return out;
  },

  count() {
    let n = 0;
    for (const e of this.map.values()) if (this.on(e.server)) n++;
    return n;
  },

  label(name, args) {
    const e = this.map.get(name);
    if (!e) return name;
    let out = e.server + ' · ' + e.tool;
    const vals = args && typeof args === 'object' ? Object.values(args) : [];
    const v = vals.find((x) => typeof x === 'string' && x.trim());
    if (v) {
      const c = cutChars(v, 30);
      out += '「' + (c !== v ? c + '…' : v) + '」';
    }
    return out;
  },

  async confirm(holder, name, args) {
    const e = this.map.get(name);
    if (!e) return false;
    if (e.auto) return true;
    const perms = mcpPerms(holder);
    const key = 'mcp:' + e.server;
    if (perms && perms.has(key)) return true;
    let detail = JSON.stringify(args && typeof args === 'object' ? args : {}, null, 2);
    if (detail.length > 1500) detail = detail.slice(0, 1500) + '\n……';
    const answer = await askConfirm({
      title: '模型想调用「' + e.server + '」的工具 ' + e.tool,
      body: 'MCP 服务可以操作对应的软件或数据（比如在 Blender 里建模、读写文件），请确认再允许。',
      detail,
      lang: 'json',
      alwaysLabel: '这次不再询问「' + e.server + '」的工具',
    });
    if (answer === 'always' && perms) perms.add(key);
    return answer === 'once' || answer === 'always';
  },

  // A stop of `signal` ends the call on the native side too (cancel_call
  // with the call's id), and the call rejects as stopped.
  async call(name, args, signal) {
    const e = this.map.get(name);
    if (!e) throw new Error('没有这个工具：' + name);
    let r;
    try {
      const cargs = { server: e.server, tool: e.tool, args: args && typeof args === 'object' && !Array.isArray(args) ? args : {} };
      r = signal && typeof invokeStoppable === 'function' ? await invokeStoppable('mcp_call', cargs, signal) : await invoke('mcp_call', cargs);
    } catch (err) {
      if (err && err.name === 'AbortError') throw err;
      throw new Error(typeof err === 'string' ? err : (err && err.message) || String(err));
    }
    let text = r && typeof r.text === 'string' ? r.text : '';
    if (r && r.is_error) text = '工具报错：' + text;
    const kept = cutChars(text, MCP_RESULT_MAX);
    if (kept !== text) text = kept + '\n……（内容太长，后面的省略了）';
    return { text, images: r && Array.isArray(r.images) ? r.images : [] };
  },
};

// ---- State colours and the tool-menu group ----

function mcpDotClass(state) {
  return state === 'ready' ? 'ok' : state === 'starting' ? 'busy' : state === 'error' ? 'bad' : 'off';
}

function mcpDot(state) {
  return '<span class="mcp-dot ' + mcpDotClass(state) + '"></span>';
}

function mcpMenuHtml() {
  const list = MCP.list;
  let h = '<div class="tm-group mcp-group"><div class="tm-head">MCP 服务' +
    '<button type="button" class="link" data-act="openMcp">' + (list.length ? '管理' : '添加') + '</button></div>';
  if (!list.length) return h + '<div class="tm-empty muted">还没有添加。可以接入 Blender、浏览器、文件系统等，让模型操作其他软件</div></div>';
  for (const s of list) {
    const tools = Array.isArray(s.tools) ? s.tools : [];
    const note = s.state === 'ready' ? tools.length + ' 个工具' : s.state === 'starting' ? '连接中…' : s.state === 'disabled' ? '已停用' : '连接失败';
    const tip = s.state === 'error' ? plainOsErrors(s.error) : tools.map((t) => t.name).join('、');
    const usable = !!S.useTools && s.state === 'ready';
    h += '<label class="tm-row' + (usable ? '' : ' dim') + '" title="' + esc(tip) + '">' + mcpDot(s.state) +
      '<span class="tm-name">' + esc(s.name) + '</span><span class="tm-note muted">' + esc(note) + '</span>' +
      '<input type="checkbox" data-change="mcpOne" data-n="' + esc(s.name) + '"' + (MCP.on(s.name) ? ' checked' : '') +
      (usable ? '' : ' disabled') + '></label>';
  }
  return h + '</div>';
}

// ---- Manager ----

const mcpUi = { open: false, text: '', path: '', err: '', saving: false, timer: null, shownStarting: false };

function mcpFilesFolder() {
  if (typeof OS_NAME !== 'string') return '/home/你的用户名/Documents';
  if (OS_NAME === 'Windows') return 'C:\\Users\\你的用户名\\Documents';
  return OS_NAME === 'macOS' ? '/Users/你的用户名/Documents' : '/home/你的用户名/Documents';
}

const MCP_TEMPLATES = [
  {
    key: 'blender', name: 'Blender', needs: 'uv', link: 'https://github.com/ahujasid/blender-mcp',
    note: '让模型在 Blender 里建模、改材质、摆场景、执行 Python。还要在 Blender 里装 blender-mcp 插件（addon.py）并点「Connect to MCP server」',
    config: () => ({ command: 'uvx', args: ['blender-mcp'] }),
  },
  {
    key: 'browser', name: '浏览器（Playwright）', needs: 'node', link: 'https://github.com/microsoft/playwright-mcp',
    note: '让模型打开网页、点击、填表、截图（会打开一个独立的浏览器窗口）',
    config: () => ({ command: 'npx', args: ['-y', '@playwright/mcp@latest'] }),
  },
  {
    key: 'files', name: '文件系统', needs: 'node', link: 'https://github.com/modelcontextprotocol/servers/tree/main/src/filesystem',
    note: '让模型在指定的文件夹里读写、搜索、移动文件（把最后一个参数改成你的文件夹）',
    config: () => ({ command: 'npx', args: ['-y', '@modelcontextprotocol/server-filesystem', mcpFilesFolder()] }),
  },
  {
    key: 'remote', name: '网络上的 MCP 服务', needs: '', link: 'https://modelcontextprotocol.io',
    note: '服务商给的 MCP 网址（Streamable HTTP；以 /sse 结尾的旧版也支持），需要令牌的写在 headers 里',
    config: () => ({ url: 'https://mcp.example.com/mcp', headers: { Authorization: 'Bearer 你的令牌' } }),
  },
];

function mcpNeedsText(needs) {
  return needs === 'uv' ? '需要先安装 uv（Python 工具）' : needs === 'node' ? '需要先安装 Node.js' : '';
}

function mcpHost() {
  let host = document.getElementById('mcp-host');
  if (!host) {
    host = document.createElement('div');
    host.id = 'mcp-host';
    document.body.appendChild(host);
  }
  return host;
}

function keepMcpText() {
  const ed = document.getElementById('mcp-text');
  if (ed) mcpUi.text = ed.value;
}

function mcpKindText(kind) {
  return kind === 'stdio' ? '本机程序' : kind === 'http' ? '网络服务' : kind === 'sse' ? '网络服务（SSE）' : kind;
}

function mcpStateText(state) {
  return { ready: '已连接', starting: '连接中…', error: '连接失败', disabled: '已停用' }[state] || state;
}

function mcpServerHtml(s, left) {
  const tools = Array.isArray(s.tools) ? s.tools : [];
  const log = Array.isArray(s.log) ? s.log : [];
  const disabled = s.state === 'disabled';
  const n = esc(s.name);
  let h = '<div class="mcp-card" data-server="' + n + '"><div class="mcp-card-head">' + mcpDot(s.state) +
    '<b class="mcp-name">' + n + '</b><span class="muted mcp-kind">' + esc(mcpKindText(s.kind) + (s.server_info ? ' · ' + s.server_info : '')) +
    '</span><span class="mcp-badge ' + mcpDotClass(s.state) + '">' + esc(mcpStateText(s.state)) + '</span></div>' +
    '<div class="mcp-card-acts"><label title="勾上后模型调用这个服务的工具时不再弹窗询问"><input type="checkbox" data-change="mcpAuto" data-n="' + n + '"' +
    (s.auto_approve ? ' checked' : '') + '> 调用前不询问</label>' +
    '<button type="button" class="btn small" data-act="mcpToggle" data-n="' + n + '" data-on="' + (disabled ? '1' : '0') + '">' + (disabled ? '启用' : '停用') + '</button>' +
    (disabled ? '' : '<button type="button" class="btn small" data-act="mcpRestart" data-n="' + n + '">重新连接</button>') + '</div>';
  if (s.state === 'error' && s.error) h += '<div class="mcp-err">' + esc(plainOsErrors(s.error)) + '</div>';
  if (s.tools_left_out > 0) {
    h += '<div class="mcp-warn">服务列出的工具太多，只收下了前 ' + tools.length + ' 个，另有 ' + s.tools_left_out + ' 个没有收下</div>';
  }
  if (left && left.length) {
    h += '<div class="mcp-warn">一次对话最多带 ' + MCP_SEND_MAX + ' 个 MCP 工具，这 ' + left.length + ' 个没有发给模型：' +
      esc(left.join('、')) + '</div>';
  }
  h += '<details class="mcp-tools"><summary>' + tools.length + ' 个工具</summary><ul>' +
    tools.map((t) => {
      const d = typeof t.description === 'string' ? t.description : '';
      return '<li><code>' + esc(t.name) + '</code> <span class="muted">' + esc(d.length > 140 ? d.slice(0, 140) + '…' : d) + '</span></li>';
    }).join('') + '</ul></details>';
  if (log.length) h += '<details class="mcp-log"><summary>服务日志</summary><pre>' + esc(ownLogLines(log).join('\n')) + '</pre></details>';
  return h + '</div>';
}

function mcpListHtml() {
  if (!MCP.list.length) {
    return '<div class="mcp-empty muted">还没有添加 MCP 服务。用下面的常用服务模板可以快速加一个；' +
      '别的 MCP 客户端（如 Claude Desktop、Cursor）里写好的服务配置，也可以直接粘贴到下面的配置里。</div>';
  }
  // The names of the tools each server has past what one request carries.
  const left = new Map();
  for (const e of MCP.leftOut()) {
    if (!left.has(e.server)) left.set(e.server, []);
    left.get(e.server).push(e.tool);
  }
  return MCP.list.map((s) => mcpServerHtml(s, s.state === 'ready' ? left.get(s.name) : null)).join('');
}

function renderMcp(soft) {
  if (!mcpUi.open) return;
  // What the dialog shows, so the poll goes on while a drawn card still says
  // "starting" even when another refresh has already moved the list on.
  mcpUi.shownStarting = MCP.list.some((s) => s.state === 'starting');
  const host = mcpHost();
  const list = document.getElementById('mcp-list');
  if (soft && list) {
    list.innerHTML = mcpListHtml();
    return;
  }
  const tpl = MCP_TEMPLATES.map((t) => '<button type="button" class="mcp-tpl" data-act="mcpTpl" data-k="' + t.key + '"><b>' + esc(t.name) +
    '</b><span class="muted">' + esc(t.note) + '</span>' + (t.needs ? '<span class="mcp-needs">' + esc(mcpNeedsText(t.needs)) + '</span>' : '') +
    '</button>').join('');
  host.innerHTML = '<div class="modal-bg mcp-bg" data-act="mcpBg"><div class="modal wide mcp-modal" role="dialog" aria-modal="true" aria-labelledby="mcp-title">' +
    '<div class="mcp-top"><h3 id="mcp-title">MCP 服务</h3><button type="button" class="icon-btn" data-act="mcpClose" aria-label="关闭">✕</button></div>' +
    '<p class="muted">接入 MCP 服务后，对话和 Agent 里的模型就能调用其他软件的功能：在 Blender 里建模、操作浏览器、读写指定文件夹、查数据库等。需要模型支持工具调用（如 Qwen3、GPT-OSS、DeepSeek）。</p>' +
    '<div id="mcp-list" class="mcp-list">' + mcpListHtml() + '</div>' +
    '<h4>添加常用服务</h4><div class="mcp-tpls">' + tpl + '</div>' +
    '<p class="muted">Photoshop、Premiere、After Effects、达芬奇等软件也有社区做的 MCP 服务，在 GitHub 搜「软件名 MCP」，把它说明里的配置粘贴到下面即可。</p>' +
    '<h4>配置</h4><p class="muted">格式和其他 MCP 客户端通用的 "mcpServers" 写法一样，可以直接粘贴。</p>' +
    '<textarea id="mcp-text" class="mcp-editor" spellcheck="false" autocomplete="off">' + esc(mcpUi.text) + '</textarea>' +
    (mcpUi.err ? '<div class="mcp-err" id="mcp-err">' + esc(mcpUi.err) + '</div>' : '') +
    '<div class="mcp-foot"><span class="mcp-path" title="' + esc(mcpUi.path) + '">' + esc(mcpUi.path) + '</span>' +
    '<button type="button" class="btn" data-act="mcpClose">关闭</button>' +
    '<button type="button" class="btn primary" data-act="mcpSave"' + (mcpUi.saving ? ' disabled' : '') + '>' + (mcpUi.saving ? '正在连接…' : '保存并连接') + '</button></div>' +
    '</div></div>';
}

function mcpStopPoll() {
  if (mcpUi.timer) clearInterval(mcpUi.timer);
  mcpUi.timer = null;
}

function mcpStartPoll() {
  mcpStopPoll();
  mcpUi.timer = setInterval(async () => {
    if (!mcpUi.open) return mcpStopPoll();
    if (!mcpUi.shownStarting && !MCP.list.some((s) => s.state === 'starting')) return;
    keepMcpText();
    await MCP.refresh();
    renderMcp(true);
  }, 1500);
}

function mcpOnKey(e) {
  if (e.key !== 'Escape' || !mcpUi.open) return;
  const c = document.getElementById('confirm-host');
  if (c && c.innerHTML) return;
  closeMcp();
}

async function openMcpManager() {
  mcpUi.open = true;
  mcpUi.err = '';
  try {
    const [text, path] = await invoke('mcp_config', {});
    mcpUi.text = text;
    mcpUi.path = path;
  } catch (e) {
    mcpUi.text = MCP_STARTER;
  }
  await MCP.refresh();
  document.removeEventListener('keydown', mcpOnKey);
  document.addEventListener('keydown', mcpOnKey);
  renderMcp();
  mcpStartPoll();
}

function closeMcp() {
  keepMcpText();
  mcpUi.open = false;
  mcpStopPoll();
  document.removeEventListener('keydown', mcpOnKey);
  const host = document.getElementById('mcp-host');
  if (host) host.remove();
  render();
}

function mcpErrText(e) {
  return typeof e === 'string' ? e : (e && e.message) || String(e);
}

async function mcpSave() {
  keepMcpText();
  mcpUi.saving = true;
  mcpUi.err = '';
  renderMcp();
  try {
    const l = await invoke('mcp_save_config', { text: mcpUi.text });
    MCP.list = Array.isArray(l) ? l : [];
    MCP.index();
  } catch (e) {
    mcpUi.err = mcpErrText(e);
  }
  mcpUi.saving = false;
  renderMcp();
}

// The editor's text read as JSON ({obj}), or null with the message shown
// under the editor when it is not JSON; an empty editor counts as {}.
function mcpParseEditor(badText) {
  keepMcpText();
  try {
    return { obj: JSON.parse(mcpUi.text.trim() ? mcpUi.text : '{}') };
  } catch (e) {
    mcpUi.err = badText;
    renderMcp();
    return null;
  }
}

function mcpServerMap(obj) {
  if (obj && typeof obj === 'object' && !Array.isArray(obj)) {
    if (Object.prototype.hasOwnProperty.call(obj, 'mcpServers')) return obj.mcpServers;
    if (Object.prototype.hasOwnProperty.call(obj, 'servers')) return obj.servers;
  }
  return obj;
}

async function mcpPatch(name, edit) {
  const parsed = mcpParseEditor('配置不是合法的 JSON，先改好再操作');
  if (!parsed) return;
  const obj = parsed.obj;
  const map = mcpServerMap(obj);
  if (!map || typeof map !== 'object' || !Object.prototype.hasOwnProperty.call(map, name)) return;
  const srv = map[name];
  if (!srv || typeof srv !== 'object') return;
  if (edit === 'disable') srv.disabled = true;
  else if (edit === 'enable') delete srv.disabled;
  else if (edit === 'auto') srv.autoApprove = true;
  else if (edit === 'ask') delete srv.autoApprove;
  mcpUi.text = JSON.stringify(obj, null, 2);
  const ed = document.getElementById('mcp-text');
  if (ed) ed.value = mcpUi.text;
  await mcpSave();
}

function mcpAddTemplate(key) {
  const t = MCP_TEMPLATES.find((x) => x.key === key);
  if (!t) return;
  const parsed = mcpParseEditor('配置不是合法的 JSON，先改好再添加模板');
  if (!parsed) return;
  let obj = parsed.obj;
  if (!obj || typeof obj !== 'object' || Array.isArray(obj) || !Object.prototype.hasOwnProperty.call(obj, 'mcpServers')) {
    const former = obj && typeof obj === 'object' && Object.prototype.hasOwnProperty.call(obj, 'servers') ? obj.servers : obj;
    obj = { mcpServers: former };
  }
  if (!obj.mcpServers || typeof obj.mcpServers !== 'object' || Array.isArray(obj.mcpServers)) obj.mcpServers = {};
  let k = t.key;
  for (let i = 2; Object.prototype.hasOwnProperty.call(obj.mcpServers, k); i++) k = t.key + i;
  obj.mcpServers[k] = t.config();
  mcpUi.text = JSON.stringify(obj, null, 2);
  mcpUi.err = '';
  renderMcp();
  toast(t.key === 'files' || t.key === 'remote'
    ? '已加入「' + k + '」，改好里面的路径 / 网址后点「保存并连接」'
    : '已加入「' + k + '」，点「保存并连接」');
}

async function mcpRestart(name, btn) {
  keepMcpText();
  if (btn) {
    btn.disabled = true;
    btn.textContent = '连接中…';
  }
  try {
    const l = await invoke('mcp_restart', { name });
    MCP.list = Array.isArray(l) ? l : [];
    MCP.index();
  } catch (e) {
    toast(mcpErrText(e), 5000);
    await MCP.refresh();
  }
  renderMcp(true);
}

actions.openMcp = () => {
  S.toolMenu = false;
  return openMcpManager();
};
actions.mcpClose = () => closeMcp();
actions.mcpBg = (d, el, e) => {
  if (e.target === el) closeMcp();
};
actions.mcpSave = () => mcpSave();
actions.mcpTpl = (d) => mcpAddTemplate(d.k);
actions.mcpToggle = (d) => mcpPatch(d.n, d.on === '1' ? 'enable' : 'disable');
actions.mcpRestart = (d, el) => mcpRestart(d.n, el);
changeHandlers.mcpAuto = (el) => mcpPatch(el.dataset.n, el.checked ? 'auto' : 'ask');
changeHandlers.mcpOne = (el) => {
  MCP.setOn(el.dataset.n, el.checked);
  render();
};

// The servers connect in the background at start-up.
setTimeout(() => MCP.refresh(), 1500);
setTimeout(() => MCP.refresh(), 8000);
