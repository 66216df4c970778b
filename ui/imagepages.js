// The Image and Video pages (pageImage): the size tables and small rules of
// both, their forms, pictures read in the page, the gallery of works, the live
// status line, one generation at a time with stop and cancel, and the
// gallery's actions. The board of the Image page is canvas.js; the size tables
// and forms also serve pictures in the chat and the Agent's media tools.
'use strict';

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

// Rounded before it is split, so 119.6 s reads "2 分 0 秒", never "1 分 60 秒".
function fmtSecs(s) {
  const v = Math.round(finiteOr0(s));
  if (v >= 60) return Math.floor(v / 60) + ' 分 ' + (v % 60) + ' 秒';
  return v + 's';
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

// A gallery card's picture: a small JPEG made by the program, so that
// drawing a hundred cards again (back from the board, a new work) decodes
// kilobytes, not a hundred full-size pictures. The whole file when no small
// one can be made. Two fills at once ask once.
function readCard(path) {
  const cards = S.img.cards || (S.img.cards = {});
  if (!cards[path]) {
    cards[path] = invoke('image_thumb', { path }).catch(() => readThumb(path));
    // A file that could not be read at all is asked again next time.
    cards[path].catch(() => delete cards[path]);
  }
  return cards[path];
}

// Sets every media box still waiting for its file, in document order; boxes
// marked data-small get the small picture.
async function fillThumbs() {
  const boxes = [...document.querySelectorAll('[data-thumb]')];
  for (const el of boxes) {
    const path = el.dataset.thumb;
    if (!path || el.dataset.filled) continue;
    try {
      const src = safeMediaSrc(await (el.hasAttribute('data-small') ? readCard(path) : readThumb(path)));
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

// The address of a gallery card's small picture, served by the program from
// the works folder: a redraw of a hundred cards carries their addresses, not
// megabytes of their bytes.
function cardSrc(path) {
  return '/__card?p=' + encodeURIComponent(path);
}

// A card whose address brought nothing (a picture kept outside the works
// folder) is drawn from its small picture asked by command instead (the
// whole file only when none can be made).
document.addEventListener('error', (e) => {
  const el = e.target;
  if (!el || el.tagName !== 'IMG' || !el.dataset.card || el.dataset.whole) return;
  el.dataset.whole = '1';
  readCard(el.dataset.card).then((src) => {
    if (safeMediaSrc(src)) el.src = safeMediaSrc(src);
  }, () => {});
}, true);

function mediaBoxHtml(r, card) {
  const ratio = r.width && r.height ? r.width / r.height : 1;
  let media;
  if (isWebm(r.path)) media = '<video data-thumb="' + esc(r.path) + '" muted loop autoplay playsinline></video><span class="badge">▶</span>';
  else if (card) media = '<img src="' + esc(cardSrc(r.path)) + '" data-card="' + esc(r.path) + '" decoding="async" alt="">';
  else media = '<img data-thumb="' + esc(r.path) + '" data-small decoding="async" alt="">';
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
  return '<div class="gen-card">' + mediaBoxHtml(r, true) +
    '<div class="gen-prompt" title="' + esc(r.prompt) + '">' + esc(r.prompt) + '</div>' +
    '<div class="gen-meta">' + meta + '</div><div class="gen-links">' +
    '<a href="#" data-act="reuseGen" data-path="' + esc(r.path) + '" title="用它的提示词和种子">复用</a>' +
    '<a href="#" data-act="copyGenPrompt" data-path="' + esc(r.path) + '">复制提示词</a>' +
    '<a href="#" data-act="delGen" data-path="' + esc(r.path) + '">删除</a></div></div>';
}

// Drawn, not taken from an emoji font, which a desktop may not have.
const EMPTY_IMAGE_ICON = '<svg viewBox="0 0 48 48" width="44" height="44" fill="none" stroke="currentColor" stroke-width="2.5" ' +
  'stroke-linejoin="round" aria-hidden="true"><rect x="5" y="9" width="38" height="30" rx="4"/><circle cx="17" cy="19" r="4"/>' +
  '<path d="M7 35l11-11 8 8 6-6 9 9"/></svg>';
const EMPTY_VIDEO_ICON = '<svg viewBox="0 0 48 48" width="44" height="44" fill="none" stroke="currentColor" stroke-width="2.5" ' +
  'stroke-linejoin="round" aria-hidden="true"><rect x="5" y="11" width="28" height="26" rx="4"/><path d="M33 20l10-6v20l-10-6z"/></svg>';

function galleryHtml(kind) {
  const list = historyOf(kind);
  if (!list.length) {
    return '<div class="gen-empty"><div class="big">' + (kind === 'video' ? EMPTY_VIDEO_ICON : EMPTY_IMAGE_ICON) + '</div><div>' +
      (kind === 'video' ? '生成的视频会显示在这里' : '生成的图片会显示在这里') + '</div><div class="muted">同时自动保存在电脑上，点「打开作品文件夹」可以找到</div></div>';
  }
  return '<div class="gen-grid">' + list.map((r) => genCardHtml(r, kind)).join('') + '</div>';
}

// ---- Status line -------------------------------------------------------------

function elapsedText() {
  const s = Math.max(0, (Date.now() - (S.img.t0 || Date.now())) / 1000);
  if (s >= 60) return Math.floor(s / 60) + ' 分 ' + Math.floor(s % 60) + ' 秒';
  return Math.floor(s) + 's';
}

// A failure as the program words it: its own sentences, then under
// "最后的日志：" the engine's lines. The sentences are the page's (translated),
// the lines are shown as the engine wrote them.
function engineErrorParts(text) {
  const lines = String(text == null ? '' : text).split('\n');
  const at = lines.findIndex((l) => l.trim().endsWith('最后的日志：'));
  if (at < 0) return { own: lines.join('\n'), log: '' };
  return { own: lines.slice(0, at + 1).join('\n').trim(), log: ownLogLines(lines.slice(at + 1)).join('\n') };
}

function imgStatusHtml(kind) {
  const im = S.img;
  if (im.error && (!im.errorKind || im.errorKind === kind)) {
    const e = engineErrorParts(im.error);
    return '<div class="img-status err"><div class="img-err-own">' + esc(e.own) + '</div>' +
      (e.log ? '<pre translate="no">' + esc(e.log) + '</pre>' : '') +
      '<div><a href="#" data-act="showImgLog">查看完整日志</a></div></div>';
  }
  if (!im.busy || im.busyKind !== kind) return '';
  if (im.busy === 'loading') {
    return '<div class="img-status">正在加载' + KIND_WORD[kind] + '模型…（第一次要几十秒） ' + elapsedText() + '</div>';
  }
  const p = im.progress;
  const text = p ? '正在生成 · 第 ' + p[0] + '/' + p[1] + ' 步 · ' + elapsedText() : '正在生成… · ' + elapsedText();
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
  const text = Array.isArray(lines) && lines.length ? ownLogLines(lines).join('\n') : '还没有日志';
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
  if (S.img.cards) delete S.img.cards[path];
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
        out.push(await fileDataUrl(file));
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
