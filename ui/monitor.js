// The Monitor page: processor, memory, GPUs and the engine processes, read
// every 2 seconds while the page is shown, with two minutes of history.
'use strict';

Object.assign(S, { mon: { data: null, hist: { cpu: [], gpu: [], vram: [], mem: [] }, timer: null, err: '' } });

const MON_POINTS = 60;
const MON_TICK_MS = 2000;
let monBusy = false;

function pageMonitor() {
  setTimeout(() => monStart(), 0);
  return (
    '<div class="page mon-page"><h2>系统监测</h2><p class="muted">每 2 秒刷新一次，曲线是最近 2 分钟。只读取系统信息，不会改动任何设置。</p>' +
    '<div id="monBody">' + monBody() + '</div></div>'
  );
}

function monStart(ms = MON_TICK_MS) {
  if (S.mon.timer) return;
  settle(monTick());
  S.mon.timer = setInterval(() => settle(monTick()), ms);
}

function monStop() {
  if (S.mon.timer) clearInterval(S.mon.timer);
  S.mon.timer = null;
}

function monPush(list, v) {
  list.push(v);
  while (list.length > MON_POINTS) list.shift();
}

function monPct(used, total) {
  const t = finiteOr0(total);
  return t > 0 ? (finiteOr0(used) * 100) / t : null;
}

