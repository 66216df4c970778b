// The chat's tools: which tools the chat offers, how each call is carried out
// and labelled (two run in the page itself, the others are native commands or
// MCP tools), the question before a tool touches the computer, screenshots in
// the conversation, and the tool panel.
'use strict';

Object.assign(S, {
  toolOff: (() => {
    const v = store.get('toolOff', []);
    return new Set(Array.isArray(v) ? v.filter((x) => typeof x === 'string') : []);
  })(),
  toolMenu: false,
});

const SHOTS_KEPT = 2;
// The most functions one request to a model may carry (the OpenAI API's
// bound; servers that speak its protocol share it).
const TOOLS_SEND_MAX = 128;
// A key combination as a step shows it: the native side refuses a longer
// text before it splits it, so whatever can be pressed is shown whole.
const KEYS_SHOWN = 512;

const IS_WINDOWS = OS_NAME === 'Windows';
// A file path in the form of the user's own system, for the model to copy.
const EXAMPLE_FILE = IS_WINDOWS ? 'C:\\Users\\用户名\\Desktop\\笔记.txt'
  : OS_NAME === 'macOS' ? '/Users/用户名/Desktop/笔记.txt' : '/home/用户名/Desktop/笔记.txt';

const strParam = (d) => ({ type: 'string', description: d });

// name, description, parameters, required, asks first; the panel's label,
// note and icon path.
const BUILTIN_TOOLS = [
  {
    name: 'get_current_time', desc: '获取现在的日期、时间和星期。', params: {}, required: [], confirm: false,
    label: '当前时间', note: '查今天的日期、时间、星期', icon: 'M12 3.5a8.5 8.5 0 1 0 0 17a8.5 8.5 0 1 0 0-17zM12 7.5V12l3 2',
  },
  {
    name: 'calculator', desc: '计算数学表达式，支持 + - * / ^ % 括号和 sqrt、sin、cos、log、pow 等函数。',
    params: { expression: strParam('数学表达式，例如 (3+5)*2^3') }, required: ['expression'], confirm: false,
    label: '计算器', note: '准确计算数学表达式', icon: 'M6 3.5h12v17H6zM8.5 7h7M9 11h1M12 11h1M15 11h.5M9 14.5h1M12 14.5h1M9 18h1M12 18h1M15 14.5v3.5',
  },
  {
    name: 'web_search', desc: '联网搜索，返回标题、网址和摘要。需要最新信息、新闻、价格、不确定的事实时使用。',
    params: { query: strParam('搜索关键词') }, required: ['query'], confirm: false,
    label: '联网搜索', note: '查最新信息、新闻、价格', icon: 'M10.5 4a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0-13zM15.5 15.5L20 20',
  },
  {
    name: 'web_fetch', desc: '打开一个网页，读取正文文字。',
    params: { url: strParam('以 http:// 或 https:// 开头的网址') }, required: ['url'], confirm: false,
    label: '读取网页', note: '打开网址，读取正文', icon: 'M12 3.5a8.5 8.5 0 1 0 0 17a8.5 8.5 0 1 0 0-17zM3.5 12h17M12 3.5c-3 3-3 14 0 17M12 3.5c3 3 3 14 0 17',
  },
  {
    name: 'read_file', desc: '读取用户电脑上的文件内容（支持文本、代码、PDF、Word、PPT、Excel）。会先征得用户同意。',
    params: { path: strParam('完整路径，例如 ' + EXAMPLE_FILE) }, required: ['path'], confirm: true,
    label: '读取文件', note: '读文本、代码、PDF、Word、Excel、PPT', icon: 'M6 3h8l4 4v14H6zM14 3v4h4M9 12h6M9 16h6',
  },
  {
    name: 'list_dir', desc: '列出用户电脑上某个文件夹里的文件。会先征得用户同意。',
    params: { path: strParam('文件夹完整路径') }, required: ['path'], confirm: true,
    label: '查看文件夹', note: '列出文件夹里有哪些文件', icon: 'M3.5 6.5h6l2 2h9v10h-17z',
  },
  {
    name: 'write_file', desc: '在用户电脑上创建或覆盖一个文本文件。会先征得用户同意。',
    params: { path: strParam('完整路径'), content: strParam('要写入的全部内容') }, required: ['path', 'content'], confirm: true,
    label: '写入文件', note: '在电脑上新建或覆盖文件', icon: 'M4 20h4l11-11-4-4L4 16zM13.5 6.5l4 4',
  },
  {
    name: 'run_command',
    desc: '在用户电脑上执行一条' + (IS_WINDOWS ? ' Windows PowerShell' : ' ' + OS_NAME + ' 终端（sh）') + '命令并返回输出（最长 120 秒）。会先征得用户同意。',
    params: { command: strParam(IS_WINDOWS ? 'PowerShell 命令' : 'shell 命令') }, required: ['command'], confirm: true,
    label: '执行命令', note: IS_WINDOWS ? '运行 PowerShell 命令' : '运行终端命令', icon: 'M3.5 5h17v14h-17zM7 9.5l3 2.5-3 2.5M12 15h5',
  },
];

