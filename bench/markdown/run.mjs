// The chat renders every answer with the page's own Markdown renderer and
// highlighter, once per streamed update. This prints how long one 80,000-
// character answer with 40 code blocks takes beside the marked package, and
// the cost of re-rendering a 20,000-character answer at 2,000 growing
// prefixes, as the chat does while a model writes.
// Run: (cd bench/markdown && npm ci) && node bench/markdown/run.mjs
import { performance } from 'node:perf_hooks';
import { createRequire } from 'node:module';
import { loadRenderer } from '../../tests/ui/md_load.mjs';

const require = createRequire(import.meta.url);
const { marked } = require('marked');
const { MD, HL } = loadRenderer();

const PROSE = 'The model explains **why** the loop ends, with `inline code`, a [link](https://example.org/a) and *emphasis*.\n';
const CODES = [
  ['python', 'def fib(n):\n    """Return the n-th number."""\n    a, b = 0, 1\n    for _ in range(n):\n        a, b = b, a + b  # step\n    return a\n'],
  ['js', 'async function load(url) {\n  const r = await fetch(url, { method: "GET" });\n  if (!r.ok) throw new Error(`HTTP ${r.status}`);\n  return r.json(); // parsed\n}\n'],
  ['bash', 'set -euo pipefail\nfor f in "$@"; do\n  curl -fsSL --retry 3 "$f" -o "${f##*/}" # fetch\ndone\n'],
  ['rust', 'fn main() {\n    let v: Vec<u32> = (0..10).map(|x| x * 2).collect();\n    println!("{:?}", v);\n}\n'],
];

function answer(target, blocks) {
  let s = '# Answer\n\n';
  let i = 0;
  const per = Math.floor(target / blocks);
  while (s.length < target) {
    let chunk = '';
    while (chunk.length < per * 0.6) chunk += PROSE;
    s += chunk + '\n- item one\n- item two\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n';
    if (i < blocks) {
      const [lang, code] = CODES[i % CODES.length];
      let body = code;
      while (body.length < per * 0.35) body += code;
      s += '```' + lang + '\n' + body + '```\n\n';
      i++;
    }
  }
  return s.slice(0, target);
}

const ours = (text) => MD.render(text, (b) => `<pre><code>${HL.highlight(b.text, b.lang)}</code></pre>`).html;
const theirs = (text) => marked.parse(text);

function time(fn, text, rounds) {
  for (let i = 0; i < 3; i++) fn(text);
  const t0 = performance.now();
  for (let i = 0; i < rounds; i++) fn(text);
  return (performance.now() - t0) / rounds;
}

const big = answer(80000, 40);
const rounds = 60;
const a = time(ours, big, rounds);
const b = time(theirs, big, rounds);
console.log(`80,000 characters, 40 code blocks: MD.render + HL.highlight ${a.toFixed(2)} ms, marked ${b.toFixed(2)} ms, ratio ${(a / b).toFixed(2)} (target at most 1.00)`);

const mid = answer(20000, 10);
const steps = 2000;
let worst = 0;
const t0 = performance.now();
for (let k = 1; k <= steps; k++) {
  const s = performance.now();
  ours(mid.slice(0, Math.ceil((mid.length * k) / steps)));
  worst = Math.max(worst, performance.now() - s);
}
const avg = (performance.now() - t0) / steps;
console.log(`streamed 20,000 characters at ${steps} prefixes: ${avg.toFixed(3)} ms per update on average, ${worst.toFixed(2)} ms at worst (target below 5 ms)`);
