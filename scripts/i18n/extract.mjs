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
        out.push(...jsLiterals(inner, false));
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

// "a" + x + "b" builds one text: joined with a placeholder where a simple
// expression stands between two literals, directly where only "+" does, and
// a trailing simple expression becomes a trailing placeholder.
const SIMPLE = String.raw`(?:[\w$.]+(?:\([^()'"\x60]*\))?(?:\[[^\]'"\x60]*\])?|\([^()'"\x60]*\))`;
const BETWEEN_PLAIN = /^\s*\+\s*$/;
const BETWEEN_EXPR = new RegExp(String.raw`^\s*\+\s*${SIMPLE}\s*\+\s*$`);
const TRAILING_EXPR = new RegExp(String.raw`^\s*\+\s*${SIMPLE}\s*(?=[;,)\]}:\n]|\?\?|\|\|)`);
function joinConcatenations(src, lits) {
  const out = [];
  for (const l of lits) {
    const prev = out[out.length - 1];
    if (prev && l.at !== undefined && prev.end !== undefined && prev.end <= l.at) {
      const gap = src.slice(prev.end, l.at);
      if (BETWEEN_PLAIN.test(gap) || BETWEEN_EXPR.test(gap)) {
        prev.text += (BETWEEN_PLAIN.test(gap) ? '' : '\u0000') + l.text;
        prev.end = l.end;
        continue;
      }
    }
    out.push({ ...l });
  }
  // A literal that an expression is added to, before or after, shows that
  // value beside it.
  for (const l of out) {
    if (l.end === undefined || !/[\u3400-\u9fff]/.test(l.text)) continue;
    if (/^\s*\+/.test(src.slice(l.end, l.end + 4)) || TRAILING_EXPR.test(src.slice(l.end, l.end + 80))) l.text += '\u0000';
    if (/\+=?\s*$/.test(src.slice(Math.max(0, l.at - 5), l.at))) l.text = '\u0000' + l.text;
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
      lits.push({ text: s.replace(/\{\}/g, '\u0000'), at, end: i });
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
    .filter((f) => (f.endsWith('.js') || f === 'index.html') && !/^(i18n-dict|opencc-cn2t)\.js$/.test(f))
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

// Every text with the files it appears in, in first-seen order.
export function collect(root = ROOT, { native = true } = {}) {
  const seen = new Map();
  const hidden = notShown(root);
  const files = [...pageFiles(root), ...(native ? nativeFiles(root) : [])].filter((f) => hidden.fileShown(relative(root, f)));
  for (const f of files) {
    for (const t of textsOfFile(f)) {
      if (hidden.texts.has(t)) continue;
      if (!seen.has(t)) seen.set(t, new Set());
      seen.get(t).add(relative(root, f));
    }
  }
  return seen;
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const where = process.argv.includes('--where');
  const all = collect();
  for (const [t, files] of all) console.log(where ? `${JSON.stringify(t)}\t${[...files].join(' ')}` : JSON.stringify(t));
}
