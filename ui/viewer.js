// The picture viewer: a full-window view of one picture of a group, with
// zoom, drag, 1:1, previous and next, and saving a copy. The chat, the Image
// and Video pages and the board open it with openViewer.
'use strict';

const viewer = { list: [], i: 0, scale: 1, fit: 1, x: 0, y: 0, natural: false, token: 0, img: null };

function openViewer(pics, index) {
  viewer.list = pics.filter((a) => a && (a.kind === undefined || isPicture(a)));
  if (!viewer.list.length) return;
  let box = document.getElementById('viewer');
  if (!box) {
    box = document.createElement('div');
    box.id = 'viewer';
    box.className = 'viewer';
    document.body.appendChild(box);
  }
  box.innerHTML = '<div class="viewer-top"><span class="v-name"></span><span class="v-note muted"></span><span class="v-pos muted"></span>' +
    '<span class="v-zoom"></span><button type="button" class="mini" data-act="viewerActual">1:1</button>' +
    '<button type="button" class="mini" data-act="viewerSave">保存</button><button type="button" class="mini" data-act="viewerClose">✕</button></div>' +
    '<div class="viewer-stage"><img class="v-img" alt=""></div>' +
    '<button type="button" class="v-prev" data-act="viewerMove" data-d="-1">‹</button><button type="button" class="v-next" data-act="viewerMove" data-d="1">›</button>';
  const one = viewer.list.length < 2;
  box.querySelector('.v-prev').hidden = one;
  box.querySelector('.v-next').hidden = one;
  settle(viewerShow(index));
}

function closeViewer() {
  const box = document.getElementById('viewer');
  if (box) box.remove();
  viewer.list = [];
}

async function viewerShow(i) {
  const box = document.getElementById('viewer');
  if (!box || !viewer.list.length) return;
  const n = viewer.list.length;
  viewer.i = ((i % n) + n) % n;
  const pic = viewer.list[viewer.i];
  const token = ++viewer.token;
  box.querySelector('.v-name').textContent = shownName(pic.name) || '图片';
  box.querySelector('.v-pos').textContent = n > 1 ? viewer.i + 1 + ' / ' + n : '';
  let src = pic.data || '';
  let note = '';
  if (!src && pic.path) {
    try {
      const r = await invoke('load_attachments', { paths: [pic.path] });
      const a = Array.isArray(r) ? r[0] : null;
      if (a && !a.error && a.data) {
        pic.data = a.data;
        src = a.data;
      }
    } catch (e) {
      // Falls back to the thumbnail below.
    }
    if (token !== viewer.token) return;
  }
  if (!src) {
    src = pic.thumb || '';
    note = src ? '原图没有保存，显示的是缩略图' : '原图已不在本地';
  }
  box.querySelector('.v-note').textContent = note;
  const img = box.querySelector('.v-img');
  img.onload = () => {
    if (token !== viewer.token) return;
    const stage = box.querySelector('.viewer-stage').getBoundingClientRect();
    viewer.fit = Math.min(1, (stage.width - 80) / (img.naturalWidth || 1), (stage.height - 100) / (img.naturalHeight || 1));
    viewer.scale = viewer.fit;
    viewer.x = 0;
    viewer.y = 0;
    viewerApply(false);
  };
  img.src = pictureSrc(src);
}

let zoomTimer = 0;
function viewerApply(showZoom = true) {
  const box = document.getElementById('viewer');
  if (!box) return;
  const img = box.querySelector('.v-img');
  img.style.transform = 'translate(' + viewer.x + 'px,' + viewer.y + 'px) scale(' + viewer.scale + ')';
  const z = box.querySelector('.v-zoom');
  if (showZoom) {
    z.textContent = Math.round(viewer.scale * 100) + '%';
    clearTimeout(zoomTimer);
    zoomTimer = setTimeout(() => { z.textContent = ''; }, 900);
  }
}

