// The Run page: choosing a local model, its plan and launch arguments, the
// settings of a start, starting and stopping, the loading card, the status
// card and the log; the crash banner the chat page shows, the automatic crash
// recovery and the vision help dialog (styles in styles.css).
'use strict';

Object.assign(S.run, { load: null, note: '', actual: null, perfDirty: false, gpuDirty: false, argsFor: null, argsDraft: '' });
Object.assign(S, { crash: null, autoRecovering: false, crashTimes: [] });
if (!S.vision) S.vision = {};

const LOAD_STEPS = ['准备', '读取模型', '分配缓存', '预热', '完成'];
const SAFE_LEVEL_TEXT = {
  1: 'KV 缓存不量化',
  2: 'KV 缓存不量化 + 关闭 Flash Attention',
  3: 'KV 缓存不量化 + 关闭 Flash Attention 和 CUDA Graphs',
  4: '在第 3 级基础上不加载看图组件',
  5: '再改用 cuBLAS 计算、调小批次',
};
const RUN_DOCS_URL = 'https://github.com/ggml-org/llama.cpp/blob/master/tools/server/README.md';
const DRIVER_URLS = {
  amd: 'https://www.amd.com/en/support/download/drivers.html',
  intel: 'https://www.intel.com/content/www/us/en/download-center/home.html',
  nvidia: 'https://www.nvidia.com/Download/index.aspx',
};

function stepOf(stage) {
  const t = String(stage || '');
  if (t.includes('读取模型权重')) return 1;
  if (t.includes('看图') || t.includes('缓存')) return 2;
  if (t.includes('预热')) return 3;
  if (t.includes('就绪')) return 4;
  return 0;
}

// The library, when no other page file brings its loader.
async function runLoadLibrary() {
  if (S.local != null) return;
  if (typeof loadLocal === 'function') {
    await loadLocal();
    return;
  }
  try {
    S.local = await invoke('list_local', {});
  } catch (e) {
    // Unknown stays unknown; the next visit asks again.
  }
}

function runHardware() {
  return (S.overview && S.overview.hardware) || null;
}

function runPrimaryGpu() {
  if (typeof primaryGpu === 'function') return primaryGpu();
  const hw = runHardware();
  if (!hw || !Array.isArray(hw.gpus) || hw.primary_gpu == null) return null;
  return hw.gpus[hw.primary_gpu] || null;
}

function runGpuName(g) {
  if (!g) return '';
  return typeof shortGpu === 'function' ? shortGpu(g.name) : String(g.name || '');
}

function runModels() {
  return Array.isArray(S.local) ? S.local.filter((m) => m && m.path) : [];
}

function runSelected() {
  return runModels().find((m) => m.path === S.run.path) || null;
}

function runEngineMissing() {
  // Until the overview answered nobody knows; the start itself then says so.
  return S.overview != null && S.engine == null;
}

function runDisk(path) {
  const hw = runHardware();
  if (!hw || !Array.isArray(hw.disks) || !path) return null;
  const p = String(path).toLowerCase();
  let best = null;
  for (const d of hw.disks) {
    const m = String(d.mount || '').toLowerCase();
    if (m && p.startsWith(m) && (!best || m.length > String(best.mount).length)) best = d;
  }
  return best;
}

function fmtDur(secs) {
  const s = Math.max(0, Math.round(finiteOr0(secs)));
  return s >= 60 ? Math.floor(s / 60) + ' 分 ' + (s % 60) + ' 秒' : s + ' 秒';
}

function fmtRate(bps) {
  const v = finiteOr0(bps);
  if (v >= 1048576) return (v / 1048576).toFixed(1) + ' MB/s';
  return Math.round(v / 1024) + ' KB/s';
}

function logLine(line) {
  const text = String(line == null ? '' : line);
  const m = /^(\d+\.\d+\.\d+\.\d+\s+)/.exec(text);
  const prefix = m ? m[1] : '';
  const rest = text.slice(prefix.length);
  const shown = ownLogLine(rest);
  let cls = '';
  if (/(^|\s)E\s/.test(rest) || /error|错误|失败|CUDA error|illegal|misaligned/i.test(rest)) cls = 'log-err';
  else if (/(^|\s)W\s/.test(rest) || /warn/i.test(rest)) cls = 'log-warn';
  else if (text.startsWith('[Sarvenix]')) cls = 'log-info';
  return (prefix ? '<span class="log-ts">' + esc(prefix) + '</span>' : '') +
    (cls ? '<span class="' + cls + '">' + esc(shown) + '</span>' : esc(shown));
}

function runningThis() {
  return !!(S.server && S.server.running && S.server.model_path === S.run.path);
}

// ---- Plan and launch arguments ----

async function refreshPlan() {
  await runLoadLibrary();
  if (!S.run.path) {
    const models = runModels();
    if (S.server.running && S.server.model_path) S.run.path = S.server.model_path;
    else if (models.length) S.run.path = models[0].path;
  }
  const path = S.run.path;
  if (!path) {
    if (S.page === 'run') render();
    return;
  }
  try {
    const ctx = runCtxValue();
    const plan = await call('plan_model', { path, ctx: ctx || null });
    if (S.run.path === path) S.run.plan = plan;
  } catch (e) {
    if (S.run.path === path) S.run.plan = null;
  }
  if (S.page === 'run') render();
}

function layerHtml(title, used, cap, note) {
  let size;
  let pct;
  if (cap > 0) {
    size = fmtGB(used) + ' / ' + fmtGB(cap);
    pct = Math.min(100, (used / cap) * 100);
  } else {
    size = used > 0 ? fmtGB(used) : '—';
    pct = used > 0 ? 8 : 0;
  }
  return '<div class="layer"><div class="layer-head"><b>' + esc(title) + '</b><span>' + esc(size) + '</span></div>' +
    '<div class="bar"><i style="width:' + pct.toFixed(1) + '%"></i></div>' +
    (note ? '<div class="muted small">' + esc(note) + '</div>' : '') + '</div>';
}

function planCard() {
  const pp = S.run.plan;
  if (!pp || !pp.plan) return '<div class="card run-plan"><h3>自动分层规划</h3><p class="muted">正在计算…</p></div>';
  const p = pp.plan;
  const g = runPrimaryGpu();
  const hw = runHardware();
  const gpuUsed = finiteOr0(p.gpu_bytes) > 0 ? finiteOr0(p.gpu_bytes) + finiteOr0(p.kv_bytes) : 0;
  return '<div class="card run-plan"><h3>自动分层规划</h3><p>' + esc(p.summary) + '</p>' +
    layerHtml('显卡 · ' + (g ? runGpuName(g) : '无独立显卡'), gpuUsed, g ? finiteOr0(g.vram_bytes) : 0, p.gpu_note) +
    layerHtml(memKind(hw && hw.memory) ? '内存 · ' + memKind(hw.memory) : '内存', finiteOr0(p.ram_bytes),
      hw && hw.memory ? finiteOr0(hw.memory.total_bytes) : 0, p.ram_note) +
    layerHtml('硬盘 · 按需读取', finiteOr0(p.disk_bytes), 0, p.disk_note) + argsHtml() + '</div>';
}

