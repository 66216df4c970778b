// The Settings page: the page itself, whose cards come from the files that
// own them (the GPU card from hardware.js, the engine card from engine.js,
// the providers from apis.js), and the download-server card kept here: the
// servers of every download node with their latency, the server the
// downloads are pinned to, and the way back to automatic choice (styles in
// styles.css).
'use strict';

function pageSettings() {
  // Cards of other page files appear when their file is loaded.
  const card = (name) => (typeof globalThis[name] === 'function' ? globalThis[name]() : '');
  return '<div class="page settings-page"><h2>设置</h2>' + card('gpuSection') + nodeSection() + card('engineSection') +
    card('apisSection') + '</div>';
}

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
