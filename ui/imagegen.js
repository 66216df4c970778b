// Image and video models: the page's image state (S.img) and its loader, the
// Models page tab "画图 / 视频模型", the engine notice, the no-model card and
// the Run page's card that moves a diffusion model over; then the Image and
// Video pages (pageImage) that use them. Styles in styles.css.
'use strict';

function imgStoredMode() {
  try {
    return localStorage.getItem('imgMode') === 'canvas' ? 'canvas' : 'form';
  } catch (e) {
    return 'form';
  }
}

Object.assign(S, {
  img: {
    catalog: null,
    engine: undefined,
    status: {},
    sel: {},
    busy: '',
    busyKind: '',
    progress: null,
    t0: 0,
    error: '',
    errorKind: '',
    history: null,
    thumbs: {},
    forms: {},
    mode: imgStoredMode(),
    chatJob: null,
  },
});
Object.assign(S.run, { adopting: false, adoptUnknown: false, adoptError: '', adoptFor: null });

const IMG_TIER_TEXT = { fast: '整个模型放进显卡', ok: '文本编码器放内存', slow: '部分放内存，生成较慢', no: '显存和内存都不够' };

function imgKindWord(kind) {
  return kind === 'video' ? '视频' : '画图';
}

// Loads what the image pages show; every load settles on its own.
async function loadImageData(force) {
  const I = S.img;
  const jobs = [];
  if (force || !Array.isArray(I.catalog)) {
    jobs.push(call('image_catalog', {}).then((c) => {
      if (Array.isArray(c)) I.catalog = c;
    }));
  }
  if (force || I.engine === undefined) {
    jobs.push(invoke('image_engine_status', {}).then((e) => {
      I.engine = e && typeof e === 'object' ? e : null;
    }, () => {
      I.engine = null;
    }));
  }
  if (I.history == null) {
    jobs.push(invoke('image_history', {}).then((h) => {
      I.history = Array.isArray(h) ? h : [];
    }, () => {
      I.history = [];
    }));
  }
  jobs.push(invoke('image_status', {}).then((st) => {
    if (st && typeof st === 'object') I.status = st;
  }, () => {}));
  jobs.push(invoke('list_loras', {}).then((l) => {
    I.loras = Array.isArray(l) ? l : [];
  }, () => {
    I.loras = [];
  }));
  await Promise.allSettled(jobs);
  if (S.page === 'image' || S.page === 'video' || (S.page === 'models' && S.modelsTab === 'image')) render();
}

// "local:<file>" shows as "本地 · " and the quantisation named in the file name.
function qName(label) {
  const l = label == null ? '' : String(label);
  if (!l.startsWith('local:')) return l;
  const file = l.slice(6);
  const dot = file.lastIndexOf('.');
  const stem = dot >= 0 ? file.slice(0, dot) : file;
  const m = stem.match(/(?:UD-)?(?:I?Q\d[A-Za-z0-9_]*|BF16|FP16|FP8|F16|F32)$/i);
  return '本地 · ' + (m ? m[0] : file);
}

function imgModels() {
  return Array.isArray(S.img.catalog) ? S.img.catalog : [];
}

function imgQuants(m) {
  return m && Array.isArray(m.quants) ? m.quants : [];
}

function installedImageModels(kind) {
  const out = [];
  for (const m of imgModels()) {
    if (m.kind !== kind) continue;
    for (const q of imgQuants(m)) if (q.installed) out.push({ model: m, quant: q, key: m.id + '|' + q.quant });
  }
  return out;
}

// The quantisation a row shows: the chosen one, an installed one, one with
// its main file, the recommended one, the first.
function imgShownQuant(m) {
  const qs = imgQuants(m);
  const sel = S.img.sel[m.id];
  return qs.find((q) => q.quant === sel) || qs.find((q) => q.installed) || qs.find((q) => q.has_main) ||
    qs.find((q) => q.quant === m.rec_quant) || qs[0] || null;
}

function imgDlId(m, q) {
  return 'img:' + m.id + ':' + q.quant;
}

function imgTags(m) {
  const t = [imgKindWord(m.kind)];
  if (m.kind === 'video') {
    if (m.edit_only) t.push('需要上传图片');
    else if (m.i2v) t.push('图生视频');
  }
  if (m.end_frame) t.push('首尾帧');
  if (finiteOr0(m.refs) > 0) t.push('多图参考');
  if (m.audio) t.push('带声音');
  if (m.hd) t.push('720P');
  if (m.kind === 'image' && m.edit) t.push(m.edit_only ? '只能改图' : '能改图');
  return t.map((x) => '<span class="badge">' + esc(x) + '</span>').join('');
}

function imgDownloadButton(m, q, label) {
  return '<button type="button" class="btn small primary" data-act="downloadImageModel" data-id="' + esc(m.id) + '" data-quant="' +
    esc(q.quant) + '">' + label + '</button>';
}

function missingPartsHtml(m, q) {
  if (!m || !q || !q.has_main || q.installed || !Array.isArray(q.missing) || !q.missing.length) return '';
  const lines = q.missing.map((f) => '<li>' + esc(f.label) + ' · <span class="mono">' + esc(f.file) + '</span>' +
    (finiteOr0(f.size) > 0 ? ' · ' + fmtGB(f.size) : '') + '</li>').join('');
  const dirs = [...new Set(q.missing.map((f) => f.dir).filter(Boolean))];
  const where = dirs.length ? '<p class="muted small">自己下载的文件请放到：' + dirs.map(esc).join('、') + '，放好后切换一下页面就能识别</p>' : '';
  const buttons = imgDownloadButton(m, q, '补齐缺少的组件（' + fmtGB(q.need_bytes) + '）') +
    '<button type="button" class="btn small" data-act="importImageParts" data-id="' + esc(m.id) + '">已经下好了？手动导入组件</button>';
  return '<div class="img-missing"><b>主体文件已经有了，还缺 ' + q.missing.length + ' 个组件才能用：</b><ul>' + lines + '</ul>' + where +
    dlSlot(imgDlId(m, q), '<div class="img-btns">' + buttons + '</div>') + '</div>';
}

function imgRow(m) {
  const q = imgShownQuant(m);
  if (!q) return '';
  const qs = imgQuants(m);
  const opts = qs.map((x) => {
    const rec = x.quant === m.rec_quant && qs.length > 1 ? '（推荐）' : '';
    const state = x.installed ? ' · 已下载' : x.has_main ? ' · 缺组件' : '';
    return '<option value="' + esc(x.quant) + '"' + (x === q ? ' selected' : '') + '>' + esc(qName(x.quant)) + rec + state + '</option>';
  }).join('');
  let act;
  if (q.installed) {
    act = '<button type="button" class="btn small primary" data-act="useImageModel" data-id="' + esc(m.id) + '" data-quant="' + esc(q.quant) +
      '" data-kind="' + esc(m.kind) + '">已下载 · 去' + (m.kind === 'video' ? '生成' : '画图') + '</button>' +
      '<button type="button" class="btn small" title="删除这个量化版本" data-act="delImageModel" data-id="' + esc(m.id) + '" data-quant="' +
      esc(q.quant) + '">删除</button>';
  } else if (q.has_main) {
    act = '<span class="badge warn">缺组件</span>';
  } else {
    act = dlSlot(imgDlId(m, q), imgDownloadButton(m, q, '下载 ' + fmtGB(q.need_bytes)));
  }
  return '<div class="img-row" data-model="' + esc(m.id) + '"><div class="crow">' +
    '<div class="c-main"><div class="c-name"><b>' + esc(m.name) + '</b><span class="muted rel">' + esc(m.released) + '</span>' + imgTags(m) + '</div>' +
    '<div class="muted small">' + esc(m.org) + ' · ' + esc(m.desc) + '</div></div>' +
    '<div class="c-quant"><select data-change="imgQuant" data-id="' + esc(m.id) + '" aria-label="量化">' + opts + '</select>' +
    '<span class="c-size">共 ' + fmtGB(q.bytes) + '</span></div>' +
    '<div class="c-fit">' + tierHtml(q) + '<span class="c-tps">' + esc(IMG_TIER_TEXT[q.tier] || '') + '</span></div>' +
    '<div class="c-act img-btns">' + act + '</div></div>' + missingPartsHtml(m, q) + '</div>';
}

function imgEngineNotice() {
  const hw = S.overview && S.overview.hardware;
  const b = hw && hw.backend;
  let word = '';
  if (hw) word = b === 'cuda' ? 'CUDA（N 卡）' : b === 'vulkan' ? 'Vulkan（显卡通用）' : b === 'metal' ? 'Metal（Apple 芯片）' : 'CPU';
  return '<div class="notice img-engine"><div><b>先安装画图 / 视频引擎</b><p>第一次使用需要下载 stable-diffusion.cpp 官方 ' + word +
    ' 版本（几十 MB 到几百 MB），画图和视频共用，以后不用再装。</p></div>' +
    dlSlot('sdengine', '<button type="button" class="btn primary" data-act="installImageEngine">一键安装</button>') + '</div>';
}

function comfyCard() {
  const I = S.img;
  if (I.comfy === undefined) {
    I.comfy = null;
    invoke('comfy_summary', {}).then((c) => {
      I.comfy = c && typeof c === 'object' ? c : null;
      if (S.page === 'models') render();
    }, () => {});
  }
  const c = I.comfy;
  if (!c || !c.ok) {
    const lost = c && c.dir ? '<div class="img-alert">之前选的文件夹找不到了：' + esc(c.dir) + '</div>' : '';
    return '<div class="card img-comfy"><b>已经装了 ComfyUI？</b><p class="muted small">选择 ComfyUI 的文件夹后，里面下好的画图 / 视频模型、文本编码器、VAE、LoRA 可以直接用，不用重新下载，也不占额外空间。Sarvenix 只读取，不会修改或删除里面的文件。</p>' +
      lost + '<button type="button" class="btn small" data-act="pickComfy">选择 ComfyUI 文件夹</button></div>';
  }
  return '<div class="card img-comfy"><b>正在使用 ComfyUI 的模型</b><div class="mono small">' + esc(c.dir) + '</div><p class="muted small">认出 ' +
    finiteOr0(c.mains) + ' 个主体模型、' + finiteOr0(c.parts) + ' 个配套文件、' + finiteOr0(c.loras) +
    ' 个 LoRA（只读，不会改动）。用得上的模型下面会显示「已下载」或「本地文件」。</p><div class="img-btns">' +
    '<button type="button" class="btn small" data-act="pickComfy">换一个</button><button type="button" class="btn small" data-act="clearComfy">不再使用</button></div></div>';
}

function imageModelsPane() {
  const I = S.img;
  let engine = '';
  if (I.engine === null) engine = imgEngineNotice();
  else if (I.engine) {
    engine = '<div class="img-engine-line">画图 / 视频引擎：' + esc(I.engine.tag) + ' · ' + esc(I.engine.variant) +
      dlSlot('sdengine', '<button type="button" class="btn small" data-act="installImageEngine">检查更新</button>') + '</div>';
  }
  let rows;
  if (!Array.isArray(I.catalog)) {
    rows = '<div class="muted pad">正在读取…</div>';
  } else {
    const part = (kind) => imgModels().filter((m) => m.kind === kind).map(imgRow).join('');
    rows = '<h3 class="img-h">画图模型</h3>' + part('image') + '<h3 class="img-h">视频模型</h3>' + part('video');
  }
  return '<div class="img-pane"><div class="img-note"><div><p>每个模型包含主体、文本编码器和 VAE，一键全部下载。按你的显卡推荐了合适的量化版本，也可以自己选。</p>' +
    '<p class="muted small">已经在别处下好了画图 / 视频模型文件（GGUF、safetensors）？点右边「导入本地文件」，缺的配套文件会自动补下。</p></div>' +
    '<button type="button" class="btn" data-act="importImageFile">导入本地文件</button></div>' + engine + comfyCard() + rows + '</div>';
}