function savedArgs() {
  return (S.run.plan && S.run.plan.custom_args) || '';
}

function argsSaveEnabled() {
  return String(S.run.argsDraft || '').trim() !== savedArgs().trim();
}

function argsHtml() {
  const saved = savedArgs();
  if (S.run.argsFor !== S.run.path) {
    S.run.argsFor = S.run.path;
    S.run.argsDraft = saved;
  }
  const open = S.run.argsOpen || !!saved;
  const running = runningThis();
  const canRestart = running && !!saved && String(S.run.argsDraft || '') === saved;
  return '<details class="run-args" data-open="argsOpen"' + (open ? ' open' : '') + '><summary>高级：启动参数' +
    (saved ? ' <span class="tag">已自定义</span>' : '') + '</summary>' +
    '<div class="muted small">软件自动生成的启动命令' + (saved ? '（已包含你的自定义参数）' : '') + '</div>' +
    '<pre class="run-cmd"><code>' + commandCode() + '</code></pre>' +
    '<label class="small" for="argsDraft">自定义启动参数</label>' +
    '<textarea id="argsDraft" data-input="argsDraft" rows="3" placeholder="例如：-c 32768 -ngl 99 --temp 0.6 --top-k 20 --jinja">' +
    esc(S.run.argsDraft || '') + '</textarea>' +
    '<div class="muted small">这里的参数会替换软件生成的同名参数，其余参数仍然自动；模型路径、--host 和 --port 由软件管理；' +
    '写了 -ngl、-c、-ot、--n-cpu-moe 这类和显存有关的参数后，软件就不再自动分配显卡。只对这个模型生效。' +
    (running ? '<b>重新启动模型后生效。</b>' : '') + '</div>' +
    '<div class="row">' +
    '<button type="button" class="btn small primary" id="argsSave" data-act="saveArgs"' + (argsSaveEnabled() ? '' : ' disabled') + '>保存参数</button>' +
    '<button type="button" class="btn small" data-act="fillArgs">填入当前全部参数</button>' +
    (saved ? '<button type="button" class="btn small" data-act="clearArgs">清空，恢复自动</button>' : '') +
    (canRestart ? '<button type="button" class="btn small" data-act="restartModel">重新启动模型</button>' : '') +
    '<a href="#" data-act="openDoc" data-url="' + esc(RUN_DOCS_URL) + '">llama-server 参数说明</a></div></details>';
}

// The command line shown: once the start under way has run the engine, what
// it ran (the port it found free, the arguments it settled on); else what a
// start would run.
function shownCommand() {
  const s = S.server;
  if (S.run.starting && s && s.running && s.model_path === S.run.path && s.command) return s.command;
  return (S.run.plan && S.run.plan.command) || '';
}

function commandCode() {
  const cmd = shownCommand();
  return typeof HL === 'object' && HL.highlight ? HL.highlight(cmd, 'bash') : esc(cmd);
}

function editableArgs(command) {
  const tokens = String(command || '').match(/"[^"]*"|\S+/g) || [];
  const out = [];
  const managed = new Set(['-m', '--model', '--mmproj', '--host', '--port']);
  for (let i = 1; i < tokens.length; i++) {
    if (managed.has(tokens[i])) {
      i++;
      continue;
    }
    out.push(tokens[i]);
  }
  return out.join(' ');
}

// ---- Settings card ----

function gpuPickHtml() {
  const gpus = S.engCheck && Array.isArray(S.engCheck.gpus) ? S.engCheck.gpus : [];
  if (gpus.length < 2) return '';
  const chosen = ((S.settings && S.settings.gpu_devices) || []).filter((id) => gpus.some((g) => g.id === id));
  const chip = (id, label, on) =>
    '<button type="button" class="chip' + (on ? ' on' : '') + '" data-act="pickGpu" data-id="' + esc(id) + '">' + esc(label) + '</button>';
  let html = '<div class="set-row"><b>使用的显卡</b><div class="chips">' + chip('', '全部 ' + gpus.length + ' 张', chosen.length === 0);
  for (const g of gpus) {
    const mib = finiteOr0(g.mib);
    const mem = mib > 0 ? ' · ' + (mib >= 1024 ? Math.round(mib / 1024) + ' GB' : fmtMB(mib * 1048576)) : '';
    html += chip(g.id, runGpuName({ name: g.name }) + mem, chosen.includes(g.id));
  }
  html += '</div><div class="muted small">选「全部」会把模型分到几张卡上，能跑更大的模型；只选一张更稳定，另一张可以留给画图、游戏。</div>';
  if (S.server.running && S.run.gpuDirty) html += restartHint();
  return html + '</div>';
}

function restartHint() {
  return '<div class="hint">重新启动模型后生效 <button type="button" class="btn small" data-act="restartModel">立即重启</button></div>';
}

