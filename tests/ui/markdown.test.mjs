// The Markdown renderer and the code highlighter: model answers are untrusted
// text, so escaping and the link rule matter as much as the layout.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadRenderer } from './md_load.mjs';

const { MD, HL } = loadRenderer();
const html = (text, cb) => MD.render(text, cb ?? ((b) => `<CODE ${b.index}>`)).html;

test('block rules', () => {
  const cases = [
    ['# a\n## b\n#### d', '<h1>a</h1><h2>b</h2><h4>d</h4>'],
    ['##### five', '<p>##### five</p>'],
    ['a\nb\n\nc', '<p>a<br>b</p><p>c</p>'],
    ['---\n * * *', '<hr><ul><li>* *</li></ul>'],
    ['***', '<hr>'],
    ['> one\n>two\nafter', '<blockquote>one<br>two</blockquote><p>after</p>'],
    ['| a | b |\n|---|:--|\n| 1 | **2** |\n|x|', '<table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td><strong>2</strong></td></tr><tr><td>x</td></tr></tbody></table>'],
    ['| a | b |\n| 1 | 2 |', '<p>| a | b |<br>| 1 | 2 |</p>'],
    ['- a\n* b\n+ c', '<ul><li>a</li><li>b</li><li>c</li></ul>'],
    ['1. a\n2) b\n- c', '<ol><li>a</li><li>b</li><li>c</li></ol>'],
    ['text\n- item', '<p>text</p><ul><li>item</li></ul>'],
    ['a\r\nb', '<p>a<br>b</p>'],
  ];
  for (const [src, want] of cases) assert.equal(html(src), want, JSON.stringify(src));
});

test('inline rules and escaping', () => {
  const cases = [
    ['`**x**` and **y**', '<p><code class="inl">**x**</code> and <strong>y</strong></p>'],
    ['<script>alert(1)</script>', '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>'],
    ['`<b>`', '<p><code class="inl">&lt;b&gt;</code></p>'],
    ['2 * 3 * 4', '<p>2 * 3 * 4</p>'],
    ['a *word* here', '<p>a <em>word</em> here</p>'],
    ['**bold** *it*', '<p><strong>bold</strong> <em>it</em></p>'],
    ['[a](javascript:alert(1))', '<p>[a](javascript:alert(1))</p>'],
    ['[a](https://x.org/p?q=1&r=2) b', '<p><a href="https://x.org/p?q=1&amp;r=2" target="_blank" rel="noopener noreferrer">a</a> b</p>'],
    ['[a](https://x.org/"onmouseover="x)', '<p><a href="https://x.org/&quot;onmouseover=&quot;x" target="_blank" rel="noopener noreferrer">a</a></p>'],
    ["it's \"q\"", '<p>it&#39;s &quot;q&quot;</p>'],
    ['nul \u0000 0 \u0000', '<p>nul \uFFFD 0 \uFFFD</p>'],
    // A link's address is left as written; its label still takes the inline rules.
    ['[文档](https://example.com/api/`v1`/chat)', '<p><a href="https://example.com/api/`v1`/chat" target="_blank" rel="noopener noreferrer">文档</a></p>'],
    ['[*a* `b`](https://x.y/*p*/q) *c*', '<p><a href="https://x.y/*p*/q" target="_blank" rel="noopener noreferrer"><em>a</em> <code class="inl">b</code></a> <em>c</em></p>'],
    ['[本机](http://[::1]:8080/v1) [e](http://x.y/[1])', '<p><a href="http://[::1]:8080/v1" target="_blank" rel="noopener noreferrer">本机</a> [e](http://x.y/[1])</p>'],
    ['`[c](http://z)` [d](http://e)', '<p><code class="inl">[c](http://z)</code> <a href="http://e" target="_blank" rel="noopener noreferrer">d</a></p>'],
  ];
  for (const [src, want] of cases) assert.equal(html(src), want, JSON.stringify(src));
  assert.equal(MD.esc(`&<>"'`), '&amp;&lt;&gt;&quot;&#39;');
});