// What a page of that kind shows while no model of it is installed.
function imgNoModel(kind, edit) {
  const word = edit ? '改图' : imgKindWord(kind);
  const models = imgModels().filter((m) => m.kind === kind);
  const partial = [];
  for (const m of models) for (const q of imgQuants(m)) if (q.has_main && !q.installed) partial.push([m, q]);
  if (partial.length) {
    return '<div class="card img-nomodel">' + partial.map(([m, q]) => '<div class="img-partial"><b>' + esc(m.name) + ' · ' + esc(qName(q.quant)) + '</b>' +
      missingPartsHtml(m, q) + '</div>').join('') + '</div>';
  }
  const recs = [];
  for (const m of models) {
    if (edit ? !m.edit : m.edit_only) continue;
    const q = imgQuants(m).find((x) => x.quant === m.rec_quant);
    if (!q || q.tier === 'no') continue;
    recs.push('<div class="img-rec"><div><b>' + esc(m.name) + '</b><div class="muted small">' + esc(m.desc) + '</div></div>' + tierHtml(q) +
      dlSlot(imgDlId(m, q), imgDownloadButton(m, q, '下载 ' + fmtGB(q.need_bytes))) + '</div>');
  }
  return '<div class="card img-nomodel"><h3>还没有' + word + '模型</h3><p class="muted">' +
    (recs.length ? '按你的电脑推荐：' : '你的电脑显存和内存不太够，可以去模型页看看全部模型。') + '</p>' + recs.join('') +
    '<button type="button" class="btn small img-link" data-act="go" data-page="models" data-tab="image">查看全部' + word + '模型 →</button></div>';
}

// Which built-in model a file name names; the same rules the native side
// applies, with each model's kind.
const IMG_RULES = [
  [(n) => n.includes('qwen_image_2_1') || n.includes('qwen_image2_1'), 'qwen-image-2.1', 'image'],
  [(n) => n.includes('qwen_image_edit'), 'qwen-image-edit', 'image'],
  [(n) => n.includes('qwen_image') && !n.includes('layered'), 'qwen-image', 'image'],
  [(n) => n.includes('z_image_turbo') || n.includes('zimage_turbo') || n.includes('z_image_tubro'), 'z-image-turbo', 'image'],
  [(n) => (n.includes('flux_2_klein_4b') || n.includes('flux2_klein_4b')) && !n.includes('base'), 'flux2-klein-4b', 'image'],
  [(n) => n.includes('flux1_schnell') || n.includes('flux_1_schnell'), 'flux1-schnell', 'image'],
  [(n) => n.includes('wan2_1_t2v_1_3b'), 'wan2.1-t2v-1.3b', 'video'],
  [(n) => n.includes('wan2_2_ti2v_5b'), 'wan2.2-ti2v-5b', 'video'],
  [(n) => n.includes('ltx_2_3') && n.includes('distilled'), 'ltx-2.3', 'video'],
  [(n) => n.includes('minimax_h3_image'), 'minimax-h3-image', 'image'],
  [(n) => n.includes('minimax_h3_fl2va'), 'minimax-h3', 'video'],
  [(n) => n.includes('minimax_h3_ref2va'), 'minimax-h3-ref', 'video'],
];

// The kind of a diffusion model file: from its family and the table's kind;
// the word test only for names no rule knows.
function imgKindOfPath(path) {
  const file = String(path || '').split(/[/\\]/).pop();
  const norm = [...file.toLowerCase()].map((c) => (/^[a-z0-9]$/.test(c) ? c : '_')).join('');
  const rule = IMG_RULES.find(([t]) => t(norm));
  if (rule) {
    const m = imgModels().find((x) => x.id === rule[1]);
    return m ? m.kind : rule[2];
  }
  return /h3|ltx|wan|hunyuan|video|vid/i.test(String(path || '')) ? 'video' : 'image';
}

function imgModelOptions() {
  return imgModels().map((m) => '<option value="' + esc(m.id) + '">' + esc(m.name) + '（' + imgKindWord(m.kind) + '）</option>').join('');
}

// The Run page's card for a chosen file that is a diffusion model.
function imageModelCard(sel) {
  const R = S.run;
  if (R.adoptFor !== sel.path) {
    R.adoptFor = sel.path;
    R.adoptUnknown = false;
    R.adoptError = '';
  }
  const word = imgKindWord(imgKindOfPath(sel.path));
  const chooser = R.adoptUnknown
    ? '<div class="img-choose"><span>认不出这个文件属于哪个模型，请选一下：</span><select id="adoptSel" aria-label="模型">' + imgModelOptions() + '</select>' +
      '<button type="button" class="btn small" data-act="adoptImageModel" data-chosen="1"' + (R.adopting ? ' disabled' : '') + '>移过去</button></div>'
    : '';
  return '<div class="card img-diffusion"><b>这是画图 / 视频模型</b><p>「' + esc(sel.name) + '」是 stable-diffusion 格式的' + word +
    '模型，不能在这里用对话引擎启动（所以会报「不支持这个模型架构」）。</p><p class="muted small">点下面的按钮，把它移到画图 / 视频模型里（不用重新下载）。视频模型还需要配套的文本编码器和 VAE，移过去以后在模型页点「下载」会自动只补缺的部分。</p>' +
    '<div class="img-btns"><button type="button" class="btn primary" data-act="adoptImageModel"' + (R.adopting ? ' disabled' : '') + '>' +
    (R.adopting ? '正在移动…' : '移到视频 / 画图模型') + '</button><button type="button" class="btn small img-link" data-act="go" data-page="models" data-tab="image">查看画图 / 视频模型</button></div>' +
    chooser + (R.adoptError ? '<div class="img-alert">' + esc(R.adoptError) + '</div>' : '') + '</div>';
}

function importChooserHtml(m) {
  const name = String(m.path || '').split(/[/\\]/).pop();
  return '<h3>这个文件是哪个模型？</h3><div class="mono small">' + esc(name) + '</div>' +
    '<p>从文件名认不出来，请选一下它属于哪个模型（选错了会无法出图，可以再删掉重新导入）。</p>' +
    '<select id="imgImportSel" aria-label="模型">' + imgModelOptions() + '</select>' +
    '<div class="modal-btns"><button type="button" class="btn" data-act="closeModal">取消</button>' +
    '<button type="button" class="btn primary" data-act="importImageChosen">导入</button></div>';
}

async function importImageFile(id, path) {
  let r;
  try {
    r = await invoke('import_image_file', { id: id || null, path: path || null });
  } catch (e) {
    const msg = errText(e);
    if (msg.startsWith('UNKNOWN_FAMILY|')) {
      const file = msg.split('|').slice(2).join('|');
      await loadImageData(false);
      openModal({ step: 'custom', path: file, html: importChooserHtml });
      return;
    }
    toast(msg.split(/\r?\n/)[0], 6000);
    return;
  }
  if (r == null) return;
  if (S.modal) closeModal();
  S.img.catalog = null;
  await loadImageData(true);
  S.img.sel[r.id] = r.quant;
  toast('已导入：' + r.name + ' ' + qName(r.quant) + '。缺的配套文件点「下载」补齐', 6000);
  render();
}

changeHandlers.imgQuant = (el) => {
  const id = el.dataset.id;
  if (!id) return;
  S.img.sel[id] = el.value;
  render();
};

Object.assign(actions, {
  importImageFile: () => importImageFile(null, null),
  importImageChosen: () => {
    const sel = document.getElementById('imgImportSel');
    const path = S.modal && S.modal.path;
    if (!sel || !path) return undefined;
    return importImageFile(sel.value, path);
  },
  importImageParts: async (d) => {
    let names;
    try {
      names = await call('import_image_parts', { id: d.id });
    } catch (e) {
      return;
    }
    if (!Array.isArray(names) || !names.length) return;
    toast('已导入：' + names.join('、'));
    S.img.catalog = null;
    await loadImageData(true);
  },
  installImageEngine: async () => {
    S.downloads.sdengine = { id: 'sdengine', status: 'downloading', done: 0, total: 0, speed: 0, file_index: 0, file_count: 1, message: '', route: '' };
    delete S.dlBase.sdengine;
    render();
    const before = S.img.engine && S.img.engine.tag;
    let e;
    try {
      e = await invoke('install_image_engine', {});
    } catch (err) {
      // The download slot shows the failure from the progress events.
      if (S.downloads.sdengine && S.downloads.sdengine.status === 'downloading') {
        S.downloads.sdengine = Object.assign({}, S.downloads.sdengine, { status: 'error', message: errText(err) });
      }
      render();
      return;
    }
    S.img.engine = e || null;
    delete S.downloads.sdengine;
    toast(e && before && e.tag === before ? '画图 / 视频引擎已经是最新版本（' + e.tag + '）' : '画图 / 视频引擎安装完成');
    render();
  },
  downloadImageModel: async (d) => {
    const id = 'img:' + d.id + ':' + d.quant;
    S.downloads[id] = { id, status: 'downloading', done: 0, total: 0, speed: 0, file_index: 0, file_count: 1, message: '', route: '' };
    delete S.dlBase[id];
    render();
    try {
      await invoke('download_image_model', { id: d.id, quant: d.quant });
    } catch (e) {
      S.downloads[id] = { id, status: 'error', done: 0, total: 0, speed: 0, file_index: 0, file_count: 0, message: errText(e), route: '' };
      render();
      return;
    }
    delete S.downloads[id];
    toast('模型下载完成');
    S.img.catalog = null;
    await loadImageData(true);
  },
  delImageModel: async (d) => {
    if (!(await confirm('删除这个模型？（几个模型共用的文本编码器和 VAE 会保留）'))) return;
    try {
      await call('delete_image_model', { id: d.id, quant: d.quant });
    } catch (e) {
      return;
    }
    S.img.catalog = null;
    await loadImageData(true);
  },
  useImageModel: (d) => {
    const kind = d.kind === 'video' ? 'video' : 'image';
    const store = kind === 'video' ? 'vidForm' : 'imgForm';
    const form = Object.assign({}, S.img.forms[kind] || {}, { model: d.id + '|' + d.quant });
    S.img.forms[kind] = form;
    try {
      const saved = JSON.parse(localStorage.getItem(store) || '{}');
      localStorage.setItem(store, JSON.stringify(Object.assign(saved && typeof saved === 'object' ? saved : {}, { model: form.model })));
    } catch (e) {
      // A broken stored form is replaced on the next save of the form.
    }
    go(kind);
  },
  pickComfy: async () => {
    let c;
    try {
      c = await call('pick_comfy_dir', {});
    } catch (e) {
      return;
    }
    if (!c) return;
    S.img.comfy = c;
    S.img.catalog = null;
    await loadImageData(true);
    if (c.ok) toast('已读取 ComfyUI 文件夹：认出 ' + finiteOr0(c.mains) + ' 个主体模型、' + finiteOr0(c.parts) + ' 个配套文件、' + finiteOr0(c.loras) + ' 个 LoRA');
    render();
  },
  clearComfy: async () => {
    try {
      await call('clear_comfy_dir', {});
    } catch (e) {
      return;
    }
    S.img.comfy = { dir: '', ok: false, mains: 0, parts: 0, loras: 0 };
    S.img.catalog = null;
    await loadImageData(true);
    toast('已不再使用 ComfyUI 文件夹（里面的文件没有任何改动）');
    render();
  },
  adoptImageModel: async (d) => {
    const R = S.run;
    if (R.adopting || !R.path) return;
    const chosen = d.chosen ? (document.getElementById('adoptSel') || {}).value || null : null;
    R.adopting = true;
    R.adoptError = '';
    render();
    let r;
    try {
      r = await invoke('adopt_image_model', { path: R.path, id: chosen });
    } catch (e) {
      R.adopting = false;
      const msg = errText(e);
      if (msg.startsWith('UNKNOWN_FAMILY|')) {
        R.adoptUnknown = true;
        if (!Array.isArray(S.img.catalog)) await loadImageData(false);
      } else {
        R.adoptError = msg;
      }
      render();
      return;
    }
    R.adopting = false;
    R.adoptUnknown = false;
    R.path = null;
    R.plan = null;
    await loadLocal();
    S.img.catalog = null;
    await loadImageData(true);
    S.modelsTab = 'image';
    S.img.sel[r.id] = r.quant;
    toast('已移到' + imgKindWord(r.kind) + '模型：' + r.name + ' ' + qName(r.quant) + '。缺的配套文件点「下载」补齐', 6000);
    go('models');
  },
});

// ---- Image and Video pages ------------------------------------------------------
// The forms, one generation at a time, the status line, the gallery of works;
// plus the pieces chat media and the Agent's media tools share (size tables,
// prompt rewriting, size and count guessing).

// ---- Size tables and the small rules of both pages ----------------------