function perfOptsHtml() {
  const st = S.settings || {};
  const fa = st.perf_fa !== 'off';
  const kv = st.perf_kv || 'q8_0';
  const speculative = st.perf_spec !== 'off';
  const auto = st.auto_restart !== false;
  const KV_NAMES = { q8_0: 'Q8', f16: 'F16', q4_0: 'Q4' };
  // The plan quantises the cache only for models whose attention heads are
  // 128 wide; for the others the choice changes nothing and must not read
  // as if it were applied.
  const planArgs = S.run.plan && S.run.plan.plan && Array.isArray(S.run.plan.plan.args) ? S.run.plan.plan.args : null;
  const kvApplies = !planArgs || planArgs.includes('--cache-type-k');
  const kvName = !kvApplies ? '不适用' : Object.hasOwn(KV_NAMES, kv) ? KV_NAMES[kv] : 'Q8';
  const sw = (key, on, label, help) =>
    '<label class="switch-row"><input type="checkbox" data-change="setPerf" data-key="' + key + '"' + (on ? ' checked' : '') +
    '><span><b>' + esc(label) + '</b><span class="muted small">' + esc(help) + '</span></span></label>';
  const radio = (v, label) =>
    '<label class="radio"><input type="radio" name="perfKv" data-change="setPerf" data-key="perf_kv" value="' + v + '"' +
    (kv === v ? ' checked' : '') + '>' + esc(label) + '</label>';
  return '<details class="run-perf" data-open="perfOpen"' + (S.run.perfOpen ? ' open' : '') + '><summary>推理加速与稳定性 <span class="muted small">' +
    'Flash Attention ' + (fa ? '开' : '关') + ' · 投机解码 ' + (speculative ? '开' : '关') + ' · KV 缓存 ' + kvName +
    ' · 崩溃自动重启 ' + (auto ? '开' : '关') + '</span></summary>' +
    sw('perf_fa', fa, 'Flash Attention', '更快、更省显存，建议一直开着') +
    sw('perf_spec', speculative, '投机解码加速', '带 MTP 预测头的模型在 N 卡、A 卡上约快 1.3～1.7 倍；其他模型在大段复制、改写时更快。启动失败时会自动关掉') +
    '<div class="set-row"><b>KV 缓存精度</b><div>' + radio('q8_0', 'Q8（推荐）') + radio('f16', 'F16 最准') + radio('q4_0', 'Q4 最省') +
    '</div><div class="muted small">对话缓存的精度：Q8 几乎不损失效果又省一半显存，F16 最准，Q4 最省显存' +
    (fa ? '' : '（Flash Attention 关闭时只量化 K）') + '</div>' +
    (kvApplies ? '' : '<div class="muted small">这个模型不量化 KV 缓存，这项设置对它不起作用</div>') + '</div>' +
    sw('auto_restart', auto, '崩溃自动重启', '模型进程意外退出时自动重新启动；显卡计算出错会自动换兼容模式') +
    (S.server.running && S.run.perfDirty ? restartHint() : '') + '</details>';
}

function speedFigure() {
  const ready = runningThis() && S.server.ready;
  if (ready && S.run.lastTps) return ['实际速度', finiteOr0(S.run.lastTps).toFixed(1) + ' tok/s'];
  const p = S.run.plan && S.run.plan.plan;
  if (!p) return ['预计速度', '—'];
  const v = finiteOr0(p.est_tps);
  const text = v >= 10 ? v.toFixed(0) + ' tok/s' : v >= 1 ? v.toFixed(1) + ' tok/s' : '不到 1 tok/s';
  return ['预计速度', text];
}

function firstLoadText() {
  const pp = S.run.plan;
  if (!pp || !pp.model) return '—';
  const bytes = finiteOr0(pp.model.info && pp.model.info.total_bytes);
  const disk = runDisk(S.run.path);
  const rate = disk && disk.is_ssd === false ? 0.15 : 1.5;
  return '约 ' + fmtDur(Math.round(bytes / GB / rate + 5));
}

function runButtons() {
  if (runningThis()) {
    return '<button type="button" class="btn danger" data-act="runStop">停止模型</button>' +
      (S.server.ready ? '<button type="button" class="btn primary" data-act="go" data-page="chat">开始对话</button>' : '');
  }
  const disabled = S.run.starting || runEngineMissing() || !S.run.plan;
  const label = S.run.starting ? '正在启动…' : S.server.running ? '切换到这个模型' : '启动模型';
  return '<button type="button" class="btn primary" id="runStart" data-act="runStart"' + (disabled ? ' disabled' : '') + '>' + label + '</button>';
}

// The context the selected model was trained for; 0 when unknown.
function trainedCtx() {
  const m = runSelected() || (S.run.plan && S.run.plan.model);
  return finiteOr0(m && m.info && m.info.context_length);
}

// The chosen context, never above what the model was trained for (the
// engine would cut it anyway); 0 is automatic.
function runCtxValue() {
  const max = trainedCtx();
  return max && S.run.ctx > max ? max : S.run.ctx || 0;
}

function ctxLabel(v) {
  return v % 1024 === 0 ? v / 1024 + 'K' : String(v);
}

// The context lengths on offer: none above the trained context, which is
// offered itself and marked as the maximum.
function ctxChoices() {
  const max = trainedCtx();
  const out = [[0, '自动']];
  for (const v of [8192, 16384, 32768, 65536]) if (!max || v < max) out.push([v, ctxLabel(v)]);
  if (max && max <= 65536) out.push([max, ctxLabel(max) + '（最大）']);
  return out;
}

function settingsCard() {
  const p = S.run.plan && S.run.plan.plan;
  const ctxNow = p && p.ctx ? ' · 当前 ' + ctxLabel(p.ctx) : '';
  const ctxs = ctxChoices();
  const ctxOn = runCtxValue();
  const think = typeof setThinking === 'function'
    ? '<label class="switch-row"><input type="checkbox" data-change="cfgThinking"' + (S.thinking ? ' checked' : '') +
      '><span><b>思考模式</b><span class="muted small">先想再答，更准但更慢（支持的模型才有效）</span></span></label>'
    : '';
  const lan = !!(S.settings && S.settings.lan_access);
  const [speedLabel, speedText] = speedFigure();
  return '<div class="card run-set"><div class="set-row"><b>上下文长度' + esc(ctxNow) + '</b><div class="chips">' +
    ctxs.map(([v, l]) => '<label class="radio"><input type="radio" name="runCtx" data-change="runCtx" value="' + v + '"' +
      (ctxOn === v ? ' checked' : '') + '>' + l + '</label>').join('') +
    '</div><div class="muted small">越长越能读长文档，但更占显存。「自动」会选不降速的最大值。</div></div>' + think +
    gpuPickHtml() + perfOptsHtml() +
    '<label class="switch-row"><input type="checkbox" data-change="toggleLan"' + (lan ? ' checked' : '') +
    '><span><b>局域网访问</b><span class="muted small">让手机、其他电脑也能调用这里的 API</span></span></label>' +
    '<div class="figs"><div><span class="muted small">' + speedLabel + '</span><b>' + esc(speedText) + '</b></div>' +
    '<div><span class="muted small">首次加载</span><b>' + esc(firstLoadText()) + '</b></div></div>' +
    '<div class="row run-btns">' + runButtons() + '</div></div>';
}

// ---- Loading, status and errors ----

