// Image and video models: the page's image state (S.img) and its loader
// (loadImageData), the Models page tab "画图 / 视频模型" with downloads,
// imports and the ComfyUI folder, the image engine notice, the no-model card
// the Image and Video pages show, and the Run page's card that moves a
// diffusion model over. Styles in styles.css.
'use strict';

// The tabs store the mode as JSON, as every page preference is kept.
function imgStoredMode() {
  return store.get('imgMode', 'form') === 'canvas' ? 'canvas' : 'form';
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
    '<div class="muted small">' + esc(m.org) + ' · <span>' + esc(m.desc) + '</span></div></div>' +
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
  // Only a quantisation the model now lists can be used: anything else was
  // not imported, whatever the file system did.
  const cat = S.img.catalog;
  const m = Array.isArray(cat) ? cat.find((x) => x.id === r.id) : null;
  const q = m ? imgQuants(m).find((x) => x.quant === r.quant) : null;
  if (Array.isArray(cat) && !(q && q.has_main)) {
    toast('导入后在「' + r.name + '」里没有找到这个文件，请确认它是完整的模型文件后再导入一次', 6000);
    render();
    return;
  }
  S.img.sel[r.id] = r.quant;
  toast('已导入：' + r.name + '（' + qName(r.quant) + '）。缺的配套文件点「下载」补齐', 6000);
  render();
}

// A link or unlink whose settings save failed has still changed the folder
// in use: the card and the models show what the program uses now.
async function reloadComfy() {
  try {
    const c = await invoke('comfy_summary', {});
    if (c && typeof c === 'object') S.img.comfy = c;
  } catch (e) {
    // The card keeps what it showed.
  }
  await loadImageData(true);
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
    dlBegin(id);
    render();
    try {
      await invoke('download_image_model', { id: d.id, quant: d.quant });
    } catch (e) {
      dlEnded(id, e);
      render();
      return;
    }
    dlFinished(id);
    toast('模型下载完成');
    S.img.catalog = null;
    await loadImageData(true);
  },
  delImageModel: async (d) => {
    if (!(await confirm('删除这个模型？（几个模型共用的文本编码器和 VAE 会保留）'))) return;
    try {
      await call('delete_image_model', { id: d.id, quant: d.quant });
      S.img.catalog = null;
    } catch (e) {
      // A failed deletion may still have stopped the engine or removed one
      // of two files: what is shown comes from the disk again below.
    }
    await loadImageData(true);
  },
  useImageModel: (d) => {
    const kind = d.kind === 'video' ? 'video' : 'image';
    // The form as saved (built from the stored copy when not yet shown), so
    // its prompt, size and the rest stay.
    imgForm(kind).model = d.id + '|' + d.quant;
    saveImgForm(kind);
    go(kind);
  },
  pickComfy: async () => {
    let c;
    try {
      c = await call('pick_comfy_dir', {});
    } catch (e) {
      await reloadComfy();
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
      await reloadComfy();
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
    toast('已移到' + imgKindWord(r.kind) + '模型：' + r.name + '（' + qName(r.quant) + '）。缺的配套文件点「下载」补齐', 6000);
    go('models');
  },
});