const COMPUTER_TOOLS = [
  {
    name: 'computer_screenshot', desc: '截取用户屏幕，看当前界面。开始操作前先调用它。', params: {}, required: [], confirm: false, computer: true,
  },
  {
    name: 'computer_action',
    desc: '操作用户电脑的鼠标键盘。坐标按最近一次截图的像素计算（左上角是 0,0）。执行后会自动返回新的截图。',
    params: {
      action: {
        type: 'string',
        enum: ['click', 'double_click', 'right_click', 'move', 'type', 'key', 'scroll', 'wait'],
        description: 'click 单击、double_click 双击、right_click 右键、move 移动鼠标、type 输入文字、key 按键、scroll 滚动、wait 等 2 秒',
      },
      x: { type: 'number', description: '横坐标（click/double_click/right_click/move 必填；type、scroll 可选，先点这个位置）' },
      y: { type: 'number', description: '纵坐标' },
      text: strParam('type 时要输入的文字'),
      keys: strParam(OS_NAME === 'macOS' ? 'key 时的按键，例如 enter、cmd+c、cmd+tab、cmd+space' : 'key 时的按键，例如 enter、ctrl+c、alt+tab、win+r'),
      amount: { type: 'integer', description: 'scroll 的格数，正数向下，负数向上' },
    },
    required: ['action'], confirm: true, computer: true, group: 'computer',
  },
];

const COMPUTER_PROMPT_LINES = [
  '你可以操作用户的电脑：先调用 computer_screenshot 看屏幕，再用 computer_action 点击、输入、按键或滚动，坐标按最近一次截图的像素计算（左上角为 0,0）。每次操作后会自动返回新的截图，请确认结果再做下一步。',
  '不要做付款、删除文件、发送消息、修改系统设置等不可逆的操作，除非用户明确要求。完成后用文字告诉用户做了什么、结果如何。',
];

function mcpReady() {
  return typeof MCP !== 'undefined' && MCP != null;
}

function toolOn(name) {
  return !S.toolOff.has(name);
}

function toolSchema(def) {
  return {
    type: 'function',
    function: {
      name: def.name,
      description: def.desc,
      parameters: { type: 'object', properties: def.params, required: def.required.slice() },
    },
  };
}

function toolSchemas(useTools, useComputer) {
  const out = [];
  if (useTools) for (const d of BUILTIN_TOOLS) if (toolOn(d.name)) out.push(toolSchema(d));
  if (useComputer) for (const d of COMPUTER_TOOLS) out.push(toolSchema(d));
  if (useTools && mcpReady() && typeof MCP.schemas === 'function') {
    try {
      out.push(...MCP.schemas());
    } catch (e) {
      // MCP tools missing only shorten the list.
    }
  }
  return out.slice(0, TOOLS_SEND_MAX);
}