const IMG_SIZES = [
  ['1:1', 1024, 1024], ['3:4', 896, 1152], ['4:3', 1152, 896], ['9:16', 768, 1344], ['16:9', 1344, 768],
];
const IMG_RES = [['1K', 1024 * 1024], ['2K', 2048 * 2048], ['4K', 4096 * 4096]];
const VID_SIZES = [
  ['横屏 480P', 832, 480, false], ['竖屏 480P', 480, 832, false],
  ['横屏 720P', 1280, 704, true], ['竖屏 720P', 704, 1280, true],
];
const VID_MAX_SECS = 20;
const KIND_WORD = { image: '画图', video: '视频' };

function kindOfPage() {
  return S.page === 'video' ? 'video' : 'image';
}

function snap64(v) {
  return Math.min(4096, Math.max(256, Math.round(v / 64) * 64));
}

function imgDims(f) {
  if (f.res === 'custom') return { w: snap64(Number(f.cw) || 1024), h: snap64(Number(f.ch) || 1024) };
  const size = IMG_SIZES.find((s) => s[0] === f.size) || IMG_SIZES[0];
  const res = IMG_RES.find((r) => r[0] === f.res) || IMG_RES[0];
  const r = size[1] / size[2];
  return { w: snap64(Math.sqrt(res[1] * r)), h: snap64(Math.sqrt(res[1] / r)) };
}

// The video length in whole seconds, 1..20; an empty, zero or unreadable value is 2.
function vidSecs(v) {
  const n = Number(v);
  if (v === '' || v == null || !Number.isFinite(n) || n === 0) return 2;
  return Math.min(VID_MAX_SECS, Math.max(1, Math.round(n)));
}

function vidFrames(secs, model) {
  return vidSecs(secs) * ((model && model.fps) || 16) + 1;
}

function vidSizesFor(model) {
  return VID_SIZES.filter((s) => !s[3] || (model && model.hd));
}

// Digits only (after trimming) are a seed; anything else asks for a random one.
function parseSeed(text) {
  const t = String(text == null ? '' : text).trim();
  return /^\d+$/.test(t) ? Number(t) : -1;
}

function fmtSecs(s) {
  const v = finiteOr0(s);
  if (v >= 60) return Math.floor(v / 60) + ' 分 ' + Math.round(v % 60) + ' 秒';
  return Math.round(v) + 's';
}

// ---- Forms ----------------------------------------------------------------

const FORM_PICTURES = ['initImage', 'endImage', 'refImages', 'refImage'];

function imgForm(kind) {
  const forms = S.img.forms;
  if (!forms[kind]) {
    const def = kind === 'video'
      ? { model: '', prompt: '', negative: '', size: '横屏 480P', steps: 0, seed: '', secs: 2, initImage: '', endImage: '', refImages: [] }
      : { model: '', prompt: '', negative: '', size: '1:1', steps: 0, count: 1, seed: '', strength: 0.6, refImage: '' };
    const stored = store.get(kind === 'video' ? 'vidForm' : 'imgForm', {});
    const f = Object.assign(def, stored && typeof stored === 'object' ? stored : {});
    // Pictures never survive a reload.
    f.initImage = '';
    f.endImage = '';
    f.refImages = [];
    f.refImage = '';
    forms[kind] = f;
  }
  return forms[kind];
}

function saveImgForm(kind) {
  const f = imgForm(kind);
  const copy = {};
  for (const [k, v] of Object.entries(f)) if (!FORM_PICTURES.includes(k)) copy[k] = v;
  store.set(kind === 'video' ? 'vidForm' : 'imgForm', copy);
}

function installedOf(kind) {
  return typeof installedImageModels === 'function' ? installedImageModels(kind) || [] : [];
}

function quantOf(it) {
  return (it && (it.q || it.quant)) || {};
}

function quantLabel(it) {
  const q = quantOf(it);
  if (q.label != null) return q.label;
  if (q.quant != null) return q.quant;
  return String(it.key || '').split('|').slice(1).join('|');
}

function qDisplay(label) {
  return typeof qName === 'function' ? qName(label) : label;
}

function curInstalled(kind) {
  const inst = installedOf(kind);
  const f = imgForm(kind);
  return inst.find((it) => it.key === f.model) || null;
}

function editModelHint() {
  return '想只改你说的地方（其余保持不变），请下载「Qwen-Image-Edit 改图」或「FLUX.2 klein」';
}

function activeLoras(f) {
  const have = new Set((S.img.loras || []).map((l) => l.name));
  return (f.loras || []).filter((l) => have.has(l.name) && Number(l.weight) !== 0)
    .map((l) => ({ name: l.name, weight: Number(l.weight) }));
}

// ---- Pictures in the browser ------------------------------------------------

function loadPicture(src) {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('图片读取失败'));
    img.src = src;
  });
}

function fitImage(dataUrl, w, h) {
  return loadPicture(dataUrl).then((img) => {
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    const g = c.getContext('2d');
    g.fillStyle = '#000';
    g.fillRect(0, 0, w, h);
    const s = Math.max(w / img.naturalWidth, h / img.naturalHeight);
    const dw = img.naturalWidth * s;
    const dh = img.naturalHeight * s;
    g.drawImage(img, (w - dw) / 2, (h - dh) / 2, dw, dh);
    return c.toDataURL('image/jpeg', 0.92);
  });
}

function refDims(width, height) {
  const r = width / height;
  const fit = (v) => Math.min(1536, Math.max(512, Math.round(v / 16) * 16));
  return { w: fit(Math.sqrt(1024 * 1024 * r)), h: fit(Math.sqrt((1024 * 1024) / r)) };
}

async function prepRef(dataUrl) {
  let img;
  try {
    img = await loadPicture(dataUrl);
  } catch (e) {
    throw '图片读取失败';
  }
  const { w, h } = refDims(img.naturalWidth, img.naturalHeight);
  return { w, h, data: await fitImage(dataUrl, w, h) };
}

async function toJpeg(dataUrl, max) {
  try {
    const img = await loadPicture(dataUrl);
    const s = Math.min(1, max / Math.max(img.naturalWidth, img.naturalHeight));
    const w = Math.max(8, Math.round((img.naturalWidth * s) / 8) * 8);
    const h = Math.max(8, Math.round((img.naturalHeight * s) / 8) * 8);
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    const g = c.getContext('2d');
    g.fillStyle = '#fff';
    g.fillRect(0, 0, w, h);
    g.drawImage(img, 0, 0, w, h);
    return c.toDataURL('image/jpeg', 0.92);
  } catch (e) {
    return '';
  }
}

// Only data URLs of pictures (and WebM video) from read_image reach a src.
function safeMediaSrc(v) {
  return typeof v === 'string' && /^data:(image\/[a-z+.-]+|video\/webm);base64,[A-Za-z0-9+/=]*$/i.test(v) ? v : '';
}

async function readThumb(path) {
  if (S.img.thumbs[path]) return S.img.thumbs[path];
  const url = await invoke('read_image', { path });
  S.img.thumbs[path] = url;
  return url;
}

// Sets every media box still waiting for its file, in document order.
async function fillThumbs() {
  const boxes = [...document.querySelectorAll('[data-thumb]')];
  for (const el of boxes) {
    const path = el.dataset.thumb;
    if (!path || el.dataset.filled) continue;
    try {
      const src = safeMediaSrc(await readThumb(path));
      if (src) {
        el.src = src;
        el.dataset.filled = '1';
      }
    } catch (e) {
      // The box stays empty.
    }
  }
  if (typeof fillCanvasThumbs === 'function') await fillCanvasThumbs();
}

// ---- Gallery --------------------------------------------------------------

function isWebm(p) {
  return /\.webm$/i.test(String(p || ''));
}

function historyOf(kind) {
  return (S.img.history || []).filter((r) => (r.kind || 'image') === kind).slice(0, 120);
}

function recByPath(p) {
  return (S.img.history || []).find((r) => r.path === p) || null;
}

function mediaBoxHtml(r) {
  const ratio = r.width && r.height ? r.width / r.height : 1;
  const media = isWebm(r.path)
    ? '<video data-thumb="' + esc(r.path) + '" muted loop autoplay playsinline></video><span class="badge">▶</span>'
    : '<img data-thumb="' + esc(r.path) + '" alt="">';
  return '<div class="gen-media" style="aspect-ratio:' + ratio + '" data-act="viewGen" data-path="' + esc(r.path) + '">' + media + '</div>';
}

function genCardHtml(r, kind) {
  let meta = esc(r.model) + ' · ' + esc(r.width) + '×' + esc(r.height);
  if (kind === 'video') {
    if (r.fps) meta += ' · ' + (r.frames / r.fps).toFixed(1) + ' 秒';
    meta += ' · 用时 ' + fmtSecs(r.secs);
  } else {
    meta += ' · ' + fmtSecs(r.secs);
  }
  return '<div class="gen-card">' + mediaBoxHtml(r) +
    '<div class="gen-prompt" title="' + esc(r.prompt) + '">' + esc(r.prompt) + '</div>' +
    '<div class="gen-meta">' + meta + '</div><div class="gen-links">' +
    '<a href="#" data-act="reuseGen" data-path="' + esc(r.path) + '" title="用它的提示词和种子">复用</a>' +
    '<a href="#" data-act="copyGenPrompt" data-path="' + esc(r.path) + '">复制提示词</a>' +
    '<a href="#" data-act="delGen" data-path="' + esc(r.path) + '">删除</a></div></div>';
}

function galleryHtml(kind) {
  const list = historyOf(kind);
  if (!list.length) {
    return '<div class="gen-empty"><div class="big">' + (kind === 'video' ? '🎬' : '🎨') + '</div><div>生成的' +
      (kind === 'video' ? '视频' : '图片') + '会显示在这里</div><div class="muted">同时自动保存在电脑上，点「打开作品文件夹」可以找到</div></div>';
  }
  return '<div class="gen-grid">' + list.map((r) => genCardHtml(r, kind)).join('') + '</div>';
}

// ---- Status line -------------------------------------------------------------

function elapsedText() {
  const s = Math.max(0, (Date.now() - (S.img.t0 || Date.now())) / 1000);
  if (s >= 60) return Math.floor(s / 60) + ' 分 ' + Math.floor(s % 60) + ' 秒';
  return Math.floor(s) + 's';
}

function imgStatusHtml(kind) {
  const im = S.img;
  if (im.error && (!im.errorKind || im.errorKind === kind)) {
    return '<div class="img-status err"><pre>' + esc(im.error) + '</pre><a href="#" data-act="showImgLog">查看完整日志</a></div>';
  }
  if (!im.busy || im.busyKind !== kind) return '';
  if (im.busy === 'loading') {
    return '<div class="img-status">正在加载' + KIND_WORD[kind] + '模型…（第一次要几十秒） ' + elapsedText() + '</div>';
  }
  const p = im.progress;
  let text = '正在生成' + (p ? ' · 第 ' + p[0] + '/' + p[1] + ' 步' : '…') + ' · ' + elapsedText();
  let bar = '';
  if (p && p[1]) bar = '<div class="bar thin"><i style="width:' + Math.round((p[0] / p[1]) * 100) + '%"></i></div>';
  return '<div class="img-status">' + esc(text) + bar + '</div>';
}

function refreshImgStatus() {
  for (const el of document.querySelectorAll('[data-img-status]')) el.innerHTML = imgStatusHtml(el.dataset.imgStatus);
}

if (typeof listen === 'function') {
  listen('image-progress', (e) => {
    if (Array.isArray(e.payload)) S.img.progress = e.payload;
    refreshImgStatus();
    if (typeof chatJobRefresh === 'function') chatJobRefresh();
  });
}

// ---- The page ----------------------------------------------------------------

function imgHead(kind) {
  const word = KIND_WORD[kind];
  let h = '<div class="page-head"><h2>' + (kind === 'video' ? '生成视频' : '画图') + '</h2>';
  if (kind === 'image') {
    h += '<div class="tabs"><button class="tab' + (S.img.mode !== 'canvas' ? ' on' : '') + '" data-act="imgMode" data-mode="form">表单</button>' +
      '<button class="tab' + (S.img.mode === 'canvas' ? ' on' : '') + '" data-act="imgMode" data-mode="canvas">画布</button></div>';
  }
  h += '<div class="sp"></div>';
  if (S.img.status && S.img.status.running) {
    h += '<button class="btn" data-act="stopImage" title="释放模型占用的显存">停止' + word + '引擎</button>';
  }
  h += '<button class="btn" data-act="openImagesDir">打开作品文件夹</button>' +
    '<button class="btn" data-act="go" data-page="models" data-tab="image">下载' + word + '模型</button></div>';
  return h;
}

