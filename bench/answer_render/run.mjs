// How quickly the real window answers while hostile answers stream in and
// are drawn: runs the window tests that stream them and prints their round
// trips against the targets (95th percentile under 100 ms, none over
// 250 ms). The tests themselves only check that the window kept answering,
// since a busy machine stretches any tight limit.
//   SARVENIX_BIN=build/sarvenix node bench/answer_render/run.mjs
import { spawnSync } from 'node:child_process';
import { resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const files = ['tests/e2e/answer_render.test.mjs', 'tests/e2e/chat_hostile.test.mjs'];
const r = spawnSync(process.execPath, ['--test', '--test-concurrency=1', '--test-reporter=tap', ...files], {
  cwd: root, env: process.env, encoding: 'utf8', maxBuffer: 64 << 20, timeout: 15 * 60 * 1000,
});
let name = '';
let shown = 0;
for (const line of (r.stdout || '').split('\n')) {
  const t = /^\s*# Subtest: (.*)$/.exec(line);
  if (t) name = t[1];
  const d = /^\s*# round trips: (.*)$/.exec(line);
  if (!d) continue;
  shown++;
  const p95 = /95th percentile (\d+) ms/.exec(d[1]);
  const max = /longest (\d+) ms/.exec(d[1]);
  const ok = (!p95 || Number(p95[1]) < 100) && (!max || Number(max[1]) < 250);
  console.log(`${ok ? 'within' : 'OVER  '} ${name}: ${d[1]}`);
}
if (!shown) {
  console.log('no figures: the tests did not run');
  console.log((r.stdout || '').slice(-2000), r.stderr || '');
  process.exit(1);
}
console.log('targets: 95th percentile under 100 ms, longest under 250 ms');
