// The Overview page: its loader (also the source of the engine state every
// page reads), the setup steps, the machine card with its verdict, the
// recommendations and the re-detection (styles in styles.css).
'use strict';

async function loadOverview(refresh = false) {
  const o = await call('get_overview', { refresh: !!refresh });
  S.overview = o;
  S.engine = o && o.engine != null ? o.engine : null;
  if (S.page === 'overview') render();
  return o;
}

function placeText(plan) {
  const p = plan || {};
  const g = finiteOr0(p.gpu_bytes);
  const r = finiteOr0(p.ram_bytes);
  const d = finiteOr0(p.disk_bytes);
  if (g > 0 && r <= 0 && d <= 0) return '全部放进显卡';
  const parts = [];
  if (g > 0) parts.push('显卡 ' + fmtGB(g));
  if (r > 0) parts.push('内存 ' + fmtGB(r));
  if (d > 0) parts.push('硬盘 ' + fmtGB(d));
  return parts.join(' + ');
}

// The file system the models folder is on, as the native side measured it;
// none when it could not tell. Not looked up in the hardware's disk list:
// that leaves out removable and in-memory file systems, and "/" prefixes
// every folder, so it would give another disk's free space.
function modelsDisk() {
  const d = S.overview && S.overview.models_disk;
  return d && typeof d === 'object' ? d : null;
}

function recAction(entry, big) {
  const size = big ? ' big' : '';
  if (entry.installed_path) {
    return '<button type="button" class="btn primary' + size + '" data-act="goRun" data-path="' + esc(entry.installed_path) + '">运行</button>';
  }
  const r = entry.rec || {};
  const m = r.model || {};
  return dlSlot(
    m.repo + ':' + r.quant,
    '<button type="button" class="btn primary' + size + '" data-act="download" data-repo="' + esc(m.repo) + '" data-quant="' + esc(r.quant) +
      '" data-vision="' + (m.vision ? 1 : 0) + '">下载 ' + fmtSize(r.bytes) + '</button>',
  );
}

function hasLocalModel(o) {
  const recs = o && Array.isArray(o.recs) ? o.recs : [];
  return recs.some((e) => e && e.installed_path) || (Array.isArray(S.local) && S.local.length > 0);
}

function setupSteps(o, hasModel) {
  const engine = !!(o && o.engine);
  if (engine && hasModel) return '';
  const step = (n, state, title, body) =>
    '<li class="step-cell ' + state + '"><span class="step-no">' + (state === 'done' ? '✓' : n) + '</span><div><b>' + title + '</b><div class="step-body">' +
    body + '</div></div></li>';
  const names = { cuda: 'CUDA', vulkan: 'Vulkan', metal: 'Metal' };
  const backend = o && o.hardware && Object.hasOwn(names, o.hardware.backend) ? names[o.hardware.backend] : 'CPU';
  const g = primaryGpu();
  const note = (g ? esc(shortGpu(g.name)) + ' · ' : '') + backend + ' 版，约 100–600 MB';
  const engineBody = engine
    ? '已安装'
    : dlSlot('engine', '<button type="button" class="btn primary" data-act="installEngine">一键安装</button>') + '<div class="step-note">' + note + '</div>';
  return (
    '<ol class="setup" aria-label="开始使用">' +
    step(1, 'done', '检测硬件', '已完成') +
    step(2, engine ? 'done' : 'now', '安装推理引擎', engineBody) +
    step(3, hasModel ? 'done' : engine ? 'now' : '', '下载一个模型', hasModel ? '已有模型' : '从下面的推荐里选一个') +
    '</ol>'
  );
}

function specRow(title, value, sub) {
  return '<div class="fact"><dt>' + title + '</dt><dd><b>' + value + '</b>' + (sub ? '<div class="muted small">' + sub + '</div>' : '') + '</dd></div>';
}