function toolDef(name) {
  const b = BUILTIN_TOOLS.find((d) => d.name === name);
  if (b) return b;
  const c = COMPUTER_TOOLS.find((d) => d.name === name);
  if (c) return c;
  if (mcpReady() && typeof MCP.def === 'function' && MCP.def(name)) return { name, mcp: true };
  return null;
}

function toolGroup(name) {
  const d = toolDef(name);
  return (d && d.group) || name;
}

// Enabled built-in tools plus the tools of switched-on MCP servers.
function toolCount() {
  let n = BUILTIN_TOOLS.filter((d) => toolOn(d.name)).length;
  if (mcpReady() && typeof MCP.count === 'function') n += Number(MCP.count()) || 0;
  return n;
}

// The first n UTF-16 units of a text, one fewer when the cut would split a
// surrogate pair (half a character is malformed text for JSON and the bridge).
function cutUnits(text, n) {
  const s = String(text == null ? '' : text);
  if (s.length <= n) return s;
  const c = s.charCodeAt(n - 1);
  return s.slice(0, c >= 0xd800 && c <= 0xdbff ? n - 1 : n);
}

function toolArgText(v) {
  return v == null ? '' : String(v);
}

// The longest command the native side runs (64 MiB as UTF-8). A longer one
// is refused here, before the person is asked to allow it and before its
// text crosses to the native side, which for tens of megabytes takes longer
// than the refusal is worth.
const COMMAND_MOST_BYTES = 64 * 1024 * 1024;
const COMMAND_TOO_LONG = '无法执行命令：命令超过了 64 MiB 的上限；请把内容分几次写进文件，再用较短的命令处理';

function commandTooLong(command) {
  const t = toolArgText(command);
  if (t.length * 3 <= COMMAND_MOST_BYTES) return false;
  if (t.length > COMMAND_MOST_BYTES) return true;
  let bytes = 0;
  for (let i = 0; i < t.length; i++) {
    const c = t.charCodeAt(i);
    if (c < 0x80) bytes += 1;
    else if (c < 0x800) bytes += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < t.length && (t.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      bytes += 4;
      i++;
    } else bytes += 3;
    if (bytes > COMMAND_MOST_BYTES) return true;
  }
  return false;
}

function shortText(s, n = 40) {
  const t = toolArgText(s);
  return t.length > n ? cutUnits(t, n) + '…' : t;
}

function pointText(a) {
  if (a.x == null || a.y == null) return '';
  return '（' + Math.round(Number(a.x)) + ', ' + Math.round(Number(a.y)) + '）';
}

function computerLabel(a) {
  switch (a.action) {
    case 'click': return '点击' + pointText(a);
    case 'double_click': return '双击' + pointText(a);
    case 'right_click': return '右键点击' + pointText(a);
    case 'move': return '移动鼠标' + pointText(a);
    case 'type': return '输入「' + shortText(a.text, 30) + '」';
    case 'key': return '按键 ' + shortText(a.keys, KEYS_SHOWN);
    case 'scroll': return '滚动 ' + shortText(a.amount == null ? 3 : a.amount, 20) + ' 格';
    case 'wait': return '等待界面加载';
    default: return '操作电脑：' + shortText(a.action, 30);
  }
}

function stepLabel(name, args) {
  const a = args && typeof args === 'object' ? args : {};
  switch (name) {
    case 'get_current_time': return '查看当前时间';
    case 'calculator': return '计算 ' + shortText(a.expression);
    case 'web_search': return '联网搜索「' + shortText(a.query) + '」';
    case 'web_fetch': return '打开网页 ' + shortText(a.url, 60);
    case 'read_file': return '读取文件 ' + shortText(a.path, 60);
    case 'list_dir': return '查看文件夹 ' + shortText(a.path, 60);
    case 'write_file': return '写入文件 ' + shortText(a.path, 60);
    case 'run_command': return '执行命令 ' + shortText(a.command, 50);
    case 'computer_screenshot': return '查看屏幕';
    case 'computer_action': return computerLabel(a);
    default:
      if (mcpReady() && typeof MCP.def === 'function' && MCP.def(name) && typeof MCP.label === 'function') return MCP.label(name, a);
      return shortText(name, 60);
  }
}

