#!/usr/bin/env node
// Collects every Chinese text the user can see: string and template literals of
// the page scripts, the texts and translated attributes of the index page, and
// the string literals of the native sources (error texts, progress labels and
// catalog descriptions reach the page unchanged). The page translates finished
// DOM text, so markup inside a literal splits it into separate texts and every
// interpolation or "{}" becomes a numbered placeholder.
//
//   node scripts/i18n/extract.mjs            one text per line (JSON strings)
//   node scripts/i18n/extract.mjs --where    the same with the files they come from
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

export const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const HAN = /[\u3400-\u9fff]/;

// ---- JavaScript literals ----------------------------------------------------

// Yields the literals of a script in source order. A template literal comes as
// its text with every interpolation replaced by "\u0000" (a placeholder mark);
// texts inside interpolations are yielded on their own.
export function jsLiterals(src, top = true) {
  const out = [];
  let i = 0;
  let prevSignificant = '';
  const n = src.length;
  const regexAllowedAfter = /[(,=:[!&|?{};+\-*%<>~^]$/;
  const lastWord = () => {
    const m = /([A-Za-z_$][\w$]*)\s*$/.exec(src.slice(Math.max(0, i - 12), i));
    return m ? m[1] : '';
  };
  function readString(q) {
    let s = '';
    i++;
    while (i < n && src[i] !== q) {
      if (src[i] === '\\') {
        s += unescapeOne();
        continue;
      }
      if (src[i] === '\n') break;
      s += src[i++];
    }
    i++;
    return s;
  }
  function unescapeOne() {
    const c = src[i + 1];
    i += 2;
    switch (c) {
      case 'n': return '\n';
      case 't': return '\t';
      case 'r': return '\r';
      case '\n': return '';
      case 'u': {
        if (src[i] === '{') {
          const e = src.indexOf('}', i);
          const cp = parseInt(src.slice(i + 1, e), 16);
          i = e + 1;
          return String.fromCodePoint(cp);
        }
        const h = src.slice(i, i + 4);
        i += 4;
        return String.fromCharCode(parseInt(h, 16));
      }
      case 'x': {
        const h = src.slice(i, i + 2);
        i += 2;
        return String.fromCharCode(parseInt(h, 16));
      }
      default: return c;
    }
  }
  function readTemplate() {
    let s = '';
    i++;
    while (i < n && src[i] !== '`') {
      if (src[i] === '\\') {
        s += unescapeOne();
        continue;
      }
      if (src[i] === '$' && src[i + 1] === '{') {
        i += 2;
        const inner = readCode('}');
        // Positions inside the interpolation are its own: joined there, then dropped.
        out.push(...jsLiterals(inner, true).map(({ at, end, ...rest }) => rest));
        s += '\u0000';
        continue;
      }
      s += src[i++];
    }
    i++;
    return s;
  }
  // Reads code up to the matching close brace, returning it as text.
  function readCode(close) {
    const start = i;
    let depth = 0;
    while (i < n) {
      const c = src[i];
      if (c === '{') depth++;
      else if (c === '}') {
        if (depth === 0) break;
        depth--;
      } else if (c === '`') {
        skipTemplate();
        continue;
      } else if (c === '"' || c === "'") {
        const q = c;
        i++;
        while (i < n && src[i] !== q) i += src[i] === '\\' ? 2 : 1;
      }
      i++;
    }
    const code = src.slice(start, i);
    i++;
    return code;
  }
  function skipTemplate() {
    i++;
    while (i < n && src[i] !== '`') {
      if (src[i] === '\\') i += 2;
      else if (src[i] === '$' && src[i + 1] === '{') {
        i += 2;
        readCode('}');
      } else i++;
    }
    i++;
  }
  while (i < n) {
    const c = src[i];
    if (c === '/' && src[i + 1] === '/') {
      while (i < n && src[i] !== '\n') i++;
      continue;
    }
    if (c === '/' && src[i + 1] === '*') {
      const e = src.indexOf('*/', i + 2);
      i = e < 0 ? n : e + 2;
      continue;
    }
    if (c === '"' || c === "'") {
      const at = i;
      out.push({ kind: 'str', text: readString(c), at, end: i });
      prevSignificant = 'x';
      continue;
    }
    if (c === '`') {
      const at = i;
      const lits = out.length;
      const text = readTemplate();
      // Literals inside interpolations were pushed first; the template goes before them.
      out.splice(lits, 0, { kind: 'tpl', text, at, end: i });
      prevSignificant = 'x';
      continue;
    }
    if (c === '/') {
      const w = lastWord();
      if (prevSignificant === '' || regexAllowedAfter.test(prevSignificant) || ['return', 'typeof', 'case', 'of', 'in'].includes(w)) {
        // A regular expression literal: skipped whole (classes may hold "/").
        i++;
        let inClass = false;
        while (i < n && src[i] !== '\n') {
          if (src[i] === '\\') { i += 2; continue; }
          if (src[i] === '[') inClass = true;
          else if (src[i] === ']') inClass = false;
          else if (src[i] === '/' && !inClass) break;
          i++;
        }
        i++;
        while (/[a-z]/.test(src[i] || '')) i++;
        prevSignificant = 'x';
        continue;
      }
    }
    if (!/\s/.test(c)) prevSignificant = /[\w$)\]]/.test(c) ? 'x' : c;
    i++;
  }
  return top ? joinConcatenations(src, out) : out;
}