function modelOptionLabel(it, kind) {
  const m = it.model || {};
  let t = (m.name || m.id) + ' · ' + qDisplay(quantLabel(it));
  if (kind === 'image' && m.edit_only) t += '（只能改图）';
  else if (kind === 'image' && m.edit) t += '（能画也能改图）';
  return t;
}

function modelSelectHtml(kind, inst, f, change = 'imgModel') {
  return '<select data-change="' + change + '" data-kind="' + kind + '">' +
    inst.map((it) => '<option value="' + esc(it.key) + '"' + (it.key === f.model ? ' selected' : '') + '>' + esc(modelOptionLabel(it, kind)) + '</option>').join('') +
    '</select>';
}

// Whether a needed picture is missing for this model.
function refMissing(kind, f, m) {
  if (!m) return false;
  if (kind === 'video') return (m.edit_only && !f.initImage) || (m.refs > 0 && !(f.refImages || []).length);
  return !!(m.edit_only && !f.refImage);
}

function genButtonState(kind, f, m) {
  const im = S.img;
  const otherBusy = im.busy && im.busyKind !== kind;
  const missing = refMissing(kind, f, m);
  let label = '生成';
  if (otherBusy) label = '正在生成图片…';
  else if (missing) label = kind === 'video' ? (m.edit_only && !f.initImage ? '先上传第一帧图片' : '先上传参考图片') : '先选一张要修改的图片';
  else if (kind === 'image' && f.refImage) label = m && m.edit ? '修改图片' : '按参考图重画';
  const enabled = !!String(f.prompt || '').trim() && !otherBusy && !missing;
  return { label, enabled };
}

function genButtonHtml(kind, f, m) {
  const im = S.img;
  if (im.busy && im.busyKind === kind) {
    return '<button class="btn danger wide" data-act="' + (kind === 'video' ? 'cancelVideo' : 'stopImage') + '">停止</button>';
  }
  const st = genButtonState(kind, f, m);
  return '<button class="btn primary wide" id="genBtn" data-act="genMedia" data-kind="' + kind + '"' + (st.enabled ? '' : ' disabled') + '>' + esc(st.label) + '</button>';
}

function sizeFieldHtml(kind, f, m) {
  if (kind === 'video') {
    const allowed = vidSizesFor(m);
    if (!allowed.some((s) => s[0] === f.size)) f.size = allowed[0][0];
    return '<label>画面尺寸</label><div class="opts">' + allowed.map((s) =>
      '<button class="opt' + (s[0] === f.size ? ' on' : '') + '" title="' + s[1] + '×' + s[2] + '" data-act="imgField" data-kind="video" data-field="size" data-value="' + esc(s[0]) + '">' + esc(s[0]) + '</button>').join('') + '</div>';
  }
  if (f.refImage) return '<label>画面比例</label><div class="muted">跟随参考图片的比例</div>';
  const res = f.res || '1K';
  let h = '<label>画面比例和清晰度</label>';
  if (res !== 'custom') {
    h += '<div class="opts">' + IMG_SIZES.map((s) => '<button class="opt' + (s[0] === f.size ? ' on' : '') + '" data-act="imgField" data-kind="image" data-field="size" data-value="' + s[0] + '">' + s[0] + '</button>').join('') + '</div>';
  }
  h += '<div class="opts">' + [['1K', '1K'], ['2K', '2K'], ['4K', '4K'], ['custom', '自定义']].map(([v, t]) =>
    '<button class="opt' + (v === res ? ' on' : '') + '" data-act="imgRes" data-value="' + v + '">' + t + '</button>').join('') + '</div>';
  if (res === 'custom') {
    h += '<div class="row"><input type="number" min="256" max="4096" step="64" value="' + esc(f.cw == null ? 1024 : f.cw) + '" data-change="imgNum" data-kind="image" data-field="cw">' +
      '<input type="number" min="256" max="4096" step="64" value="' + esc(f.ch == null ? 1024 : f.ch) + '" data-change="imgNum" data-kind="image" data-field="ch"></div>';
  }
  const d = imgDims(f);
  let help = '实际尺寸 ' + d.w + '×' + d.h;
  if (d.w * d.h > 6000000) help += '。4K 出图比 1K 慢十几倍、显存占用也大很多，建议先用 1K 出满意的图，再用同样的种子出 4K';
  else if (d.w * d.h > 2500000) help += '。2K 比 1K 慢 3–4 倍';
  if (res === 'custom') help += '（宽高会自动取 64 的倍数）';
  return h + '<div class="help">' + help + '</div>';
}

function loraPanelHtml(kind, f) {
  const all = S.img.loras || [];
  const sel = (f.loras || []).filter((l) => all.some((x) => x.name === l.name));
  let h = '<details' + (sel.length ? ' open' : '') + '><summary>LoRA' + (sel.length ? '（已选 ' + sel.length + ' 个）' : '（可选）') + '</summary>';
  for (const l of sel) {
    h += '<div class="lora-row"><span>' + esc(l.name) + '</span><input type="range" min="0" max="1.5" step="0.05" value="' + esc(l.weight) +
      '" data-change="loraWeight" data-kind="' + kind + '" data-name="' + esc(l.name) + '"><b>' + Number(l.weight).toFixed(2) + '</b>' +
      '<a href="#" data-act="loraRemove" data-kind="' + kind + '" data-name="' + esc(l.name) + '">✕</a></div>';
  }
  const others = all.filter((x) => !sel.some((l) => l.name === x.name));
  h += '<select data-change="loraAdd" data-kind="' + kind + '"><option value="">＋ 选一个 LoRA…</option>' +
    others.map((x) => '<option value="' + esc(x.name) + '">' + esc(x.name) + '（' + esc(fmtSize(x.size)) + '）</option>').join('') + '</select>';
  h += '<div class="row"><button class="btn" data-act="importLora" data-kind="' + kind + '">导入 LoRA 文件</button><button class="btn" data-act="openLoraDir">打开 LoRA 文件夹</button></div>';
  h += '<div class="help">LoRA 要和当前模型配套（' + (kind === 'video' ? '例如 Wan2.2 的 LoRA 只能配 Wan2.2' : '例如 FLUX 的 LoRA 只能配 FLUX') + '），否则没效果或报错。强度一般 0.6–1。</div></details>';
  return h;
}

function picFieldHtml(label, src, removeField, kind, uploadLabel, act) {
  if (src) {
    return '<label>' + label + '</label><div class="ref-pic"><img src="' + esc(safeMediaSrc(src)) + '" alt=""><a href="#" data-act="imgField" data-kind="' + kind + '" data-field="' + removeField + '" data-value="">去掉</a></div>';
  }
  return '<label>' + label + '</label><button class="btn wide" data-act="' + act + '" data-kind="' + kind + '" data-field="' + removeField + '">' + uploadLabel + '</button>';
}

function imageFieldsHtml(f, m) {
  const steps = f.steps || (m && m.steps) || '';
  let h = '<div class="row3"><div><label>步数</label><input type="number" min="1" max="60" value="' + esc(steps) + '" data-change="imgNum" data-kind="image" data-field="steps"></div>' +
    '<div><label>张数</label><select data-change="imgNum" data-kind="image" data-field="count">' + [1, 2, 3, 4].map((n) => '<option' + (Number(f.count || 1) === n ? ' selected' : '') + '>' + n + '</option>').join('') + '</select></div>' +
    '<div><label>种子</label><input type="text" placeholder="随机" value="' + esc(f.seed) + '" data-change="imgText" data-kind="image" data-field="seed"></div></div>';
  const canEdit = !!(m && m.edit);
  h += picFieldHtml(m && m.edit_only ? '要修改的图片' : '参考图片（可选）', f.refImage, 'refImage', 'image',
    canEdit ? '上传一张图片，用一句话修改它' : '上传一张图片，在它的基础上重画', 'pickRef');
  if (canEdit) h += '<div class="help">例如：把背景换成海边 / 给她戴上墨镜 / 把图里的字改成“新年快乐”。</div>';
  else if (!f.refImage) h += '<div class="help">' + editModelHint() + '。</div>';
  if (f.refImage && !canEdit) {
    const s = f.strength == null ? 0.6 : Number(f.strength);
    h += '<label>重画幅度：<b>' + Math.round(s * 100) + '</b>%（越大越不像原图）</label><input type="range" min="0.2" max="0.95" step="0.05" value="' + s + '" data-change="imgNum" data-kind="image" data-field="strength">';
  }
  return h;
}

function videoFieldsHtml(f, m) {
  const steps = f.steps || (m && m.steps) || '';
  let h = '<div class="row3"><div><label>步数</label><input type="number" min="1" max="60" value="' + esc(steps) + '" data-change="imgNum" data-kind="video" data-field="steps"></div>' +
    '<div><label>时长（秒）</label><input type="number" min="1" max="20" step="1" value="' + esc(f.secs) + '" data-change="vidSecs"></div>' +
    '<div><label>种子</label><input type="text" placeholder="随机" value="' + esc(f.seed) + '" data-change="imgText" data-kind="video" data-field="seed"></div></div>';
  if (m && m.i2v) {
    h += picFieldHtml('第一帧图片' + (m.edit_only ? '（必填）' : '（可选）'), f.initImage, 'initImage', 'video', '上传一张图片，让它动起来', 'pickFrame');
    h += '<div class="help">' + (m.edit_only ? '这个模型是图生视频：上传一张图片，再描述它怎么动。' : '不上传就是根据文字生成视频。') +
      (m.audio ? '会同时生成声音，可以在描述里写对白、音效或背景音乐。' : '') + '</div>';
  }
  if (m && m.end_frame) h += picFieldHtml('最后一帧图片（可选）', f.endImage, 'endImage', 'video', '上传最后一帧（首尾帧：从第一帧变到这一帧）', 'pickFrame');
  if (m && m.refs > 0) {
    h += '<label>参考图片（1–' + m.refs + ' 张，必填）</label><div class="ref-tiles">' +
      (f.refImages || []).map((src, i) => '<div class="ref-pic"><img src="' + esc(safeMediaSrc(src)) + '" alt=""><a href="#" data-act="vidRefRemove" data-i="' + i + '">✕</a></div>').join('') +
      ((f.refImages || []).length < m.refs ? '<button class="btn tile" data-act="pickVidRefs">＋</button>' : '') + '</div>' +
      '<div class="help">上传人物、商品或场景的照片（可以一次选多张），再在描述里说他们在视频里做什么，例如：图 1 的女孩拿着图 2 的杯子在图 3 的咖啡馆里喝咖啡。' + (m.audio ? '会同时生成声音。' : '') + '</div>';
  }
  h += '<div class="help">时长可以填 1–' + VID_MAX_SECS + ' 秒。视频生成比较慢：4090 上 2 秒视频大约需要 1–3 分钟，时长翻倍耗时和显存占用也会明显增加。' +
    (m && String(m.id || '').startsWith('wan') ? 'Wan 模型按 5 秒左右训练，超过 5 秒画面可能变差。' : '') + '</div>';
  return h;
}

function pageImage() {
  const kind = kindOfPage();
  const im = S.img;
  const title = kind === 'video' ? '视频' : '画图';
  if (im.catalog == null || im.engine === undefined) {
    return '<div class="page img-page"><h2>' + title + '</h2><div class="muted">正在读取…</div></div>';
  }
  const head = imgHead(kind);
  const inst = installedOf(kind);
  if (!im.engine || !inst.length) {
    let body = '';
    if (!im.engine && typeof imgEngineNotice === 'function') body += imgEngineNotice();
    if (!inst.length && typeof imgNoModel === 'function') body += imgNoModel(kind, false);
    return '<div class="page img-page">' + head + body + '</div>';
  }
  const f = imgForm(kind);
  if (!inst.some((it) => it.key === f.model)) f.model = inst[0].key;
  const cur = inst.find((it) => it.key === f.model);
  if (kind === 'image' && im.mode === 'canvas' && typeof pageCanvas === 'function') return pageCanvas(head, inst, f, cur);
  const m = cur.model || {};
  let form = '<label>模型</label>' + modelSelectHtml(kind, inst, f);
  form += '<label>' + (kind === 'video' ? '描述视频里发生的事' : '描述你想要的画面') + '</label>' +
    '<textarea rows="4" data-change="imgText" data-input="imgPrompt" data-kind="' + kind + '" data-field="prompt">' + esc(f.prompt) + '</textarea>' +
    '<div class="help">' + (m.id === 'flux1-schnell' ? 'FLUX 对英文提示词效果最好。' : '可以直接写中文。') +
    (kind === 'video' ? '写清楚主体、动作、镜头和氛围，效果更好。' : '写清楚主体、场景、风格、光线，效果更好。') + '</div>';
  form += '<details' + (f.negative ? ' open' : '') + '><summary>不想出现的内容（反向提示词）</summary><textarea rows="2" data-change="imgText" data-kind="' + kind + '" data-field="negative">' + esc(f.negative) + '</textarea></details>';
  form += sizeFieldHtml(kind, f, m);
  form += loraPanelHtml(kind, f);
  form += kind === 'video' ? videoFieldsHtml(f, m) : imageFieldsHtml(f, m);
  form += genButtonHtml(kind, f, m);
  form += '<div data-img-status="' + kind + '">' + imgStatusHtml(kind) + '</div>';
  return '<div class="page img-page">' + head + '<div class="img-cols"><div class="img-form">' + form + '</div><div class="img-gallery">' + galleryHtml(kind) + '</div></div></div>';
}

