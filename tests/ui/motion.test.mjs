// Under software rendering (a VM, a remote desktop, a machine without a
// working GPU driver) every animation frame composites the whole window
// again on the CPU, taking cores from the engine beside us. So nothing on
// the page animates forever at the display's rate: a mark that keeps
// showing "busy" changes a few times a second at most (a steps() timing),
// and stands still when the system asks for reduced motion. No script sets
// an endless animation of its own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { UI_DIR, readUi } from './load.mjs';

const MAX_CHANGES_PER_SECOND = 4;

// The rules of a style sheet: selector, enclosing at-rules, declarations;
// and the keyframe offsets of each @keyframes.
function parseCss(css) {
  css = css.replace(/\/\*[\s\S]*?\*\//g, '');
  const rules = [];
  const keyframes = new Map();
  const stack = [];
  let buf = '';
  for (const ch of css) {
    if (ch === '{') {
      stack.push({ prelude: buf.trim(), decls: [] });
      buf = '';
    } else if (ch === '}') {
      const top = stack.pop();
      if (!top) { buf = ''; continue; }
      if (buf.trim()) top.decls.push(buf.trim());
      buf = '';
      const parent = stack[stack.length - 1];
      if (parent && /^@keyframes\s/.test(parent.prelude)) {
        const list = keyframes.get(parent.prelude) || [];
        for (const sel of top.prelude.split(',')) {
          const s = sel.trim();
          list.push(s === 'from' ? 0 : s === 'to' ? 100 : parseFloat(s));
        }
        keyframes.set(parent.prelude, list);
      } else if (!top.prelude.startsWith('@')) {
        const decls = top.decls.map((d) => {
          const i = d.indexOf(':');
          return [d.slice(0, i).trim().toLowerCase(), d.slice(i + 1).trim()];
        });
        rules.push({ index: rules.length, selector: top.prelude, at: stack.map((s) => s.prelude).filter((p) => p.startsWith('@')), decls });
      }
    } else if (ch === ';' && stack.length) {
      if (buf.trim()) stack[stack.length - 1].decls.push(buf.trim());
      buf = '';
    } else {
      buf += ch;
    }
  }
  const offsets = new Map();
  for (const [prelude, list] of keyframes) {
    const name = prelude.replace(/^@keyframes\s+/, '').trim();
    offsets.set(name, [...new Set([0, 100, ...list])].sort((a, b) => a - b));
  }
  return { rules, offsets };
}

const REDUCE = /prefers-reduced-motion\s*:\s*reduce/;

// Each animation of the list "a 1s steps(2) infinite, b 2s ease": its
// name, duration in seconds, timing and iteration count.
function animations(value) {
  const out = [];
  for (const one of value.split(/,(?![^(]*\))/)) {
    const words = one.trim().match(/[\w-]+\([^)]*\)|\S+/g) || [];
    const times = words.filter((w) => /^-?[\d.]+m?s$/.test(w)).map((w) => parseFloat(w) / (w.endsWith('ms') ? 1000 : 1));
    const timing = words.find((w) => /^(steps|cubic-bezier)\(|^(ease|ease-in|ease-out|ease-in-out|linear|step-start|step-end)$/.test(w)) || 'ease';
    const infinite = words.includes('infinite');
    const keywords = /^(infinite|normal|reverse|alternate|alternate-reverse|none|forwards|backwards|both|running|paused)$/;
    const name = words.find((w) => !keywords.test(w) && !/^-?[\d.]+m?s$/.test(w) && w !== timing && !/^[\d.]+$/.test(w)) || '';
    out.push({ name, duration: times[0] || 0, timing, infinite });
  }
  return out;
}

// What keeps the window compositing: every endless animation that changes
// more often than a few times a second, or that still runs when reduced
// motion is asked for. Returns readable findings, none when all is well.
function endlessMotion(css) {
  const { rules, offsets } = parseCss(css);
  const found = [];
  // Where reduced motion stops each selector's animation (a later rule of
  // the same selector is what wins the cascade).
  const stoppedAt = new Map();
  for (const r of rules) {
    if (!r.at.some((a) => REDUCE.test(a))) continue;
    if (r.decls.some(([p, v]) => (p === 'animation' || p === 'animation-name') && /^none\b/.test(v))) {
      for (const s of r.selector.split(',')) stoppedAt.set(s.trim(), r.index);
    }
  }
  for (const r of rules) {
    const underReduce = r.at.some((a) => REDUCE.test(a));
    const count = r.decls.find(([p]) => p === 'animation-iteration-count');
    for (const [prop, value] of r.decls) {
      if (prop !== 'animation') continue;
      for (const a of animations(value)) {
        if (!a.infinite && !(count && /infinite/.test(count[1]))) continue;
        const where = `${r.selector} { animation: ${value} }`;
        if (underReduce) { found.push(`${where}: runs forever although reduced motion is asked for`); continue; }
        const steps = /^steps\(\s*(\d+)/.exec(a.timing);
        if (!steps) { found.push(`${where}: changes every frame (no steps() timing)`); continue; }
        const segments = (offsets.get(a.name) || [0, 100]).length - 1;
        const rate = a.duration > 0 ? (Number(steps[1]) * segments) / a.duration : Infinity;
        if (rate > MAX_CHANGES_PER_SECOND) found.push(`${where}: changes ${rate.toFixed(1)} times a second`);
        const unmoved = r.selector.split(',').map((s) => s.trim()).filter((s) => !(stoppedAt.get(s) > r.index));
        if (unmoved.length) found.push(`${where}: still runs under reduced motion (${unmoved.join(', ')})`);
      }
    }
  }
  return found;
}

test('the check finds what keeps the window compositing, and lets a slow, stoppable mark through', () => {
  const reduce = (sel) => `@media (prefers-reduced-motion: reduce) { ${sel} { animation: none; } }`;
  const cases = [
    // [style sheet, how many findings]
    ['.dot { animation: pulse 1.2s ease-in-out infinite; } @keyframes pulse { 50% { opacity: .3; } }' + reduce('.dot'), 1],
    ['.spin{animation:spin .8s linear infinite}@keyframes spin{to{transform:rotate(360deg)}}' + reduce('.spin'), 1],
    ['.spin { animation: spin 1s steps(12) infinite; } @keyframes spin { to { transform: rotate(360deg); } }' + reduce('.spin'), 1],
    ['.dot { animation: blink 1.2s steps(1) infinite; } @keyframes blink { 50% { opacity: .3; } }', 1],
    ['.dot { animation: blink 1.2s steps(1) infinite; } @keyframes blink { 50% { opacity: .3; } }' + reduce('.dot'), 0],
    ['.spin { animation: spin 2s steps(8) infinite; } @keyframes spin { to { transform: rotate(360deg); } }' + reduce('.spin'), 0],
    ['.a, .b { animation: blink 1s steps(1) infinite; } @keyframes blink { 50% { opacity: .3; } }' + reduce('.a'), 1],
    [reduce('.dot') + '.dot { animation: blink 1.2s steps(1) infinite; } @keyframes blink { 50% { opacity: .3; } }', 1],
    ['.x { animation: fade 5s ease forwards; } @keyframes fade { to { opacity: 0; } }', 0],
    ['.x { animation: fade 1s ease; animation-iteration-count: infinite; } @keyframes fade { to { opacity: 0; } }', 1],
    ['@media (prefers-reduced-motion: reduce) { .x { animation: blink 2s steps(1) infinite; } }', 1],
  ];
  for (const [css, n] of cases) assert.equal(endlessMotion(css).length, n, `${css}\n${endlessMotion(css).join('\n')}`);
});

test('no endless animation in the page style sheet changes more than a few times a second or ignores reduced motion', () => {
  const css = readUi('styles.css');
  assert.deepEqual(endlessMotion(css), []);
  // The page still shows that something is busy: the marks that did pulse or spin keep a slow mark.
  const { rules } = parseCss(css);
  for (const sel of ['.run-dot.busy', '.live-dot', '.spin']) {
    const r = rules.find((x) => !x.at.length && x.selector.split(',').map((s) => s.trim()).includes(sel) &&
      x.decls.some(([p, v]) => p === 'animation' && /infinite/.test(v)));
    assert.ok(r, `${sel} keeps a slow busy mark`);
  }
});

test('no script or inline style of the page starts an endless animation', () => {
  const files = readdirSync(UI_DIR).filter((f) => /\.(js|html)$/.test(f) && f !== 'i18n-dict.js');
  const bad = [];
  for (const f of files) {
    const text = readUi(f);
    if (f.endsWith('.html')) {
      for (const m of text.matchAll(/<style[^>]*>([\s\S]*?)<\/style>/g)) bad.push(...endlessMotion(m[1]).map((x) => `${f}: ${x}`));
      for (const m of text.matchAll(/style="([^"]*)"/g)) bad.push(...endlessMotion(`x{${m[1]}}`).map((x) => `${f}: ${x}`));
      continue;
    }
    const code = text.replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '');
    for (const m of code.matchAll(/.*\binfinite\b.*/gi)) bad.push(`${f}: ${m[0].trim()}`);
    for (const m of code.matchAll(/.*iterations\s*:\s*(Infinity|Number\.POSITIVE_INFINITY).*/g)) bad.push(`${f}: ${m[0].trim()}`);
  }
  assert.deepEqual(bad, []);
});
