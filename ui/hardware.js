// The detected machine as the pages show it: the primary GPU, compact names,
// the capacity ruler of the Overview page and the GPU card of the Settings
// page with its re-detection (styles in styles.css).
'use strict';

// Fills each "{}" of a text in turn; the values are inserted as given.
function fillText(text, ...values) {
  let i = 0;
  return String(text).replace(/\{\}/g, () => (i < values.length ? String(values[i++]) : '{}'));
}

// The memory's type as detected, or nothing when it could not be told: a
// bare "unknown" beside the amount reads as if the amount were unknown.
function memKind(mem) {
  const k = mem && typeof mem.kind === 'string' ? mem.kind.trim() : '';
  return k === '未知' ? '' : k;
}

// A path without its last component.
function parentPath(p) {
  const s = String(p == null ? '' : p);
  const cut = s.replace(/[/\\][^/\\]*$/, '');
  return cut === s ? '' : cut || s.slice(0, 1);
}

function primaryGpu() {
  const h = S.overview && S.overview.hardware;
  if (!h || !Array.isArray(h.gpus)) return null;
  const i = h.primary_gpu;
  if (!Number.isInteger(i) || i < 0 || i >= h.gpus.length) return null;
  return h.gpus[i] || null;
}

function shortGpu(n) {
  return String(n == null ? '' : n)
    .replace(/\((?:R|TM)\)/gi, '')
    .replace(/^\s*NVIDIA\s+/i, '')
    .replace(/^\s*GeForce\s+/i, '')
    .replace(/^\s*AMD\s+/i, '')
    .replace(/\s+Graphics\s*$/i, ' 核显')
    .replace(/\s+/g, ' ')
    .trim();
}

function shortCpu(n) {
  return String(n == null ? '' : n)
    .replace(/\((?:R|TM)\)/gi, '')
    .replace(/^\s*\d+(?:st|nd|rd|th)\s+Gen\s+/i, '')
    .replace(/^\s*(?:Intel|AMD)\s+/i, '')
    .replace(/\s+\d+-Core Processor\s*$/i, '')
    .replace(/\s+(?:CPU\s+)?@.*$/s, '')
    .replace(/\s+Processor\s*$/, '')
    .replace(/\s+/g, ' ')
    .trim();
}

function pct1(v) {
  return v.toFixed(1) + '%';
}

// The model goes to the GPU first, then to main memory, then to disk: the
// track shows the two memories to scale in 76 % of its width, disk after them.
function capacityRuler(vram, ram, pick) {
  const v = Math.max(0, finiteOr0(vram));
  const r = Math.max(0, finiteOr0(ram));
  const total = v + r || 1;
  const gw = v > 0 ? Math.max(12, (v / total) * 76) : 0;
  const rw = 76 - gw;
  let marker = '';
  if (pick) {
    const b = Math.max(0, finiteOr0(pick.bytes));
    const x = b <= total ? (b / total) * 76 : Math.min(97, 76 + ((b - total) / total) * 24);
    const name = pick.model && pick.model.name;
    marker = '<div class="cr-mark" style="left:' + pct1(x) + '"><span class="cr-tag">' + esc(name) + ' · ' + fmtSize(b) +
      '</span></div>';
  }
  const label = '显卡 ' + fmtSize(v) + '，可用内存 ' + fmtSize(r) + '，其余用硬盘';
  return (
    '<div class="cruler" role="img" aria-label="' + esc(label) + '"><div class="cr-track">' +
    (gw > 0 ? '<div class="cr-seg cr-gpu" style="width:' + pct1(gw) + '"><b>显卡</b><span>' + fmtSize(v) + '</span></div>' : '') +
    '<div class="cr-seg cr-ram" style="width:' + pct1(rw) + '"><b>内存</b><span>' + fmtSize(r) + '</span></div>' +
    '<div class="cr-seg cr-disk"><b>硬盘</b><span>兜底</span></div>' + marker +
    '</div><div class="cr-cap">模型先放进显卡，放不下的部分依次放到内存、硬盘。越靠左越快。</div></div>'
  );
}