function machineCard(o) {
  const h = o.hardware || {};
  const c = o.conclusion || {};
  const g = primaryGpu();
  const mem = h.memory || {};
  const cpu = h.cpu || {};
  const recs = Array.isArray(o.recs) ? o.recs : [];
  const pick = recs.length && recs[0] ? recs[0].rec : null;
  let specs = '';
  if (g) {
    specs += specRow('显卡', esc(shortGpu(g.name)),
      fmtSize(g.vram_bytes) + ' 显存' + (g.vram_used_bytes != null ? '，已用 ' + fmtSize(g.vram_used_bytes) : ''));
  } else {
    specs += specRow('显卡', '未检测到独立显卡', '用 CPU 运行 · <a href="#" data-act="go" data-page="settings">有独显？手动指定</a>');
  }
  specs += specRow('处理器', esc(shortCpu(cpu.name)), finiteOr0(cpu.physical_cores) + ' 核 ' + finiteOr0(cpu.logical_cores) + ' 线程');
  specs += specRow('内存', fmtSize(mem.total_bytes) + (memKind(mem) ? ' ' + esc(memKind(mem)) : ''), '可用 ' + fmtSize(mem.available_bytes));
  const disk = modelsDisk();
  if (disk) {
    specs += specRow('模型盘', esc(String(disk.mount || '').replace(/\\$/, '')),
      '剩余 ' + fmtSize(disk.available_bytes) + '，' + (disk.is_ssd ? '固态' : '机械硬盘') + ' <a href="#" data-act="go" data-page="settings">更改</a>');
  }
  return (
    '<section class="card machine"><div class="m-left"><div class="m-label">这台电脑</div><h1 class="verdict">' + esc(c.headline) + '</h1>' +
    '<p class="m-detail">' + esc(c.detail) + '</p>' + capacityRuler(g ? g.vram_bytes : 0, mem.available_bytes, pick) + '</div>' +
    '<div class="m-right"><dl class="specs">' + specs + '</dl>' +
    '<button type="button" class="linkbtn" data-act="redetect">重新检测硬件</button></div></section>'
  );
}

function recsSection(o) {
  const recs = (Array.isArray(o.recs) ? o.recs : []).slice(0, 6).filter((e) => e && e.rec);
  let body = '';
  if (!recs.length) body = '<div class="muted pad">没有合适的推荐</div>';
  recs.forEach((e, i) => {
    const r = e.rec;
    const m = r.model || {};
    const plan = r.plan || {};
    if (i === 0) {
      body +=
        '<div class="card rec-top"><div class="rec-main"><div class="rec-name"><b>' + esc(m.name) + '</b>' + releaseHtml(m) + '</div>' +
        '<div class="muted">' + esc(m.desc) + '</div>' +
        '<div class="facts"><div><b>' + fmtTps(plan.est_tps).replace(/^约 /, '') + '</b><span>预计速度</span></div>' +
        '<div><b>' + placeText(plan) + '</b><span>放在哪</span></div><div><b>' + esc(r.quant) + '</b><span>量化</span></div></div></div>' +
        '<div class="rec-side">' + tierHtml(plan) + recAction(e, true) + '</div></div>';
    } else {
      body +=
        '<div class="rec-row"><div class="rec-name"><b>' + esc(m.name) + '</b>' + releaseHtml(m) + '</div>' +
        '<div class="rec-desc muted">' + esc(m.desc) + '</div><div class="rec-tps">' + fmtTps(plan.est_tps) + '</div>' +
        '<div>' + tierHtml(plan) + '</div><div class="rec-act">' + recAction(e, false) + '</div></div>';
    }
  });
  return (
    '<section class="recs" aria-label="推荐模型"><div class="sec-head"><h2>为这台电脑推荐</h2>' +
    '<a href="#" data-act="go" data-page="models">全部模型</a></div>' + body + '</section>'
  );
}

function pageOverview() {
  const o = S.overview;
  if (!o) {
    return '<div class="page overview"><div class="card loading-card"><span class="spin lg"></span><div><b>正在检测硬件</b>' +
      '<div class="muted">第一次打开需要几秒钟。</div></div></div></div>';
  }
  return '<div class="page overview">' + setupSteps(o, hasLocalModel(o)) + (S.engine ? engineWarn() : '') + machineCard(o) + recsSection(o) + '</div>';
}

Object.assign(actions, {
  redetect: async () => {
    const before = S.overview;
    S.overview = null;
    render();
    try {
      await loadOverview(true);
    } catch (e) {
      // The previous verdict stays rather than a loading card that never ends.
      S.overview = before;
      render();
      return;
    }
    S.catalog = null;
    S.local = null;
  },
});
