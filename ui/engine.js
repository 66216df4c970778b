// The inference engine on the page: the install banner, the warnings once an
// engine is installed (it sees no GPU; the build does not suit the GPU), the
// Settings card and the actions that install, import or switch the engine.
'use strict';

Object.assign(S, { engCheck: null });
let engCheckBusy = false;

function isBlackwell(name) {
  const n = String(name == null ? '' : name).toLowerCase();
  if (/blackwell|gb10|dgx spark|\bb[123]00\b/.test(n)) return true;
  const m = /rtx\s*(5\d\d0)/.exec(n);
  return !!m && /^50[5-9]0$/.test(m[1]);
}

// Windows reports the NVIDIA driver inside a four-part version: the last
// digit of the third part and the fourth part spell the driver's number.
function nvDriverMajor(text) {
  const parts = String(text == null ? '' : text).trim().split('.');
  const digits = parts.length >= 4 ? (parts[2].slice(-1) + parts[3]).slice(0, 3) : parts[0];
  return /^\d+$/.test(digits) ? Number(digits) : 0;
}

async function runEngineCheck() {
  if (engCheckBusy || !S.engine) return;
  engCheckBusy = true;
  let r = null;
  try {
    r = await invoke('engine_check', {});
  } catch (e) {
    r = null;
  }
  S.engCheck = r && typeof r === 'object' ? r : null;
  engCheckBusy = false;
  // Without a result nothing on screen changes; redrawing then would only
  // ask for the check again at once, in a loop.
  if (S.engCheck && (S.page === 'run' || S.page === 'overview' || S.page === 'settings')) render();
}

function engineSlotButton(label, force) {
  return dlSlot('engine', '<button type="button" class="btn small primary" data-act="installEngine"' + (force ? ' data-force="1"' : '') +
    '>' + label + '</button>');
}

function engineCard() {
  const h = S.overview && S.overview.hardware;
  const label = h ? backendLabel(h.backend) || 'CPU' : '';
  return (
    '<div class="notice"><div><b>先安装推理引擎</b><p>' + fillText('将自动下载 llama.cpp 官方 {} 版本。', label) + '</p></div>' +
    dlSlot('engine', '<button type="button" class="btn primary" data-act="installEngine">一键安装</button>') + '</div>'
  );
}

function hasAnyGpu() {
  const h = S.overview && S.overview.hardware;
  const listed = !!(h && Array.isArray(h.gpus) && h.gpus.some((g) => g && !g.integrated));
  return listed || primaryGpu() != null;
}

function engineHealthWarn() {
  const c = S.engCheck;
  if (c == null || !S.engine) {
    if (S.engine && c == null && !engCheckBusy) setTimeout(() => settle(runEngineCheck()), 0);
    return '';
  }
  if (c.unknown || c.gpu_ok !== false || S.engine.variant === 'cpu' || !hasAnyGpu()) return '';
  const devices = typeof c.devices === 'string' && c.devices ? c.devices : '（没有输出）';
  return (
    '<div class="card warn-card" role="alert"><b>推理引擎识别不到显卡</b>' +
    '<p class="help">模型会退回 CPU 运行，速度很慢。可以先重新安装推理引擎；还不行的话，更新显卡驱动后重启电脑再试。</p>' +
    '<details class="eng-det"><summary>引擎的检测结果</summary><pre>' + esc(devices) + '</pre></details>' +
    '<div class="warn-row">' + engineSlotButton('重新安装推理引擎', true) + '</div></div>'
  );
}

// Only RTX 50-series / Blackwell cards need a particular build.
function engineGpuWarn() {
  const g = primaryGpu();
  if (!g || !isBlackwell(g.name)) return '';
  const v = S.engine && S.engine.variant ? String(S.engine.variant) : '';
  const name = esc(shortGpu(g.name));
  const m = /^cuda-(\d+)\.(\d+)/.exec(v);
  const oldCuda = (m && (Number(m[1]) < 12 || (Number(m[1]) === 12 && Number(m[2]) < 8))) || v === 'cuda' || v === 'cuda-12';
  if (oldCuda) {
    return (
      '<div class="card warn-card" role="alert"><b>' + fillText('{} 需要新版推理引擎', name) + '</b>' +
      '<p class="help">' + fillText('当前装的是 {} 版，这块显卡要 CUDA 12.8 以上的引擎，否则加载模型会失败。点下面重新安装，软件会自动选对版本。', esc(v)) +
      '</p><div class="warn-row">' + engineSlotButton('重新安装推理引擎', false) + '</div></div>'
    );
  }
  if (v !== 'vulkan') return '';
  const drv = nvDriverMajor(g.driver);
  const cvText = g.cuda_version == null ? null : String(g.cuda_version).trim();
  const cv = cvText == null || cvText === '' ? NaN : Number(cvText);
  if (drv >= 580 || (cvText != null && Number.isFinite(cv) && cv >= 13)) {
    return (
      '<div class="card warn-card" role="alert"><b>可以换成更快的 CUDA 版引擎</b>' +
      '<p class="help">' + fillText('{} 的驱动{}已经支持 CUDA 版，当前装的是 Vulkan 版。点下面重新安装，速度更快。', name, drv ? '（' + drv + '）' : '') +
      '</p><div class="warn-row">' + engineSlotButton('换成 CUDA 版', false) + '</div></div>'
    );
  }
  if (cvText == null || (Number.isFinite(cv) && cv < 13)) {
    return (
      '<div class="card warn-card"><b>当前用的是 Vulkan 版引擎</b><p class="help">' +
      fillText('{} 的显卡驱动版本较旧，装不了更快的 CUDA 版。把 NVIDIA 显卡驱动更新到 580 以上，再到「设置」点「更新到最新版」，可以换成 CUDA 版，速度更快。', name) +
      '</p></div>'
    );
  }
  return '';
}