function loadHtml() {
  const l = S.run.load;
  const running = !!(l && l.running);
  const stage = running ? l.stage : '读取模型信息、准备启动参数';
  const step = running ? stepOf(l.stage) : 0;
  const frac = running ? finiteOr0(l.fraction) : -1;
  const known = running && Number(l.fraction) >= 0;
  let pct = null;
  if (step === 1) pct = known ? Math.round(5 + frac * 80) : null;
  else pct = [2, null, 88, 95, 100][step];
  const read = running ? finiteOr0(l.read_bytes) : 0;
  const total = running ? finiteOr0(l.total_bytes) : 0;
  const speed = running ? finiteOr0(l.speed_bps) : 0;
  const elapsed = running ? finiteOr0(l.elapsed_s) : 0;
  let remain = null;
  if (known && speed > 1000000 && frac < 0.99) remain = (total - read) / speed;
  let detail = '';
  if (step === 1 && known) {
    detail = '已读取 ' + fmtGB(read) + ' / ' + fmtGB(total) + ' · ' + fmtRate(speed) +
      (remain != null ? ' · 还需约 ' + fmtDur(remain) : '');
  } else if (step === 3) detail = '第一次计算，通常几秒到几十秒';
  else if (step === 2) detail = '在显卡上分配对话缓存';
  else if (step === 0 && elapsed > 8) detail = '按显卡空闲显存计算怎么分配模型' + (read > 0 ? '，已读取 ' + fmtGB(read) : '');

  const hints = [];
  if (S.run.note) hints.push(S.run.note);
  const disk = runDisk(S.run.path);
  if ((step === 0 || step === 1) && disk && disk.is_ssd === false) {
    hints.push('模型放在机械硬盘（' + disk.mount + '）上，读取慢。建议在「设置」里把模型目录改到固态硬盘，再把模型文件夹移过去，以后加载只要十几秒。');
  } else if (step === 1 && known && elapsed > 20 && speed < 80 * 1048576 && frac < 0.95) {
    hints.push('读取速度只有 ' + fmtRate(speed) + '，偏慢：可能是机械硬盘、U 盘 / 移动硬盘，或杀毒软件在扫描模型文件（可把模型目录加入白名单）。');
  }
  if (step === 1 && running && !known) hints.push('这个模型比可用内存还大，一部分要从硬盘按需读取，第一次加载和第一次回答都会比较慢。');

  const sel = runSelected();
  const name = (S.server && S.server.running && S.server.model_name) || (sel && sel.name) || '';
  const steps = LOAD_STEPS.map((t, i) => '<span class="' + (i < step ? 'done' : i === step ? 'active' : '') + '">' + esc(t) + '</span>').join('');
  return '<div class="card run-load" id="runLoad"><div class="load-head"><b>正在启动 ' + esc(name) + '</b>' +
    (pct != null ? '<span class="pct">' + pct + '%</span>' : '') + '</div>' +
    '<div class="muted">' + esc(stage) + (running ? ' · 已用 ' + esc(fmtDur(elapsed)) : '') + '</div>' +
    '<div class="steps">' + steps + '</div>' + (detail ? '<div class="small">' + esc(detail) + '</div>' : '') +
    (running && l.last_log ? '<div class="small muted">引擎最新日志</div><pre class="last-log">' + esc(ownLogLine(l.last_log)) + '</pre>' : '') +
    hints.map((h) => '<div class="hint">' + esc(h) + '</div>').join('') + '</div>';
}

function actualHtml() {
  const a = S.run.actual;
  if (!a) return '';
  const parts = [];
  if (a.gpu_layers != null) parts.push('显卡上 ' + a.gpu_layers + '/' + a.total_layers + ' 层');
  if (a.ctx != null) parts.push('上下文 ' + (a.ctx >= 1024 ? Math.round(a.ctx / 1024) + 'K' : a.ctx));
  if (a.auto_fit) parts.push('按实际空闲显存自动分配');
  if (a.spec === 'mtp') parts.push('MTP 投机解码加速');
  else if (a.spec === 'ngram') parts.push('重复内容加速（n-gram）');
  if (a.safe_level > 0) parts.push('兼容模式 ' + a.safe_level + '（' + SAFE_LEVEL_TEXT[a.safe_level] + '）');
  const sel = runSelected();
  if (!a.vision && sel && sel.mmproj) parts.push('未带看图组件');
  let warn = '';
  const hw = runHardware();
  const hasGpu = !!(hw && (hw.primary_gpu != null || (Array.isArray(hw.gpus) && hw.gpus.some((g) => !g.integrated))));
  const cpuEngine = S.engine && String(S.engine.variant || '').toLowerCase() === 'cpu';
  const noGpuUse = a.gpu_layers === 0 || (S.engCheck && S.engCheck.gpu_ok === false);
  if (a.vram_full) {
    warn = '显存已经几乎占满：N 卡会把放不下的部分挪到「共享 GPU 内存」（系统内存），生成速度可能掉到原来的十分之一。请关掉占显存的程序（OBS、浏览器硬件加速、ComfyUI、游戏等）后重新启动模型，或在上方把上下文调小。';
  } else if (!cpuEngine && hasGpu && noGpuUse) {
    warn = '这次加载没有用上显卡，模型全部在 CPU / 内存里跑，速度会很慢。上面的「预计速度」只是估算，请按提示重新安装推理引擎，或更新显卡驱动后重启电脑。';
  } else if (a.gpu_layers != null && a.gpu_layers < a.total_layers) {
    warn = '有 ' + (a.total_layers - a.gpu_layers) + ' 层放不进显卡、在内存里跑，速度会明显变慢。关掉占显存的程序、调小上下文，或换小一档的量化可以全部放进显卡。';
  }
  return '<div class="actual">' + esc(parts.length ? '实际：' + parts.join(' · ') : '') + '</div>' +
    (warn ? '<div class="warn">' + esc(warn) + '</div>' : '');
}

function apiAddress() {
  return 'http://127.0.0.1:' + (S.server.port || 0) + '/v1';
}

function statusCard() {
  const srv = S.server;
  const st = S.run.stats;
  const vram = st && st.vram_used != null ? fmtGB(st.vram_used) + ' / ' + fmtGB(st.vram_total) : '—';
  const ram = st && st.ram_total ? fmtGB(st.ram_used) + ' / ' + fmtGB(st.ram_total) : '—';
  const tps = S.run.lastTps ? finiteOr0(S.run.lastTps).toFixed(1) + ' tok/s' : '—';
  const key = srv.api_key ? '<div class="small">API Key：<code>' + esc(srv.api_key) + '</code></div>' : '';
  return '<div class="card run-status"><div class="status-head"><i class="pulse' + (srv.ready ? ' live' : '') + '"></i>' +
    (srv.ready ? '运行中 · ' + esc(srv.model_name) : '正在加载模型…') + '</div>' + (srv.ready ? actualHtml() : '') +
    '<div class="figs"><div><span class="muted small">生成速度</span><b>' + esc(tps) + '</b></div>' +
    '<div><span class="muted small">显存</span><b>' + esc(vram) + '</b></div>' +
    '<div><span class="muted small">内存</span><b>' + esc(ram) + '</b></div></div>' +
    '<div class="api-addr"><code id="apiAddr">' + esc(apiAddress()) + '</code> <button type="button" class="btn small" data-act="copyApi">复制</button></div>' +
    key + '</div>';
}