// ---- Generation --------------------------------------------------------------

function findInstalled(kind, key) {
  return installedOf(kind).find((it) => it.key === key) || null;
}

function engineHas(it) {
  const st = S.img.status || {};
  return !!(st.running && st.ready && st.model === (it.model || {}).id && st.quant === quantLabel(it));
}

// A command of the page's running job. Its failure is toasted like any
// command's, unless the user stopped the job meanwhile: killing the engine
// makes the request in flight fail with the engine's own words.
async function jobCall(name, args, token) {
  try {
    return await invoke(name, args);
  } catch (e) {
    const text = errText(e);
    if (S.img.busy && S.img.job === token && text !== '已取消') toast(text.split(/\r?\n/)[0], 5000);
    throw e;
  }
}

// Starts the engine for this model unless it already runs it.
async function ensureImageEngine(it, token) {
  if (engineHas(it)) return;
  S.img.busy = 'loading';
  if (typeof render === 'function') render();
  S.img.status = await jobCall('start_image', { id: (it.model || {}).id, quant: quantLabel(it) }, token);
  try {
    S.server = await invoke('server_status', {});
  } catch (e) {
    // The chat status is refreshed on its next poll.
  }
}

async function askYes(text) {
  if (typeof confirmText === 'function') return confirmText(text);
  return !!(await confirm(text));
}

function jobBusy() {
  return !!S.img.busy;
}

// The page-wide job state belongs to the job that set it last. A job ends
// it only while it is still its own: a stopped job's request may fail after
// the next job has begun, and a refused job never had it.
function endJob(token) {
  if (token && S.img.job !== token) return;
  S.img.busy = '';
  S.img.progress = null;
  S.img.job = null;
}

// Takes the page-wide job state for this job, or fails with the words of the
// job that holds it.
function claimJob(token, phase, kind, refusal) {
  if (S.img.busy && S.img.job !== token) throw refusal;
  S.img.busy = phase;
  S.img.busyKind = kind;
  S.img.job = token;
}

async function refreshImageStatus() {
  try {
    S.img.status = await invoke('image_status', {});
  } catch (e) {
    S.img.status = {};
  }
}

async function genMedia(kind) {
  const f = imgForm(kind);
  const it = findInstalled(kind, f.model);
  if (!it || !String(f.prompt || '').trim() || jobBusy()) return;
  const m = it.model || {};
  if (S.server && S.server.running) {
    if (!(await askYes((kind === 'video' ? '生成视频' : '画图') + '需要占用显存，先停止正在运行的对话模型吗？\n（完成以后可以在「运行」页重新启动）'))) return;
    if (jobBusy()) return;
  }
  const im = S.img;
  const token = {};
  im.job = token;
  im.error = '';
  im.errorKind = '';
  im.progress = null;
  im.busyKind = kind;
  im.t0 = Date.now();
  const timer = setInterval(refreshImgStatus, 1000);
  try {
    await ensureImageEngine(it, token);
    if (im.job !== token) throw '已停止';
    im.busy = 'generating';
    // The engine draws bars while it loads too; the steps start afresh.
    im.progress = null;
    im.t0 = Date.now();
    render();
    const seed = parseSeed(f.seed);
    const steps = Number(f.steps) || m.steps || 20;
    let recs;
    if (kind === 'video') {
      const size = vidSizesFor(m).find((s) => s[0] === f.size) || VID_SIZES[0];
      recs = await jobCall('generate_video', {
        req: {
          prompt: String(f.prompt).trim(), negative_prompt: String(f.negative || '').trim(), width: size[1], height: size[2],
          steps, frames: vidFrames(f.secs, m), seed,
          init_image: m.i2v && f.initImage ? f.initImage : null,
          end_image: m.end_frame && f.endImage ? f.endImage : null,
          ref_images: m.refs > 0 ? f.refImages || [] : [],
          loras: activeLoras(f),
        },
      }, token);
    } else {
      let { w, h } = imgDims(f);
      let ref = null;
      if (f.refImage) {
        const p = await prepRef(f.refImage);
        w = p.w;
        h = p.h;
        ref = p.data;
      }
      if (im.job !== token) throw '已停止';
      recs = await jobCall('generate_image', {
        req: {
          prompt: String(f.prompt).trim(), negative_prompt: String(f.negative || '').trim(), width: w, height: h, steps,
          cfg_scale: m.cfg || 7, seed, count: Number(f.count) || 1, ref_image: ref,
          strength: f.strength == null ? 0.6 : Number(f.strength), loras: activeLoras(f),
        },
      }, token);
    }
    im.history = (recs || []).concat(im.history || []);
    if (kind === 'video') toast('视频生成好了');
  } catch (e) {
    // A job the user stopped has already cleared the state; its error is not shown.
    if (im.busy && im.job === token) {
      im.error = errText(e).split(/\r?\n/).slice(0, 14).join('\n');
      im.errorKind = kind;
    }
  } finally {
    clearInterval(timer);
    endJob(token);
    await refreshImageStatus();
    render();
    settle(fillThumbs());
  }
}

async function stopImage() {
  // The job ends before the engine goes: its request fails the moment the
  // engine is killed, maybe before the stop answers, and that failure is
  // the stop's doing, not an error to show.
  if (S.img.busy) {
    S.img.error = '已停止';
    S.img.errorKind = S.img.busyKind;
  }
  endJob();
  try {
    await call('stop_image');
  } catch (e) {
    // Reported by the wrapper.
  }
  S.img.status = {};
  render();
}

async function cancelVideo() {
  if (S.img.busy === 'loading') return stopImage();
  try {
    await call('cancel_video');
  } catch (e) {
    // Reported by the wrapper.
  }
  toast('正在取消…');
}

async function showImgLog() {
  let lines = [];
  try {
    lines = await invoke('image_logs', {});
  } catch (e) {
    lines = [];
  }
  const text = Array.isArray(lines) && lines.length ? lines.join('\n') : '还没有日志';
  openModal({
    step: 'custom',
    wide: true,
    html: () => '<h3>画图 / 视频引擎日志</h3><pre class="log-block" translate="no">' + esc(text) + '</pre>' +
      '<div class="modal-actions"><button class="btn" data-act="copyImgLog">复制日志</button><button class="btn primary" data-act="closeModal">关闭</button></div>',
    text,
  });
}

// ---- Gallery actions ------------------------------------------------------------

function openVideo(src) {
  const layer = document.createElement('div');
  layer.className = 'full-view video-view';
  layer.innerHTML = '<video controls autoplay loop></video><button class="close" aria-label="关闭">✕</button>';
  const v = layer.querySelector('video');
  v.src = safeMediaSrc(src);
  const close = () => {
    v.pause();
    layer.remove();
  };
  layer.addEventListener('click', (e) => {
    if (e.target === layer || e.target.classList.contains('close')) close();
  });
  document.body.appendChild(layer);
}

async function viewGen(path) {
  const r = recByPath(path);
  if (isWebm(path)) {
    try {
      openVideo(await readThumb(path));
    } catch (e) {
      // Reported by the wrapper.
    }
    return;
  }
  const kind = (r && r.kind) || 'image';
  const list = historyOf(kind).filter((x) => !isWebm(x.path));
  const pics = [];
  for (const x of list) {
    let src = S.img.thumbs[x.path];
    if (!src) {
      try {
        src = await readThumb(x.path);
      } catch (e) {
        continue;
      }
    }
    pics.push({ data: safeMediaSrc(src), name: String(x.prompt || '').slice(0, 40), path: x.path });
  }
  const at = Math.max(0, pics.findIndex((p) => p.path === path));
  if (typeof openViewer === 'function' && pics.length) openViewer(pics, at);
}

function reuseGen(path, open) {
  const r = recByPath(path);
  if (!r) return;
  const kind = r.kind || 'image';
  const f = imgForm(kind);
  f.prompt = r.prompt || '';
  f.negative = r.negative_prompt || '';
  f.seed = String(r.seed);
  f.steps = r.steps;
  if (kind === 'video') {
    const s = VID_SIZES.find((x) => x[1] === r.width && x[2] === r.height);
    if (s) f.size = s[0];
    if (r.fps) f.secs = Math.max(1, Math.round(r.frames / r.fps));
  } else {
    const s = IMG_SIZES.find((x) => x[1] === r.width && x[2] === r.height);
    if (s) {
      f.size = s[0];
      f.res = '1K';
    } else {
      f.res = 'custom';
      f.cw = r.width;
      f.ch = r.height;
    }
  }
  saveImgForm(kind);
  if (open) {
    if (kind === 'image') S.img.mode = 'form';
    go(kind);
    toast('已填入它的提示词和种子，可以调整后重新生成');
  } else {
    render();
    toast('已填入它的提示词和种子');
  }
}

async function delGen(path) {
  if (!(await askYes('删除这个作品？（电脑上的文件也会删除）'))) return;
  try {
    await call('delete_image', { path });
  } catch (e) {
    return;
  }
  S.img.history = (S.img.history || []).filter((r) => r.path !== path);
  render();
  settle(fillThumbs());
}

function pickPicture(accept, multiple) {
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = accept;
    input.multiple = !!multiple;
    input.addEventListener('change', async () => {
      const out = [];
      for (const file of input.files || []) {
        out.push(await new Promise((r) => {
          const fr = new FileReader();
          fr.onload = () => r(String(fr.result || ''));
          fr.onerror = () => r('');
          fr.readAsDataURL(file);
        }));
      }
      resolve(out.filter(Boolean));
    });
    input.click();
  });
}

