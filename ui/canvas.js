// The Image page's board: pictures laid out freely, panned and zoomed, picked
// as references for the next picture, which lands beside them.
'use strict';

const CV_ITEM_W = 320;
const CV_GAP = 24;
const CV_REF_GAP = 48;
const CV_ZOOM_MIN = 0.1;
const CV_ZOOM_MAX = 4;
const CV_FIT_MAX = 2;
const CV_GRID = 24;

Object.defineProperty(S, 'canvasMode', { get: () => !!(S.img && S.img.mode === 'canvas'), configurable: true });

function cvDefaultView() {
  return { x: 60, y: 40, z: 1 };
}

function canvasState() {
  if (!S.cv) {
    const stored = store.get('canvasBoard', null);
    const ok = stored && typeof stored === 'object' && Array.isArray(stored.items);
    const v = ok && stored.view && typeof stored.view === 'object' ? stored.view : null;
    S.cv = {
      items: ok ? stored.items.filter((it) => it && typeof it.path === 'string') : [],
      view: v && [v.x, v.y, v.z].every(Number.isFinite) ? { x: v.x, y: v.y, z: v.z } : cvDefaultView(),
      sel: [],
      pending: null,
      missing: {},
    };
  }
  return S.cv;
}

function cvStore() {
  const cv = canvasState();
  store.set('canvasBoard', { items: cv.items, view: cv.view });
}

function cvId() {
  return Date.now().toString(36) + Math.random().toString(36).slice(2, 6).padEnd(4, '0');
}

function clampZoom(z, max = CV_ZOOM_MAX) {
  return Math.min(max, Math.max(CV_ZOOM_MIN, z));
}

// The board point under a board-relative screen point.
function cvToBoard(view, cx, cy) {
  return { x: (cx - view.x) / view.z, y: (cy - view.y) / view.z };
}

// The view after zooming to nz around a board-relative screen point.
function cvZoomAround(view, nz, cx, cy) {
  const z = clampZoom(nz);
  return { x: cx - ((cx - view.x) * z) / view.z, y: cy - ((cy - view.y) * z) / view.z, z };
}

// The view that shows every item, or null for an empty board.
function cvFitView(items, bw, bh) {
  if (!items.length) return null;
  const x0 = Math.min(...items.map((i) => i.x));
  const y0 = Math.min(...items.map((i) => i.y));
  const x1 = Math.max(...items.map((i) => i.x + i.w));
  const y1 = Math.max(...items.map((i) => i.y + i.h));
  const z = clampZoom(Math.min((bw - 80) / Math.max(1, x1 - x0), (bh - 200) / Math.max(1, y1 - y0)), CV_FIT_MAX);
  return { x: (bw - (x1 - x0) * z) / 2 - x0 * z, y: 64 - y0 * z, z };
}

// Where new pictures go: right of the selection, else around the view centre.
function cvPlace(cv, centre) {
  const sel = cv.items.filter((i) => cv.sel.includes(i.id));
  if (sel.length) return { x: Math.max(...sel.map((i) => i.x + i.w)) + CV_REF_GAP, y: Math.min(...sel.map((i) => i.y)) };
  return { x: centre.x - 160, y: centre.y - 160 };
}

function cvBoardEl() {
  return document.getElementById('cvBoard');
}

function cvCentre() {
  const cv = canvasState();
  const el = cvBoardEl();
  if (!el || !el.clientWidth) return { x: 200, y: 200 };
  return cvToBoard(cv.view, el.clientWidth / 2, el.clientHeight / 2.4);
}

// The layer's transform and the dot grid's size and offset for a view.
function cvViewStyle(view) {
  const g = CV_GRID * view.z;
  return {
    transform: 'translate(' + view.x + 'px,' + view.y + 'px) scale(' + view.z + ')',
    gridSize: g + 'px ' + g + 'px',
    gridPos: view.x + 'px ' + view.y + 'px',
  };
}

