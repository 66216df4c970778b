// The Settings page: the page itself, whose cards come from the files that
// own them (the GPU card from hardware.js, the engine card from engine.js,
// the providers from apis.js), and the download-server card kept here: the
// servers of every download node with their latency, the server the
// downloads are pinned to, and the way back to automatic choice (styles in
// styles.css).
'use strict';

Object.assign(S, { autostart: undefined, autostartLoading: false, imagesDirPath: undefined, website: undefined });

// Optional builders of later files (language and theme lists, providers)
// are used only when their file is loaded.
function optionalHtml(name) {
  return typeof globalThis[name] === 'function' ? globalThis[name]() : '';
}

function switchHtml(on, label, act, disabled) {
  return '<button type="button" class="switch' + (on ? ' on' : '') + '" role="switch" aria-checked="' + !!on +
    '" aria-label="' + esc(label) + '" data-act="' + act + '"' + (disabled ? ' disabled' : '') + '><i></i></button>';
}

function settingsField(id, label, input, help) {
  return '<label class="field" for="' + id + '"><span>' + label + '</span>' + input + '</label>' +
    (help ? '<div class="help">' + help + '</div>' : '');
}

function imgDirPlaceholder() {
  return '默认：' + (S.imagesDirPath ? S.imagesDirPath : '图片/Sarvenix');
}

function websiteLink(label) {
  if (!S.website) return '';
  return '<a href="#" data-act="extLink" data-url="' + esc(S.website) + '">' + esc(label) + '</a>';
}