// ---- The calculator: its own small parser, so the expression never runs as page code ----

const CALC_FUNCS = {
  sqrt: [1, Math.sqrt], pow: [2, Math.pow], abs: [1, Math.abs], sin: [1, Math.sin], cos: [1, Math.cos], tan: [1, Math.tan],
  asin: [1, Math.asin], acos: [1, Math.acos], atan: [1, Math.atan], log: [1, Math.log], log10: [1, Math.log10],
  log2: [1, Math.log2], exp: [1, Math.exp], round: [1, Math.round], floor: [1, Math.floor], ceil: [1, Math.ceil],
  min: [-1, Math.min], max: [-1, Math.max],
};
const CALC_CONSTS = { PI: Math.PI, E: Math.E };

function calcTokens(src) {
  const out = [];
  let i = 0;
  while (i < src.length) {
    const c = src[i];
    if (/\s/.test(c)) { i++; continue; }
    const num = /^(\d+\.?\d*|\.\d+)/.exec(src.slice(i));
    if (num) {
      out.push({ t: 'num', v: Number(num[1]) });
      i += num[1].length;
      continue;
    }
    const id = /^[A-Za-z_][A-Za-z0-9_]*/.exec(src.slice(i));
    if (id) {
      out.push({ t: 'id', v: id[0] });
      i += id[0].length;
      continue;
    }
    if (src.startsWith('**', i)) {
      out.push({ t: '**' });
      i += 2;
      continue;
    }
    out.push({ t: c });
    i++;
  }
  return out;
}

function calcEval(src) {
  const toks = calcTokens(src);
  let k = 0;
  const peek = () => (toks[k] ? toks[k].t : '');
  const fail = (what) => {
    throw new Error('表达式写法有误：' + what);
  };
  const expect = (t) => {
    if (peek() !== t) fail(toks[k] ? '这里不该是「' + (toks[k].v != null ? toks[k].v : toks[k].t) + '」' : '缺少「' + t + '」');
    k++;
  };
  function expr() {
    let v = term();
    while (peek() === '+' || peek() === '-') {
      const op = toks[k++].t;
      const r = term();
      v = op === '+' ? v + r : v - r;
    }
    return v;
  }
  function term() {
    let v = unary();
    while (peek() === '*' || peek() === '/' || peek() === '%') {
      const op = toks[k++].t;
      const r = unary();
      v = op === '*' ? v * r : op === '/' ? v / r : v % r;
    }
    return v;
  }
  // A sign directly before the base of a power is ambiguous (-2^2): refused.
  function unary() {
    if (peek() === '-' || peek() === '+') {
      const op = toks[k++].t;
      let v;
      if (peek() === '-' || peek() === '+') v = unary();
      else {
        v = primary();
        if (peek() === '**') fail('负号后面的乘方请加括号，例如 -(2^2)');
      }
      return op === '-' ? -v : v;
    }
    return power();
  }
  function power() {
    const base = primary();
    if (peek() !== '**') return base;
    k++;
    return base ** unary();
  }
  function primary() {
    const tk = toks[k];
    if (!tk) fail('表达式不完整');
    if (tk.t === 'num') {
      k++;
      return tk.v;
    }
    if (tk.t === '(') {
      k++;
      const v = expr();
      expect(')');
      return v;
    }
    if (tk.t === 'id') {
      k++;
      if (Object.hasOwn(CALC_CONSTS, tk.v)) {
        if (peek() === '(') fail(tk.v + ' 是常数，不能调用');
        return CALC_CONSTS[tk.v];
      }
      const [arity, fn] = CALC_FUNCS[tk.v];
      if (peek() !== '(') fail(tk.v + ' 后面要有括号');
      k++;
      const args = [];
      if (peek() !== ')') {
        args.push(expr());
        while (peek() === ',') {
          k++;
          args.push(expr());
        }
      }
      expect(')');
      if (arity >= 0 && args.length !== arity) fail(tk.v + ' 需要 ' + arity + ' 个参数');
      return fn(...args);
    }
    fail('这里不该是「' + tk.t + '」');
  }
  const v = expr();
  if (k < toks.length) fail('这里不该是「' + (toks[k].v != null ? toks[k].v : toks[k].t) + '」');
  return v;
}