function runErrorHtml() {
  const raw = String(S.run.error || '');
  const crash = raw.startsWith('ENGINE_CRASH|');
  const text = crash ? raw.slice('ENGINE_CRASH|'.length) : raw;
  let extra = '';
  if (crash) {
    const hw = runHardware();
    const gpus = (hw && hw.gpus) || [];
    const g = hw ? (hw.primary_gpu != null ? gpus[hw.primary_gpu] : gpus[0]) : null;
    const variant = String((S.engine && S.engine.variant) || '').toLowerCase();
    let tip = '';
    let btns = '';
    if (variant === 'vulkan' && hw && hw.backend === 'cuda') {
      tip = '<div class="hint"><b>你的 N 卡现在用的是 Vulkan 版引擎</b>（可能是之前显卡驱动没装好时装上的），N 卡用 CUDA 版更稳定。驱动更新好之后，点「重新安装推理引擎」会自动换成 CUDA 版。</div>';
      btns += '<button type="button" class="btn primary" data-act="reinstallEngine">重新安装推理引擎</button>';
    }
    if (!(S.settings && S.settings.engine_cpu)) {
      const name = String((g && g.name) || '');
      const maker = /amd|radeon/i.test(name) ? 'amd' : /intel|arc|iris/i.test(name) ? 'intel' : 'nvidia';
      btns += '<button type="button" class="btn' + (tip ? '' : ' primary') + '" data-act="runCpuEngine">改用 CPU 版引擎</button>' +
        '<a href="#" class="btn" data-act="openDoc" data-url="' + esc(DRIVER_URLS[maker]) + '">下载最新显卡驱动</a>';
    }
    const row = '<div class="row">' + btns + '</div>';
    extra = tip + (typeof dlSlot === 'function' ? dlSlot('engine', row) : row);
  }
  return '<div class="card run-error"><pre class="err-text">' + esc(text) + '</pre>' + extra + '</div>';
}

function logsHtml() {
  // The view drawn here shows every line kept so far, so none waits for
  // the next frame any more.
  logPending = [];
  const lines = S.logs.slice(-200).map(logLine).join('<br>');
  const open = !!S.run.logsOpen || !!S.run.error;
  return '<details class="run-logs" data-open="logsOpen"' + (open ? ' open' : '') + '><summary>运行日志</summary>' +
    '<div id="logs" class="logs" data-noi18n>' + lines + '</div></details>';
}

// The running server can always be stopped: when the settings card does not
// offer it (another model chosen, or none listed), its status card does.
function strayStopHtml(shown) {
  if (!S.server.running || shown) return '';
  return '<div class="row run-btns"><button type="button" class="btn danger" data-act="runStop">停止模型</button></div>';
}

function pageRun() {
  const engine = runEngineMissing()
    ? (typeof engineCard === 'function' ? engineCard() : '')
    : (typeof engineWarn === 'function' ? engineWarn() : '');
  const models = runModels();
  if (S.local != null && models.length === 0) {
    // A server may still run a model the library no longer lists: it must
    // stay in sight and stoppable.
    const running = S.server.running ? statusCard() + strayStopHtml(false) : '';
    return '<div class="page run-page">' + engine + '<h2>运行</h2>' + running + '<div><p>还没有模型。</p>' +
      '<button type="button" class="btn primary" data-act="go" data-page="models">去下载模型</button></div>' +
      (S.server.running ? logsHtml() : '') + '</div>';
  }
  if (!S.run.path) {
    if (S.server.running && S.server.model_path) S.run.path = S.server.model_path;
    else if (models.length) S.run.path = models[0].path;
  }
  const sel = runSelected();
  // A crash shows here as on the chat page: while the model comes back, and
  // when it stays down.
  let head = '准备运行';
  if (runningThis()) head = S.server.ready ? '正在运行' : '正在加载';
  else if (S.autoRecovering) head = '正在自动重启';
  else if (S.crash) head = '模型进程意外退出';
  const opts = models.map((m) => {
    const info = m.info || {};
    const label = [m.name, info.file_type_name || info.file_type, fmtSize(info.total_bytes)].filter((x) => x != null && x !== '').join(' · ');
    return '<option value="' + esc(m.path) + '"' + (m.path === S.run.path ? ' selected' : '') + '>' + esc(label) + '</option>';
  }).join('');
  let body = S.crash && typeof crashBanner === 'function' ? crashBanner() : '';
  const image = !!(sel && sel.info && sel.info.is_diffusion);
  if (image) {
    body += typeof imageModelCard === 'function' ? imageModelCard(sel) : '';
  } else {
    if (S.run.error) body += runErrorHtml();
    if (S.run.starting || (runningThis() && !S.server.ready)) body += loadHtml();
    body += '<div class="run-cols">' + planCard() + settingsCard() + '</div>';
  }
  if (S.server.running) body += statusCard() + strayStopHtml(!image && runningThis());
  return '<div class="page run-page">' + engine + '<div class="run-head"><h2>' + head + '</h2>' +
    '<select id="runSel" data-change="runSel">' + opts + '</select>' +
    '<button type="button" class="btn small" data-act="go" data-page="models">管理模型</button></div>' + body + logsHtml() + '</div>';
}

// ---- Start, stop, restart ----

// The start under way, if any. The user, crash recovery, the vision help and
// the quick switch all start through startModel; a second start while one
// runs would stop the engine the first is waiting for, so it waits its turn.
let runStartPending = null;

async function startModel(opts = {}) {
  while (runStartPending) {
    try {
      await runStartPending;
    } catch (e) {
      // Its own caller reports it.
    }
  }
  const mine = startModelNow(opts);
  runStartPending = mine;
  try {
    return await mine;
  } finally {
    if (runStartPending === mine) runStartPending = null;
  }
}