function cvApplyView() {
  const cv = canvasState();
  const st = cvViewStyle(cv.view);
  const layer = document.getElementById('cvLayer');
  if (layer) layer.style.transform = st.transform;
  const zoom = document.getElementById('cvZoom');
  if (zoom) zoom.textContent = Math.round(cv.view.z * 100) + '%';
  const board = cvBoardEl();
  if (board) {
    board.style.backgroundSize = st.gridSize;
    board.style.backgroundPosition = st.gridPos;
  }
}

async function cvPicture(path) {
  const src = safeMediaSrc(await readThumb(path));
  if (!src) throw new Error('unreadable');
  const img = await loadPicture(src);
  return { src, w: img.naturalWidth || 1, h: img.naturalHeight || 1 };
}

// Adds pictures in one row from a board point; unreadable ones are skipped.
async function cvAddPaths(paths, at, extra) {
  const cv = canvasState();
  let x = Math.round(at.x);
  const added = [];
  for (const path of paths) {
    let pic;
    try {
      pic = await cvPicture(path);
    } catch (e) {
      continue;
    }
    const item = { id: cvId(), path, x, y: Math.round(at.y), w: CV_ITEM_W, h: Math.round((CV_ITEM_W * pic.h) / pic.w), ...(extra || {}) };
    cv.items.push(item);
    added.push(item.id);
    x += CV_ITEM_W + CV_GAP;
  }
  if (added.length) {
    cv.sel = added;
    cvStore();
    render();
  }
  return added.length;
}

function canvasAddPaths(paths, screen) {
  const cv = canvasState();
  let p = cvCentre();
  const el = cvBoardEl();
  if (screen && el) {
    const r = el.getBoundingClientRect();
    p = cvToBoard(cv.view, screen.x - r.left, screen.y - r.top);
  }
  return cvAddPaths(paths, { x: p.x - 160, y: p.y - 120 });
}

function canvasDrop(paths, position) {
  return settle(canvasAddPaths(paths.filter((p) => /\.(png|jpe?g|webp|bmp)$/i.test(p)), position));
}

// The board shows each work at 320 board units: a copy twice that size keeps
// it sharp up to 200 % while holding a sixteenth of a 1024×1024 picture's
// pixels, which keeps panning and zooming smooth with hundreds of works.
const CV_SMALL_EDGE = 640;

async function cvSmall(path) {
  const cv = canvasState();
  if (!cv.small) cv.small = {};
  if (cv.small[path]) return cv.small[path];
  const src = safeMediaSrc(await readThumb(path));
  if (!src) return '';
  let small = '';
  if (typeof makeThumb === 'function') small = safeMediaSrc(await makeThumb(src, CV_SMALL_EDGE));
  cv.small[path] = small || src;
  return cv.small[path];
}

async function fillCanvasThumbs() {
  const cv = canvasState();
  for (const el of document.querySelectorAll('[data-cv-img]')) {
    if (el.dataset.filled) continue;
    const path = el.dataset.cvImg;
    try {
      const src = await cvSmall(path);
      if (!src) throw new Error('unreadable');
      el.src = src;
      el.dataset.filled = '1';
    } catch (e) {
      const id = el.dataset.id;
      if (!cv.missing[id]) {
        cv.missing[id] = true;
        const box = el.closest('.cv-item');
        if (box) box.classList.add('missing');
      }
    }
  }
  cvApplyView();
}

function cvRefNote(cv, m) {
  const n = cv.sel.length;
  if (n && m && m.edit) return '参考选中的 ' + n + ' 张图' + (n > 4 ? '（最多用前 4 张）' : '') + '，例如：把图 1 的人放进图 2 的场景里';
  if (n) return '当前模型只能用选中的第 1 张图做底稿重画；想同时参考多张图，请用「Qwen-Image-Edit」或「FLUX.2 klein」';
  if (m && m.edit_only) return '这个模型只能改图：先在画布上点选一张或多张图';
  return '没有选中图片：直接按描述生成新图（点选图片可以当参考，Shift 多选）';
}