function calc(expression) {
  const src = String(expression).replace(/\^/g, '**').replace(/×/g, '*').replace(/÷/g, '/');
  for (const m of src.matchAll(/[A-Za-z_][A-Za-z0-9_]*/g)) {
    if (!Object.hasOwn(CALC_FUNCS, m[0]) && !Object.hasOwn(CALC_CONSTS, m[0])) throw new Error('不支持 ' + m[0]);
  }
  if (/[^0-9A-Za-z_\s+\-*/%().,]/.test(src)) throw new Error('表达式里有不支持的符号');
  const v = calcEval(src);
  if (typeof v !== 'number' || !Number.isFinite(v)) throw new Error('结果不是有效数字');
  return String(Number(v.toPrecision(15)));
}

function nowText(d = new Date()) {
  let zone = '';
  try {
    zone = Intl.DateTimeFormat().resolvedOptions().timeZone || '';
  } catch (e) {
    zone = '';
  }
  return '现在是 ' + d.toLocaleString('zh-CN', { hour12: false }) + '，星期' + '日一二三四五六'[d.getDay()] + '，时区 ' + zone;
}

// A native tool call that the answer's stop ends: the stop reaches the
// native side at once (cancel_call with the call's id), which ends the
// running command or action (its whole process group, the window shown
// again) and answers; the call then fails as stopped.
let toolCallSeq = 0;
function stoppedError() {
  return new DOMException('stopped', 'AbortError');
}
async function invokeStoppable(cmd, args, signal) {
  if (!signal) return invoke(cmd, args);
  if (signal.aborted) throw stoppedError();
  const callId = 'tool-' + Date.now().toString(36) + '-' + (++toolCallSeq);
  const stop = () => {
    Promise.resolve().then(() => invoke('cancel_call', { callId })).catch(() => {});
  };
  signal.addEventListener('abort', stop, { once: true });
  try {
    return await invoke(cmd, Object.assign({}, args, { callId }));
  } catch (e) {
    if (signal.aborted) throw stoppedError();
    throw e;
  } finally {
    signal.removeEventListener('abort', stop);
  }
}

async function execTool(name, args, chat, signal) {
  const a = args && typeof args === 'object' ? args : {};
  const call = (cmd, cargs) => invokeStoppable(cmd, cargs, signal);
  switch (name) {
    case 'get_current_time': return { text: nowText() };
    case 'calculator': return { text: toolArgText(a.expression) + ' = ' + calc(toolArgText(a.expression)) };
    case 'web_search': return { text: String(await call('tool_web_search', { query: toolArgText(a.query) })) };
    case 'web_fetch': return { text: String(await call('tool_web_fetch', { url: toolArgText(a.url) })) };
    case 'read_file': return { text: String(await call('tool_read_file', { path: toolArgText(a.path) })) };
    case 'list_dir': return { text: String(await call('tool_list_dir', { path: toolArgText(a.path) })) };
    case 'write_file': return { text: String(await call('tool_write_file', { path: toolArgText(a.path), content: toolArgText(a.content) })) };
    case 'run_command': return { text: String(await call('tool_run_command', { command: toolArgText(a.command) })) };
    case 'computer_screenshot': {
      const s = await call('computer_screenshot', {});
      return { text: '已截屏，截图尺寸 ' + s.width + '×' + s.height + '，坐标按这个尺寸计算。截图附在下一条消息里。', image: s.data_url };
    }
    case 'computer_action': {
      const r = await call('computer_action', { action: a });
      const s = r.shot || {};
      return { text: r.message + '。新的截图（' + s.width + '×' + s.height + '）附在下一条消息里。', image: s.data_url };
    }
    default:
      if (mcpReady() && typeof MCP.def === 'function' && MCP.def(name)) {
        const r = await MCP.call(name, a, signal);
        const pics = Array.isArray(r && r.images) ? r.images : [];
        let text = String((r && r.text) || '');
        if (pics.length) text += '\n（工具返回了 ' + pics.length + ' 张图片，已显示给用户）';
        return pics.length ? { text, image: pics[0], mcp: true } : { text, mcp: true };
      }
      throw new Error('没有这个工具：' + name);
  }
}

