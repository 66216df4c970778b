// Start-up cost of Sarvenix beside a bare GTK + WebKitGTK window showing the
// same page: time from exec to the page's first answered invoke, and the
// resident memory of the whole process tree once the page has loaded.
// Usage: node bench/startup/run.mjs [build folder]   (prints figures)
import { readFileSync, readdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { Session } from '../../tests/e2e/harness.mjs';

const build = resolve(process.argv[2] || 'build');
const rounds = 5;

function treeRss(rootPid) {
  const kids = new Map();
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(d));
    } catch (_) {}
  }
  let total = 0;
  const todo = [rootPid];
  while (todo.length) {
    const p = todo.pop();
    try {
      const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${p}/status`, 'utf8'));
      if (m) total += Number(m[1]) * 1024;
    } catch (_) {}
    todo.push(...(kids.get(p) || []));
  }
  return total;
}

// The newest live process of that name (finished ones may linger as zombies).
function findPid(name) {
  let best = null, bestStart = -1;
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      if (readFileSync(`/proc/${d}/comm`, 'utf8').trim() !== name) continue;
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (f[0] === 'Z') continue;
      const start = Number(f[19]);
      if (start > bestStart) { best = Number(d); bestStart = start; }
    } catch (_) {}
  }
  return best;
}

async function measure(bin, comm) {
  process.env.SARVENIX_BIN = bin;
  const times = [], rss = [];
  for (let i = 0; i < rounds; i++) {
    const t0 = process.hrtime.bigint();
    const s = await Session.start({ binOverride: bin });
    await s.execAsync('return await invoke("mcp_config");');
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    await new Promise((r) => setTimeout(r, 500));
    const pid = findPid(comm);
    rss.push(pid ? treeRss(pid) : 0);
    await s.close();
  }
  const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
  return { ms: med(times), rss: med(rss) };
}

const app = await measure(`${build}/sarvenix`, 'sarvenix');
const bare = await measure(`${build}/bench/startup/bare_window`, 'bare_window');
const mb = (b) => (b / 1048576).toFixed(1);
console.log(`exec -> first answered invoke: sarvenix ${app.ms.toFixed(0)} ms, bare window ${bare.ms.toFixed(0)} ms, ratio ${(app.ms / bare.ms).toFixed(2)}`);
console.log(`resident memory after load:    sarvenix ${mb(app.rss)} MB, bare window ${mb(bare.rss)} MB, ratio ${(app.rss / bare.rss).toFixed(2)}`);
console.log('target: within 1.2x on both');
