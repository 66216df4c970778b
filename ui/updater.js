// The update check and its dialog: the client-configuration feed read once
// per start (download routes and an update offer), the side bar's update
// button, and the dialog that downloads the package with progress and hands
// it to the desktop.
'use strict';

Object.assign(S, { newVer: null, update: null });

// The skipped version is kept as raw text, not JSON.
function skippedVersion() {
  try {
    return localStorage.getItem('skipVersion');
  } catch (e) {
    return null;
  }
}

function skipVersion(v) {
  try {
    localStorage.setItem('skipVersion', v);
  } catch (e) {
    // Not kept: the dialog comes back at the next start.
  }
}

// The feed through the native side; rejects when no service answers.
function fetchClientConfig() {
  return invoke('client_config', {});
}

async function loadClientConfig() {
  let cfg;
  try {
    cfg = await fetchClientConfig();
  } catch (e) {
    return;
  }
  if (!cfg || typeof cfg !== 'object') return;
  if (typeof applyClientRoutes === 'function') applyClientRoutes(cfg);
  if (cfg.update && typeof cfg.update === 'object') setTimeout(() => checkUpdate(cfg.update, false), 4000);
}

function cmpVer(a, b) {
  const parts = (v) =>
    String(v == null ? '' : v).replace(/^[vV]/, '').split(/[.-]/).map((p) => (/^\d/.test(p) ? parseInt(p, 10) : 0));
  const x = parts(a);
  const y = parts(b);
  for (let i = 0; i < Math.max(x.length, y.length); i++) {
    const d = (x[i] || 0) - (y[i] || 0);
    if (d) return d;
  }
  return 0;
}

function offerVersion(u) {
  if (!u || typeof u !== 'object') return '';
  if (typeof u.version_linux === 'string' && u.version_linux) return u.version_linux;
  return typeof u.version === 'string' ? u.version : '';
}

function isArmPage() {
  return /aarch64|arm64/i.test(navigator.userAgent || '');
}

function forcedBy(u) {
  return !!(u && typeof u.force_below === 'string' && u.force_below && S.version && cmpVer(S.version, u.force_below) < 0);
}

function text(v) {
  return typeof v === 'string' ? v : '';
}

async function prepareUpdate(u, force) {
  let portable = false;
  try {
    portable = !!(await invoke('is_portable', {}));
  } catch (e) {
    portable = false;
  }
  const arm = isArmPage();
  const url = portable ? '' : arm ? text(u.linux_arm64) : text(u.linux);
  // The package's digest stands beside its address; without one the native
  // side refuses to hand the package out.
  const sha256 = arm ? text(u.linux_arm64_sha256) : text(u.linux_sha256) || text(u.sha256);
  const page = (portable && text(u.win_portable)) || text(u.page) || S.website || '';
  S.update = { version: offerVersion(u), notes: text(u.notes), url, sha256, page, force, portable, state: 'ask', path: '', error: '', prog: null };
}

function showSideUpdate(ver) {
  const b = document.getElementById('updSide');
  if (!b) return;
  b.hidden = false;
  const l = $('.lbl', b);
  if (l) l.textContent = '更新到 v' + ver;
  b.title = '发现新版本 v' + ver + '，点这里更新';
  b.setAttribute('aria-label', b.title);
}

async function checkUpdate(u, manual) {
  // A package on its way is not replaced by a newer look at the feed.
  if (S.update && S.update.state === 'downloading') {
    if (manual) showUpdateDialog();
    return;
  }
  const ver = offerVersion(u);
  if (!u || !ver || !S.version) {
    if (manual) toast('已经是最新版本');
    return;
  }
  if (cmpVer(ver, S.version) <= 0) {
    if (manual) toast('已经是最新版本（v' + S.version + '）');
    return;
  }
  const force = forcedBy(u);
  S.newVer = u;
  showSideUpdate(ver);
  if (!manual && !force && skippedVersion() === ver) return;
  await prepareUpdate(u, force);
  showUpdateDialog();
}

function isUpdateDialog() {
  return !!(S.modal && S.modal.update);
}

function showUpdateDialog() {
  if (S.modal && S.modal.step !== 'custom') return;
  openModal({ step: 'custom', update: true, html: updateDialogHtml });
}

function redrawUpdate() {
  if (isUpdateDialog()) renderModal();
}

function mbOrGb(bytes) {
  const v = finiteOr0(bytes);
  return v >= GB ? (v / GB).toFixed(1) + ' GB' : Math.round(v / 1048576) + ' MB';
}

function noteItems(notes) {
  return String(notes || '')
    .split(/\r?\n/)
    .map((l) => l.trim().replace(/^[-*•·]\s*/, ''))
    .filter(Boolean);
}

