// The page is Chinese by default: a font that covers Simplified Chinese must
// be installed and named in the page's font stack, or every label is drawn
// as empty boxes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';

function bodyFontStack() {
  const css = readFileSync(new URL('../../ui/styles.css', import.meta.url), 'utf8');
  const m = css.match(/body\s*\{[^}]*?font:\s*[^;]*?\/[\d.]+\s+([^;]+);/);
  assert.ok(m, 'the body rule sets a font');
  return m[1].split(',').map((f) => f.trim().replace(/^"|"$/g, ''));
}

test('a font serving zh-CN is installed and named in the body font stack', () => {
  const out = execFileSync('fc-list', [':lang=zh-cn', 'family'], { encoding: 'utf8', timeout: 20000 });
  const installed = new Set(out.split('\n').flatMap((l) => l.split(',')).map((f) => f.trim()).filter(Boolean));
  const stack = bodyFontStack();
  const named = stack.filter((f) => installed.has(f));
  assert.ok(named.length > 0, `no family of [${stack.join(', ')}] covers zh-CN; installed: [${[...installed].join(', ')}]`);
  // Named before the generic fallback, so fontconfig's own choice is not what decides.
  assert.ok(stack.indexOf(named[0]) < stack.indexOf('sans-serif'));
});

// The stack used where the document language is not Chinese, Japanese or Korean.
function latinFontStack() {
  const css = readFileSync(new URL('../../ui/styles.css', import.meta.url), 'utf8');
  const m = css.match(/html:not\(:lang\(zh\)\):not\(:lang\(ja\)\):not\(:lang\(ko\)\)\s+body\s*\{[^}]*?font-family:\s*([^;]+);/);
  assert.ok(m, 'a rule gives other languages their own font stack');
  return m[1].split(',').map((f) => f.trim().replace(/^"|"$/g, ''));
}

const families = (pattern) =>
  new Set(execFileSync('fc-list', [pattern, 'family'], { encoding: 'utf8', timeout: 20000 })
    .split('\n').flatMap((l) => l.split(',')).map((f) => f.trim()).filter(Boolean));

test('in other languages an installed Latin font comes first, and Chinese still has a font behind it', () => {
  const stack = latinFontStack();
  const chinese = families(':lang=zh-cn');
  const ellipsis = families(':charset=2026');
  // The first named family that is installed decides how "…" looks: it must
  // have the glyph and not be a Chinese font.
  const first = stack.find((f) => ellipsis.has(f) || chinese.has(f));
  assert.ok(first, `no family of [${stack.join(', ')}] is installed`);
  assert.ok(!chinese.has(first) && ellipsis.has(first), `${first} draws "…" first`);
  const cjk = stack.findIndex((f) => chinese.has(f));
  assert.ok(cjk > stack.indexOf(first) && cjk < stack.indexOf('sans-serif'), 'a Chinese font follows before the generic fallback');
  // Every Chinese family named sits behind every Latin one.
  const lastLatin = Math.max(...['Noto Sans', 'DejaVu Sans', 'Liberation Sans', 'Arial'].map((f) => stack.indexOf(f)));
  for (const f of ['Noto Sans CJK SC', 'WenQuanYi Micro Hei']) assert.ok(stack.indexOf(f) > lastLatin, f);
});