function pageSettings() {
  if (S.imagesDirPath === undefined) {
    S.imagesDirPath = '';
    invoke('images_dir_path', {}).then((p) => {
      S.imagesDirPath = p;
      const f = document.getElementById('st-imgdir');
      if (f) f.placeholder = imgDirPlaceholder();
    }, () => {});
  }
  if (S.website === undefined) {
    S.website = '';
    invoke('website_url', {}).then((u) => {
      S.website = typeof u === 'string' ? u : '';
      if (S.website && S.page === 'settings') render();
    }, () => {});
  }
  if (!S.settings) return '<div class="page settings-page"><h2>设置</h2></div>';
  if (S.autostart === undefined && !S.autostartLoading) {
    S.autostartLoading = true;
    invoke('get_autostart', {}).then((on) => {
      S.autostart = !!on;
      if (S.page === 'settings') render();
    }, () => {
      S.autostart = false;
    });
  }
  const st = S.settings;
  const lines = Array.isArray(st.accel_lines) ? st.accel_lines.join('\n') : '';

  const storage =
    '<section class="card form set-sec"><h3>模型存放</h3>' +
    settingsField('st-dir', '模型目录',
      '<span class="field-pick"><input id="st-dir" type="text" value="' + esc(st.models_dir || '') + '">' +
      '<button type="button" class="btn small" data-act="pickDir">选择…</button></span>',
      '放在剩余空间大的固态硬盘上，加载更快。已下载的模型不会自动搬家。') +
    settingsField('st-imgdir', '作品保存位置（画图 / 视频）',
      '<span class="field-pick"><input id="st-imgdir" type="text" value="' + esc(st.images_dir || '') + '" placeholder="' +
      esc(imgDirPlaceholder()) + '"><button type="button" class="btn small" data-act="pickImgDir">选择…</button></span>',
      '留空用默认位置。生成后提示「保存图片失败：找不到指定的文件」时，换成一个普通文件夹（例如 ~/Pictures/Sarvenix）再保存设置。') +
    '</section>';

  const lang = optionalHtml('langSelectHtml');
  const theme = optionalHtml('themeSelectHtml');
  const ui =
    '<section class="card form set-sec"><h3>界面</h3>' +
    (lang ? '<div class="field"><span>界面语言</span><span class="field-pick">' + lang + '</span></div>' : '') +
    (theme ? '<div class="field"><span>外观</span>' + theme + '</div>' : '') +
    '<div class="sec-row"><div><b class="sw-title">开机自动启动</b>' +
    '<div class="help">开机后自动打开 Sarvenix（最小化到任务栏）。默认关闭，需要时再打开。</div></div>' +
    switchHtml(S.autostart, '开机自动启动', 'toggleAutostart', S.autostart === undefined) + '</div></section>';

  const port = settingsField('st-port', '本地 API 端口',
    '<input id="st-port" type="number" min="1024" max="65535" value="' + esc(st.port) + '">', '被占用时会自动往后找空闲端口');
  const engine = typeof engineSection === 'function' ? engineSection(port) : '';

  const about =
    '<section class="card set-sec about-sec"><div class="sec-row"><div class="about-id">' +
    '<span class="mark" aria-hidden="true"><i class="b-gpu"></i><i class="b-ram"></i><i class="b-disk"></i></span>' +
    '<div><b>Sarvenix</b> <span class="muted">' + (S.version ? 'v' + esc(S.version) : '') + '</span>' +
    '<div class="help">本地大模型启动器 · 一键下载、自动适配硬件、离线对话</div></div></div>' +
    '<span class="node-btns"><button type="button" class="btn small" data-act="checkUpdateNow">检查更新</button>' +
    (S.website ? '<button type="button" class="btn small" data-act="extLink" data-url="' + esc(S.website) + '">访问官网</button>' : '') +
    '</span></div></section>';

  const advanced =
    '<details class="card form set-sec adv-sec"' + (S.run.settingsAdv ? ' open' : '') + ' data-open="settingsAdv"><summary><b>高级设置</b></summary>' +
    settingsField('st-hf', 'HuggingFace 令牌（可选）',
      '<input id="st-hf" type="password" autocomplete="off" value="' + esc(st.hf_token || '') + '" placeholder="hf_…">',
      '下载需要同意协议的模型（如部分 Llama、Gemma 仓库）时才需要。') +
    settingsField('st-mirror', 'HuggingFace 镜像（可选）',
      '<input id="st-mirror" type="text" value="' + esc(st.custom_mirror || '') + '" placeholder="https://">',
      '从官方源下载时改走指定镜像站。留空 = 官方地址。') +
    settingsField('st-gh', 'GitHub 下载前缀（可选）',
      '<input id="st-gh" type="text" value="' + esc(st.github_mirror || '') + '" placeholder="https://ghproxy.example/">',
      '从 GitHub 官方下载引擎时加的代理前缀。') +
    settingsField('st-lines', '高速线路（每行一个，按顺序尝试）',
      '<textarea id="st-lines" rows="3" class="mono" style="resize:vertical">' + esc(lines) + '</textarea>', '') +
    '</details>';

  const buttons =
    '<div class="set-actions"><button type="button" class="btn primary" data-act="saveSettings">保存设置</button>' +
    '<button type="button" class="btn" data-act="openAppDir">打开数据目录</button></div>';
  const note =
    '<div class="small muted set-note">推理引擎：llama.cpp（MIT 协议）。模型和对话都只保存在你的电脑上，不会上传。' +
    (S.website ? '官网 ' + websiteLink(S.website) : '') + '</div>';

  return '<div class="page settings-page"><h2>设置</h2>' + storage + ui + optionalHtml('gpuSection') + nodeSection() + engine +
    about + advanced + optionalHtml('apisSection') + buttons + note + '</div>';
}

function fieldValue(id) {
  const el = document.getElementById(id);
  return el ? String(el.value == null ? '' : el.value) : '';
}

// The port field's rule: its leading integer; none or 0 is the default;
// always within the ports a user program may take.
function portFromField(text) {
  const m = /^\s*([+-]?\d+)/.exec(String(text));
  let n = m ? parseInt(m[1], 10) : 0;
  if (!n) n = 8686;
  return Math.min(65535, Math.max(1024, n));
}

function trimSlashes(p) {
  return String(p || '').replace(/[\/\\]+$/, '');
}

async function saveSettings() {
  if (!S.settings) return;
  const next = Object.assign({}, S.settings);
  next.models_dir = fieldValue('st-dir').trim();
  next.custom_mirror = fieldValue('st-mirror').trim();
  next.hf_token = fieldValue('st-hf').trim();
  next.github_mirror = fieldValue('st-gh').trim();
  next.images_dir = fieldValue('st-imgdir').trim();
  next.accel_lines = fieldValue('st-lines').split(/\s+/).map((x) => x.trim()).filter(Boolean);
  next.port = portFromField(fieldValue('st-port'));
  const vram = parseFloat(fieldValue('st-gm'));
  next.gpu_override = vram > 0
    ? { vendor: fieldValue('st-gv'), name: fieldValue('st-gn').trim(), vram_gb: vram }
    : null;
  try {
    await call('save_settings', { settings: next });
  } catch (e) {
    return;
  }
  try {
    S.settings = await invoke('get_settings', {});
  } catch (e) {
    S.settings = next;
  }
  let warn = '';
  try {
    const used = await invoke('images_dir_path', {});
    S.imagesDirPath = used;
    const want = trimSlashes(next.images_dir);
    if (want && want !== trimSlashes(used)) warn = '作品文件夹「' + want + '」无法写入，暂时保存到：' + used;
  } catch (e) {
    // No warning when the question fails.
  }
  S.catalog = null;
  S.local = null;
  if (warn) toast(warn, 6000);
  else toast('设置已保存', 2600);
  try {
    await loadOverview(false);
  } catch (e) {
    // Shown as a toast already.
  }
  render();
}