// ---- Confirmation ----

const CONFIRM_TITLES = {
  read_file: '模型想读取你电脑上的文件',
  list_dir: '模型想查看你电脑上的文件夹',
  write_file: '模型想在你电脑上写入文件',
  run_command: '模型想在你电脑上执行命令',
  computer: '模型想操作你的鼠标键盘',
};

function confirmQuestion(name, a) {
  const group = toolGroup(name);
  const q = {
    title: Object.hasOwn(CONFIRM_TITLES, group) ? CONFIRM_TITLES[group] : '模型想执行一个操作',
    alwaysLabel: group === 'computer' ? '本次对话自动执行后续的电脑操作' : '本次对话不再询问这类操作',
    lang: 'text',
  };
  if (name === 'run_command') {
    q.body = '请确认命令是安全的再允许。';
    q.detail = toolArgText(a.command);
    q.lang = 'powershell';
  } else if (group === 'computer') {
    q.body = '执行时 Sarvenix 窗口会暂时隐藏，执行完自动回来。';
    q.detail = stepLabel(name, a);
  } else if (name === 'write_file') {
    const content = toolArgText(a.content);
    q.detail = toolArgText(a.path) + '\n\n' + cutUnits(content, 1500) + (content.length > 1500 ? '\n……' : '');
  } else {
    q.detail = toolArgText(a.path);
  }
  return q;
}

async function confirmTool(chat, name, args) {
  const a = args && typeof args === 'object' ? args : {};
  const def = toolDef(name);
  if (def && def.mcp) return mcpReady() && typeof MCP.confirm === 'function' ? !!(await MCP.confirm(chat, name, a)) : false;
  if (!def || !def.confirm) return true;
  const group = toolGroup(name);
  if (chat && chat.allow && chat.allow[group]) return true;
  const answer = await askConfirm(confirmQuestion(name, a));
  if (answer === 'always' && chat) {
    if (!chat.allow) chat.allow = {};
    chat.allow[group] = true;
  }
  return answer === 'once' || answer === 'always';
}

// ---- Screenshots in the conversation ----

function pruneScreenshots(conv) {
  let seen = 0;
  for (let i = conv.length - 1; i >= 0; i--) {
    const m = conv[i];
    if (!m || m.role !== 'user' || !Array.isArray(m.content) || !m.shot) continue;
    seen++;
    if (seen > SHOTS_KEPT) {
      m.content = '（更早的截图已省略）';
      delete m.shot;
    }
  }
}

// ---- The tool panel ----

function toolIcon(path) {
  return '<svg class="ico" viewBox="0 0 24 24" aria-hidden="true"><path d="' + esc(path) + '"/></svg>';
}

function toolEntryHtml(d) {
  const tip = d.note + (d.confirm ? '（每次执行前先问你）' : '');
  return '<label class="tool-entry' + (S.useTools ? '' : ' dim') + '" title="' + esc(tip) + '">' + toolIcon(d.icon) +
    '<span class="tool-name">' + esc(d.label) + '</span><input type="checkbox" data-change="toolOne" data-name="' + esc(d.name) + '"' +
    (toolOn(d.name) ? ' checked' : '') + (S.useTools ? '' : ' disabled') + '></label>';
}