function monNum(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

async function monTick() {
  // A reading that takes longer than the period is not doubled up.
  if (monBusy) return;
  monBusy = true;
  const m = S.mon;
  try {
    const d = await invoke('sys_monitor', {});
    m.data = d;
    m.err = '';
    const g = Array.isArray(d.gpus) && d.gpus.length ? d.gpus[0] : null;
    monPush(m.hist.cpu, monNum(d.cpu));
    monPush(m.hist.mem, monPct(d.mem_used, d.mem_total) ?? 0);
    monPush(m.hist.gpu, g ? monNum(g.util) : null);
    monPush(m.hist.vram, g ? monPct(g.vram_used, g.vram_total) : null);
  } catch (e) {
    m.err = errText(e);
  } finally {
    monBusy = false;
  }
  if (S.page !== 'monitor') {
    monStop();
    return;
  }
  const box = document.getElementById('monBody');
  if (box) box.innerHTML = monBody();
}

function monPctText(v) {
  return v == null ? '—' : Math.round(v) + '%';
}

function monLevel(v, warn, bad) {
  if (v == null) return '';
  if (v >= bad) return 'bad';
  if (v >= warn) return 'warn';
  return '';
}

// Points of a 300 × 60 drawing; a missing value breaks the line.
function sparkPath(values) {
  const list = Array.isArray(values) ? values.slice(-MON_POINTS) : [];
  let d = '';
  let open = false;
  list.forEach((v, i) => {
    if (v == null || !Number.isFinite(v)) {
      open = false;
      return;
    }
    const x = (i * 300) / 59;
    const y = 60 - (Math.min(100, Math.max(0, v)) * 56) / 100 - 2;
    d += (d ? ' ' : '') + (open ? 'L' : 'M') + x.toFixed(1) + ' ' + y.toFixed(1);
    open = true;
  });
  return d;
}

function sparkline(values) {
  return '<svg class="spark" viewBox="0 0 300 60" preserveAspectRatio="none" aria-hidden="true"><path d="' + sparkPath(values) + '"/></svg>';
}

const MON_ICONS = {
  cpu: '<rect x="7" y="7" width="10" height="10" rx="1.5"/><path d="M10 3v4M14 3v4M10 17v4M14 17v4M3 10h4M3 14h4M17 10h4M17 14h4"/>',
  mem: '<rect x="3" y="7" width="18" height="10" rx="1.5"/><path d="M7 17v3M12 17v3M17 17v3M7 10v4M11 10v4M15 10v4"/>',
  gpu: '<rect x="2.5" y="6" width="19" height="12" rx="2"/><circle cx="9" cy="12" r="3"/><path d="M15 10h3M15 14h3"/>',
  vram: '<path d="M4 6h16v12H4z"/><path d="M8 6v12M12 6v12M16 6v12"/>',
  proc: '<path d="M4 5h16v14H4z"/><path d="M4 9h16M8 13h8M8 16h5"/>',
};

function monIcon(kind, color) {
  return '<span class="mon-ico ' + color + '"><svg viewBox="0 0 24 24" aria-hidden="true">' + MON_ICONS[kind] + '</svg></span>';
}

function monCard(o) {
  const bar = o.bar == null ? '' : '<div class="mon-bar"><i style="width:' + Math.min(100, Math.max(0, o.bar)).toFixed(1) + '%"></i></div>';
  return (
    '<div class="card mon-card ' + o.color + '"><div class="mon-top">' + monIcon(o.icon, o.color) + '<span class="mon-title">' + o.title + '</span>' +
    (o.chips || '') + '</div><div class="mon-big ' + (o.level || '') + '">' + o.big + '</div><div class="mon-sub muted">' + o.sub + '</div>' + bar +
    (o.hist ? sparkline(o.hist) : '') + '</div>'
  );
}

function monChips(g) {
  let out = '';
  const t = monNum(g.temp);
  if (t != null) out += '<span class="mon-chip ' + monLevel(t, 75, 85) + '">' + Math.round(t) + ' ℃</span>';
  const p = monNum(g.power);
  if (p != null) {
    const lim = monNum(g.power_limit);
    out += '<span class="mon-chip">' + Math.round(p) + (lim ? ' / ' + Math.round(lim) : '') + ' W</span>';
  }
  return out ? '<span class="mon-chips">' + out + '</span>' : '';
}

// The warnings of one sample, in order of importance.
function monWarnings(d) {
  const out = [];
  const g = Array.isArray(d.gpus) && d.gpus.length ? d.gpus[0] : null;
  if (g && finiteOr0(g.vram_total) > 0 && finiteOr0(g.vram_used) / finiteOr0(g.vram_total) > 0.97) {
    out.push('显存快满了：模型可能变慢或出错，可以在「运行」页把上下文调小，或者换小一号的量化。');
  }
  const mem = monPct(d.mem_used, d.mem_total) ?? 0;
  if (mem > 95) out.push('内存快满了：关掉不用的程序，或者换小一点的模型。');
  if (g && monNum(g.temp) != null && g.temp >= 85) out.push('显卡温度偏高：注意机箱散热，长时间满载可能降频。');
  const ready = !!(S.server && S.server.ready);
  if (ready && S.streaming && g && monNum(g.util) != null && g.util < 5) {
    out.push('正在回答但显卡几乎没在算：模型可能大部分跑在内存里，速度会慢。');
  }
  return out;
}

function monProcs(d) {
  const procs = Array.isArray(d.procs) ? d.procs : [];
  let body;
  if (!procs.length) {
    body = '<div class="muted">现在没有运行模型。启动对话模型或画图 / 视频引擎后，这里会显示它们占用的资源。</div>';
  } else {
    body =
      '<table class="mon-procs"><thead><tr><th>进程</th><th>CPU</th><th>内存</th></tr></thead><tbody>' +
      procs
        .map((p) => '<tr><td><i class="mon-dot"></i>' + esc(p.name) + '</td><td>' + Math.round(finiteOr0(p.cpu)) + '%</td><td>' + fmtSize(p.mem) + '</td></tr>')
        .join('') +
      '</tbody></table>';
  }
  return '<div class="card mon-card c5 mon-proc"><div class="mon-top">' + monIcon('proc', 'c5') + '<span class="mon-title">模型进程</span></div>' + body + '</div>';
}

function monBody() {
  const m = S.mon;
  const d = m.data;
  if (!d) return '<div class="card muted">' + (m.err ? esc(m.err) : '正在读取…') + '</div>';
  const cpu = monNum(d.cpu);
  const mem = monPct(d.mem_used, d.mem_total) ?? 0;
  const cards = [
    monCard({
      icon: 'cpu', color: 'c1', title: 'CPU', big: monPctText(cpu), level: monLevel(cpu, 80, 95),
      sub: esc(d.cpu_name || '') + ' · ' + finiteOr0(d.cores) + ' 线程', bar: cpu, hist: m.hist.cpu,
    }),
    monCard({
      icon: 'mem', color: 'c2', title: '内存', big: monPctText(mem), level: monLevel(mem, 85, 95),
      sub: fmtSize(d.mem_used) + ' / ' + fmtSize(d.mem_total), bar: mem, hist: m.hist.mem,
    }),
  ];
  const gpus = Array.isArray(d.gpus) ? d.gpus : [];
  gpus.forEach((g, i) => {
    const n = gpus.length > 1 ? ' ' + (i + 1) : '';
    const util = monNum(g.util);
    const temp = monNum(g.temp);
    cards.push(monCard({
      icon: 'gpu', color: 'c3', title: '显卡' + n, big: monPctText(util), level: temp != null && temp >= 85 ? 'bad' : '',
      sub: esc(shortGpu(g.name)) + (util == null ? '<br>这块显卡读不到使用率' : ''), bar: util, chips: monChips(g),
      hist: i === 0 ? m.hist.gpu : null,
    }));
    const vp = monPct(g.vram_used, g.vram_total);
    cards.push(monCard({
      icon: 'vram', color: 'c4', title: '显存' + n, big: monPctText(vp), level: monLevel(vp, 90, 97),
      sub: fmtSize(g.vram_used) + ' / ' + fmtSize(g.vram_total), bar: vp, hist: i === 0 ? m.hist.vram : null,
    }));
  });
  const warns = monWarnings(d);
  const warnCard = warns.length
    ? '<div class="card mon-warn" role="status">' + warns.map((w) => '<div class="mon-warn-line">' + w + '</div>').join('') + '</div>'
    : '';
  return '<div class="mon-grid">' + cards.join('') + '</div>' + warnCard + monProcs(d);
}