test('fenced code goes to the callback, closed or not', () => {
  const r = MD.render('intro\n```Python\nx = 1\n\ny\n```\n~~~\nz\n```not closed\n~~~', (b) => `[${b.index}]`);
  assert.equal(r.html, '<p>intro</p>[0][1]');
  assert.deepEqual(JSON.parse(JSON.stringify(r.codes)), [
    { lang: 'python', text: 'x = 1\n\ny', index: 0, closed: true },
    { lang: '', text: 'z\n```not closed', index: 1, closed: true },
  ]);
  const open = MD.render('```js\nlet a\nlet b', (b) => `[${b.closed}]`);
  assert.equal(open.html, '[false]');
  assert.equal(open.codes[0].text, 'let a\nlet b');
  // Without a callback the block is highlighted and escaped.
  assert.match(MD.render('```html\n<b>\n```').html, /<pre class="code"><code>.*&lt;.*<\/code><\/pre>/);
});

const unesc = (s) => s.replace(/&(lt|gt|quot|#39|amp);/g, (_, e) => ({ lt: '<', gt: '>', quot: '"', '#39': "'", amp: '&' })[e]);
// The coloured pieces of a highlight, as [kind, source text].
const spans = (code, lang) => [...HL.highlight(code, lang).matchAll(/<span class="t-(\w+)">([^<]*)<\/span>/g)].map((m) => [m[1], unesc(m[2])]);

test('highlighter by language', () => {
  assert.deepEqual(spans('def f():\n    """doc\n    more"""\n    return None or print(x)', 'python'), [
    ['kw', 'def'], ['fn', 'f'], ['op', ':'], ['str', '"""doc\n    more"""'], ['kw', 'return'], ['lit', 'None'],
    ['kw', 'or'], ['bi', 'print'],
  ]);
  assert.deepEqual(spans('curl -L $HOME/x # fetch it', 'bash'), [
    ['kw', 'curl'], ['attr', '-L'], ['var', '$HOME'], ['op', '/'], ['com', '# fetch it'],
  ]);
  assert.deepEqual(spans('fn main() { let s = "a\\"b"; } // c', 'rust'), [
    ['kw', 'fn'], ['fn', 'main'], ['kw', 'let'], ['op', '='], ['str', '"a\\"b"'], ['com', '// c'],
  ]);
  assert.deepEqual(spans('#include <x>\nint n = 0x1F;', 'cpp'), [
    ['kw', '#include'], ['op', '<'], ['op', '>'], ['kw', 'int'], ['op', '='], ['num', '0x1F'],
  ]);
  assert.deepEqual(spans('SELECT a FROM t -- all', 'sql'), [['kw', 'SELECT'], ['kw', 'FROM'], ['com', '-- all']]);
  assert.deepEqual(spans('Get-Item $env:PATH', 'ps1'), [['fn', 'Get-Item'], ['var', '$env:PATH']]);
  // A language without settings of its own takes the generic keywords.
  assert.deepEqual(spans('fn x; def y; func z', 'zig'), [['kw', 'fn'], ['kw', 'def'], ['kw', 'func']]);
  assert.deepEqual(spans('{"a": 1, "b": [true, "s"]}', 'json'), [['attr', '"a"'], ['num', '1'], ['attr', '"b"'], ['lit', 'true'], ['str', '"s"']]);
  assert.deepEqual(spans('+add\n-del\n@@ h @@\n ctx', 'diff'), [['add', '+add'], ['del', '-del'], ['fn', '@@ h @@']]);
  assert.deepEqual(spans('# c\nkey: yes # note\nport = 80\n[sec]\n- item', 'toml'), [
    ['com', '# c'], ['attr', 'key'], ['lit', 'yes'], ['com', '# note'], ['attr', 'port'], ['num', '80'], ['tag', '[sec]'], ['str', 'item'],
  ]);
  assert.deepEqual(spans('REM x\nset A=%B%', 'bat'), [['com', 'REM x'], ['kw', 'set'], ['op', '='], ['var', '%B%']]);
  assert.deepEqual(spans('.a #b { color: #fff !important; }', 'css'), [
    ['fn', '.a'], ['fn', '#b'], ['punc', '{'], ['attr', 'color'], ['punc', ':'], ['num', '#fff'], ['punc', '!'],
    ['lit', 'important'], ['punc', ';'], ['punc', '}'],
  ]);
  assert.equal(HL.highlight('<b>x</b>', 'text'), '&lt;b&gt;x&lt;/b&gt;');
});

test('markup highlighter colours the script inside an HTML block', () => {
  const out = spans('<!-- c --><div class="a" hidden>&amp;<script>let x = 1</script></div>', 'html');
  assert.deepEqual(out, [
    ['com', '<!-- c -->'], ['punc', '<'], ['tag', 'div'], ['attr', 'class'], ['str', '"a"'], ['attr', 'hidden'],
    ['punc', '>'], ['lit', '&amp;'], ['punc', '<'], ['tag', 'script'], ['punc', '>'], ['kw', 'let'], ['op', '='],
    ['num', '1'], ['punc', '</'], ['tag', 'script'], ['punc', '>'], ['punc', '</'], ['tag', 'div'], ['punc', '>'],
  ]);
  // No language: markup and JSON are recognised by their first character.
  assert.equal(spans('  <p>hi</p>', '')[1][0], 'tag');
  assert.equal(spans('{"k": 2}', '')[0][0], 'attr');
});

test('the highlighter escapes everything and gives up above 80,000 characters', () => {
  const nasty = '"<img src=x onerror=alert(1)>" <script> \'</span>\'';
  for (const lang of ['js', 'py', 'sh', 'html', 'css', 'json', 'yaml', 'diff', 'bat', 'ps', '', 'weird']) {
    const out = HL.highlight(nasty, lang);
    assert.doesNotMatch(out.replace(/<\/?span( class="t-\w+")?>/g, ''), /[<>]/, lang);
  }
  const big = 'let a = 1;\n'.repeat(8000);
  assert.ok(big.length > 80000);
  assert.equal(HL.highlight(big, 'js'), big);
  assert.equal(HL.highlight(null, 'js'), '');
});

test('long runs of white space highlight in linear time in every language', () => {
  const langs = ['js', 'py', 'rs', 'go', 'java', 'c', 'sh', 'ps', 'bat', 'css', 'json', 'yaml', 'toml', 'ini', 'env',
    'sql', 'diff', 'html', 'php', 'md', '', 'weird'];
  // Above the size limit, and just under it where every rule runs.
  for (const n of [100000, 79000]) {
    for (const tail of ['x', '"x', 'x: 1', '- x', '  # x', '[x']) {
      const line = ' '.repeat(n) + tail;
      for (const lang of langs) {
        // The best of three against a bound far from both a sound pattern
        // (milliseconds) and a backtracking one (seconds every time), so a
        // pause of a busy machine is not read as a slow pattern.
        let ms = Infinity;
        let out = '';
        for (let i = 0; i < 3 && ms >= 500; i++) {
          const t0 = performance.now();
          out = HL.highlight(line, lang);
          ms = Math.min(ms, performance.now() - t0);
        }
        assert.ok(ms < 500, `${lang} ${JSON.stringify(tail)} after ${n} spaces took ${ms.toFixed(1)} ms`);
        assert.ok(out.includes(' '.repeat(n)), lang);
      }
    }
  }
  // The key lines read by hand keep their parts.
  const yamlSpans = (code) => [...HL.highlight(code, 'yaml').matchAll(/<span class="t-(\w+)">([^<]*)<\/span>/g)].map((m) => [m[1], m[2]]);
  assert.deepEqual(yamlSpans('  - name  : web # note'), [['attr', 'name'], ['str', 'web'], ['com', '# note']]);
  assert.deepEqual(yamlSpans('port=8080'), [['attr', 'port'], ['num', '8080']]);
  assert.deepEqual(yamlSpans('- : x'), [['attr', '-'], ['str', 'x']]);
  assert.equal(HL.highlight('   : x', 'yaml'), '   : x');
  assert.equal(HL.highlight('a\tb: 1', 'yaml'), 'a\tb: 1');
});

test('patterns that read a line once per marker now read it once: no render takes seconds', () => {
  // Inputs a model can send that made one rule retry the rest of the line
  // at every marker (seconds each in the window).
  const cases = [
    ['css', '1'.repeat(20000) + 'a', 'digits then a letter'],
    ['sh', '${'.repeat(39000), 'unclosed braced variables'],
    ['ps1', '${'.repeat(39000), 'unclosed braced variables'],
    ['rs', '#['.repeat(39000), 'unclosed attributes'],
    ['', '<a'.repeat(39000), 'unclosed tags without a language'],
    ['js', '0x' + 'f'.repeat(39000) + 'g1', 'hex letters then a suffix that is no word end'],
    ['md', '['.repeat(100000) + '](http', 'link openers without an address'],
    ['md', '[](http://'.repeat(20000), 'link openers each with an unclosed address'],
    ['md', '[a](https://x'.repeat(20000), 'labelled links whose addresses never close'],
    ['md', '[](http://['.repeat(20000), 'unclosed addresses with a bracketed host'],
    ['md', '[`'.repeat(30000), 'link openers between code ticks'],
    ['md', '#' + ' '.repeat(40000) + 'a\rb', 'a heading with a lone CR'],
    ['md', '-' + ' '.repeat(40000) + 'a\rb', 'a list item with a lone CR'],
  ];
  for (const [lang, text, what] of cases) {
    // The best of five, against a bound far above a sound render (a few
    // milliseconds) and far below the seconds these took: a pause of a busy
    // machine is not a slow pattern. bench/markdown prints the figures.
    let ms = Infinity;
    for (let i = 0; i < 5 && ms >= 500; i++) {
      const t0 = performance.now();
      if (lang === 'md') MD.render(text);
      else HL.highlight(text, lang);
      ms = Math.min(ms, performance.now() - t0);
    }
    assert.ok(ms < 500, `${lang || '(none)'}: ${what} took ${ms.toFixed(1)} ms`);
  }
  // What the bounded rules still find.
  assert.deepEqual(spans('echo ${a:-${b}} ${c}', 'sh'), [['kw', 'echo'], ['var', '${a:-${b}}'], ['var', '${c}']]);
  assert.deepEqual(spans('#[derive(Debug)] #![cfg(any(x, y))] #[doc = "[1]"] struct S;', 'rs'), [
    ['kw', '#[derive(Debug)]'], ['kw', '#![cfg(any(x, y))]'], ['kw', '#[doc = "[1]"]'], ['kw', 'struct'],
  ]);
  assert.deepEqual(spans('a { width: 1.5em; top: 12px; flex: 2 } .x{margin:-.5rem 3.}', 'css'), [
    ['tag', 'a'], ['punc', '{'], ['attr', 'width'], ['punc', ':'], ['num', '1.5em'], ['punc', ';'], ['attr', 'top'], ['punc', ':'],
    ['num', '12px'], ['punc', ';'], ['attr', 'flex'], ['punc', ':'], ['num', '2'], ['punc', '}'], ['fn', '.x'], ['punc', '{'],
    ['attr', 'margin'], ['punc', ':'], ['num', '-.5rem'], ['num', '3.'], ['punc', '}'],
  ]);
  assert.deepEqual(spans('0x1F 0xffG 0xfg1 0b101n 1.5e3f', 'js').map(([k, t]) => k + ':' + t), ['num:0x1F', 'num:0xffG', 'num:0b101n', 'num:1.5e3f']);
  assert.equal(spans('<a <b>x</b>', '')[1][0], 'tag');
  assert.equal(html('see [a [b](http://x.y) c'), '<p>see [a <a href="http://x.y" target="_blank" rel="noopener noreferrer">b</a> c</p>');
  assert.equal(html('# 标题\r尾'), '<h1>标题\r尾</h1>');
  assert.equal(html('- 项\r尾'), '<ul><li>项\r尾</li></ul>');
});