function toolMenuHtml() {
  const free = BUILTIN_TOOLS.filter((d) => !d.confirm);
  const asking = BUILTIN_TOOLS.filter((d) => d.confirm);
  const mcp = typeof mcpMenuHtml === 'function' ? mcpMenuHtml() : '';
  return '<div class="tool-menu" id="toolMenu" role="dialog" aria-label="可调用的工具">' +
    '<div class="tool-head"><b>工具调用</b><button type="button" class="switch' + (S.useTools ? ' on' : '') +
    '" role="switch" data-act="toggleTools" aria-label="启用工具调用" title="启用工具调用" aria-checked="' + (S.useTools ? 'true' : 'false') + '"><i></i></button></div>' +
    '<div class="tool-group"><div class="tool-group-h">联网与计算</div>' + free.map(toolEntryHtml).join('') + '</div>' +
    '<div class="tool-group"><div class="tool-group-h">电脑文件与命令 <span class="muted">每次先问你</span></div>' + asking.map(toolEntryHtml).join('') + '</div>' +
    mcp + '<div class="tool-foot muted">需要模型支持工具调用，如 Qwen3、GPT-OSS、DeepSeek</div></div>';
}

function closeToolMenu(redraw) {
  S.toolMenu = false;
  if (redraw) {
    render();
    return;
  }
  const pop = document.getElementById('toolMenu');
  if (pop) pop.remove();
  const btn = document.querySelector('[data-act="toolMenu"]');
  if (btn) btn.setAttribute('aria-expanded', 'false');
}

async function toggleComputer() {
  if (S.useComputer) {
    S.useComputer = false;
    render();
    return;
  }
  if (S.server && S.server.ready && !apiSource() && !(await serverVision())) {
    showVisionHelp('computer');
    return;
  }
  const answer = await askConfirm({
    title: '允许模型操作这台电脑？',
    body: '开启后，模型可以截取你的屏幕，并控制鼠标和键盘完成任务。默认每一步操作前都会先问你；执行时 Sarvenix 窗口会暂时隐藏。随时点输入框右边的停止按钮可以中止。',
    detail: '建议：先关闭含有隐私的窗口；不要让它处理付款、转账、删除文件等操作。本地模型操作电脑的准确度有限，复杂任务可能失败。',
  });
  if (answer === 'deny') return;
  S.useComputer = true;
  render();
  toast('已开启操作电脑，告诉它你想做什么，例如「打开记事本写一首诗」');
}

Object.assign(actions, {
  toggleTools: () => {
    S.useTools = !S.useTools;
    store.set('useTools', S.useTools);
    render();
  },
  toolMenu: async (d, el, e) => {
    if (e) e.stopPropagation();
    S.toolMenu = !S.toolMenu;
    render();
    if (S.toolMenu && mcpReady() && typeof MCP.refresh === 'function') {
      try {
        await MCP.refresh();
      } catch (err) {
        // The panel still shows the built-in tools.
      }
      if (S.toolMenu) render();
    }
  },
  toggleComputer: () => toggleComputer(),
});

Object.assign(changeHandlers, {
  toolOne: (el) => {
    const name = el.dataset.name;
    if (!BUILTIN_TOOLS.some((d) => d.name === name)) return;
    if (el.checked) S.toolOff.delete(name);
    else S.toolOff.add(name);
    if (!BUILTIN_TOOLS.some((d) => toolOn(d.name))) {
      S.useTools = false;
      store.set('useTools', false);
      S.toolOff.clear();
    }
    store.set('toolOff', [...S.toolOff]);
    render();
  },
});

// A press outside the panel closes it without a redraw, so the press still
// reaches what it was aimed at.
document.addEventListener('mousedown', (e) => {
  if (!S.toolMenu) return;
  const t = e.target instanceof Element ? e.target : null;
  if (t && (t.closest('#toolMenu') || t.closest('[data-act="toolMenu"]'))) return;
  closeToolMenu(false);
}, true);

document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape' && S.toolMenu && !e.isComposing) closeToolMenu(true);
});