Object.assign(actions, {
  imgMode: (d) => {
    S.img.mode = d.mode === 'canvas' ? 'canvas' : 'form';
    store.set('imgMode', S.img.mode);
    render();
    settle(fillThumbs());
  },
  genMedia: (d) => genMedia(d.kind === 'video' ? 'video' : 'image'),
  stopImage: () => stopImage(),
  cancelVideo: () => cancelVideo(),
  showImgLog: () => showImgLog(),
  copyImgLog: async () => {
    try {
      await navigator.clipboard.writeText((S.modal && S.modal.text) || '');
      toast('日志已复制');
    } catch (e) {
      // No clipboard in this window.
    }
  },
  openImagesDir: () => settle(call('open_images_dir').catch(() => {})),
  viewGen: (d) => viewGen(d.path),
  reuseGen: (d) => reuseGen(d.path, d.open === '1'),
  copyGenPrompt: async (d) => {
    const r = recByPath(d.path);
    try {
      await navigator.clipboard.writeText((r && r.prompt) || '');
      toast('已复制提示词');
    } catch (e) {
      // No clipboard in this window.
    }
  },
  delGen: (d) => delGen(d.path),
  imgField: (d) => {
    const f = imgForm(d.kind);
    f[d.field] = d.value;
    saveImgForm(d.kind);
    render();
  },
  imgRes: (d) => {
    const f = imgForm('image');
    if (d.value === 'custom' && f.res !== 'custom') {
      const cur = imgDims(f);
      f.cw = cur.w;
      f.ch = cur.h;
    }
    f.res = d.value;
    saveImgForm('image');
    render();
  },
  pickRef: async () => {
    const [pic] = await pickPicture('image/png,image/jpeg,image/webp,image/bmp', false);
    if (!pic) return;
    let small = '';
    try {
      small = typeof makeThumb === 'function' ? await makeThumb(pic, 2048) : '';
    } catch (e) {
      small = '';
    }
    imgForm('image').refImage = small || pic;
    render();
  },
  pickFrame: async (d) => {
    const [pic] = await pickPicture('image/png,image/jpeg,image/webp', false);
    if (!pic) return;
    const f = imgForm('video');
    const size = VID_SIZES.find((s) => s[0] === f.size) || VID_SIZES[0];
    try {
      f[d.field === 'endImage' ? 'endImage' : 'initImage'] = await fitImage(pic, size[1], size[2]);
    } catch (e) {
      toast('图片读取失败');
    }
    render();
  },
  pickVidRefs: async () => {
    const f = imgForm('video');
    const it = findInstalled('video', f.model);
    const max = (it && it.model && it.model.refs) || 4;
    for (const pic of await pickPicture('image/png,image/jpeg,image/webp,image/bmp', true)) {
      if ((f.refImages || []).length >= max) break;
      const j = await toJpeg(pic, 1024);
      if (j) f.refImages = (f.refImages || []).concat([j]);
    }
    render();
  },
  vidRefRemove: (d) => {
    const f = imgForm('video');
    f.refImages = (f.refImages || []).filter((_, i) => i !== Number(d.i));
    render();
  },
  loraRemove: (d) => {
    const f = imgForm(d.kind);
    f.loras = (f.loras || []).filter((l) => l.name !== d.name);
    saveImgForm(d.kind);
    render();
  },
  importLora: async (d) => {
    let names;
    try {
      names = await call('import_lora');
    } catch (e) {
      return;
    }
    if (!Array.isArray(names) || !names.length) return;
    try {
      S.img.loras = await invoke('list_loras', {});
    } catch (e) {
      // The old list stays.
    }
    const f = imgForm(d.kind);
    f.loras = f.loras || [];
    for (const n of names) {
      const name = String(n).replace(/\.[^.]*$/, '');
      if (!f.loras.some((l) => l.name === name)) f.loras.push({ name, weight: 1 });
    }
    saveImgForm(d.kind);
    toast(S.img.status && S.img.status.running
      ? '已导入。正在运行的引擎要重启后才能用新的 LoRA：点右上角「停止引擎」，下次生成会自动重新加载'
      : '已导入 LoRA');
    render();
  },
  openLoraDir: async () => {
    try {
      await call('open_path', { path: await call('lora_dir_path') });
    } catch (e) {
      // Reported by the wrapper.
    }
  },
});

Object.assign(changeHandlers, {
  imgModel: (el) => {
    imgForm(el.dataset.kind).model = el.value;
    saveImgForm(el.dataset.kind);
    render();
  },
  imgText: (el) => {
    imgForm(el.dataset.kind)[el.dataset.field] = el.value;
    saveImgForm(el.dataset.kind);
  },
  imgNum: (el) => {
    imgForm(el.dataset.kind)[el.dataset.field] = el.value;
    saveImgForm(el.dataset.kind);
    render();
  },
  vidSecs: (el) => {
    const f = imgForm('video');
    f.secs = vidSecs(el.value);
    el.value = f.secs;
    saveImgForm('video');
  },
  loraAdd: (el) => {
    if (!el.value) return;
    const f = imgForm(el.dataset.kind);
    f.loras = f.loras || [];
    if (!f.loras.some((l) => l.name === el.value)) f.loras.push({ name: el.value, weight: 1 });
    saveImgForm(el.dataset.kind);
    render();
  },
  loraWeight: (el) => {
    const f = imgForm(el.dataset.kind);
    const l = (f.loras || []).find((x) => x.name === el.dataset.name);
    if (l) l.weight = Math.min(2, Math.max(-2, Number(el.value) || 0));
    saveImgForm(el.dataset.kind);
    render();
  },
});

// Typing the prompt: kept at once, and only the button's state follows.
Object.assign(inputHandlers, {
  imgPrompt: (el) => {
    const kind = el.dataset.kind;
    const f = imgForm(kind);
    f.prompt = el.value;
    saveImgForm(kind);
    const it = findInstalled(kind, f.model);
    const b = document.getElementById('genBtn');
    if (b) b.disabled = !genButtonState(kind, f, it && it.model).enabled;
  },
});

// ---- Media from words: chat media and the Agent's media tools ------------------

const MEDIA_ASK = /(能|会|可以|支持|怎么|如何|怎样)(画图|画画|生成图片|生成视频|做视频|画)/;
const VID_VERB = /(生成|制作|创作|渲染|做|拍|来|变成|转成|做成)[^，。！？?\n]{0,14}(视频|动画|短片|动图)|动起来/;
const VID_NEG = /文案|脚本|剧本|分镜|方案|标题|大纲|剪辑|代码|教程|推荐|软件|工具|网站|总结|字幕|下载|是什么|为什么|区别/;
const EDIT_VERB = /改|换|变|去掉|去除|删掉|删除|移除|擦掉|抹掉|加上|加个|加一|添加|增加|放上|调|修|抠|替换|上色|风格|背景|衣服|发型|颜色|美颜|瘦|胖|修复|清晰|水印|[Pp]图|[Pp]掉|戴上|穿上|拿着|更亮|更暗|亮一点|暗一点/;
const EDIT_ASK = /是什么|写了什么|写的什么|多少|识别|看看|看下|看一下|分析|描述|翻译|总结|提取|哪|怎么|如何|为什么|解释|告诉我|能不能|可以吗|吗[？?]?$|[？?]/;
const IMG_NEG = /这张|这幅|这个图|图中|图里|上面|附件|图表|流程图|思维导图|架构图|示意图|结构图|拓扑图|折线|柱状|饼图|甘特|代码|表格|脚本|python|html|svg|css|javascript|mermaid|plantuml|excel|ppt|word|教程|提示词|prompt|软件|工具|网站|推荐|文案|方案|原理|是什么|为什么|区别|意思/i;
const CMD_RE = /^\/(改图|改|edit|画|图|image|img|draw|视频|video)(\s+|$)/i;

// "edit" when the words ask to change a picture; anything else makes a new one.
// attachments: [{ kind: 'image' | 'text' ... }]; lastIsPicture: the last answer is a finished picture.
function detectMediaIntent(text, attachments, lastIsPicture) {
  const t = String(text || '').trim();
  const cmd = t.match(CMD_RE);
  if (cmd) return /^(改图|改|edit)$/i.test(cmd[1]) ? 'edit' : 'image';
  if (!t || t.length > 300 || (MEDIA_ASK.test(t) && /吗|？|\?/.test(t))) return 'chat';
  const list = attachments || [];
  const isPic = (a) => a && (a.kind === 'image' || (typeof isPicture === 'function' && isPicture(a)));
  if (list.some((a) => a && !isPic(a))) return 'chat';
  if (VID_VERB.test(t) && !VID_NEG.test(t)) return 'video';
  if (list.some(isPic)) return EDIT_VERB.test(t) && !EDIT_ASK.test(t) ? 'edit' : 'image';
  if (lastIsPicture && t.length <= 80 && EDIT_VERB.test(t) && !EDIT_ASK.test(t) && !IMG_NEG.test(t) &&
      !/^(请|你)?(再|重新|另外)(画|来|生成|做)/.test(t)) return 'edit';
  return 'image';
}

function stripCmd(text) {
  return String(text || '').replace(/^\/(改图|改|edit|画|图|image|img|draw|视频|video)\s*/i, '').trim();
}

// Blanks are allowed between the pieces ("画 3 张").
const COUNT_PHRASE = /[，,。\s]*(画|生成|来|做)?\s*([1-4一两二三四几])\s*(张|幅|个版本)[，,。]?/g;
const LENGTH_PHRASE = /[，,。\s]*\d+(\.\d+)?\s*秒钟?的?/g;
const REQUEST_PHRASE = /^(请|麻烦)?你?(帮我|给我|帮忙|再)?(画|绘制|生成|制作|做)[一个张幅段部条只]*(图片|图|视频)?[，,：:]?/;
const FOLLOW_ON = /^(再|换|改|把它|把这|继续|同样|一样|还是|背景|颜色|风格)/;

// The prompt used when no model rewrites it.
function mediaFallbackPrompt(text, prev, edit, join) {
  if (edit) return stripCmd(text);
  let raw = stripCmd(text).replace(COUNT_PHRASE, '').replace(LENGTH_PHRASE, '').trim().replace(REQUEST_PHRASE, '').trim();
  if (!raw) raw = stripCmd(text);
  if (prev && (join || FOLLOW_ON.test(raw))) return prev + '，' + raw;
  return raw;
}

// A model's answer without its label and quote marks; null when unusable.
function cleanRewrite(answer) {
  let t = String(answer || '').trim();
  t = t.replace(/^(提示词|指令|编辑指令|prompt|instruction)\s*[:：]\s*/i, '');
  t = t.replace(/^["“「]/, '').replace(/["”」]$/, '').trim();
  const n = [...t].length;
  return n >= 2 && n < 1500 ? t : null;
}

async function rewriteMediaPrompt(kind, text, prev, english, edit, join) {
  let raw = stripCmd(text).replace(COUNT_PHRASE, '').replace(LENGTH_PHRASE, '').trim().replace(REQUEST_PHRASE, '').trim();
  if (!raw) raw = stripCmd(text);
  const fallback = mediaFallbackPrompt(text, prev, edit, join);
  const ready = typeof srcReady === 'function' && srcReady();
  if (!ready || typeof llmComplete !== 'function') return fallback;
  const keepPrev = edit ? '' : prev;
  let sys;
  if (edit) {
    sys = ['你是图片编辑指令助手。用户要修改一张已有的图片，把他的要求改写成一句清晰、具体的图片编辑指令：只说要改什么、改成什么样，其余部分保持不变，不要描述整张图，不超过 60 字。',
      english ? '指令必须用英文。' : '指令用中文。', '用户要求图里出现的文字原样保留。只输出指令本身，不要解释，不要加引号或前缀。'];
  } else {
    sys = [kind === 'video'
      ? '你是视频生成提示词助手。把用户的需求改写成一段给文生视频模型用的提示词：写清主体、动作、场景、镜头运动、光线和风格，60 到 120 字。'
      : '你是画图提示词助手。把用户的需求改写成一段给文生图模型用的提示词：写清主体、场景、构图、风格、光线和细节，50 到 120 字。',
    english ? '提示词必须用英文。' : '提示词用中文。',
    '如果用户要的是在上一张基础上修改，就在上一次的提示词上改。用户要求画面里出现的文字原样保留。',
    '只输出提示词本身，不要解释，不要加引号或前缀。'];
  }
  const user = (keepPrev ? '上一次的提示词：' + keepPrev + '\n\n' : '') + '用户的需求：' + raw;
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), 40000);
  try {
    const answer = await llmComplete([{ role: 'system', content: sys.join('\n') }, { role: 'user', content: user }],
      { maxTokens: 400, temperature: 0.6, signal: ctl.signal });
    return cleanRewrite(answer) || fallback;
  } catch (e) {
    return fallback;
  } finally {
    clearTimeout(timer);
  }
}

const CN_NUM = { 一: 1, 两: 2, 二: 2, 三: 3, 四: 4, 几: 2 };

function ratioSaid(t, a, b) {
  return new RegExp(a + '\\s*[:：比]\\s*' + b).test(t);
}

// Size, count and length guessed from the words of a request.
function mediaOptions(kind, text, model) {
  const t = String(text || '');
  if (kind === 'video') {
    const f = imgForm('video');
    const allowed = vidSizesFor(model);
    let size = allowed.find((s) => s[0] === f.size) || allowed[0];
    const hd = !!(model && model.hd) && /720|高清/.test(t);
    const pick = (name) => allowed.find((s) => s[0] === name) || size;
    if (/竖屏|竖版|竖着|手机|抖音/.test(t) || ratioSaid(t, '9', '16')) size = pick(hd ? '竖屏 720P' : '竖屏 480P');
    else if (/横屏|横版/.test(t) || ratioSaid(t, '16', '9') || hd) size = pick(hd ? '横屏 720P' : '横屏 480P');
    const m = t.match(/(\d+(?:\.\d+)?)\s*秒/);
    const secs = vidSecs(m ? m[1] : f.secs);
    return { size: size[0], w: size[1], h: size[2], secs, frames: vidFrames(secs, model), count: 1 };
  }
  const f = imgForm('image');
  let name = f.size;
  if (ratioSaid(t, '9', '16') || /竖屏|手机壁纸|手机屏保|竖版|竖图|竖着/.test(t)) name = '9:16';
  else if (ratioSaid(t, '16', '9') || /横屏|电脑壁纸|桌面壁纸|横版|横图|宽屏|banner|封面图/i.test(t)) name = '16:9';
  else if (ratioSaid(t, '3', '4') || /海报/.test(t)) name = '3:4';
  else if (ratioSaid(t, '4', '3')) name = '4:3';
  else if (ratioSaid(t, '1', '1') || /方图|正方形|头像|logo|表情包/i.test(t)) name = '1:1';
  const size = IMG_SIZES.find((s) => s[0] === name) || IMG_SIZES[0];
  const c = t.match(/([1-4一两二三四几])\s*(张|幅|个版本|种)/);
  const count = c ? CN_NUM[c[1]] || Number(c[1]) : 1;
  return { size: size[0], w: size[1], h: size[2], count };
}