function cvButtonState(cv, f, m) {
  const busyVideo = S.img.busy && S.img.busyKind === 'video';
  const enabled = !!String(f.prompt || '').trim() && !busyVideo && !(m && m.edit_only && !cv.sel.length);
  return { enabled, label: cv.sel.length && m && m.edit ? '按参考图生成' : '生成' };
}

function pageCanvas(head, inst, f, cur) {
  const cv = canvasState();
  const m = (cur && cur.model) || {};
  let items = '';
  for (const it of cv.items) {
    const on = cv.sel.includes(it.id);
    items += '<div class="cv-item' + (on ? ' sel' : '') + (cv.missing[it.id] ? ' missing' : '') + '" data-cv-id="' + esc(it.id) + '" style="left:' + it.x + 'px;top:' + it.y + 'px;width:' + it.w + 'px;height:' + it.h + 'px">' +
      '<img data-cv-img="' + esc(it.path) + '" data-id="' + esc(it.id) + '" alt="" draggable="false"><span class="cv-missing">文件已不存在</span>' +
      (it.prompt ? '<div class="cv-cap" translate="no">' + esc(it.prompt) + '</div>' : '') +
      '<button class="cv-x" data-act="cvRemove" data-id="' + esc(it.id) + '" title="从画布上移除（不删除文件）">✕</button></div>';
  }
  if (cv.pending && S.img.busy) {
    const p = cv.pending;
    items += '<div class="cv-pending" style="left:' + p.x + 'px;top:' + p.y + 'px;width:' + p.w + 'px;height:' + p.h + 'px"><span class="spin"></span>生成中…</div>';
  }
  let empty = '';
  if (!cv.items.length && !cv.pending) {
    empty = '<div class="cv-empty"><div class="big">' + EMPTY_IMAGE_ICON + '</div><div>把图片拖进来、Ctrl+V 粘贴，或点左上角「上传图片」</div>' +
      '<div class="muted">也可以直接在下面写一句话生成。点选图片当参考（Shift 多选），拖动空白处移动画布，滚轮缩放</div></div>';
  }
  const tools = '<div class="cv-tools"><button class="btn" data-act="cvUpload">上传图片</button>' +
    '<button class="btn" data-act="cvFit" title="显示全部图片">适应窗口</button>' +
    '<button class="btn" id="cvZoom" data-act="cvZoomReset" title="缩放到 100%">' + Math.round(cv.view.z * 100) + '%</button>' +
    (cv.sel.length ? '<button class="btn" data-act="cvRemoveSel">移除选中（' + cv.sel.length + '）</button>' : '') + '</div>';
  let bar = '<div class="cv-bar"><div class="cv-note">' + esc(cvRefNote(cv, m)) + '</div>' +
    '<textarea rows="2" data-input="cvPrompt" data-change="imgText" data-kind="image" data-field="prompt" placeholder="' +
    (cv.sel.length ? '例如：把背景换成海边 / 把图 1 的人放进图 2 的场景里' : '例如：一只橘猫在樱花树下睡觉，阳光透过花瓣，水彩风格') + '">' + esc(f.prompt) + '</textarea><div class="row">' +
    modelSelectHtml('image', inst, f);
  if (!cv.sel.length) {
    bar += '<select data-change="cvSize" title="画面比例">' + IMG_SIZES.map((s) => '<option' + (s[0] === f.size ? ' selected' : '') + '>' + s[0] + '</option>').join('') + '</select>';
  }
  bar += '<select data-change="imgNum" data-kind="image" data-field="count" title="张数">' + [1, 2, 3, 4].map((n) => '<option value="' + n + '"' + (Number(f.count || 1) === n ? ' selected' : '') + '>' + n + ' 张</option>').join('') + '</select>';
  if (S.img.busy && S.img.busyKind === 'image') {
    bar += '<button class="btn danger" data-act="stopImage">停止</button>';
  } else {
    const st = cvButtonState(cv, f, m);
    bar += '<button class="btn primary" id="cvGenBtn" data-act="cvGenerate"' + (st.enabled ? '' : ' disabled') + '>' + st.label + '</button>';
  }
  bar += '</div><div data-img-status="image">' + imgStatusHtml('image') + '</div></div>';
  // Drawn in the stored view at once: the pictures are read afterwards, and
  // the board must not show them at 100 % meanwhile.
  const vs = cvViewStyle(cv.view);
  return '<div class="page img-page cv-page">' + head + '<div class="cv-board" id="cvBoard" style="background-size:' + vs.gridSize +
    ';background-position:' + vs.gridPos + '">' + tools + empty +
    '<div class="cv-layer" id="cvLayer" style="transform:' + vs.transform + '">' + items + '</div>' + bar + '</div></div>';
}