const BACKEND_LABELS = { cuda: 'CUDA（N 卡）', vulkan: 'Vulkan（显卡通用）', metal: 'Metal（Apple 芯片）', cpu: 'CPU' };

function backendLabel(backend) {
  return Object.hasOwn(BACKEND_LABELS, backend) ? BACKEND_LABELS[backend] : '';
}

function isMacPage() {
  return typeof OS_NAME === 'string' && OS_NAME === 'macOS';
}

function gpuSection() {
  const h = (S.overview && S.overview.hardware) || null;
  const g = primaryGpu();
  const o = (S.settings && S.settings.gpu_override) || null;
  const manual = !!(o && finiteOr0(o.vram_gb) > 0);
  const detected = (h && Array.isArray(h.gpus) ? h.gpus : [])
    .map((x) => esc(x.name) + '（' + fmtSize(x.vram_bytes) + (x.integrated ? '，核显' : '') + '）')
    .join('、');
  const backend = h ? backendLabel(h.backend) : '';
  let head = '未检测到独立显卡';
  if (g) head = esc(g.name) + ' · ' + (g.integrated ? '核显，和内存共用，最多可用 ' + fmtSize(g.vram_bytes) : fmtSize(g.vram_bytes));
  let small = manual ? '手动指定' : '自动检测';
  if (backend) small += ' · 推理用 ' + backend;
  if (detected) small += '<br>检测到：' + detected;

  const mac = isMacPage();
  const brands = mac ? [['apple', 'Apple 芯片（M 系列）']] : [['amd', 'AMD（A 卡）'], ['nvidia', 'NVIDIA（N 卡）'], ['intel', 'Intel（i 卡）']];
  const vendor = o && o.vendor ? o.vendor : mac ? 'apple' : 'amd';
  const opts = brands
    .map(([v, t]) => '<option value="' + v + '"' + (v === vendor ? ' selected' : '') + '>' + t + '</option>')
    .join('');
  const gb = o && finiteOr0(o.vram_gb) > 0 ? String(o.vram_gb) : '';
  const help = '保存设置后生效。显存填 0 或留空 = 取消手动指定，改回自动检测。' +
    (mac ? 'Apple 芯片的显卡和内存共用，「显存」填可以分给显卡的内存（一般是内存的 75%，例如 128 GB 内存填 96），用 Metal 运行。' : 'A 卡、i 卡用 Vulkan 版推理引擎运行。');
  return (
    '<section class="card form set-sec gpu-sec" id="gpuSec"><h3>显卡</h3>' +
    '<div class="sec-row"><div><b>' + head + '</b><div class="small muted">' + small + '</div></div>' +
    '<button type="button" class="btn small" data-act="redetectGpu">重新检测</button></div>' +
    '<details class="gpu-manual"' + (manual ? ' open' : '') + '><summary>检测不到显卡，或者显存不对？手动指定</summary>' +
    '<div class="field-row">' +
    '<label class="field"><span>品牌</span><select id="st-gv">' + opts + '</select></label>' +
    '<label class="field"><span>型号</span><input id="st-gn" type="text" value="' + esc(o && o.name ? o.name : '') +
    '" placeholder="' + (mac ? '例如 Apple M4 Max' : '例如 AMD Radeon RX 9070 XT') + '"></label>' +
    '<label class="field"><span>显存（GB）</span><input id="st-gm" type="number" min="0" step="1" style="width:110px" value="' + esc(gb) +
    '" placeholder="16"></label>' +
    '</div><div class="small muted">' + help + '</div></details></section>'
  );
}

Object.assign(actions, {
  redetectGpu: async () => {
    toast('正在重新检测硬件…');
    try {
      await loadOverview(true);
    } catch (e) {
      return;
    }
    S.catalog = null;
    render();
    const g = primaryGpu();
    toast(g ? '检测到 ' + g.name + '（' + fmtSize(g.vram_bytes) + '）' : '还是没检测到独立显卡，可以在下面手动指定');
  },
});
