// Code highlighter (HL): code in, escaped markup with classed spans out. It
// runs on every streamed update of an answer, so each language is one linear
// pass, and it never throws (a failure gives the plainly escaped text).
const HL = (() => {
  const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  const ESC_RE = /[&<>"']/;
  const ESC_ALL = /[&<>"']/g;
  const escOne = (c) => ESC[c];
  // Most tokens hold nothing to escape; testing first saves a replace per token.
  const esc = (s) => (ESC_RE.test(s) ? s.replace(ESC_ALL, escOne) : s);
  const markupOf = (kind, text) => '<span class="t-' + kind + '">' + esc(text) + '</span>';
  // Short tokens repeat (operators, keywords, numbers, punctuation): their
  // markup is made once. A dense line of them is mostly this, and building
  // it anew for each took most of the time.
  const SHORT = 12;
  const made = new Map();
  const span = (kind, text) => {
    if (!text) return '';
    if (text.length > SHORT) return markupOf(kind, text);
    let byText = made.get(kind);
    if (!byText) made.set(kind, (byText = new Map()));
    let v = byText.get(text);
    if (v === undefined) {
      if (byText.size >= 4096) byText.clear();
      v = markupOf(kind, text);
      byText.set(text, v);
    }
    return v;
  };
  const LIMIT = 80000;

  const ALIAS = {};
  const alias = (target, names) => names.split(' ').forEach((n) => { ALIAS[n] = target; });
  alias('js', 'javascript jsx ts typescript tsx mjs node');
  alias('html', 'vue xml svg htm');
  alias('py', 'python py3');
  alias('rs', 'rust');
  alias('go', 'golang');
  alias('java', 'kotlin kt swift scala dart cs csharp');
  alias('c', 'h cpp c++ cc hpp cuda cu');
  alias('sh', 'bash shell zsh console dockerfile docker makefile make');
  alias('ps', 'powershell ps1 pwsh');
  alias('bat', 'cmd batch');
  alias('css', 'scss less');
  alias('json', 'jsonc json5');
  alias('yaml', 'yml toml ini conf env');
  alias('sql', 'sqlite mysql postgres lua');
  alias('diff', 'patch');
  alias('md', 'markdown');
  const PLAIN = new Set(['md', 'text', 'txt', 'plain', 'plaintext', 'log', 'output']);

  const words = (s) => new Set(s.split(' '));
  const KW = {
    c: 'if else for while do switch case default break continue return goto sizeof typedef struct union enum const static extern volatile register inline class public private protected virtual override final new delete this namespace using template typename try catch throw operator friend auto void int long short char float double bool unsigned signed nullptr __global__ __device__ __host__',
    js: 'var let const function return if else for while do switch case default break continue new delete typeof instanceof in of this class extends super import export from as async await yield try catch finally throw void with static get set interface type enum implements declare readonly public private protected abstract namespace keyof',
    py: 'def return if elif else for while break continue pass class import from as try except finally raise with lambda yield global nonlocal assert del in is not and or async await match case',
    rs: 'fn let mut const static if else match for while loop break continue return struct enum impl trait pub use mod crate self super where as in ref move async await dyn unsafe extern type Self',
    go: 'func package import var const type struct interface map chan go defer select return if else for range switch case default break continue fallthrough goto',
    java: 'public private protected class interface extends implements static final abstract void new return if else for while do switch case default break continue try catch finally throw throws import package this super synchronized volatile transient instanceof enum record var val fun func let struct guard',
    php: 'function return if else elseif foreach for while do switch case default break continue class new public private protected static const use namespace try catch finally throw echo print require require_once include include_once array fn match as instanceof extends implements interface trait global isset unset empty',
    sh: 'if then else elif fi for in do done while until case esac function return local export readonly unset shift exit set source alias echo cd sudo apt apt-get pip pip3 npm npx git curl wget chmod chown mkdir rm cp mv cat grep sed awk systemctl docker python python3 cargo',
    ps: 'function param begin process end if elseif else foreach for while do until switch break continue return try catch finally throw trap exit filter in',
    sql: 'select from where insert into values update set delete create table index view drop alter add column primary key foreign references join left right inner outer on group by order having limit offset as and or not is in like between distinct union all case when then else end exists default unique integer text real blob varchar int bigint boolean date timestamp count sum avg min max local function return if elseif then end for do while',
    bat: 'if else for in do goto call set echo exit not exist errorlevel defined setlocal endlocal pause cd start',
  };
  KW.generic = [KW.js, KW.py, KW.c, KW.rs, KW.go].join(' ');
  const LITERALS = words('true false null undefined None True False nil NaN Infinity TRUE FALSE NULL');
  const BUILTINS = words('self this console print len range str int float list dict tuple println printf fmt std Math JSON Object Array String Number Promise document window');

  const BLOCK = String.raw`/\*[\s\S]*?(?:\*/|$)`;
  // Bracketed runs (a braced variable, a Rust attribute) stop at the next
  // opening bracket, one level of nesting allowed: a run that reads to the
  // line end before failing would be read again from every later opener,
  // and a line of 39,000 of them takes seconds.
  const BRACED = String.raw`\{(?:[^{}\n]|\{[^{}\n]*\})*\}`;
  const LANGS = {
    c: { block: BLOCK, line: '//[^\\n]*', directive: '#[A-Za-z]+' },
    js: { block: BLOCK, line: '//[^\\n]*', backtick: true },
    java: { block: BLOCK, line: '//[^\\n]*' },
    rs: { block: BLOCK, line: '//[^\\n]*', directive: String.raw`#!?\[(?:[^[\]\n]|\[[^[\]\n]*\])*\]`, noSingle: true, noDec: true },
    go: { block: BLOCK, line: '//[^\\n]*', backtick: true },
    php: { block: BLOCK, line: '(?://|#)[^\\n]*', vars: String.raw`\$[A-Za-z_]\w*` },
    py: { line: '#[^\\n]*', triple: true },
    sh: {
      line: String.raw`(?<![\w$\\])#[^\n]*`, vars: String.raw`\$(?:${BRACED}|[A-Za-z_]\w*|[@*#?$!0-9])`,
      flags: true, dashed: true, noDec: true,
    },
    ps: {
      block: String.raw`<#[\s\S]*?(?:#>|$)`, line: '#[^\\n]*', vars: String.raw`\$(?:${BRACED}|[A-Za-z_][\w:]*)`,
      flags: true, dashed: true, nocase: true, verbNoun: true,
    },
    sql: { block: BLOCK, line: '--[^\\n]*', nocase: true },
    bat: { vars: String.raw`%[A-Za-z_]\w*%|%%?[A-Za-z0-9]`, nocase: true, noDec: true },
    generic: { block: BLOCK, line: '(?://|#)[^\\n]*' },
  };

  // One combined pattern per language; the alternatives keep the order in
  // which they must win at a position.
  const scanners = {};
  function scanner(lang) {
    if (scanners[lang]) return scanners[lang];
    const cfg = LANGS[lang];
    const alts = [];
    const add = (re, kind) => alts.push([re, kind]);
    if (cfg.block) add(cfg.block, 'com');
    if (cfg.line) add(cfg.line, 'com');
    if (cfg.directive) add(cfg.directive, 'kw');
    if (cfg.triple) add(String.raw`"""[\s\S]*?(?:"""|$)|'''[\s\S]*?(?:'''|$)`, 'str');
    add(String.raw`"(?:[^"\\\n]|\\.)*"?`, 'str');
    if (!cfg.noSingle) add(String.raw`'(?:[^'\\\n]|\\.)*'?`, 'str');
    if (cfg.backtick) add(String.raw`\x60(?:[^\x60\\]|\\[\s\S])*\x60?`, 'str');
    // The suffix after hex digits starts with a letter that is not one, so a
    // long run of hex letters is not split between the two in every way.
    add(String.raw`\b(?:0[xX][0-9a-fA-F_]+(?:[G-Zg-z][A-Za-z]*)?|(?:0[bB][01_]+|\d[\d_]*(?:\.\d+)?(?:[eE][+-]?\d+)?)[A-Za-z]*)\b`, 'num');
    if (cfg.vars) add(cfg.vars, 'var');
    if (cfg.flags) add(String.raw`(?<![\w-])--?[A-Za-z][\w-]*`, 'attr');
    if (!cfg.noDec) add(String.raw`@[A-Za-z_][\w.]*`, 'dec');
    add(cfg.dashed ? String.raw`[A-Za-z_][\w-]*` : String.raw`[A-Za-z_$][\w$]*`, 'id');
    // In batch files "%" opens a variable, so it cannot start an operator run there.
    add(lang === 'bat' ? String.raw`[+\-*/=<>!&|^~?:]+` : String.raw`[+\-*/%=<>!&|^~?:]+`, 'op');
    const re = new RegExp(alts.map(([r]) => `(${r})`).join('|'), 'g');
    const kws = words(KW[lang] || KW.generic);
    scanners[lang] = { re, kinds: alts.map(([, k]) => k), kws, cfg };
    return scanners[lang];
  }

  const VERB_NOUN = /^[A-Za-z]+-[A-Za-z]+$/;
  const CALL = /\s*\(/y;
  const TYPE = /^[A-Z][a-z0-9]/;
  function classify(word, code, end, sc) {
    const { kws, cfg } = sc;
    if (kws.has(word) || (cfg.nocase && kws.has(word.toLowerCase()))) return 'kw';
    if (LITERALS.has(word)) return 'lit';
    if (BUILTINS.has(word)) return 'bi';
    if (cfg.verbNoun && VERB_NOUN.test(word)) return 'fn';
    CALL.lastIndex = end;
    if (CALL.test(code) && CALL.lastIndex - end <= 40) return 'fn';
    if (TYPE.test(word)) return 'ty';
    return '';
  }

  function scan(code, lang) {
    const sc = scanner(LANGS[lang] ? lang : 'generic');
    const { re, kinds } = sc;
    re.lastIndex = 0;
    let out = '';
    let last = 0;
    let m;
    while ((m = re.exec(code))) {
      if (m[0] === '') { re.lastIndex++; continue; }
      const start = m.index;
      const end = start + m[0].length;
      out += esc(code.slice(last, start));
      let g = 1;
      while (m[g] === undefined) g++;
      let kind = kinds[g - 1];
      if (kind === 'id') kind = classify(m[0], code, end, sc);
      out += kind ? span(kind, m[0]) : esc(m[0]);
      last = end;
    }
    return out + esc(code.slice(last));
  }

  function markup(code) {
    let out = '';
    let i = 0;
    let plain = i;
    const n = code.length;
    const flush = (to) => { out += esc(code.slice(plain, to)); };
    while (i < n) {
      const c = code[i];
      if (c === '<' && code.startsWith('<!--', i)) {
        flush(i);
        const e = code.indexOf('-->', i + 4);
        const to = e < 0 ? n : e + 3;
        out += span('com', code.slice(i, to));
        i = plain = to;
        continue;
      }
      if (c === '<' && code[i + 1] === '!' && /[A-Za-z]/.test(code[i + 2] || '')) {
        flush(i);
        const e = code.indexOf('>', i);
        const to = e < 0 ? n : e + 1;
        out += span('com', code.slice(i, to));
        i = plain = to;
        continue;
      }
      if (c === '&') {
        const m = /^&(?:[A-Za-z][A-Za-z0-9]*|#[xX]?[0-9A-Fa-f]+);/.exec(code.slice(i, i + 40));
        if (m) {
          flush(i);
          out += span('lit', m[0]);
          i = plain = i + m[0].length;
          continue;
        }
      }
      if (c === '<') {
        const m = /^<(\/?)([A-Za-z][\w:.-]*)/.exec(code.slice(i, i + 200));
        if (m) {
          flush(i);
          out += span('punc', '<' + m[1]) + span('tag', m[2]);
          i += m[0].length;
          let closedTag = false;
          let selfClosed = false;
          while (i < n) {
            const ws = /^\s+/.exec(code.slice(i, i + 200));
            if (ws) { out += esc(ws[0]); i += ws[0].length; continue; }
            if (code.startsWith('/>', i)) { out += span('punc', '/>'); i += 2; closedTag = selfClosed = true; break; }
            if (code[i] === '>') { out += span('punc', '>'); i += 1; closedTag = true; break; }
            const name = /^[^\s=>/"']+/.exec(code.slice(i, i + 200));
            if (name) {
              out += span('attr', name[0]);
              i += name[0].length;
              const eq = /^\s*=\s*/.exec(code.slice(i, i + 200));
              if (eq) {
                out += esc(eq[0]);
                i += eq[0].length;
                const q = code[i];
                let to;
                if (q === '"' || q === "'") {
                  const e = code.indexOf(q, i + 1);
                  to = e < 0 ? n : e + 1;
                } else {
                  const v = /^[^\s>]*/.exec(code.slice(i));
                  to = i + v[0].length;
                }
                out += span('str', code.slice(i, to));
                i = to;
              }
              continue;
            }
            out += esc(code[i]);
            i++;
          }
          plain = i;
          const tag = m[2].toLowerCase();
          if (closedTag && !selfClosed && !m[1] && (tag === 'script' || tag === 'style')) {
            const rest = code.slice(i);
            const e = rest.search(new RegExp(`</${tag}`, 'i'));
            const body = e < 0 ? rest : rest.slice(0, e);
            out += tag === 'script' ? scan(body, 'js') : css(body);
            i = plain = i + body.length;
          }
          continue;
        }
      }
      i++;
    }
    flush(n);
    return out;
  }

  const CSS_UNITS = '(?:px|em|rem|%|vh|vw|s|ms|deg|fr|ch)?';
  const CSS_LIT = words('important auto none inherit initial unset');
  function css(code) {
    const re = new RegExp([
      String.raw`(/\*[\s\S]*?(?:\*/|$))`, // 1 comment
      String.raw`("(?:[^"\\\n]|\\.)*"?|'(?:[^'\\\n]|\\.)*'?)`, // 2 string
      String.raw`(@[\w-]+)`, // 3 at-rule
      String.raw`(#[0-9a-fA-F]{3,8}\b)`, // 4 colour
      // "\d+\.?\d*" could split a run of digits anywhere: 10,000 digits and a letter took seconds.
      String.raw`((?<![\w-])-?(?:\d+(?:\.\d*)?|\.\d+)${CSS_UNITS}(?![\w-]))`, // 5 number
      String.raw`([.#][\w-]+)`, // 6 class or id selector
      String.raw`(::?[\w-]+)`, // 7 pseudo selector
      String.raw`([A-Za-z_-][\w-]*)`, // 8 word
      String.raw`([{}:;,()>+~*!])`, // 9 punctuation
    ].join('|'), 'g');
    let depth = 0;
    let out = '';
    let last = 0;
    let m;
    while ((m = re.exec(code))) {
      if (m[0] === '') { re.lastIndex++; continue; }
      out += esc(code.slice(last, m.index));
      last = m.index + m[0].length;
      const t = m[0];
      if (m[1]) out += span('com', t);
      else if (m[2]) out += span('str', t);
      else if (m[3]) out += span('kw', t);
      else if (m[4]) {
        if (depth > 0) out += span('num', t);
        else out += span('fn', t);
      } else if (m[5]) out += span('num', t);
      else if (m[6]) {
        if (depth > 0) { // ".5em" is taken as a number above; inside braces this is a plain value
          out += esc(t);
        } else out += span('fn', t);
      } else if (m[7]) {
        if (depth > 0) { // a property's colon followed by a value word
          out += span('punc', ':');
          re.lastIndex = last = m.index + 1;
        } else out += span('kw', t);
      } else if (m[8]) {
        if (depth > 0) {
          const after = code.slice(last, last + 40);
          if (/^\s*:(?!:)/.test(after)) out += span('attr', t);
          else if (CSS_LIT.has(t)) out += span('lit', t);
          else out += esc(t);
        } else out += span('tag', t);
      } else {
        if (t === '{') depth++;
        else if (t === '}') depth = Math.max(0, depth - 1);
        out += span('punc', t);
      }
    }
    return out + esc(code.slice(last));
  }

  function json(code) {
    const re = /("(?:[^"\\\n]|\\.)*"?)|(-?\b\d+(?:\.\d+)?(?:[eE][+-]?\d+)?\b)|\b(true|false|null)\b|(\/\/[^\n]*)/g;
    let out = '';
    let last = 0;
    let m;
    while ((m = re.exec(code))) {
      out += esc(code.slice(last, m.index));
      last = m.index + m[0].length;
      if (m[1]) out += span(/^\s*:/.test(code.slice(last, last + 40)) ? 'attr' : 'str', m[0]);
      else if (m[2]) out += span('num', m[0]);
      else if (m[3]) out += span('lit', m[0]);
      else out += span('com', m[0]);
    }
    return out + esc(code.slice(last));
  }

  function yamlValue(v) {
    if (!v.trim()) return esc(v);
    // trimStart/trimEnd instead of anchored white-space patterns: a pattern
    // for trailing white space retries at every space of a long run.
    const body = v.trimStart();
    const lead = v.slice(0, v.length - body.length);
    const core = body.trimEnd();
    const tail = body.slice(core.length);
    let kind = 'str';
    if (/^(?:true|false|null|yes|no|on|off|~)$/i.test(core)) kind = 'lit';
    else if (/^[-+]?(?:\d[\d_]*(?:\.\d+)?(?:[eE][+-]?\d+)?|0x[0-9a-fA-F]+)$/.test(core)) kind = 'num';
    return esc(lead) + span(kind, core) + esc(tail);
  }

  const KEY_CHAR = /[\w."' -]/;
  const SPACE = /\s/;

  // "key: value" or "key = value", read by hand: as one pattern, the spaces
  // allowed in a key, around it and before the sign make a long run of
  // spaces backtrack cubically. Gives [, lead, key, sign with the white space
  // before it, rest] or null.
  function keyLine(line) {
    const body = line.trimStart();
    let start = line.length - body.length;
    for (const dash of [true, false]) {
      let pos = start;
      if (dash) {
        if (!line.startsWith('- ', pos)) continue;
        pos += 2;
      }
      let end = pos;
      while (end < line.length && KEY_CHAR.test(line[end])) end++;
      let sign = end;
      while (sign < line.length && SPACE.test(line[sign])) sign++;
      if (sign >= line.length || (line[sign] !== ':' && line[sign] !== '=')) return null;
      let keyEnd = end;
      while (keyEnd > pos + 1 && SPACE.test(line[keyEnd - 1])) keyEnd--;
      if (keyEnd <= pos) continue;
      const key = line.slice(pos, keyEnd);
      if (!key.trim()) return null;
      return [line, line.slice(0, pos), key, line.slice(keyEnd, sign + 1), line.slice(sign + 1)];
    }
    return null;
  }

  function yaml(code) {
    return code.split('\n').map((line) => {
      const t = line.trimStart();
      if (t.startsWith('#') || t.startsWith(';')) return span('com', line);
      let m = /^(\s*)(\[[^\]]*\])(.*)$/.exec(line);
      if (m) return esc(m[1]) + span('tag', m[2]) + esc(m[3]);
      m = keyLine(line);
      if (m) {
        let value = m[4];
        let comment = '';
        const c = value.search(/\s#/);
        if (c >= 0) { comment = value.slice(c); value = value.slice(0, c); }
        const cm = comment ? esc(/^\s*/.exec(comment)[0]) + span('com', comment.trimStart()) : '';
        return esc(m[1]) + span('attr', m[2]) + esc(m[3]) + yamlValue(value) + cm;
      }
      m = /^(\s*- )(.*)$/.exec(line);
      if (m) return esc(m[1]) + span('str', m[2]);
      return esc(line);
    }).join('\n');
  }

  function diff(code) {
    return code.split('\n').map((line) => {
      if (line.startsWith('+')) return span('add', line);
      if (line.startsWith('-')) return span('del', line);
      if (line.startsWith('@@')) return span('fn', line);
      return esc(line);
    }).join('\n');
  }

  function bat(code) {
    return code.split('\n').map((line) => {
      if (/^\s*(?:rem\b|::)/i.test(line)) return span('com', line);
      return scan(line, 'bat');
    }).join('\n');
  }

  const OWN = { html: markup, css, json, yaml, diff, bat };

  function highlight(code, lang) {
    const text = String(code ?? '');
    try {
      if (text.length > LIMIT) return esc(text);
      let l = String(lang || '').toLowerCase();
      l = ALIAS[l] || l;
      if (PLAIN.has(l)) return esc(text);
      if (OWN[l]) return OWN[l](text);
      if (!l) {
        const t = text.trimStart();
        // A tag ends before the next "<": every "<" would otherwise read to the end.
        if (t.startsWith('<') && /<\/?[A-Za-z][^<>]*>/.test(t)) return markup(text);
        if (t.startsWith('{') || t.startsWith('[')) return json(text);
      }
      return scan(text, l);
    } catch {
      return esc(text);
    }
  }

  return { highlight };
})();