// Where the Agent copies the produced files: a folder target (ending in a
// separator, or without a 2–4 character extension) takes each file's own
// name; a file target gets "-i" with several files; the extension always
// follows the produced file.
function agentSaveTargets(saveTo, files) {
  const to = String(saveTo || '').trim();
  if (!to) return [];
  const isDir = /[\/\\]$/.test(to) || !/\.[A-Za-z0-9]{2,4}$/.test(to);
  return files.map((file, i) => {
    const own = String(file).split(/[\/\\]/).pop();
    const ext = (own.match(/\.[^.]*$/) || [''])[0];
    let target;
    if (isDir) target = to.replace(/[\/\\]+$/, '') + '/' + own;
    else target = files.length > 1 ? to.replace(/(\.[^.\/\\]*)?$/, '-' + (i + 1) + '$1') : to;
    return target.replace(/\.[^.\/\\]*$/, '') + ext;
  });
}

// ---- Media in chat ---------------------------------------------------------------

if (!('chatMode' in S)) S.chatMode = '';
if (!('pausedChat' in S)) S.pausedChat = null;

function lastChatImage(c) {
  const msgs = (c && c.messages) || [];
  for (let i = msgs.length - 1; i >= 0; i--) {
    const m = msgs[i];
    if (m.role !== 'assistant') continue;
    if (m.media) {
      const md = m.media;
      return md.kind === 'image' && md.status === 'done' && md.items && md.items.length ? md.items[0] : null;
    }
    if (m.content) return null;
  }
  return null;
}

function lastMediaPrompt(c, kind) {
  const msgs = (c && c.messages) || [];
  for (let i = msgs.length - 1; i >= 0; i--) {
    const md = msgs[i].media;
    if (md && md.prompt && (!kind || md.kind === kind)) return md.prompt;
  }
  return '';
}

function chatMediaSend(text) {
  const chat = curChat();
  if (S.chatMode === 'video') return sendMediaMessage('video', text);
  const intent = detectMediaIntent(text, S.pending, !!lastChatImage(chat));
  return sendMediaMessage(S.pending.some(isPicture) || intent === 'edit' ? 'edit' : 'image', text);
}

function chatJobRefresh() {
  const job = S.img.chatJob;
  if (!job || S.page !== 'chat' || S.chatId !== job.chatId) return;
  updateStreamingMessage(job.mi);
}

// Models a video job can use: one needing a first frame only with a picture,
// one needing reference pictures never (chat sends none).
function chatVideoModels(inst, withPicture) {
  return inst.filter((it) => {
    const m = it.model || {};
    return !(m.refs > 0) && (!m.edit_only || withPicture);
  });
}

async function sendMediaMessage(kind, text) {
  let chat = curChat();
  if (!chat) chat = newChat();
  const atts = S.pending;
  S.pending = [];
  const edit = kind === 'edit';
  const mkind = kind === 'video' ? 'video' : 'image';
  const word = edit ? '改图' : KIND_WORD[mkind];
  const pic = atts.find(isPicture) || null;
  const first = !chat.messages.some((m) => m.role === 'user');
  chat.messages.push({ role: 'user', content: text, attachments: atts });
  if (first) chat.title = cutChars(stripCmd(text) || word, 24);
  const input = document.getElementById('msgInput');
  if (input) input.value = '';
  renderPending();
  const md = { kind: mkind, mode: edit ? 'edit' : '', status: 'prep', prompt: '', model: '', items: [], note: '', error: '' };
  const msg = { role: 'assistant', content: '', media: md, done: false };
  chat.messages.push(msg);
  const mi = chat.messages.length - 1;
  const notes = [];
  const ctl = new AbortController();
  const token = {};
  S.abort = ctl;
  S.streaming = true;
  S.img.chatJob = { chatId: chat.id, mi };
  render();
  scrollMsgsToBottom();
  const timer = setInterval(chatJobRefresh, 1000);
  const stopped = () => ctl.signal.aborted;
  try {
    if (typeof loadImageData === 'function') await loadImageData(true);
    const form = imgForm(mkind);
    const inst = installedOf(mkind);
    let it = null;
    let src = null;
    let srcPath = '';
    if (edit) {
      if (pic && (pic.data || pic.path)) src = pic.data || (await invoke('read_image', { path: pic.path }));
      else {
        srcPath = lastChatImage(chat) || '';
        if (srcPath) src = await invoke('read_image', { path: srcPath });
      }
      if (!src) throw '没找到要修改的图片：请把图片拖进输入框，再说怎么改';
      md.srcThumb = typeof makeThumb === 'function' ? await makeThumb(src, 240) : '';
      const editors = inst.filter((x) => (x.model || {}).edit);
      if (editors.length) {
        it = editors.find(engineHas) || editors.find((x) => x.key === form.model) ||
          editors.find((x) => x.model.id === 'qwen-image-edit') || editors[0];
      } else {
        const free = inst.filter((x) => !(x.model || {}).edit_only);
        it = free.find((x) => x.key === form.model) || free[0] || null;
        if (it) {
          md.mode = 'redraw';
          notes.push('还没有改图模型，这次是在原图基础上重画，细节会有变化。' + editModelHint() + '。');
        }
      }
    } else {
      const pool = mkind === 'video' ? chatVideoModels(inst, !!pic) : inst.filter((x) => !(x.model || {}).edit_only);
      it = pool.find((x) => x.key === form.model) || pool[0] || null;
    }
    if (!S.img.engine || !it) {
      md.status = 'nomodel';
      return;
    }
    const busyWords = () => '「' + KIND_WORD[S.img.busyKind || 'image'] + '」页正在生成，等它完成再试';
    if (S.img.busy) throw busyWords();
    if (mkind === 'video' && pic && !(it.model || {}).i2v) {
      const i2v = inst.find((x) => (x.model || {}).i2v);
      if (i2v) it = i2v;
      else notes.push('已下载的视频模型不支持参考图片，这次只按文字生成（Wan2.2、LTX-2.3、MiniMax-H3 都支持让图片动起来）。');
    }
    const m = it.model || {};
    md.model = (m.name || m.id) + ' · ' + qDisplay(quantLabel(it));
    const english = String(m.id || '').startsWith('flux');
    md.status = 'prompt';
    chatJobRefresh();
    let prev = lastMediaPrompt(chat, mkind);
    if (md.mode === 'redraw') prev = srcPath && recByPath(srcPath) ? recByPath(srcPath).prompt : lastMediaPrompt(chat, 'image');
    md.prompt = await rewriteMediaPrompt(mkind, text, prev, english, md.mode === 'edit', md.mode === 'redraw');
    if (english && !(typeof srcReady === 'function' && srcReady()) && /[\u4e00-\u9fa5]/.test(md.prompt)) {
      notes.push((m.name || m.id) + ' 对英文' + (edit ? '指令' : '提示词') + '效果最好；先启动一个对话模型可以自动翻译。');
    }
    if (stopped()) throw '已停止';
    let ref = null;
    let opts;
    if (src) {
      const p = await prepRef(src);
      opts = { w: p.w, h: p.h, count: 1 };
      ref = p.data;
    } else {
      opts = mediaOptions(mkind, text, m);
    }
    md.w = opts.w;
    md.h = opts.h;
    md.count = opts.count;
    if (mkind === 'video') md.secs = opts.secs;
    if (!engineHas(it)) {
      claimJob(token, 'loading', mkind, busyWords());
      if (S.server && S.server.running) {
        S.pausedChat = S.server.model_path || S.run.path || null;
        const what = mkind === 'video' ? '视频模型' : '画图模型';
        notes.push(typeof usingApi === 'function' && usingApi()
          ? '本地对话模型已暂停，把显存让给' + what + '（现在对话用的是第三方 API，不受影响）。'
          : '对话模型已暂停，把显存让给' + what + '；直接发下一条消息会自动重新启动。');
      }
      md.status = 'loading';
      chatJobRefresh();
      S.img.status = await invoke('start_image', { id: m.id, quant: quantLabel(it) });
      try {
        S.server = await invoke('server_status', {});
      } catch (e) {
        // Refreshed on the next poll.
      }
      if (stopped()) throw '已停止';
    }
    if (stopped()) throw '已停止';
    claimJob(token, 'generating', mkind, busyWords());
    md.status = 'generating';
    S.img.progress = null;
    md.t0 = Date.now();
    S.img.t0 = md.t0;
    chatJobRefresh();
    let recs;
    if (mkind === 'video') {
      let init = null;
      if (pic && m.i2v) {
        try {
          init = await fitImage(pic.data || src || '', opts.w, opts.h);
        } catch (e) {
          init = null;
        }
      }
      recs = await invoke('generate_video', {
        req: {
          prompt: md.prompt, negative_prompt: String(imgForm('video').negative || '').trim(), width: opts.w, height: opts.h,
          steps: m.steps || 20, frames: opts.frames, seed: -1, init_image: init,
        },
      });
    } else {
      recs = await invoke('generate_image', {
        req: {
          prompt: md.prompt, negative_prompt: src ? '' : String(imgForm('image').negative || '').trim(), width: opts.w, height: opts.h,
          steps: m.steps || 20, cfg_scale: m.cfg || 7, seed: -1, count: opts.count, ref_image: ref, strength: 0.6,
        },
      });
    }
    S.img.history = (recs || []).concat(S.img.history || []);
    md.items = (recs || []).map((r) => r.path);
    md.secsUsed = recs && recs[0] ? recs[0].secs : undefined;
    md.status = 'done';
  } catch (e) {
    if (stopped()) md.status = 'cancelled';
    else {
      md.status = 'error';
      md.error = errText(e).split(/\r?\n/).slice(0, 6).join('\n');
    }
  } finally {
    clearInterval(timer);
    md.note = notes.join('\n');
    endJob(token);
    S.img.chatJob = null;
    await refreshImageStatus();
    try {
      S.server = await invoke('server_status', {});
    } catch (e) {
      // Refreshed on the next poll.
    }
    msg.done = true;
    S.streaming = false;
    S.abort = null;
    saveChats();
    render();
    scrollMsgsToBottom();
    settle(fillThumbs());
  }
}

// Stops the running chat media job; false when there is none.
function stopChatMedia() {
  const job = S.img.chatJob;
  if (!job || !S.abort) return false;
  S.abort.abort();
  const chat = (S.chats || []).find((c) => c.id === job.chatId);
  const md = chat && chat.messages[job.mi] && chat.messages[job.mi].media;
  if (md && md.kind === 'video' && md.status === 'generating') settle(invoke('cancel_video', {}).catch(() => {}));
  else if (md && (md.status === 'loading' || md.status === 'generating')) {
    settle(invoke('stop_image', {}).catch(() => {}));
    S.img.status = {};
  }
  return true;
}

async function resumePausedChat() {
  if ((S.server && S.server.ready) || !S.pausedChat) return !!(S.server && S.server.ready);
  toast('正在重新启动对话模型…', 8000);
  S.run.path = S.pausedChat;
  S.run.resuming = true;
  try {
    if (typeof startModel === 'function') await startModel({});
  } finally {
    S.run.resuming = false;
  }
  const ready = !!(S.server && S.server.ready);
  if (ready) S.pausedChat = null;
  if (S.page !== 'chat' && S.page !== 'agent') go('chat');
  else render();
  return ready;
}

function chatMediaCardHtml(path) {
  const r = recByPath(path);
  if (!r) return '<div class="gen-card gone">' + (isWebm(path) ? '视频' : '图片') + ' 已删除</div>';
  return '<div class="gen-card">' + mediaBoxHtml(r) + '</div>';
}