// Zooms by a factor around a point of the stage (relative to its centre).
function viewerZoom(f, px = 0, py = 0) {
  const next = Math.min(8, Math.max(0.05, viewer.scale * f));
  const k = next / viewer.scale;
  viewer.x = px - (px - viewer.x) * k;
  viewer.y = py - (py - viewer.y) * k;
  viewer.scale = next;
  viewerApply();
}

function viewerToggleActual(px = 0, py = 0) {
  if (Math.abs(viewer.scale - 1) < 1e-6 && viewer.fit !== 1) {
    viewer.scale = viewer.fit;
    viewer.x = 0;
    viewer.y = 0;
    viewerApply();
  } else viewerZoom(1 / viewer.scale, px, py);
}

function stagePoint(e) {
  const stage = document.querySelector('#viewer .viewer-stage');
  if (!stage) return [0, 0];
  const r = stage.getBoundingClientRect();
  return [e.clientX - r.left - r.width / 2, e.clientY - r.top - r.height / 2];
}

async function viewerSave() {
  const pic = viewer.list[viewer.i];
  if (!pic) return;
  const base = pic.name ? String(pic.name).replace(/\.[^./\\]*$/, '') : 'image';
  const png = /^data:image\/png/i.test(pic.data || '');
  try {
    const path = await invoke('save_image_file', { fileName: base + (png ? '.png' : '.jpg'), dataUrl: pic.data || '', srcPath: pic.path || null });
    if (path) toast('已保存到 ' + path);
  } catch (e) {
    const t = errText(e);
    toast(/^Command \S+ not found/.test(t) ? '这个版本还不能保存文件' : t, 5000);
  }
}

document.addEventListener('keydown', (e) => {
  if (!document.getElementById('viewer') || e.isComposing) return;
  const k = e.key;
  const take = () => { e.preventDefault(); e.stopImmediatePropagation(); };
  if (k === 'Escape') { take(); closeViewer(); }
  else if (k === 'ArrowLeft') { take(); settle(viewerShow(viewer.i - 1)); }
  else if (k === 'ArrowRight') { take(); settle(viewerShow(viewer.i + 1)); }
  else if (k === '+' || k === '=') { take(); viewerZoom(1.25); }
  else if (k === '-') { take(); viewerZoom(1 / 1.25); }
  else if (k === '0') { take(); viewerToggleActual(); }
}, true);

document.addEventListener('wheel', (e) => {
  if (!(e.target instanceof Element) || !e.target.closest('#viewer .viewer-stage')) return;
  e.preventDefault();
  const [px, py] = stagePoint(e);
  viewerZoom(e.deltaY < 0 ? 1.15 : 1 / 1.15, px, py);
}, { passive: false });

document.addEventListener('dblclick', (e) => {
  if (!(e.target instanceof Element) || !e.target.closest('#viewer .v-img')) return;
  const [px, py] = stagePoint(e);
  viewerToggleActual(px, py);
});

document.addEventListener('mousedown', (e) => {
  const t = e.target instanceof Element ? e.target : null;
  if (!t || e.button !== 0) return;
  if (t.classList.contains('viewer-stage')) {
    closeViewer();
    return;
  }
  if (!t.closest('#viewer .v-img')) return;
  e.preventDefault();
  const x0 = e.clientX - viewer.x;
  const y0 = e.clientY - viewer.y;
  const move = (ev) => {
    viewer.x = ev.clientX - x0;
    viewer.y = ev.clientY - y0;
    viewerApply(false);
  };
  const up = () => {
    document.removeEventListener('mousemove', move);
    document.removeEventListener('mouseup', up);
  };
  document.addEventListener('mousemove', move);
  document.addEventListener('mouseup', up);
});

Object.assign(actions, {
  viewerClose: () => closeViewer(),
  viewerMove: (d) => viewerShow(viewer.i + Number(d.d)),
  viewerActual: () => viewerToggleActual(),
  viewerSave: () => viewerSave(),
});