// The data folder is the part of the engine's path before its "engines"
// folder; without an engine, the models folder is the nearest thing.
function appDirPath() {
  const e = S.engine;
  if (e && e.server_path) {
    const m = /^(.*?)[\/\\]engines[\/\\]/.exec(e.server_path);
    return m ? m[1] : e.server_path;
  }
  return S.settings ? S.settings.models_dir : '';
}

Object.assign(actions, {
  saveSettings: () => saveSettings(),
  toggleAutostart: async () => {
    try {
      S.autostart = !!(await invoke('set_autostart', { on: !S.autostart }));
      toast(S.autostart ? '已开启开机自动启动' : '已关闭开机自动启动');
    } catch (e) {
      toast(errText(e), 5000);
    }
    render();
  },
  pickDir: async () => {
    const p = await call('pick_folder', {}).catch(() => null);
    const f = document.getElementById('st-dir');
    if (p && f) f.value = p;
  },
  pickImgDir: async () => {
    const p = await call('pick_folder', {}).catch(() => null);
    const f = document.getElementById('st-imgdir');
    if (p && f) f.value = p;
  },
  openAppDir: () => call('open_path', { path: appDirPath() }).catch(() => {}),
  extLink: (d, el, e) => {
    if (e && e.preventDefault) e.preventDefault();
    return call('open_url', { url: d.url }).catch(() => {});
  },
});

Object.assign(S, { serverPings: undefined, lineTesting: false });

// The line status before any command has answered, from the settings the
// page already holds: only whether there are nodes, and the pick, matter to
// the card, and both follow from these keys alone.
function lineStatusFromSettings(st) {
  const lines = [];
  for (const raw of (st && Array.isArray(st.accel_lines)) ? st.accel_lines : []) {
    const v = String(raw == null ? '' : raw).trim().replace(/\/+$/, '');
    if (v) lines.push(v);
  }
  return {
    lines,
    nodes: lines.map((url, i) => ({ name: '线路' + (i + 1), url })),
    preferred: (st && st.preferred_line) || '',
    preferred_ip: (st && st.preferred_ip) || '',
  };
}

// A status taken from the settings follows a newer copy of them (after the
// Settings page saved); a command's reply is kept until the next one.
let accelSeed = null;

function accelStatus() {
  const seeded = accelSeed != null && S.accel && S.accel === accelSeed.status;
  if (S.settings && ((seeded && accelSeed.settings !== S.settings) || !S.accel || !Array.isArray(S.accel.nodes))) {
    S.accel = lineStatusFromSettings(S.settings);
    accelSeed = { status: S.accel, settings: S.settings };
  }
  return S.accel || {};
}

function showDomesticRow() {
  const net = S.net || {};
  const mirror = S.settings ? S.settings.hf_mirror : '';
  return net.checked === true && net.hf_ok === false && mirror !== 'off';
}