// "a" + x + "b" builds one text: every operand of a "+" chain that is not a
// literal stands for a value shown in its place, however it is computed (a
// condition choosing between two words included), so that pieces joined at
// run time are checked as the one text the page shows. A literal that is
// added to something before it starts with a value too.
function skipBalanced(src, i) {
  const open = src[i];
  const close = open === '(' ? ')' : ']';
  let depth = 0;
  while (i < src.length) {
    const c = src[i];
    if (c === '"' || c === "'") {
      i++;
      while (i < src.length && src[i] !== c && src[i] !== '\n') i += src[i] === '\\' ? 2 : 1;
    } else if (c === '`') {
      i++;
      while (i < src.length && src[i] !== '`') {
        if (src[i] === '\\') i++;
        else if (src[i] === '$' && src[i + 1] === '{') {
          const e = skipBalancedBrace(src, i + 1);
          if (e < 0) return -1;
          i = e - 1;
        }
        i++;
      }
    } else if (c === open) depth++;
    else if (c === close && --depth === 0) return i + 1;
    i++;
  }
  return -1;
}
function skipBalancedBrace(src, i) {
  let depth = 0;
  for (; i < src.length; i++) {
    if (src[i] === '{') depth++;
    else if (src[i] === '}' && --depth === 0) return i + 1;
  }
  return -1;
}

// End of the operand starting at i (a name with calls, indexes and members,
// or a parenthesised expression), or -1 when none starts there.
function operandEnd(src, i, started = false) {
  while (!started && (src[i] === '!' || src[i] === '-' || src[i] === '*' || src[i] === '&')) i++;
  const start = started ? i - 1 : i;
  for (;;) {
    const m = /^(?:::|\.|->)?[A-Za-z_$0-9][\w$]*/.exec(src.slice(i, i + 200));
    if (m && (i === start || /^(?:::|\.|->)/.test(m[0]))) {
      i += m[0].length;
      continue;
    }
    if (src[i] === '(' || src[i] === '[') {
      const e = skipBalanced(src, i);
      if (e < 0) return -1;
      i = e;
      continue;
    }
    if (src[i] === '<' && i > start && /^<[\w:, ]*>/.test(src.slice(i, i + 60))) {
      // a C++ template argument list (std::to_string<...>)
      i += /^<[\w:, ]*>/.exec(src.slice(i, i + 60))[0].length;
      continue;
    }
    break;
  }
  return i > start ? i : -1;
}

// Whether the literal at i opens a branch of a condition that is added to a
// computed value: in x + (c ? ' · 已用 ' + t : '') the page shows x's value
// before the literal. After a literal (' · 开关 ' + (c ? '开' : '关')) the
// branch is a word the joined text's placeholder captures instead.
function addedBranch(src, i) {
  const before = src.slice(Math.max(0, i - 300), i);
  if (!/[?:]\s*$/.test(before)) return false;
  let depth = 0;
  for (let k = before.length - 1; k >= 0; k--) {
    const c = before[k];
    if (c === ')' || c === ']') depth++;
    else if (c === '(' || c === '[') {
      if (depth === 0) return c === '(' && /[\w$)\]]\s*\+\s*$/.test(before.slice(0, k)) && !/["'`]\s*\)\s*\+\s*$/.test(before.slice(0, k));
      depth--;
    } else if (c === ';' || c === '{' || c === '}' || c === '\n') return false;
  }
  return false;
}

