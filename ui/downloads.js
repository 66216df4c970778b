// Progress blocks of downloads: the "download-progress" listener, the slot a
// view puts where its download button is, and the pause button (styles in
// styles.css).
'use strict';

// The public mirror's names become the product's own word for it.
function routeName(text) {
  return String(text == null ? '' : text).replace(/国内镜像\s*hf-mirror(?:\.com)?|hf-mirror(?:\.com)?/gi, '加速服务');
}

// A download, and every change of route within it, shows the starting state
// until 2 MiB have arrived over that route.
function dlStarting(p) {
  const route = p.route || '';
  const b = S.dlBase[p.id];
  if (!b || b.route !== route) {
    S.dlBase[p.id] = { route, d0: finiteOr0(p.done) };
    return true;
  }
  return !finiteOr0(p.total) || finiteOr0(p.done) - b.d0 < 2097152;
}

function dlTimeLeft(secs) {
  if (secs > 3600) return '约 ' + (secs / 3600).toFixed(1) + ' 小时';
  if (secs > 60) return '约 ' + Math.ceil(secs / 60) + ' 分钟';
  if (secs > 0) return '不到 1 分钟';
  return '';
}

function dlHtml(rec) {
  if (!rec) return '';
  const p = rec.route ? Object.assign({}, rec, { route: routeName(rec.route) }) : rec;
  if (p.status === 'error') {
    return '<div class="dl-box dl-err"><b>下载失败</b><div class="dl-msg">' + esc(plainOsErrors(p.message)) + '</div></div>';
  }
  const done = finiteOr0(p.done);
  const total = finiteOr0(p.total);
  const speed = finiteOr0(p.speed);
  const count = finiteOr0(p.file_count);
  const pct = total ? Math.min(100, (done / total) * 100) : 0;
  const pctText = pct > 0 && pct < 10 ? pct.toFixed(1) : pct.toFixed(0);
  const left = dlTimeLeft(speed > 0 && total ? Math.max(0, (total - done) / speed) : 0);
  const downloading = p.status === 'downloading';
  // The finished file read against its listed digest: the bar and the
  // counts are of the check; the route's baseline is left as it was.
  const checking = downloading && p.message === '校验文件…';
  const starting = downloading && !checking && dlStarting(p);
  const doneText = fmtGB(done);
  const label = p.status === 'cancelled' ? '已暂停' : p.status === 'done' ? '完成' : checking ? '校验文件…' : starting ? '准备中' : pctText + '%';
  const route = p.route || '';
  let startText = '正在连接下载服务器，请稍等，马上开始…';
  // Before the first progress line nothing tells which line starts.
  if (/^(加速服务|高速下载|国内（加速）)/.test(route)) startText = '加速服务正在启动中，请稍等，马上开始…';
  else if (route.startsWith('官方源')) startText = '正在连接官方源，请稍等，马上开始…';
  // The route is a text of its own: the speed after it would keep the
  // route's pattern ("{0} · {1} 线程") from matching in translation.
  const meta = [route ? '<span class="dl-route">' + esc(route) + '</span>' : '', downloading && !starting && !checking ? fmtSpeed(speed) : '']
    .filter(Boolean).join(' · ');
  let bottom = startText;
  if (!starting) {
    bottom = doneText + ' / ' + fmtGB(total);
    if (count > 1) bottom += ' · 第 ' + Math.min(finiteOr0(p.file_index) + 1, count) + '/' + count + ' 个文件';
    if (left && !checking) bottom += ' · 剩余' + left;
  }
  const pause = downloading
    ? '<button type="button" class="btn dl-pause" data-act="cancelDl" data-id="' + esc(p.id) + '">暂停</button>'
    : '';
  return (
    '<div class="dl-box">' +
    '<div class="dl-top"><b>' + label + '</b><span class="dl-meta">' + meta + '</span></div>' +
    '<div class="dl-bar' + (starting ? ' starting' : '') + '"><i style="width:' + (starting ? 100 : pct) + '%"></i></div>' +
    '<div class="dl-bottom"><span>' + bottom + '</span>' + pause + '</div>' +
    '</div>'
  );
}