async function startModelNow(opts) {
  const safe = opts.safe != null ? opts.safe : null;
  S.run.starting = true;
  S.run.error = '';
  S.run.load = null;
  S.run.note = '';
  S.run.actual = null;
  S.vision = {};
  S.logs = opts.note ? [opts.note] : [];
  render();
  try {
    S.run.actual = await call('start_model', { path: S.run.path, ctx: runCtxValue() || null, safe });
    S.serverKey = null;
    if (S.settings && S.settings.lan_access) {
      try {
        const key = await invoke('server_api_key', {});
        if (key) S.serverKey = { port: S.run.actual.port, key };
      } catch (e) {
        // The address alone is still shown.
      }
    }
    toast('模型已就绪，可以开始对话了');
  } catch (e) {
    const text = errText(e);
    // A stop the user asked for is no failure.
    if (text !== '已取消') S.run.error = text;
    const variant = String((S.engine && S.engine.variant) || '').toLowerCase();
    if (text.startsWith('ENGINE_CRASH|') && variant === 'vulkan' && (safe || 0) < 3 && !opts.retry) {
      toast('引擎启动失败，正在换兼容模式重试…', 5000);
      return startModelNow({ safe: 3, retry: true, note: opts.note });
    }
  }
  S.run.starting = false;
  try {
    S.server = withServerKey(await invoke('server_status', {}));
  } catch (e) {
    // The next status event brings it.
  }
  render();
  // What the next start runs, now that this one holds its port.
  settle(refreshPlan());
}

async function stopModel() {
  try {
    await call('stop_model', {});
    S.server = await invoke('server_status', {});
  } catch (e) {
    // Already reported.
  }
  render();
  // The command the next start runs, now that nothing holds the engine's port.
  settle(refreshPlan());
}

async function restartModel() {
  S.crash = null;
  S.run.perfDirty = false;
  S.run.gpuDirty = false;
  const models = runModels();
  const path = S.run.path || (S.server.running && S.server.model_path) || (models[0] && models[0].path);
  if (!path) return;
  if (path !== S.run.path) {
    S.run.path = path;
    S.run.plan = null;
  }
  S.page = 'run';
  render();
  settle(refreshPlan());
  await startModel({});
  if (S.server.ready) go('chat');
}

async function saveSettingsNow() {
  try {
    await call('save_settings', { settings: S.settings });
  } catch (e) {
    // Reported; the page keeps what the user chose.
  }
}

Object.assign(actions, {
  runStart: () => startModel({}),
  runStop: () => stopModel(),
  restartModel: () => restartModel(),
  saveArgs: async () => {
    const draft = String(S.run.argsDraft || '');
    try {
      const ignored = await call('set_custom_args', { path: S.run.path, args: draft });
      S.run.argsOpen = true;
      if (Array.isArray(ignored) && ignored.length) toast('已保存（' + ignored.join(' ') + ' 由软件管理，已忽略）', 5000);
      else toast(runningThis() ? '已保存，重新启动模型后生效' : '已保存，启动模型时生效', 5000);
      S.run.argsFor = null;
      await refreshPlan();
    } catch (e) {
      // The edited text stays.
    }
  },
  clearArgs: async () => {
    S.run.argsDraft = '';
    try {
      await call('set_custom_args', { path: S.run.path, args: '' });
      toast('已恢复自动参数');
      await refreshPlan();
    } catch (e) {
      // Reported.
    }
  },
  fillArgs: () => {
    S.run.argsDraft = editableArgs(S.run.plan && S.run.plan.command);
    S.run.argsFor = S.run.path;
    S.run.argsOpen = true;
    render();
    const ta = document.getElementById('argsDraft');
    if (ta) ta.focus();
  },
  pickGpu: async (d) => {
    const gpus = (S.engCheck && S.engCheck.gpus) || [];
    let sel = ((S.settings && S.settings.gpu_devices) || []).filter((id) => gpus.some((g) => g.id === id));
    if (!d.id) sel = [];
    else if (sel.includes(d.id)) sel = sel.filter((x) => x !== d.id);
    else sel.push(d.id);
    if (sel.length === gpus.length) sel = [];
    S.settings.gpu_devices = sel;
    await saveSettingsNow();
    if (S.server.running) S.run.gpuDirty = true;
    await refreshPlan();
  },
  copyApi: () => {
    const text = apiAddress();
    try {
      const p = navigator.clipboard && navigator.clipboard.writeText(text);
      if (p && p.then) p.then(() => toast('已复制 API 地址（OpenAI 兼容）'), () => toast('复制失败'));
      else toast('已复制 API 地址（OpenAI 兼容）');
    } catch (e) {
      toast('复制失败');
    }
  },
  openDoc: (d) => call('open_url', { url: d.url }).catch(() => {}),
  reinstallEngine: () => (typeof installEngine === 'function' ? installEngine({ force: '1' }) : undefined),
  runCpuEngine: () => (typeof useCpuEngine === 'function' ? useCpuEngine() : undefined),
  closeCrash: () => {
    S.crash = null;
    render();
  },
});

Object.assign(changeHandlers, {
  runSel: (el) => {
    S.run.path = el.value;
    S.run.error = '';
    S.run.plan = null;
    render();
    return refreshPlan();
  },
  runCtx: (el) => {
    S.run.ctx = Number(el.value) || 0;
    return refreshPlan();
  },
  setPerf: async (el) => {
    const key = el.dataset.key;
    if (!S.settings) return;
    if (key === 'perf_fa') S.settings.perf_fa = el.checked ? 'on' : 'off';
    else if (key === 'perf_spec') S.settings.perf_spec = el.checked ? 'auto' : 'off';
    else if (key === 'perf_kv') S.settings.perf_kv = el.value;
    else if (key === 'auto_restart') S.settings.auto_restart = !!el.checked;
    await saveSettingsNow();
    if (key !== 'auto_restart' && S.server.running) S.run.perfDirty = true;
    render();
  },
  toggleLan: async (el) => {
    if (!S.settings) return;
    S.settings.lan_access = !!el.checked;
    await saveSettingsNow();
    if (S.server.running) toast('重新启动模型后生效');
    await refreshPlan();
  },
});

Object.assign(inputHandlers, {
  argsDraft: () => {
    const b = document.getElementById('argsSave');
    if (b) b.disabled = !argsSaveEnabled();
  },
});

// ---- Events and polls ----

// The key of a server that answers on the network, kept beside its status.
function withServerKey(st) {
  if (st && st.running && S.serverKey && S.serverKey.port === st.port) return Object.assign({}, st, { api_key: S.serverKey.key });
  return st;
}

// Every line reaches the page as it comes; the log view takes in what came
// during a frame at once (one insert, one scroll) and keeps at most 400
// lines. Done line by line, each scroll laid out the whole growing view
// again, and a chatty engine kept the page (and the answer of the start
// that waited behind it) busy for seconds.
let logPending = [];
let logFrame = 0;
function showPendingLogs() {
  logFrame = 0;
  const lines = logPending;
  logPending = [];
  const view = document.getElementById('logs');
  if (!view || !lines.length) return;
  const shown = Number(view.dataset.lines || Math.min(S.logs.length - lines.length, 200)) + lines.length;
  if (shown > 400) {
    const keep = S.logs.slice(-200);
    view.innerHTML = keep.map(logLine).join('<br>');
    view.dataset.lines = String(keep.length);
  } else {
    view.insertAdjacentHTML('beforeend', (view.childNodes.length ? '<br>' : '') + lines.map(logLine).join('<br>'));
    view.dataset.lines = String(shown);
  }
  view.scrollTop = view.scrollHeight;
}

