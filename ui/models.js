// The Models page: the catalog, the local library (its loader, import and
// removal) and the tabs that hold the image models and the search (search.js),
// with the row helpers the Overview page shares (tier badge, release date).
// Styles in styles.css.
'use strict';

Object.assign(S, { localError: '', filter: 'fit', importing: null, justImported: null });

const TAGS = ['对话', '编程', '看图', '推理'];
// Bits per weight for the size preview of a quantisation without a known size.
const BPW = { Q2_K: 3.0, Q3_K_M: 3.9, Q4_K_M: 4.85, Q5_K_M: 5.7, Q6_K: 6.6, Q8_0: 8.5, F16: 16, BF16: 16 };

function firstLine(e) {
  return errText(e).split(/\r?\n/)[0];
}

async function loadCatalog() {
  const c = await call('get_catalog', {});
  S.catalog = Array.isArray(c) ? c : [];
  if (S.page === 'models') render();
  return S.catalog;
}

// Never rejects: a failed listing is kept as the library's error line.
async function loadLocal() {
  S.localError = '';
  try {
    const moved = await invoke('auto_adopt_image_models', {});
    if (Array.isArray(moved) && moved.length) {
      if (S.img) S.img.catalog = null;
      if (typeof loadImageData === 'function') settle(loadImageData(true));
    }
  } catch (e) {
    // Moving image models is a courtesy; the library is listed all the same.
  }
  try {
    const list = await call('list_local', {});
    S.local = Array.isArray(list) ? list : [];
  } catch (e) {
    S.local = [];
    S.localError = firstLine(e);
  }
  if (S.page === 'models' || S.page === 'run') render();
  return S.local;
}

async function refreshAfterDownload() {
  await Promise.allSettled([loadLocal(), loadCatalog(), loadOverview(false)]);
  render();
}

function tierHtml(plan) {
  const p = plan || {};
  return '<span class="tier ' + esc(p.tier) + '">' + esc(p.tier_label) + '</span>';
}

function splitBar(plan, cls) {
  const p = plan || {};
  const g = Math.max(0, finiteOr0(p.gpu_bytes));
  const r = Math.max(0, finiteOr0(p.ram_bytes));
  const d = Math.max(0, finiteOr0(p.disk_bytes));
  const sum = g + r + d || 1;
  const w = (x) => ((x / sum) * 100).toFixed(1) + '%';
  return (
    '<div class="split-bar tier-' + esc(p.tier) + (cls ? ' ' + cls : '') + '" title="深色 = 放显卡（最快），浅色 = 放内存，灰色 = 放硬盘（最慢）">' +
    '<i class="sb-gpu" style="width:' + w(g) + '"></i><i class="sb-ram" style="width:' + w(r) + '"></i><i class="sb-disk" style="width:' + w(d) + '"></i></div>'
  );
}

function releaseHtml(model, now = new Date()) {
  const rel = model && model.release ? String(model.release) : '';
  if (!rel) return '';
  const [y, m] = rel.split('-').map((x) => parseInt(x, 10));
  if (!Number.isFinite(y) || !Number.isFinite(m)) return '';
  const ago = (now.getFullYear() - y) * 12 + (now.getMonth() + 1 - m);
  const badge = ago >= 0 && ago <= 3 ? '<span class="badge new">新</span>' : '';
  return badge + '<span class="muted rel">' + y + '年' + m + '月发布</span>';
}

// Size of one quantisation of a catalog model for the selector's preview.
function quantBytes(model, label) {
  const m = model || {};
  const known = m.size_gb && Object.hasOwn(m.size_gb, label) ? finiteOr0(m.size_gb[label]) : 0;
  if (known) return known * GB;
  const bpw = Object.hasOwn(BPW, label) ? BPW[label] : 4.85;
  return (finiteOr0(m.params_b) * 1e9 * bpw) / 8;
}

function catalogKeeps(entry) {
  const r = entry && entry.rec;
  if (!r) return false;
  const f = S.filter;
  if (f === 'all') return true;
  if (f === 'fit') return !!r.plan && (r.plan.tier === 'fast' || r.plan.tier === 'ok');
  return Array.isArray(r.model && r.model.tags) && r.model.tags.includes(f);
}