async function cvGenerate() {
  const f = imgForm('image');
  const it = findInstalled('image', f.model);
  if (!it || !String(f.prompt || '').trim() || jobBusy()) return;
  if (S.server && S.server.running && !(await askYes('画图需要占用显存，先停止正在运行的对话模型吗？\n（完成以后可以在「运行」页重新启动）'))) return;
  if (jobBusy()) return;
  const m = it.model || {};
  const cv = canvasState();
  const at = cvPlace(cv, cvCentre());
  const im = S.img;
  const token = {};
  im.job = token;
  im.error = '';
  im.errorKind = '';
  im.progress = null;
  im.busyKind = 'image';
  im.t0 = Date.now();
  const timer = setInterval(refreshImgStatus, 1000);
  try {
    await ensureImageEngine(it, token);
    if (im.job !== token) throw '已停止';
    // Held while the selected pictures are read, so a second click waits.
    im.busy = 'generating';
    im.progress = null;
    const size = IMG_SIZES.find((s) => s[0] === f.size) || IMG_SIZES[0];
    let w = size[1];
    let h = size[2];
    let ref = null;
    const extra = [];
    // In the order the user picked them: the first is the base picture, and
    // "图 1", "图 2" in the words follow that order.
    const sel = cv.sel.map((id) => cv.items.find((i) => i.id === id)).filter(Boolean).slice(0, 4);
    for (let i = 0; i < sel.length; i++) {
      const src = await readThumb(sel[i].path);
      if (i === 0) {
        const p = await prepRef(src);
        w = p.w;
        h = p.h;
        ref = p.data;
      } else if (m.edit) {
        const j = await toJpeg(src, 1024);
        if (j) extra.push(j);
      }
    }
    if (im.job !== token) throw '已停止';
    cv.pending = { x: Math.round(at.x), y: Math.round(at.y), w: CV_ITEM_W, h: Math.round((CV_ITEM_W * h) / w) };
    im.busy = 'generating';
    im.t0 = Date.now();
    render();
    const recs = await jobCall('generate_image', {
      req: {
        prompt: String(f.prompt).trim(), negative_prompt: String(f.negative || '').trim(), width: w, height: h,
        steps: Number(f.steps) || m.steps || 20, cfg_scale: m.cfg || 7, seed: -1, count: Number(f.count) || 1,
        ref_image: ref, ref_images: extra, strength: f.strength == null ? 0.6 : Number(f.strength),
      },
    }, token);
    im.history = (recs || []).concat(im.history || []);
    cv.pending = null;
    await cvAddPaths((recs || []).map((r) => r.path), at, { prompt: String(f.prompt).trim(), gen: true });
  } catch (e) {
    if (im.busy && im.job === token) {
      im.error = errText(e).split(/\r?\n/).slice(0, 14).join('\n');
      im.errorKind = 'image';
    }
  } finally {
    cv.pending = null;
    clearInterval(timer);
    endJob(token);
    await refreshImageStatus();
    render();
    settle(fillThumbs());
  }
}