// The first warning about the installed engine, or nothing.
function engineWarn() {
  return engineHealthWarn() || engineGpuWarn();
}

// `extra`: rows the Settings page adds at the card's end (the port field).
function engineSection(extra) {
  const e = S.engine;
  const cpu = !!(S.settings && S.settings.engine_cpu);
  const buttons =
    '<button type="button" class="btn small" data-act="importEngineDir">用已有的 llama.cpp</button>' +
    '<button type="button" class="btn small" data-act="importEngine">手动导入 zip</button>' +
    '<button type="button" class="btn small primary" data-act="installEngine">' + (e ? '更新到最新版' : '一键安装') + '</button>';
  return (
    '<section class="card form set-sec eng-sec" id="engineSec"><h3>推理引擎</h3>' +
    '<div class="sec-row"><div class="eng-now"><b>' + (e ? esc(fillText('llama.cpp {} · {}', e.tag, e.variant)) : '未安装') + '</b>' +
    '<div class="eng-path">' + (e ? esc(e.server_path).replace(/\//g, '/<wbr>') : '首次运行模型前需要安装') + '</div></div>' + dlSlot('engine', buttons) + '</div>' +
    '<div class="sec-row"><div><b class="sw-title">使用 CPU 版引擎（不用显卡）</b>' +
    '<div class="help">只在显卡驱动太旧、引擎一启动就退出时打开：不用显卡，速度慢一些，但能正常运行。切换后会重新安装引擎。</div></div>' +
    '<button type="button" class="switch' + (cpu ? ' on' : '') + '" role="switch" aria-checked="' + cpu +
    '" aria-label="使用 CPU 版引擎（不用显卡）" data-act="toggleEngineCpu"><i></i></button></div>' + (extra || '') + '</section>'
  );
}

async function installEngine(d) {
  const force = !!(d && d.force);
  S.downloads.engine = { id: 'engine', status: 'downloading', done: 0, total: 0, speed: 0, file_index: 0, file_count: 1, message: '', route: '' };
  delete S.dlBase.engine;
  render();
  const before = S.engine ? { tag: S.engine.tag, variant: S.engine.variant } : null;
  let info;
  try {
    info = await call('install_engine', { force });
  } catch (e) {
    // A refusal before any transfer (another install running, no hardware
    // record) reports nothing on the id: the box must not keep "starting".
    const p = S.downloads.engine;
    if (p && p.status === 'downloading' && !finiteOr0(p.total)) {
      S.downloads.engine = { id: 'engine', status: 'error', done: 0, total: 0, speed: 0, file_index: 0, file_count: 0, message: errText(e), route: '' };
    }
    render();
    return;
  }
  S.engine = info;
  delete S.downloads.engine;
  S.engCheck = null;
  settle(runEngineCheck());
  const g = primaryGpu();
  let msg;
  if (before && info && before.tag === info.tag && before.variant === info.variant) {
    msg = fillText('已经是最新版本（{}），不用更新', info.tag);
  } else if (info && info.variant === 'vulkan' && g && isBlackwell(g.name)) {
    msg = '已安装 Vulkan 版推理引擎。显卡驱动更新到 580 以上后，再点「更新到最新版」可以换成更快的 CUDA 版';
  } else {
    msg = fillText('推理引擎已安装：{} · {}', info && info.tag, info && info.variant);
  }
  toast(msg, 6000);
  try {
    await loadOverview(false);
  } catch (e) {
    // Shown as a toast; the new record is already in place.
  }
  render();
}

async function saveEngineCpu(on) {
  if (!S.settings) return false;
  S.settings.engine_cpu = on;
  try {
    await call('save_settings', { settings: S.settings });
  } catch (e) {
    return false;
  }
  return true;
}

// An engine taken from the user's own files; a cancelled dialog gives null.
async function adoptEngine(command, message) {
  let info;
  try {
    info = await call(command, {});
  } catch (e) {
    return;
  }
  if (!info) return;
  S.engine = info;
  // A failed one-click install's box would stand beside the engine now in use.
  delete S.downloads.engine;
  toast(message(info));
  await loadOverview(false).catch(() => {});
  render();
}

Object.assign(actions, {
  installEngine: (d) => installEngine(d),
  importEngine: () =>
    adoptEngine('import_engine_zip', () => '引擎导入完成'),
  importEngineDir: () =>
    adoptEngine('import_engine_dir', (info) => fillText('已改用 {} 里的引擎（{}）', parentPath(info.server_path), info.tag)),
  toggleEngineCpu: async () => {
    if (!S.settings) return;
    const on = !S.settings.engine_cpu;
    if (!(await saveEngineCpu(on))) return;
    render();
    if (!S.engine) return;
    toast(on ? '正在换成 CPU 版引擎…' : '正在换回显卡加速版引擎…', 5000);
    await installEngine({ force: '1' });
  },
  useCpuEngine: async () => {
    if (!(await saveEngineCpu(true))) return;
    S.run.error = '';
    toast('正在换成 CPU 版引擎，装好后点「启动模型」即可', 6000);
    render();
    await installEngine({ force: '1' });
  },
});