function catalogRows() {
  if (!Array.isArray(S.catalog)) return '<div class="muted pad">加载中…</div>';
  let rows = '';
  S.catalog.forEach((e, i) => {
    if (!catalogKeeps(e)) return;
    const r = e.rec;
    const m = r.model || {};
    const plan = r.plan || {};
    const quants = Array.isArray(m.quants) ? m.quants : [];
    const opts = quants
      .map((q) => '<option value="' + esc(q) + '"' + (q === r.quant ? ' selected' : '') + '>' + esc(q) + (q === r.quant ? '（推荐）' : '') + '</option>')
      .join('');
    const act = e.installed_path
      ? '<button type="button" class="btn small" data-act="goRun" data-path="' + esc(e.installed_path) + '">已安装 · 运行</button>'
      : dlSlot(m.repo + ':' + r.quant, '<button type="button" class="btn small primary" data-act="downloadSel" data-repo="' + esc(m.repo) +
          '" data-vision="' + (m.vision ? 1 : 0) + '" data-sel="qsel-' + i + '">下载</button>');
    rows +=
      '<div class="crow"><div class="c-main"><div class="c-name"><b>' + esc(m.name) + '</b>' + (m.vision ? '<span class="badge vis">看图</span>' : '') +
      releaseHtml(m) + '</div><div class="muted small">' + esc(m.org) + ' · <span>' + esc(m.desc) + '</span></div></div>' +
      '<div class="c-quant"><select id="qsel-' + i + '" data-change="quantSize" data-i="' + i + '" aria-label="量化">' + opts + '</select>' +
      '<span class="c-size" id="qsize-' + i + '">' + fmtGB(r.bytes) + '</span></div>' +
      '<div class="c-fit">' + tierHtml(plan) + '<span class="c-tps">' + fmtTps(plan.est_tps) + '</span>' + splitBar(plan, 'thin') + '</div>' +
      '<div class="c-act">' + act + '</div></div>';
  });
  return rows || '<div class="muted pad">这个分类下暂时没有适合的模型</div>';
}

function localRows() {
  if (S.localError) {
    return '<div class="card lib-err">读取本地模型失败：' + esc(S.localError) +
      ' <button type="button" class="btn small" data-act="reloadLocal">重试</button></div>';
  }
  if (!Array.isArray(S.local)) return '<div class="muted pad">正在读取本地模型…</div>';
  if (!S.local.length) return '<div class="muted pad">还没有模型。去「推荐模型」下载一个，或者导入你已有的 .gguf 文件。</div>';
  return S.local
    .map((m) => {
      const info = m.info || {};
      const plan = m.plan || {};
      const just = !!S.justImported && m.path === S.justImported;
      const files = Array.isArray(info.files) ? info.files.length : 1;
      const shape = finiteOr0(info.expert_count) > 0
        ? 'MoE · ' + finiteOr0(info.expert_count) + ' 专家选 ' + finiteOr0(info.expert_used_count)
        : '稠密';
      const facts = esc(info.arch) + ' · ' + finiteOr0(info.block_count) + ' 层 · ' + shape + ' · ' + (files > 1 ? files + ' 个分卷' : '单文件');
      return (
        '<div class="lrow' + (just ? ' just' : '') + '" data-path="' + esc(m.path) + '"><div class="l-main"><div class="c-name"><b>' + esc(m.name) + '</b>' +
        (just ? '<span class="badge new">刚导入</span>' : '') + (m.imported ? '<span class="badge">导入</span>' : '') +
        (m.mmproj ? '<span class="badge vis">看图</span>' : '') + '</div><div class="mono small muted">' + facts + '</div></div>' +
        '<div class="l-size">' + esc(info.file_type) + '<div class="muted small">' + fmtGB(info.total_bytes) + '</div></div>' +
        '<div class="c-fit">' + tierHtml(plan) + '<span class="c-tps">' + fmtTps(plan.est_tps) + '</span>' + splitBar(plan, 'thin') + '</div>' +
        '<div class="l-btns"><button type="button" class="btn small" data-act="openFolder" data-path="' + esc(m.path) + '">打开位置</button>' +
        '<button type="button" class="btn small" data-act="removeLocal" data-path="' + esc(m.path) + '" data-imported="' + (m.imported ? 1 : 0) + '">' +
        (m.imported ? '移除' : '删除') + '</button>' +
        '<button type="button" class="btn small primary" data-act="goRun" data-path="' + esc(m.path) + '">运行</button></div></div>'
      );
    })
    .join('');
}

function modelsTabBody() {
  const tab = S.modelsTab;
  if (tab === 'local') {
    const busy = !!S.importing;
    return (
      '<div class="lib">' + localRows() + '</div><div class="drop-in"><b>已经有模型文件？</b>' +
      '<p class="muted">选择 .gguf 文件导入，自动识别量化和需要的显存。分卷文件选第一卷即可；同目录的 mmproj 会自动识别为看图组件。</p>' +
      '<button type="button" class="btn" data-act="importGguf"' + (busy ? ' disabled' : '') + '>' + (busy ? '正在导入…' : '选择文件') + '</button></div>'
    );
  }
  if (tab === 'image') return typeof imageModelsPane === 'function' ? imageModelsPane() : '<div class="muted pad">暂时没有画图 / 视频模型</div>';
  if (tab === 'search') return typeof searchPane === 'function' ? searchPane() : '';
  const chips = [['fit', '适合我的电脑'], ['all', '全部']].concat(TAGS.map((t) => [t, t]))
    .map(([f, t]) => '<button type="button" class="chip-f' + (S.filter === f ? ' on' : '') + '" data-act="filter" data-filter="' + esc(f) +
      '" aria-pressed="' + (S.filter === f) + '">' + t + '</button>')
    .join('');
  return '<div class="filters">' + chips + '</div><div class="catalog">' + catalogRows() + '</div>';
}