function cvRemoveIds(ids) {
  const cv = canvasState();
  cv.items = cv.items.filter((i) => !ids.includes(i.id));
  cv.sel = cv.sel.filter((id) => !ids.includes(id));
  cvStore();
  render();
  settle(fillThumbs());
}

let cvZoomTimer = 0;
function cvZoomTo(nz, cx, cy) {
  const cv = canvasState();
  const el = cvBoardEl();
  const px = cx == null ? (el ? el.clientWidth / 2 : 0) : cx;
  const py = cy == null ? (el ? el.clientHeight / 2 : 0) : cy;
  cv.view = cvZoomAround(cv.view, nz, px, py);
  cvApplyView();
  clearTimeout(cvZoomTimer);
  cvZoomTimer = setTimeout(cvStore, 300);
}

Object.assign(actions, {
  cvGenerate: () => cvGenerate(),
  cvUpload: async () => {
    let paths = [];
    try {
      paths = await call('pick_image_files');
    } catch (e) {
      paths = [];
    }
    if (Array.isArray(paths) && paths.length) {
      const c = cvCentre();
      await cvAddPaths(paths, { x: c.x - 160, y: c.y - 120 });
    }
  },
  cvRemove: (d, el, e) => {
    if (e) e.stopPropagation();
    cvRemoveIds([d.id]);
  },
  cvRemoveSel: () => cvRemoveIds([...canvasState().sel]),
  cvZoomReset: () => cvZoomTo(1),
  cvFit: () => {
    const cv = canvasState();
    const el = cvBoardEl();
    const v = cvFitView(cv.items, el ? el.clientWidth : 1200, el ? el.clientHeight : 800);
    if (!v) return;
    cv.view = v;
    cvApplyView();
    cvStore();
  },
});

Object.assign(changeHandlers, {
  cvSize: (el) => {
    imgForm('image').size = el.value;
    saveImgForm('image');
  },
});

Object.assign(inputHandlers, {
  cvPrompt: (el) => {
    const f = imgForm('image');
    f.prompt = el.value;
    saveImgForm('image');
    const it = findInstalled('image', f.model);
    const b = document.getElementById('cvGenBtn');
    if (b) b.disabled = !cvButtonState(canvasState(), f, it && it.model).enabled;
  },
});

// ---- Pointer, wheel and keys on the board ------------------------------------

let cvDrag = null;

function cvOnBoard(e) {
  const board = cvBoardEl();
  if (!board || !(e.target instanceof Element) || !board.contains(e.target)) return null;
  if (e.target.closest('button, select, textarea, input, .cv-tools, .cv-bar')) return null;
  return board;
}

document.addEventListener('pointerdown', (e) => {
  const board = cvOnBoard(e);
  if (!board || e.button === 2) return;
  const cv = canvasState();
  const itemEl = e.target.closest('.cv-item');
  if (itemEl) {
    const id = itemEl.dataset.cvId;
    const toggle = e.shiftKey || e.ctrlKey || e.metaKey;
    if (toggle) cv.sel = cv.sel.includes(id) ? cv.sel.filter((x) => x !== id) : cv.sel.concat([id]);
    else if (!cv.sel.includes(id)) cv.sel = [id];
    const start = {};
    for (const it of cv.items) if (cv.sel.includes(it.id)) start[it.id] = { x: it.x, y: it.y };
    cvDrag = { kind: 'item', id, toggle, sx: e.clientX, sy: e.clientY, start, moved: false };
  } else {
    cvDrag = { kind: 'pan', sx: e.clientX, sy: e.clientY, vx: cv.view.x, vy: cv.view.y, moved: false };
    board.classList.add('grabbing');
  }
});

