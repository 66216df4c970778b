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