function pageModels() {
  const busy = !!S.importing;
  const count = Array.isArray(S.local) ? '（' + S.local.length + '）' : '';
  const tabs = [['rec', '推荐模型'], ['local', '已安装' + count], ['image', '画图 / 视频模型'], ['search', '搜索 HuggingFace']]
    .map(([t, label]) => '<button type="button" role="tab" class="tab' + (S.modelsTab === t ? ' on' : '') + '" aria-selected="' + (S.modelsTab === t) +
      '" data-act="tab" data-tab="' + t + '">' + label + '</button>')
    .join('');
  const notice = busy
    ? '<div class="card import-note"><span class="spin lg"></span><div><b>正在导入：' + esc(S.importing) + '</b><div class="muted">' +
      '正在读取模型信息（架构、层数、量化），通常几秒钟。不会复制文件，模型还在原来的位置。</div></div></div>'
    : '';
  return (
    '<div class="page models"><div class="page-head"><h2>模型</h2><button type="button" class="btn" data-act="importGguf"' + (busy ? ' disabled' : '') + '>' +
    (busy ? '正在导入…' : '导入本地 GGUF') + '</button></div>' + notice + '<div class="tabs" role="tablist">' + tabs + '</div>' +
    '<div class="tab-body">' + modelsTabBody() + '</div></div>'
  );
}

changeHandlers.quantSize = (el) => {
  const i = Number(el.dataset.i);
  const e = Array.isArray(S.catalog) ? S.catalog[i] : null;
  const out = document.getElementById('qsize-' + i);
  if (!e || !e.rec || !out) return;
  out.textContent = fmtGB(quantBytes(e.rec.model, el.value));
};

Object.assign(actions, {
  tab: (d) => {
    if (!d.tab) return;
    S.modelsTab = d.tab;
    render();
    if (d.tab === 'local') return loadLocal();
    if (d.tab === 'image' && typeof loadImageData === 'function') return loadImageData();
    return undefined;
  },
  filter: (d) => {
    S.filter = d.filter || 'fit';
    render();
  },
  goRun: (d) => {
    S.run.path = d.path || null;
    S.run.error = '';
    go('run');
  },
  importGguf: async () => {
    if (S.importing) return;
    let path;
    try {
      path = await call('pick_gguf', {});
    } catch (e) {
      return;
    }
    if (!path) return;
    S.importing = String(path).split(/[/\\]/).pop();
    S.modelsTab = 'local';
    S.page = 'models';
    render();
    let m;
    try {
      m = await call('import_path', { path });
    } catch (e) {
      S.importing = null;
      render();
      return;
    }
    S.justImported = m && m.path;
    S.importing = null;
    S.local = null;
    render();
    await loadLocal();
    toast('已导入：' + (m && m.name));
    const row = document.querySelector('.lrow.just');
    if (row && typeof row.scrollIntoView === 'function') row.scrollIntoView({ block: 'center', behavior: 'smooth' });
  },
  reloadLocal: async () => {
    S.local = null;
    S.localError = '';
    render();
    await loadLocal();
  },
  removeLocal: async (d) => {
    const imported = d.imported === '1';
    const running = !!(S.server && S.server.running && S.server.model_path === d.path);
    const ask = imported ? '从列表移除这个模型？（不会删除文件）' : '删除这个模型文件？删除后需要重新下载。';
    const ok = await confirm(running ? '这个模型正在运行，会先停止它。' + ask : ask);
    if (!ok) return;
    try {
      if (running) {
        await call('stop_model', {});
        S.server = await invoke('server_status', {});
      }
      await call('remove_local', { path: d.path, deleteFiles: !imported });
    } catch (e) {
      return;
    }
    if (S.dlDone) for (const id of Object.keys(S.dlDone)) if (S.dlDone[id] === d.path) delete S.dlDone[id];
    await refreshAfterDownload();
  },
  openFolder: (d) => call('open_path', { path: parentPath(d.path) }).catch(() => {}),
});

if (typeof listen === 'function') {
  listen('catalog-updated', () => {
    S.catalog = null;
    settle(loadOverview(false).catch(() => {}));
    if (S.page === 'models') settle(loadCatalog().catch(() => {}));
  });
}