function joinConcatenations(src, lits) {
  const byAt = new Map();
  for (const l of lits) if (l.at !== undefined) byAt.set(l.at, l);
  const used = new Set();
  const out = [];
  for (const l of lits) {
    if (used.has(l)) continue;
    if (l.end !== undefined && src[l.end] === '[') continue;
    const j = { ...l };
    out.push(j);
    if (l.at === undefined) continue;
    let end = l.end;
    const chain = [];
    for (;;) {
      const m = /^\s*\+(?![+=])\s*/.exec(src.slice(end, end + 80));
      if (!m) break;
      const at = end + m[0].length;
      const next = byAt.get(at);
      // A literal indexed or called on ('日一二'[d]) is a value, not a text.
      if (next && /^\s*[[.]/.test(src.slice(next.end, next.end + 4))) {
        const e = operandEnd(src, next.end, true);
        if (e < 0) break;
        chain.push(null);
        end = e;
        continue;
      }
      if (next) {
        chain.push(next);
        end = next.end;
        continue;
      }
      const e = operandEnd(src, at);
      if (e < 0) break;
      // A value carrying markup ends the text before it and starts another.
      chain.push(/['"`]\s*<\/?[a-zA-Z]/.test(src.slice(at, e)) ? '<i>' : null);
      end = e;
    }
    // Only a chain holding Chinese is one text; others keep their literals apart.
    if (![l, ...chain].some((c) => c && /[\u3400-\u9fff]/.test(c.text))) continue;
    if (/\+=?\s*$/.test(src.slice(Math.max(0, l.at - 5), l.at)) || addedBranch(src, l.at)) j.text = '\u0000' + j.text;
    for (const c of chain) {
      if (c === '<i>') j.text += c;
      else if (c) {
        used.add(c);
        j.text += c.text;
      } else j.text += '\u0000';
    }
    j.end = end;
  }
  return out;
}

// ---- from a literal to the texts the DOM will hold --------------------------

const ENTITIES = { '&nbsp;': ' ', '&amp;': '&', '&lt;': '<', '&gt;': '>', '&quot;': '"', '&#39;': "'", '&middot;': '·', '&times;': '×' };
const decode = (s) => s.replace(/&(?:nbsp|amp|lt|gt|quot|#39|middot|times);/g, (e) => ENTITIES[e]);
const ATTRS = /\b(?:title|placeholder|aria-label|alt)\s*=\s*("([^"]*)"|'([^']*)')/g;

// Numbers the placeholder marks of one text from 0 and trims it.
function finish(t, into) {
  t = decode(t).replace(/\s*\n\s*/g, (m) => (m.includes('\n') ? '\n' : m));
  t = t.trim();
  if (!HAN.test(t)) return;
  // Texts filled by the page's own "{}" helper show the values in their place;
  // the page translates line by line, so each line numbers its own.
  for (const line of t.replace(/\{\}/g, '\u0000').split('\n')) {
    let k = 0;
    const l = line.trim().replace(/\u0000/g, () => `{${k++}}`);
    if (HAN.test(l)) into.push(l);
  }
}

// Splits a literal at markup: text between tags, and the translated attributes.
export function textsOfLiteral(text, into = []) {
  if (!HAN.test(text)) return into;
  if (!/<\/?[a-zA-Z][^>]*>|<[a-zA-Z]|^[^<>\u3400-\u9fff]*>/.test(text) && !new RegExp(ATTRS.source).test(text)) {
    finish(text, into);
    return into;
  }
  let rest = text;
  // Attributes first, then the tags are cut out.
  for (const m of text.matchAll(ATTRS)) finish(m[2] ?? m[3] ?? '', into);
  rest = rest.replace(ATTRS, '').replace(/<[^<>]*>/g, '\u0001');
  // A tag left open by an interpolation ends the text at "<".
  for (const part of rest.split('\u0001')) {
    // ...and one left open before this literal ends at its first ">".
    const p = part.replace(/<[a-zA-Z/][^]*$/, '').replace(/^[^<>\u3400-\u9fff]*>/, '');
    finish(p, into);
  }
  return into;
}

// ---- C++ literals -----------------------------------------------------------

export function cppTexts(src, into = []) {
  const lits = [];
  let i = 0;
  const n = src.length;
  const addFmt = (s) => {
    let k = 0;
    finish(s.replace(/\{\}/g, '\u0000').replace(/\{(\d+)\}/g, '\u0000'), into);
    void k;
  };
  while (i < n) {
    if (src.startsWith('//', i)) {
      while (i < n && src[i] !== '\n') i++;
      continue;
    }
    if (src.startsWith('/*', i)) {
      const e = src.indexOf('*/', i + 2);
      i = e < 0 ? n : e + 2;
      continue;
    }
    if (src[i] === 'R' && src[i + 1] === '"' && !/[\w]/.test(src[i - 1] || '')) {
      const open = src.indexOf('(', i);
      const delim = src.slice(i + 2, open);
      const close = src.indexOf(')' + delim + '"', open);
      const body = src.slice(open + 1, close);
      // Raw strings hold JSON data (the built-in catalog).
      for (const m of body.matchAll(/"((?:[^"\\\n]|\\.)*)"/g)) {
        try {
          addFmt(JSON.parse(`"${m[1]}"`));
        } catch { /* not JSON text */ }
      }
      i = close + delim.length + 2;
      continue;
    }
    if (src[i] === "'") {
      i += src[i + 1] === '\\' ? 4 : 3;
      continue;
    }
    if (src[i] === '"') {
      const at = i;
      let s = '';
      i++;
      while (i < n && src[i] !== '"') {
        if (src[i] === '\\') {
          const c = src[i + 1];
          s += c === 'n' ? '\n' : c === 't' ? '\t' : c;
          i += 2;
          continue;
        }
        s += src[i++];
      }
      i++;
      // std::string("...") + x joins like the bare literal.
      const wrap = /std::string\($/.exec(src.slice(Math.max(0, at - 12), at));
      const closes = wrap && src[i] === ')';
      lits.push({ text: s.replace(/\{\}/g, '\u0000'), at: closes ? at - wrap[0].length : at, end: closes ? i + 1 : i });
      continue;
    }
    i++;
  }
  for (const l of joinConcatenations(src, lits)) addFmt(l.text);
  return into;
}

// ---- the sources ------------------------------------------------------------

function walk(dir, test, acc = []) {
  for (const e of readdirSync(dir)) {
    const p = join(dir, e);
    if (statSync(p).isDirectory()) walk(p, test, acc);
    else if (test(p)) acc.push(p);
  }
  return acc.sort();
}

// Page files whose texts the page translates; the dictionary itself and the
// converter tables are data, not texts.
export function pageFiles(root = ROOT) {
  const ui = join(root, 'ui');
  return readdirSync(ui)
    .filter((f) => (f.endsWith('.js') || f.endsWith('.html')) && !/^(i18n-dict|opencc-cn2t)\.js$/.test(f))
    .sort()
    .map((f) => join(ui, f));
}

export function nativeFiles(root = ROOT) {
  return walk(join(root, 'src'), (p) => /\.(cpp|hpp|h)$/.test(p));
}

export function textsOfFile(path) {
  const src = readFileSync(path, 'utf8');
  const out = [];
  if (path.endsWith('.html')) {
    const body = src.replace(/<script\b[^]*?<\/script>/g, '').replace(/<style\b[^]*?<\/style>/g, '');
    textsOfLiteral(body.replace(/<title>[^]*?<\/title>/, ''), out);
    for (const s of src.matchAll(/<script>([^]*?)<\/script>/g)) for (const l of jsLiterals(s[1])) textsOfLiteral(l.text, out);
  } else if (path.endsWith('.js')) {
    for (const l of jsLiterals(src)) textsOfLiteral(l.text, out);
  } else {
    cppTexts(src, out);
  }
  return out;
}

// Texts and native folders the page never shows (scripts/i18n/not-shown.txt).
export function notShown(root = ROOT) {
  const texts = new Set();
  const skip = [];
  const keep = [];
  let src = '';
  try {
    src = readFileSync(join(root, 'scripts', 'i18n', 'not-shown.txt'), 'utf8');
  } catch { /* no list: every text counts */ }
  for (const line of src.split('\n')) {
    if (!line.trim() || line.startsWith('#')) continue;
    if (line.startsWith('path:')) skip.push(line.slice(5).trim());
    else if (line.startsWith('keep:')) keep.push(line.slice(5).trim());
    else texts.add(JSON.parse(line));
  }
  const fileShown = (rel) => keep.includes(rel) || !skip.some((p) => rel.startsWith(p));
  return { texts, fileShown };
}

// The launcher's notes ("server-note") reach the page twice: whole in the
// loading card, and without this prefix in a toast. No list may hide them.
export const NOTE_PREFIX = '[启动器] ';

// Every text with the files it appears in, in first-seen order.
export function collect(root = ROOT, { native = true } = {}) {
  const seen = new Map();
  const hidden = notShown(root);
  const files = [...pageFiles(root), ...(native ? nativeFiles(root) : [])].filter((f) => hidden.fileShown(relative(root, f)));
  const add = (t, f) => {
    if (!seen.has(t)) seen.set(t, new Set());
    seen.get(t).add(relative(root, f));
  };
  for (const f of files) {
    for (const t of textsOfFile(f)) {
      if (t.startsWith(NOTE_PREFIX) && f.endsWith('.cpp')) {
        add(t, f);
        add(t.slice(NOTE_PREFIX.length), f);
        continue;
      }
      if (hidden.texts.has(t)) continue;
      add(t, f);
    }
  }
  return seen;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const where = process.argv.includes('--where');
  const all = collect();
  for (const [t, files] of all) console.log(where ? `${JSON.stringify(t)}\t${[...files].join(' ')}` : JSON.stringify(t));
}