document.addEventListener('pointermove', (e) => {
  if (!cvDrag) return;
  const dx = e.clientX - cvDrag.sx;
  const dy = e.clientY - cvDrag.sy;
  if (!cvDrag.moved && Math.abs(dx) + Math.abs(dy) <= 3) return;
  cvDrag.moved = true;
  const cv = canvasState();
  if (cvDrag.kind === 'pan') {
    cv.view.x = cvDrag.vx + dx;
    cv.view.y = cvDrag.vy + dy;
    cvApplyView();
    return;
  }
  for (const it of cv.items) {
    const s = cvDrag.start[it.id];
    if (!s) continue;
    it.x = Math.round(s.x + dx / cv.view.z);
    it.y = Math.round(s.y + dy / cv.view.z);
    const el = document.querySelector('[data-cv-id="' + CSS.escape(it.id) + '"]');
    if (el) {
      el.style.left = it.x + 'px';
      el.style.top = it.y + 'px';
    }
  }
});

document.addEventListener('pointerup', () => {
  const d = cvDrag;
  cvDrag = null;
  if (!d) return;
  const cv = canvasState();
  const board = cvBoardEl();
  if (board) board.classList.remove('grabbing');
  if (d.kind === 'pan') {
    if (d.moved) cvStore();
    else {
      cv.sel = [];
      render();
      settle(fillThumbs());
    }
    return;
  }
  if (!d.moved && !d.toggle) cv.sel = [d.id];
  cvStore();
  render();
  settle(fillThumbs());
});

document.addEventListener('wheel', (e) => {
  const board = cvOnBoard(e);
  if (!board) return;
  e.preventDefault();
  const cv = canvasState();
  if (!e.ctrlKey && e.deltaX !== 0 && e.deltaMode === 0 && Math.abs(e.deltaY) < 40) {
    cv.view.x -= e.deltaX;
    cv.view.y -= e.deltaY;
    cvApplyView();
    clearTimeout(cvZoomTimer);
    cvZoomTimer = setTimeout(cvStore, 300);
    return;
  }
  const r = board.getBoundingClientRect();
  const k = e.ctrlKey ? 0.01 : 0.0015;
  cvZoomTo(cv.view.z * Math.exp(-e.deltaY * k), e.clientX - r.left, e.clientY - r.top);
}, { passive: false });

document.addEventListener('dblclick', async (e) => {
  const board = cvOnBoard(e);
  const itemEl = board && e.target.closest('.cv-item');
  if (!itemEl || typeof openViewer !== 'function') return;
  const cv = canvasState();
  const pics = [];
  for (const it of cv.items) {
    const src = S.img.thumbs[it.path];
    if (src) pics.push({ data: safeMediaSrc(src), name: String(it.prompt || '').slice(0, 40), id: it.id });
  }
  openViewer(pics, Math.max(0, pics.findIndex((p) => p.id === itemEl.dataset.cvId)));
});

function cvTyping() {
  const a = document.activeElement;
  return a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA' || a.isContentEditable);
}

document.addEventListener('keydown', (e) => {
  if (S.page !== 'image' || !S.canvasMode || !cvBoardEl() || cvTyping()) return;
  const cv = canvasState();
  if ((e.key === 'Delete' || e.key === 'Backspace') && cv.sel.length) {
    e.preventDefault();
    cvRemoveIds([...cv.sel]);
  } else if ((e.ctrlKey || e.metaKey) && (e.key === 'a' || e.key === 'A')) {
    e.preventDefault();
    cv.sel = cv.items.map((i) => i.id);
    render();
    settle(fillThumbs());
  }
});

document.addEventListener('paste', async (e) => {
  if (S.page !== 'image' || !S.canvasMode || !cvBoardEl() || cvTyping()) return;
  const paths = [];
  for (const { data } of await pastedPictures(e)) {
    try {
      paths.push(await invoke('save_upload_image', { data }));
    } catch (err) {
      // A failed save is skipped.
    }
  }
  if (paths.length) {
    const c = cvCentre();
    await cvAddPaths(paths, { x: c.x - 160, y: c.y - 120 });
  }
});