if (typeof listen === 'function') {
  listen('server-log', (e) => {
    const line = String(e.payload == null ? '' : e.payload);
    S.logs.push(line);
    if (S.logs.length > 400) S.logs.splice(0, S.logs.length - 400);
    logPending.push(line);
    if (logPending.length > 400) logPending.splice(0, logPending.length - 400);
    if (!logFrame) logFrame = (typeof requestAnimationFrame === 'function' ? requestAnimationFrame : (f) => setTimeout(f, 16))(showPendingLogs);
  });
  listen('server-status', (e) => {
    S.server = withServerKey(e.payload || { running: false, ready: false });
    renderSide();
    if (S.page === 'run' || S.page === 'chat') render();
  });
  listen('server-note', (e) => {
    const text = String(e.payload == null ? '' : e.payload);
    S.run.note = text;
    toast(text.replace(/^\[启动器\] /, ''), 6000);
  });
  listen('server-crashed', (e) => settle(onServerCrashed(e.payload || {})));
}

every(1000, () => S.run.starting || (S.server.running && !S.server.ready), async () => {
  try {
    S.run.load = await invoke('load_progress', {});
  } catch (e) {
    return;
  }
  const card = document.getElementById('runLoad');
  if (card && S.page === 'run') card.outerHTML = loadHtml();
  renderSide();
});

every(2000, () => S.server.running && S.page === 'run', async () => {
  try {
    S.run.stats = await invoke('live_stats', {});
  } catch (e) {
    return;
  }
  if (!S.streaming && S.page === 'run') render();
});

// What a start would run changes while the page stays open: another program
// takes the port the preview names, and the start then runs on the next one.
// Asked again every few seconds while the page is in sight; a change is put
// into the command box alone, so a draft being typed keeps its place.
const RUN_CMD_POLL_MS = 3000;
every(RUN_CMD_POLL_MS, () => S.page === 'run' && !S.run.starting && !!S.run.plan && !document.hidden, async () => {
  const before = S.run.plan;
  const path = S.run.path;
  const ctx = runCtxValue();
  let fresh;
  try {
    fresh = await invoke('plan_model', { path, ctx: ctx || null });
  } catch (e) {
    // The preview shown stays; the next tick asks again.
    return;
  }
  // Asked again meanwhile for another model, context or setting: that answer counts.
  if (S.run.plan !== before || S.run.path !== path || runCtxValue() !== ctx || S.run.starting) return;
  if (!fresh || fresh.command === before.command) return;
  S.run.plan = fresh;
  const code = document.querySelector('.run-cmd code');
  if (code && S.page === 'run') code.innerHTML = commandCode();
});

// ---- Crash banner and recovery ----

// How the process ended ("结束信号 SIGKILL", "退出码 …"): our own line at
// the head of what follows a crash's reason.
function crashEnd(message) {
  const more = String(message || '').split(/\n\s*\n/).slice(1).join('\n\n');
  const end = /^(?:退出码|结束信号) [^\n]*/.exec(more);
  return end ? end[0] : '';
}

function crashBanner() {
  const c = S.crash;
  if (!c) return '';
  const parts = String(c.message || '').split(/\n\s*\n/);
  let more = parts.slice(1).join('\n\n');
  // How the process ended is our own line, in the page's language; the log
  // lines under it are the engine's own.
  const ended = crashEnd(c.message);
  if (ended) more = more.slice(ended.length).replace(/^\n/, '');
  // The title already says the process quit; a reason that says only that
  // would repeat it.
  const reason = parts[0].replace('模型进程意外退出了。', '').trim();
  return '<div class="crash-banner"><div><b>模型进程意外退出</b></div>' + (reason ? '<div>' + esc(reason) + '</div>' : '') +
    (ended ? '<div class="small muted">' + esc(ended) + '</div>' : '') +
    '<div class="row"><button type="button" class="btn small" data-act="closeCrash">关闭</button>' +
    '<button type="button" class="btn small primary" data-act="restartModel">重新启动模型</button></div>' +
    (more ? '<details><summary>查看日志</summary><div class="logs" data-noi18n>' + more.split('\n').map(logLine).join('<br>') + '</div></details>' : '') +
    '</div>';
}

const CRASH_WINDOW_MS = 600000;
const GPU_ADVICE = '五级兼容模式都试过了，还是出显卡计算错误。如果换别的模型也一样，问题多半不在模型，而在推理引擎版本或显卡本身。可以按顺序试：① 日志第一行有引擎版本号，到「设置 → 推理引擎」换一个旧一点的版本（手动导入 llama.cpp 官方 Releases 里一两周前的 cuda-12.4 包）；② 关掉显卡超频 / 降压工具（MSI Afterburner、挖矿软件等），恢复默认频率和功耗；③ 用 DDU 卸干净后重装 NVIDIA 驱动。';

async function onServerCrashed(info) {
  try {
    S.server = await invoke('server_status', {});
  } catch (e) {
    // Keep the last status.
  }
  const level = (S.run.actual && S.run.actual.safe_level) || 0;
  const rec = Object.assign({}, info);
  // The Run log keeps the crash: a restart starts a new log, which opens with it.
  const ended = crashEnd(rec.message);
  const crashLine = ended ? '[Sarvenix] 模型进程意外退出（' + ended + '）' : '[Sarvenix] 模型进程意外退出';
  if (rec.gpu_error && level < 5 && rec.model_path) {
    S.autoRecovering = 'gpu';
    S.crash = null;
    toast('显卡计算出错，正在切换兼容模式 ' + (level + 1) + ' 重新启动…', 6000);
    S.run.path = rec.model_path;
    if (S.page !== 'chat') render();
    await startModel({ safe: level + 1, note: crashLine });
    S.autoRecovering = false;
    if (typeof restartEnded === 'function') restartEnded(S.server.ready);
    if (S.server.ready) {
      toast('已切换兼容模式，正在重新回答');
      if (S.page === 'chat') render();
      setTimeout(() => {
        if (typeof retryLast === 'function') settle(retryLast());
      }, 300);
    } else {
      S.crash = rec;
      render();
    }
    return;
  }
  if (!rec.gpu_error && rec.model_path && !(S.settings && S.settings.auto_restart === false)) {
    const now = Date.now();
    S.crashTimes = S.crashTimes.filter((t) => now - t < CRASH_WINDOW_MS);
    if (S.crashTimes.length < 3) {
      S.crashTimes.push(now);
      S.autoRecovering = 'crash';
      S.crash = null;
      toast('模型进程意外退出，正在自动重启（第 ' + S.crashTimes.length + ' 次）…', 6000);
      S.run.path = rec.model_path;
      render();
      const n = S.crashTimes.length;
      await startModel({
        safe: level,
        note: ended ? '[Sarvenix] 模型进程意外退出（' + ended + '），正在自动重启（第 ' + n + ' 次）' : '[Sarvenix] 模型进程意外退出，正在自动重启（第 ' + n + ' 次）',
      });
      S.autoRecovering = false;
      if (typeof restartEnded === 'function') restartEnded(S.server.ready);
      if (S.server.ready) {
        toast('模型已自动重启。刚才没答完的问题，可以点「重新生成」');
        if (S.page === 'chat') render();
        return;
      }
    } else {
      rec.message = '10 分钟内已经自动重启了 3 次还是退出，先停下来。' + String(rec.message || '');
    }
  } else if (rec.gpu_error && level >= 5) {
    const rest = String(rec.message || '').split(/\n\s*\n/).slice(1);
    rec.message = [GPU_ADVICE].concat(rest).join('\n\n');
  }
  S.crash = rec;
  S.logs.push(crashLine);
  toast('模型进程意外退出了，原因见对话页顶部', 6000);
  render();
}