// The container a view puts where its download button is: the progress of
// the id while it runs, failed or paused, else the view's own buttons.
function dlSlot(id, inner) {
  const p = S.downloads[id];
  const mine = inner == null ? '' : inner;
  let body = mine;
  if (p && (p.status === 'downloading' || p.status === 'error' || p.status === 'cancelled')) {
    body = dlHtml(p) + (p.status === 'downloading' ? '' : mine);
  }
  return '<div class="dl-slot" data-dl="' + esc(id) + '">' + body + '</div>';
}

// Ids whose download call this page saw end. A progress line sent while the
// job was stopping can arrive after its end: it is stale, and would put the
// running bar back over "已暂停" (or over a finished download) for good.
const dlOver = new Set();

// Ids of downloads under way that no call of this page waits for: those an
// earlier page began before its web process died and the window loaded
// this one. They are well past their start, and only their progress tells
// when they end.
const dlAdopted = new Set();
// Ids this page began itself: never an earlier page's, whatever their
// progress says meanwhile (a refused second start may clear the record).
const dlBegun = new Set();

// A finished download of an earlier page: its bar goes, and what shows the
// file is asked again, as the call's answer would have had it.
async function dlAdoptedDone(id) {
  dlAdopted.delete(id);
  // The rows first, so the bar gives way to the finished mark at once.
  if (typeof reloadRepoQuants === 'function') await reloadRepoQuants(id.slice(0, id.lastIndexOf(':')));
  dlFinished(id);
  if (typeof refreshAfterDownload === 'function') await refreshAfterDownload();
  else render();
}

// The page starts a download of the id: its bar shows at once.
function dlBegin(id) {
  dlOver.delete(id);
  dlAdopted.delete(id);
  dlBegun.add(id);
  S.downloads[id] = { id, status: 'downloading', done: 0, total: 0, speed: 0, file_index: 0, file_count: 1, message: '', route: '' };
  delete S.dlBase[id];
}

// The page's download call for the id has finished.
function dlFinished(id) {
  dlOver.add(id);
  delete S.downloads[id];
}

// A download's call failed: a pause ("已取消") leaves the box paused with
// what arrived and the button to go on; anything else shows the failure.
function dlEnded(id, e) {
  dlOver.add(id);
  const text = errText(e);
  const cur = S.downloads[id];
  delete S.downloads[id];
  if (text === '已取消') {
    const base = cur && cur.status !== 'error' ? cur : { id, done: 0, total: 0, file_index: 0, file_count: 1, route: '' };
    S.downloads[id] = Object.assign({}, base, { status: 'cancelled', speed: 0, message: '已暂停，下次点下载会接着下' });
  } else {
    S.downloads[id] = { id, status: 'error', done: 0, total: 0, speed: 0, file_index: 0, file_count: 0, message: text, route: '' };
  }
}

Object.assign(actions, {
  cancelDl: (d) => call('cancel_download', { id: d.id }).catch(() => {}),
});

if (typeof listen === 'function') {
  listen('download-progress', (e) => {
    const p = e && e.payload;
    if (!p || typeof p.id !== 'string') return;
    if (p.status === 'reset') {
      delete S.downloads[p.id];
      return;
    }
    if (p.status === 'downloading' && dlOver.has(p.id)) return;
    // The updater keeps its own record of its download.
    if (p.status === 'downloading' && !S.downloads[p.id] && !dlBegun.has(p.id) && p.id !== 'update') {
      dlAdopted.add(p.id);
      S.dlBase[p.id] = { route: p.route || '', d0: -Infinity };
    }
    if (p.status === 'done' && dlAdopted.has(p.id)) {
      settle(dlAdoptedDone(p.id));
      return;
    }
    if (p.status !== 'downloading' && dlAdopted.delete(p.id)) dlOver.add(p.id);
    S.downloads[p.id] = p;
    if (p.status === 'downloading') {
      document.querySelectorAll('[data-dl]').forEach((el) => {
        if (el.getAttribute('data-dl') === p.id) el.innerHTML = dlHtml(p);
      });
    }
    if (p.status === 'error' || p.status === 'cancelled') render();
  });
}