function chatMediaHtml(msg) {
  const md = msg.media;
  const word = md.mode === 'edit' ? '改图' : KIND_WORD[md.kind] || '画图';
  let out = '';
  if (md.prompt) out += '<details class="media-prompt"><summary>' + (md.mode === 'edit' ? '修改指令' : '提示词') + '</summary><div translate="no">' + esc(md.prompt) + '</div></details>';
  if (md.srcThumb && md.status !== 'nomodel') out += '<div class="media-src"><img src="' + esc(safeMediaSrc(md.srcThumb)) + '" alt=""><span class="muted">原图</span></div>';
  switch (md.status) {
    case 'nomodel':
      out += '<div>还没有' + word + '模型' + (S.img.engine ? '' : '，也还没装画图引擎') + '。下载一个就能直接在对话里' +
        (md.kind === 'video' ? '生成视频' : md.mode === 'edit' ? '改图' : '画图') + '了（按你的显卡推荐）：</div>';
      if (!S.img.engine && typeof imgEngineNotice === 'function') out += imgEngineNotice();
      if (S.img.catalog && typeof imgNoModel === 'function') out += imgNoModel(md.kind, md.mode === 'edit');
      break;
    case 'prep': out += '<div class="muted">准备中…</div>'; break;
    case 'prompt': out += '<div class="muted">' + (md.mode ? '正在理解你要怎么改…' : '正在理解你的需求，整理提示词…') + '</div>'; break;
    case 'loading': out += '<div class="muted">正在加载' + esc(md.model || word + '模型') + '…（第一次要几十秒）</div>'; break;
    case 'generating': {
      const p = S.img.progress;
      const what = md.kind === 'video' ? '正在生成视频' : md.mode === 'edit' ? '正在修改图片' : md.mode === 'redraw' ? '正在按原图重画'
        : '正在画' + (md.count > 1 ? ' ' + md.count + ' 张' : '');
      const ratio = md.w && md.h ? md.w / md.h : 1;
      out += '<div class="media-gen' + (ratio < 1 ? ' narrow' : '') + '" style="aspect-ratio:' + ratio + '"><div>' + what + '… ' +
        (p ? '第 ' + p[0] + '/' + p[1] + ' 步 · ' : '') + fmtSecs((Date.now() - (md.t0 || Date.now())) / 1000) + '</div>' +
        (p && p[1] ? '<div class="bar thin"><i style="width:' + Math.round((p[0] / p[1]) * 100) + '%"></i></div>' : '') +
        (md.kind === 'video' ? '<div class="muted">视频比较慢，一般要几分钟</div>' : '') + '</div>';
      break;
    }
    case 'done':
      if (S.img.history == null) {
        out += '<div class="muted">读取中…</div>';
        if (!S.img.histLoading && typeof loadImageData === 'function') {
          S.img.histLoading = true;
          settle(Promise.resolve(loadImageData(false)).finally(() => {
            S.img.histLoading = false;
            render();
          }));
        }
      } else {
        out += '<div class="media-grid' + ((md.items || []).length > 1 ? ' two' : '') + (md.h > md.w ? ' narrow' : '') + '">' +
          (md.items || []).map(chatMediaCardHtml).join('') + '</div>';
      }
      break;
    case 'cancelled': out += '<div class="muted">已停止</div>'; break;
    case 'error': out += '<pre class="media-err">' + esc(md.error) + '</pre>'; break;
    default: break;
  }
  if (msg.done && md.note) out += '<div class="media-note">' + esc(md.note).replace(/\n/g, '<br>') + '</div>';
  if (md.model && md.status !== 'nomodel') {
    let meta = esc(md.model);
    if (md.w && md.h) meta += ' · ' + md.w + '×' + md.h;
    if (md.kind === 'video' && md.secs) meta += ' · ' + md.secs + ' 秒';
    if (md.secsUsed != null) meta += ' · 用时 ' + fmtSecs(md.secsUsed);
    const firstRec = md.status === 'done' && md.items && md.items[0] && recByPath(md.items[0]);
    if (firstRec) {
      meta += ' <a href="#" data-act="reuseGen" data-open="1" data-path="' + esc(firstRec.path) + '">在' + (md.kind === 'video' ? '视频' : '画图') + '页调整</a>' +
        ' <a href="#" data-act="copyGenPrompt" data-path="' + esc(firstRec.path) + '">复制提示词</a>' +
        ' <a href="#" data-act="openImagesDir">打开文件夹</a>';
    }
    out += '<div class="meta">' + meta + '</div>';
  }
  return out;
}

Object.assign(actions, {
  chatMedia: (d) => {
    const mode = d.mode === 'video' ? 'video' : 'image';
    S.chatMode = S.chatMode === mode ? '' : mode;
    if (S.chatMode && typeof loadImageData === 'function') settle(loadImageData(false));
    render();
    const input = document.getElementById('msgInput');
    if (input) input.focus();
  },
});

// ---- Media tools of the Agent -------------------------------------------------------

// Picks the model of a tool call; null when none fits.
function agentMediaModel(kind, hasRef, inst, form) {
  const byForm = (list) => list.find((x) => x.key === form.model) || null;
  const free = inst.filter((x) => !(x.model || {}).edit_only);
  if (kind === 'image' && hasRef) {
    const cur = byForm(inst);
    if (cur && cur.model.edit) return cur;
    return inst.find((x) => x.model.id === 'qwen-image-edit') || inst.find((x) => x.model.edit) || free[0] || null;
  }
  if (kind === 'video') {
    if (hasRef) {
      const cur = byForm(inst);
      if (cur && cur.model.i2v) return cur;
      const i2v = inst.find((x) => x.model.i2v);
      if (i2v) return i2v;
    }
    // Without a picture a model that needs one, or needs reference pictures, can never run.
    const plain = chatVideoModels(inst, false);
    return byForm(plain) || plain[0] || null;
  }
  return byForm(free) || free[0] || null;
}

async function agentMakeMedia(kind, a, t, onStatus) {
  const word = KIND_WORD[kind];
  const status = typeof onStatus === 'function' ? onStatus : () => {};
  if (typeof loadImageData === 'function') await loadImageData(true);
  if (!S.img.engine) throw '还没有安装画图引擎，没法' + word + '。请告诉用户先打开「' + word + '」页，按提示安装引擎并下载一个' + word + '模型。';
  if (S.img.busy) throw '「' + word + '」页正在生成别的内容，等它完成后再试。';
  const prompt = String(a.prompt == null ? '' : a.prompt).trim();
  if (!prompt) throw 'prompt 不能为空：请写清楚要画的内容';
  const level = typeof agPerm === 'function' ? agPerm() : 'ws';
  const refArg = String((kind === 'video' ? a.first_frame : a.ref_image) || '').trim();
  let ref = '';
  if (refArg) {
    let path = refArg;
    if (t && t.ws) {
      const res = await invoke('agent_resolve', { ws: t.ws, path: refArg });
      // A reference is read like any file the Agent reads: inside the work
      // folder unless the user gave full permission.
      if (!(res && res.inside) && level !== 'full') throw '读不到参考图片 ' + refArg + '（在工作文件夹以外）';
      path = res && res.path ? res.path : refArg;
    }
    try {
      ref = safeMediaSrc(await invoke('read_image', { path }));
    } catch (e) {
      ref = '';
    }
    if (!ref) throw '读不到参考图片 ' + refArg;
  }
  const form = imgForm(kind);
  const it = agentMediaModel(kind, !!ref, installedOf(kind), form);
  if (!it) throw '还没有下载' + (kind === 'video' && ref ? '能用图片生成视频的' : '') + word + '模型。请告诉用户到「模型 → 画图 / 视频模型」按显卡推荐下载一个，下完再让你继续。';
  const m = it.model || {};
  const hint = [];
  if (kind === 'image') {
    if (a.aspect) hint.push(String(a.aspect));
    if (a.count != null) hint.push(Math.min(4, Math.max(1, Math.round(Number(a.count)) || 1)) + '张');
  } else {
    hint.push(a.orientation === 'portrait' ? '竖屏' : '横屏');
    if (a.hd) hint.push('720');
    if (a.seconds != null) hint.push(a.seconds + '秒');
  }
  const opts = mediaOptions(kind, hint.join(' '), m);
  const restore = !(typeof usingApi === 'function' && usingApi()) && S.server && S.server.running ? S.server.model_path || S.run.path || null : null;
  const name = m.name || m.id;
  let recs = [];
  let failure = null;
  const token = {};
  const refusal = '「' + word + '」页正在生成别的内容，等它完成后再试。';
  claimJob(token, 'generating', kind, refusal);
  try {
    if (!engineHas(it)) {
      status(restore ? '暂停对话模型，加载' + word + '模型 ' + name + '…' : '加载' + word + '模型 ' + name + '…');
      S.img.busy = 'loading';
      S.img.status = await invoke('start_image', { id: m.id, quant: quantLabel(it) });
      try {
        S.server = await invoke('server_status', {});
      } catch (e) {
        // Refreshed on the next poll.
      }
    }
    status(kind === 'video'
      ? '正在生成视频（' + opts.w + '×' + opts.h + '，' + opts.secs + ' 秒），通常要几分钟…'
      : '正在画图（' + opts.w + '×' + opts.h + (opts.count > 1 ? ' × ' + opts.count : '') + '）…');
    S.img.busy = 'generating';
    S.img.progress = null;
    const neg = String(a.negative_prompt != null && a.negative_prompt !== '' ? a.negative_prompt : form.negative || '').trim();
    if (kind === 'video') {
      let init = null;
      if (ref && m.i2v) {
        try {
          init = await fitImage(ref, opts.w, opts.h);
        } catch (e) {
          init = null;
        }
      }
      recs = await invoke('generate_video', {
        req: { prompt, negative_prompt: neg, width: opts.w, height: opts.h, steps: m.steps || 20, frames: opts.frames, seed: -1, init_image: init },
      });
    } else {
      let w = opts.w;
      let h = opts.h;
      let refData = null;
      if (ref) {
        const p = await prepRef(ref);
        w = p.w;
        h = p.h;
        refData = p.data;
      }
      recs = await invoke('generate_image', {
        req: {
          prompt, negative_prompt: ref && m.edit ? '' : neg, width: w, height: h, steps: m.steps || 20, cfg_scale: m.cfg || 7,
          seed: -1, count: ref ? 1 : opts.count, ref_image: refData, strength: 0.6,
        },
      });
    }
    S.img.history = (recs || []).concat(S.img.history || []);
  } catch (e) {
    failure = e;
  } finally {
    endJob(token);
  }
  if (restore) {
    status('生成完成，重新启动对话模型…');
    try {
      await invoke('stop_image', {});
    } catch (e) {
      // The chat model's start stops it anyway.
    }
    S.img.status = {};
    S.run.path = restore;
    if (typeof startModel === 'function') await startModel({});
    if (!(S.server && S.server.ready)) throw '图片 / 视频已生成，但对话模型重新启动失败，Agent 无法继续。请到「运行」页查看原因。';
  } else {
    await refreshImageStatus();
  }
  if (failure) throw failure;
  const files = (recs || []).map((r) => r.path);
  const copies = [];
  const saveTo = String(a.save_to || '').trim();
  if (saveTo && t && t.ws) {
    if (level === 'read') copies.push('（当前是「仅限查看」权限，没有复制到工作文件夹）');
    else {
      const targets = agentSaveTargets(saveTo, files);
      for (let i = 0; i < files.length; i++) {
        const res = await invoke('agent_resolve', { ws: t.ws, path: targets[i] });
        if (!(res && res.inside) && level !== 'full') {
          copies.push('（' + targets[i] + ' 在工作文件夹以外，没有复制）');
          continue;
        }
        copies.push(String(await invoke('agent_copy_file', { src: files[i], dst: res.path || targets[i], ws: t.ws, level })));
      }
    }
  }
  let thumb = '';
  if (kind === 'image' && files[0]) {
    try {
      thumb = (await makeThumb(await invoke('read_image', { path: files[0] }), 320)) || '';
    } catch (e) {
      thumb = '';
    }
  }
  const first = (recs || [])[0] || {};
  const lines = ['已用 ' + name + ' 生成 ' + files.length + ' 个' + (kind === 'video'
    ? '视频（' + opts.w + '×' + opts.h + '，约 ' + opts.secs + ' 秒）'
    : '图片（' + first.width + '×' + first.height + '）') + '：'];
  for (const f of files) lines.push('- ' + f);
  if (copies.length) {
    lines.push('已复制到：');
    for (const c of copies) lines.push('- ' + c);
  }
  if (restore) lines.push('（对话模型已重新启动）');
  return { text: lines.join('\n'), thumb, files };
}