function updateDialogHtml() {
  const u = S.update;
  if (!u) return '';
  let h = '<div class="upd-dlg"><h3>发现新版本 v' + esc(u.version) + '</h3><div class="small muted">当前版本 v' + esc(S.version || '') + '</div>';
  if (u.state === 'downloading') {
    const p = u.prog || {};
    const total = finiteOr0(p.total);
    const done = finiteOr0(p.done);
    const pct = total > 0 ? Math.round((done / total) * 100) : 0;
    let line = '正在下载新版本… ';
    if (total > 0) line += pct + '% · ' + mbOrGb(done) + ' / ' + mbOrGb(total);
    if (finiteOr0(p.speed) > 0) line += ' · ' + fmtSpeed(p.speed);
    h += '<div class="bar"><i style="width:' + pct + '%"></i></div><div class="small">' + esc(line) + '</div>' +
      '<div class="modal-btns"><button type="button" class="btn" data-act="cancelUpdate">取消</button></div>';
  } else if (u.state === 'ready') {
    // The file manager shows the package only once "安装" is pressed.
    h += (u.shown
      ? '<p>已在文件管理器里显示安装包：关闭 Sarvenix 后，用新的安装包替换或安装即可。</p>'
      : '<p>新版本已下载好。点「安装」会在文件管理器里显示安装包；关闭 Sarvenix 后，用新的安装包替换或安装即可。</p>') +
      '<div class="modal-btns">' + (u.force ? '' : '<button type="button" class="btn" data-act="laterUpdate">稍后</button>') +
      '<button type="button" class="btn primary" data-act="installUpdate">安装</button></div>';
  } else {
    const items = noteItems(u.notes);
    if (items.length) h += '<div class="upd-notes"><b>更新内容</b><ul>' + items.map((i) => '<li>' + esc(i) + '</li>').join('') + '</ul></div>';
    if (u.force) h += '<p class="upd-force">当前版本有严重问题，需要更新后才能继续使用。</p>';
    if (u.error) h += '<p class="upd-err">' + esc(u.error) + '</p>';
    h += '<div class="modal-btns">' +
      (u.force ? '' : '<button type="button" class="btn upd-skip" data-act="skipUpdate">跳过这个版本</button><button type="button" class="btn" data-act="laterUpdate">稍后</button>') +
      '<button type="button" class="btn primary" data-act="startUpdate">' + (u.url ? '立即更新' : '去下载页') + '</button></div>';
  }
  return h + '</div>';
}

async function startUpdate() {
  const u = S.update;
  if (!u) return;
  if (!u.url) {
    if (u.page) invoke('open_url', { url: u.page }).catch(() => {});
    if (!u.force) closeModal();
    return;
  }
  u.state = 'downloading';
  u.error = '';
  u.prog = null;
  redrawUpdate();
  try {
    u.path = await invoke('download_update', { url: u.url, sha256: u.sha256 });
    u.state = 'ready';
  } catch (e) {
    const t = errText(e);
    u.state = 'ask';
    if (!t.includes('已取消')) {
      u.error = t.split(/\r?\n/)[0] + '。也可以去官网下载页手动下载。';
      u.url = '';
    }
  }
  redrawUpdate();
}

Object.assign(actions, {
  openUpdate: async () => {
    if (!S.newVer) return;
    if (!S.update || S.update.version !== offerVersion(S.newVer)) await prepareUpdate(S.newVer, forcedBy(S.newVer));
    showUpdateDialog();
  },
  checkUpdateNow: async () => {
    toast('正在检查更新…');
    let cfg;
    try {
      cfg = await fetchClientConfig();
    } catch (e) {
      toast('检查更新失败，请稍后再试');
      return;
    }
    await checkUpdate(cfg && typeof cfg === 'object' ? cfg.update : null, true);
  },
  laterUpdate: () => {
    if (S.update && S.update.force) return;
    closeModal();
  },
  skipUpdate: () => {
    if (S.update) skipVersion(S.update.version);
    if (S.update && S.update.force) return;
    closeModal();
  },
  startUpdate: () => startUpdate(),
  cancelUpdate: () => invoke('cancel_download', { id: 'update' }).catch(() => {}),
  installUpdate: async () => {
    const u = S.update;
    if (!u) return;
    try {
      await invoke('install_update', { path: u.path });
      u.shown = true;
      redrawUpdate();
    } catch (e) {
      u.state = 'ask';
      u.error = errText(e);
      redrawUpdate();
    }
  },
});

if (typeof listen === 'function') {
  listen('download-progress', (e) => {
    const p = e && e.payload;
    if (!p || p.id !== 'update' || !S.update) return;
    S.update.prog = p;
    redrawUpdate();
  });
}