// ---- Vision help ----

function showVisionHelp(why) {
  const a = S.run.actual || {};
  openModal({
    step: 'vision',
    why: why || '',
    reason: a.vision_off || '',
    repo: a.model_repo || '',
    level: a.safe_level || 0,
    path: S.run.path || (S.server && S.server.model_path) || '',
    busy: false,
    error: '',
  });
}

function visionHtml(m) {
  const pickBtn = '<button type="button" class="btn" data-act="visionPick"' + (m.busy ? ' disabled' : '') + '>选择看图组件文件</button>';
  const dlBtn = (label) => '<button type="button" class="btn primary" data-act="visionFetch"' + (m.busy ? ' disabled' : '') + '>' +
    (m.busy ? '正在下载…' : label) + '</button>';
  let title;
  let text;
  let btns = '';
  if (m.reason === 'safe') {
    title = '看图组件被兼容模式关掉了';
    text = '这个模型之前在你的电脑上运行出过错，软件为了稳定自动进入了兼容模式（第 ' + m.level + ' 级），其中一项是不加载看图组件，所以现在不能看图。\n可以恢复看图并重启模型；如果之后又出错，软件会再次自动关掉它。';
    btns = '<button type="button" class="btn primary" data-act="visionRestore"' + (m.busy ? ' disabled' : '') + '>' +
      (m.busy ? '正在重启…' : '恢复看图并重启模型') + '</button>';
  } else if (m.reason === 'mismatch') {
    title = '看图组件和模型不配套';
    text = '模型文件夹里的看图组件（mmproj 文件）和这个模型对不上，启动时已自动去掉，所以现在只能文字对话。\n' +
      (m.repo ? '可以重新下载配套的看图组件。' : '请选择和这个模型同系列、同样大小的 mmproj 文件。');
    btns = pickBtn + (m.repo ? dlBtn('下载配套的看图组件') : '');
  } else if (m.reason === 'none') {
    title = '这个模型没带看图组件';
    text = '模型要看图，除了模型文件，同一个文件夹里还要有配套的「看图组件」（文件名带 mmproj 的 .gguf 文件）。你的模型文件夹里没有，所以只能文字对话。\n' +
      (m.repo ? '点下面的按钮自动补下载（几百 MB 到 1 GB 多，模型本身不用重新下载）。' : '这个模型不是在软件里下载的：把配套的 mmproj 文件放到模型同一个文件夹，或者点「选择看图组件文件」。');
    btns = pickBtn + (m.repo ? dlBtn('自动下载看图组件') : '');
  } else {
    title = '当前模型不能看图';
    text = '请换一个带「看图」标签的模型（例如 Qwen3.6、Gemma 4），或者去掉图片再发送。';
  }
  if (m.why === 'computer') text = '「操作电脑」要先看屏幕截图，所以需要模型能看图。' + text;
  const progress = m.busy && m.reason !== 'safe' ? '<div class="small" id="visionProgress">' + (m.progress || '正在连接…下载完会自动重启模型') + '</div>' : '';
  return '<h3>' + esc(title) + '</h3><p class="pre-line">' + esc(text) + '</p>' +
    (m.error ? '<div class="err-text">' + esc(m.error) + '</div>' : '') + progress +
    '<div class="row">' + btns + '<button type="button" class="btn" data-act="closeModal">关闭</button></div>';
}

async function visionRestart() {
  closeModal();
  S.vision = {};
  if (!S.run.path && S.server && S.server.model_path) S.run.path = S.server.model_path;
  await startModel({});
  if (S.server.ready) {
    go('chat');
    toast(S.run.actual && S.run.actual.vision ? '已可以看图，请重新发送' : '模型已重启，但仍然不能看图', 5000);
  }
}

function visionFail(m, e) {
  m.busy = false;
  m.error = errText(e).replace(/^NO_MMPROJ\|/, '');
  if (S.modal === m) renderModal();
}

// Runs one vision action's command with the dialog marked busy; on success
// the model restarts (the library reloaded first when files changed).
async function visionBusy(cmd, reload) {
  const m = S.modal;
  if (!m) return;
  m.busy = true;
  m.error = '';
  renderModal();
  try {
    await call(cmd, { path: m.path });
  } catch (e) {
    return visionFail(m, e);
  }
  if (reload) S.local = null;
  await visionRestart();
}

Object.assign(actions, {
  visionRestore: () => visionBusy('restore_vision', false),
  visionFetch: () => visionBusy('fetch_mmproj', true),
  visionPick: async () => {
    const m = S.modal;
    if (!m) return;
    m.error = '';
    let picked;
    try {
      picked = await call('pick_mmproj_file', { path: m.path });
    } catch (e) {
      return visionFail(m, e);
    }
    if (picked == null) return;
    m.busy = true;
    renderModal();
    S.local = null;
    await visionRestart();
  },
});

if (typeof listen === 'function') {
  listen('download-progress', (e) => {
    const m = S.modal;
    const p = e.payload || {};
    if (!m || m.step !== 'vision' || !m.busy || p.status !== 'downloading') return;
    m.progress = null;
    const el = document.getElementById('visionProgress');
    if (el) el.innerHTML = typeof dlHtml === 'function' ? dlHtml(p) : esc(p.message || '');
  });
}