function nodesHtml() {
  const acc = accelStatus();
  if (!Array.isArray(acc.nodes) || !acc.nodes.length) return '';
  const testing = !!S.lineTesting;
  const auto = !acc.preferred;
  const rows = Array.isArray(S.serverPings) ? S.serverPings.filter((p) => p && p.ip) : [];
  let best = null;
  for (const p of rows) if (p.ok && (best == null || finiteOr0(p.ms) < best)) best = finiteOr0(p.ms);
  const domestic = showDomesticRow();

  let body = '';
  if (domestic) {
    body +=
      '<div class="node-row node-fast"><span class="node-name"><b>最快加速</b> <span class="node-note">国内网络专用，用本地网络直接下载</span></span>' +
      '<span class="node-ms"><span class="node-tag">推荐</span></span>' +
      '<span class="node-use"><span class="node-tag on">优先使用</span></span></div>';
  }
  let pinned = 0;
  if (!Array.isArray(S.serverPings)) {
    body += '<div class="node-hint">' + (testing ? '正在解析下载服务器并测试延迟…' : '点「测试延迟」查看每台下载服务器的延迟') + '</div>';
  } else if (!rows.length) {
    body += '<div class="node-hint node-bad">没有解析到下载服务器，请检查网络后重试</div>';
  } else {
    rows.forEach((p, i) => {
      const k = i + 1;
      const using = !auto && p.line === acc.preferred && p.ip === acc.preferred_ip;
      if (using) pinned = k;
      const ms = p.ok
        ? '<span class="node-time">' + esc(finiteOr0(p.ms)) + ' ms</span>' + (finiteOr0(p.ms) === best ? '<span class="node-tag">最快</span>' : '')
        : '<span class="node-bad">超时</span>';
      const use = using
        ? '<span class="node-tag on">使用中</span>'
        : '<button type="button" class="btn small" data-act="useServer" data-url="' + esc(p.line) + '" data-ip="' + esc(p.ip) +
          '"' + (testing || !p.ok ? ' disabled' : '') + '>使用</button>';
      body += '<div class="node-row"><span class="node-name">下载服务器 ' + k + '</span><span class="node-ms">' + ms + '</span><span class="node-use">' + use + '</span></div>';
    });
  }

  let current = '当前：自动分配服务器';
  if (!auto) current = pinned ? '当前：下载服务器 ' + pinned + '（连不上时自动换其他服务器）' : '当前：已指定服务器（连不上时自动换其他服务器）';
  const foot =
    (domestic ? '检测到国内网络：下载时总是先用「最快加速」，速度不够时才换下面的下载服务器（下面选的服务器只影响备用顺序）。' : '') +
    current + '。ping 值越低意味着网络越稳定，但不代表下载速度越快，建议切换不同的服务器试试。';

  const dis = testing ? ' disabled' : '';
  return (
    '<div class="node-card">' +
    '<div class="node-head"><b class="node-title">下载服务器</b><span class="node-btns">' +
    (auto ? '' : '<button type="button" class="btn small" data-act="autoServer"' + dis + '>改回自动</button>') +
    '<button type="button" class="btn small primary" data-act="testLines"' + dis + '>' + (testing ? '正在测试…' : '测试延迟') + '</button>' +
    '</span></div>' + body + '<div class="node-foot">' + foot + '</div></div>'
  );
}

// The card's section of the Settings page.
function nodeSection() {
  return '<section class="set-sec"><div id="nodeBox">' + nodesHtml() + '</div></section>';
}

function refreshNodes() {
  const box = document.getElementById('nodeBox');
  if (box) box.innerHTML = nodesHtml();
}

async function runPingTest() {
  if (S.lineTesting) return;
  S.lineTesting = true;
  refreshNodes();
  try {
    S.serverPings = await call('ping_servers', {});
  } catch (e) {
    // The toast has told the user; the last result stays.
  } finally {
    S.lineTesting = false;
    refreshNodes();
  }
}

// The download-route keys of the configuration service's answer; the
// configuration reader hands its answer here.
function applyClientRoutes(cfg) {
  if (!cfg || typeof cfg !== 'object') return;
  if (typeof cfg.hf_mirror === 'string' && cfg.hf_mirror) {
    invoke('set_hf_mirror', { mode: cfg.hf_mirror }).catch(() => {});
  }
  if (Array.isArray(cfg.nodes)) {
    invoke('set_accel_nodes', { nodes: cfg.nodes }).then((st) => {
      S.accel = st;
      refreshNodes();
    }, () => {});
  }
}

Object.assign(actions, {
  testLines: () => runPingTest(),
  useServer: async (d) => {
    let st;
    try {
      st = await call('set_preferred_line', { url: d.url || '', ip: d.ip || '' });
    } catch (e) {
      return;
    }
    S.accel = st;
    refreshNodes();
    toast('已切换，之后的下载走这台服务器');
  },
  autoServer: async () => {
    let st;
    try {
      st = await call('set_preferred_line', { url: '', ip: '' });
    } catch (e) {
      return;
    }
    S.accel = st;
    refreshNodes();
  },
});
