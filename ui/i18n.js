// Interface translation. The page is written in Simplified Chinese; other
// languages are produced here, on the finished document, by watching it: page
// builders stay unaware of translation. Runs in the head after the theme script.
(function () {
  const LANGS = [
    ['zh', '简体中文', 'zh-CN'],
    ['zh-TW', '繁體中文', 'zh-TW'],
    ['en', 'English', 'en'],
    ['ja', '日本語', 'ja'],
    ['ko', '한국어', 'ko'],
  ];
  const CODES = LANGS.map((l) => l[0]);
  const CJK = /[\u3400-\u9fff]/;
  // Chinese punctuation: brackets, quotes, stops, colons and the wide space.
  const WIDE = /[\u3000-\u3011\uff01\uff08\uff09\uff0c\uff1a\uff1b\uff1f]/;
  const wanted = (t) => CJK.test(t) || (LANG !== 'zh' && LANG !== 'zh-TW' && WIDE.test(t));
  const CACHE_MAX = 8000;
  const MAX_DEPTH = 4;

  // The language a list of browser language tags asks for.
  function detectLang(list) {
    for (const raw of list || []) {
      const t = String(raw || '').toLowerCase();
      if (/^zh[-_](tw|hk|mo)/.test(t) || t.includes('hant')) return 'zh-TW';
      if (t.startsWith('zh')) return 'zh';
      for (const c of ['ja', 'ko', 'en']) if (t.startsWith(c)) return c;
    }
    return 'en';
  }

  function systemLang() {
    const nav = window.navigator || {};
    let list = Array.isArray(nav.languages) || (nav.languages && nav.languages.length) ? Array.from(nav.languages) : [];
    if (!list.length) list = [nav.language || 'zh-CN'];
    return detectLang(list);
  }

  let stored = null;
  try {
    stored = localStorage.getItem('lang');
  } catch (e) { /* storage unavailable: follow the system */ }
  const known = CODES.includes(stored);
  let LANG = null;
  window.LANG_PREF = known ? stored : 'auto';

  // Lookup data and results are kept per language, so switching back and
  // forth builds neither again.
  const preparedBy = new Map(); // language -> { exact, patterns, fragRe } or { conv } for zh-TW
  const cacheBy = new Map();
  let prepared = null;
  let cache = null;

  function useLang(lang) {
    LANG = lang;
    window.LANG = lang;
    prepared = preparedBy.get(lang) || null;
    cache = cacheBy.get(lang);
    if (!cache) cacheBy.set(lang, (cache = new Map()));
    document.documentElement.setAttribute('lang', LANGS.find((l) => l[0] === lang)[2]);
  }
  useLang(known ? stored : systemLang());

  const langName = (code) => LANGS.find((l) => l[0] === code)[1];
  const autoLabel = () => ownPunct(tr('跟随系统') + '（' + langName(systemLang()) + '）');

  window.langSelectHtml = function () {
    const pref = window.LANG_PREF;
    const opt = (v, label) => '<option value="' + v + '"' + (v === pref ? ' selected' : '') + '>' + label + '</option>';
    return '<select id="st-lang" data-noi18n>' + opt('auto', autoLabel()) +
      LANGS.map((l) => opt(l[0], l[1])).join('') + '</select>';
  };

  // The Settings page is drawn after this script, so the selector is handled here.
  document.addEventListener('change', (e) => {
    if (e.target && e.target.id === 'st-lang') window.setLang(e.target.value);
  });

  // ---- language packs: the dictionary, or the converter for zh-TW ----

  const PACKS = { 'zh-TW': 'opencc-cn2t.js', en: 'i18n-dict.js', ja: 'i18n-dict.js', ko: 'i18n-dict.js' };

  function packLoaded(lang = LANG) {
    if (lang === 'zh') return true;
    if (lang === 'zh-TW') return typeof window.OpenCC === 'object' && window.OpenCC !== null;
    return typeof window.I18N_DICT === 'object' && window.I18N_DICT !== null;
  }

  function loadScript(src) {
    return new Promise((resolve) => {
      const el = document.createElement('script');
      el.src = src;
      el.onload = el.onerror = () => resolve();
      (document.head || document.documentElement).appendChild(el);
    });
  }

  // A pack asked for while running is loaded once; a failed load may be tried again.
  const loading = new Map();
  async function loadPack(lang) {
    const file = PACKS[lang];
    let p = loading.get(file);
    if (!p) loading.set(file, (p = Promise.resolve().then(() => api.loadScript(file)).catch(() => {})));
    await p;
    if (!packLoaded(lang)) loading.delete(file);
  }

  // ---- lookup data, built on the first translation after the pack loaded ----

  const escRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

  // Phrases of the page's texts that the converter's tables turn wrong for
  // Taiwan, longest first: they take "是只" for the measure word ("是隻"),
  // and know no "唯讀" for read-only. The text around them converts as usual.
  const TW_FIXES = [['只读取', '只讀取'], ['只读', '唯讀']];

  function withTwFixes(conv) {
    const re = new RegExp(TW_FIXES.map(([k]) => escRe(k)).join('|'), 'g');
    const to = new Map(TW_FIXES);
    return (text) => {
      let out = '';
      let at = 0;
      for (const m of text.matchAll(re)) {
        out += conv(text.slice(at, m.index)) + to.get(m[0]);
        at = m.index + m[0].length;
      }
      return at ? out + conv(text.slice(at)) : conv(text);
    };
  }

  function prepare() {
    if (LANG === 'zh-TW') {
      let conv = null;
      try {
        conv = withTwFixes(window.OpenCC.Converter({ from: 'cn', to: 'twp' }));
      } catch (e) { /* texts pass through unconverted */ }
      return { conv };
    }
    const d = window.I18N_DICT;
    const keys = d.k || [];
    const vals = d[LANG] || [];
    const exact = new Map();
    const patterns = [];
    const frags = [];
    for (let i = 0; i < keys.length; i++) {
      const src = String(keys[i] == null ? '' : keys[i]).trim();
      const dst = String(vals[i] == null ? '' : vals[i]).trim();
      if (!src || !dst) continue;
      if (/\{\d+\}/.test(src)) {
        const p = makePattern(src, dst);
        if (p) patterns.push(p);
      } else if (CJK.test(src) && !exact.has(src)) {
        exact.set(src, dst);
        if (src.length >= 2) frags.push(src);
      }
    }
    patterns.sort((a, b) => b.litLen - a.litLen);
    frags.sort((a, b) => b.length - a.length);
    const fragRe = frags.length ? new RegExp(frags.map(escRe).join('|'), 'g') : null;
    return { exact, patterns, fragRe };
  }

  // "计算 {0}" becomes /^计算 ([\s\S]*?)$/ with group 1 standing for {0}.
  // Placeholders directly next to each other share one group: the first one
  // gets the whole captured text, the others nothing.
  function makePattern(src, dst) {
    const parts = src.split(/((?:\{\d+\})+)/);
    let re = '^';
    let litLen = 0;
    let key = '';
    const groupOf = new Map(); // placeholder number -> group index, first of its run only
    let group = 0;
    for (let j = 0; j < parts.length; j++) {
      const part = parts[j];
      if (j % 2 === 1) {
        group++;
        const nums = part.match(/\d+/g);
        groupOf.set(nums[0], group);
        for (const n of nums.slice(1)) if (!groupOf.has(n)) groupOf.set(n, 0);
        re += '([\\s\\S]*?)';
      } else {
        re += escRe(part);
        litLen += part.length;
        if (part.length > key.length) key = part;
      }
    }
    if (!key.trim()) return null;
    // The groups of a placeholder that opens or closes the text: such a
    // pattern names one clause, and never reaches over a "；" into the next.
    const open = [];
    if (parts[0] === '' && parts.length > 1) open.push(1);
    if (parts[parts.length - 1] === '' && parts.length > 1) open.push(group);
    return { re: new RegExp(re + '$'), key, dst, groupOf, litLen, open };
  }

  // English and Korean write Latin punctuation: a bracket or quote with a
  // space outside it, a stop or colon with one after it. Japanese keeps the
  // wide forms, with its own comma.
  const OPEN = { '（': '(', '【': '[', '〔': '[', '「': '"', '『': '"', '《': '"', '〈': '"' };
  const CLOSE = { '）': ')', '】': ']', '〕': ']', '」': '"', '』': '"', '》': '"', '〉': '"' };
  const STOP = { '，': ',', '、': ',', '。': '.', '：': ':', '；': ';', '！': '!', '？': '?' };
  const NO_SPACE_BEFORE = /[\s([{"'/]$/;
  const NO_SPACE_AFTER = /^[\s)\]}"',.:;!?…）】〕」』》〉，、。：；！？]/;
  function ownPunct(text) {
    if (LANG === 'ja') return text.replace(/，/g, '、');
    if ((LANG !== 'en' && LANG !== 'ko') || !WIDE.test(text)) return text;
    let out = '';
    for (let i = 0; i < text.length; i++) {
      const c = text[i];
      if (c === '\u3000') out += ' ';
      else if (OPEN[c]) {
        if (out && !NO_SPACE_BEFORE.test(out)) out += ' ';
        out += OPEN[c];
        while (text[i + 1] === ' ') i++;
      } else if (CLOSE[c] || STOP[c]) {
        out = out.replace(/ +$/, '') + (CLOSE[c] || STOP[c]);
        const rest = text.slice(i + 1);
        if (rest && !NO_SPACE_AFTER.test(rest)) out += ' ';
      } else out += c;
    }
    return out;
  }

  // A Latin stop only where no word follows it: ".gguf" keeps its space.
  const PUNCT_AFTER = /\s+([,.:;!?](?![\w])|[)\]，。：；！？）】」])/g;
  const PUNCT_BEFORE = /([(\[（【「])\s+/g;

  function core(text, depth) {
    if (!CJK.test(text)) return text;
    const hit = prepared.exact.get(text);
    if (hit !== undefined) return hit;
    if (depth < MAX_DEPTH) {
      const list = text.includes('；');
      // Known once asked: whether every clause is a text of the page's own.
      let clauses = null;
      for (const p of prepared.patterns) {
        if (!text.includes(p.key)) continue;
        const m = p.re.exec(text);
        if (!m) continue;
        if (list && p.open.some((g) => m[g].includes('；'))) {
          if (clauses === null) clauses = text.split('；').every(inDictionary);
          if (clauses) continue;
        }
        const out = p.dst.replace(/\{(\d+)\}/g, (_, n) => {
          const g = p.groupOf.get(n);
          if (!g) return '';
          const v = m[g];
          const lead = /^\s*/.exec(v)[0];
          const trail = v.length > lead.length ? /\s*$/.exec(v)[0] : '';
          return lead + core(v.slice(lead.length, v.length - trail.length), depth + 1) + trail;
        });
        // A sentence that an empty placeholder ends keeps no space after its stop.
        return (/\s$/.test(text) ? out : out.replace(/ +$/, '')).replace(/ {2,}/g, ' ');
      }
      // Clauses in a row ("官方源：…；高速下载 · 线路1：…"), each on its own.
      if (list) return text.split('；').map((c) => core(c, depth)).join('；');
    }
    return fragments(text);
  }

  // A text the dictionary has, whole or as a pattern: a "；" before it
  // ends a clause, where one inside a name is none.
  function inDictionary(text) {
    if (prepared.exact.has(text)) return true;
    return prepared.patterns.some((p) => text.includes(p.key) && p.re.test(text));
  }

  function fragments(text) {
    const re = prepared.fragRe;
    if (!re) return text;
    re.lastIndex = 0;
    if (LANG !== 'en') return text.replace(re, (f) => prepared.exact.get(f));
    let out = text.replace(re, (f) => ' ' + prepared.exact.get(f) + ' ');
    out = out.replace(/ {2,}/g, ' ').replace(PUNCT_AFTER, '$1').replace(PUNCT_BEFORE, '$1');
    if (!/^\s/.test(text)) out = out.replace(/^ /, '');
    if (!/\s$/.test(text)) out = out.replace(/ $/, '');
    return out;
  }

  function tr(v) {
    if (LANG === 'zh' || v === null || v === undefined) return v;
    const text = String(v);
    if (!wanted(text)) return text;
    if (!prepared) {
      if (!packLoaded()) return text;
      prepared = prepare();
      preparedBy.set(LANG, prepared);
    }
    const cached = cache.get(text);
    if (cached !== undefined) return cached;
    let out;
    if (LANG === 'zh-TW') {
      try {
        out = prepared.conv ? prepared.conv(text) : text;
      } catch (e) {
        out = text;
      }
    } else if (text.includes('\n')) {
      out = text.split('\n').map((l) => tr(l)).join('\n');
    } else {
      const lead = /^\s*/.exec(text)[0];
      const trail = /\s*$/.exec(text)[0];
      out = lead + ownPunct(core(text.slice(lead.length, text.length - trail.length), 0)) + trail;
    }
    if (cache.size > CACHE_MAX) cache.clear();
    cache.set(text, out);
    return out;
  }
  window.tr = tr;

  // ---- the document ----

  // What users and models wrote stays as written. Beside the usual names, the
  // places this page shows them: user bubbles (.msg.user .bubble), answers
  // (.md), thinking (.reasoning-text), chat summaries (.summary-text) and the
  // chat list's titles and categories.
  const ANSWER = '.md-body,.md';
  const USER = '[data-noi18n],.m-user,.msg.user .bubble,' + ANSWER + ',.img-p';
  const ATTRS = ['placeholder', 'title', 'aria-label', 'alt'];
  const DEFAULT_TITLE = '新对话';

  // What a place in the document gets translated. Each element's place
  // follows from its parent's and the element itself, so a walk decides it
  // once per element on the way down:
  const N = 0; // the page's own: texts and attributes
  const T = 1; // the toolbar of a code block in a model's answer: the page's own too
  const A = 2; // a model's answer: only its code-block toolbars are looked for
  const K = 3; // other skipped elements: only fields keep their attributes translated
  const U = 4; // user content: nothing

  // Remembered per text node and per element attribute: the source text, the
  // value it was given, and in which switch of language. A node showing what
  // it was given is not translated again; after a switch it is translated
  // again from its source. Kept on the nodes themselves: cheaper than a weak
  // map for the many short-lived nodes of a streamed answer, and gone with them.
  const MEMO = Symbol('i18n'); // on a text node: { s, g, n }
  const MEMO_ATTR = Symbol('i18n-attr'); // on an element: { attribute: { s, g, n } }
  let gen = 0;
  // What the observer has cost so far, and how many nodes walks visited.
  const stats = { batches: 0, ms: 0, visited: 0 };

  const isField = (el) => el.tagName === 'INPUT' || el.tagName === 'TEXTAREA';
  const isCode = (el) => el.tagName === 'PRE' || el.tagName === 'CODE';
  const isToolbar = (el) => el.classList.contains('code-bar') || el.classList.contains('code-head');

  // Until the pack has loaded nothing is remembered, so a late pack still
  // translates every node.
  const ready = () => prepared !== null || packLoaded();

  // What to translate from: the source while the value is still what it was
  // given (in an earlier language), else the value itself; null when there is
  // nothing to do.
  function sourceOf(m, v) {
    if (m && m.g === v) return m.n === gen ? null : m.s;
    return v && wanted(v) ? v : null;
  }

  // Translates src into the memo to keep (m reused); null, keeping nothing,
  // while the pack has not loaded.
  function give(m, src) {
    if (!ready()) return null;
    const t = tr(src);
    if (!m) return { s: src, g: t, n: gen };
    m.s = src;
    m.g = t;
    m.n = gen;
    return m;
  }

  function doText(node) {
    const v = node.nodeValue;
    const src = sourceOf(node[MEMO], v);
    if (src === null) return;
    const m = (node[MEMO] = give(node[MEMO], src));
    if (m && needsGap(node, src, m.g)) m.g += ' ';
    const t = m ? m.g : src;
    if (t !== v) node.nodeValue = t;
  }

  // Chinese runs one sentence into the next with nothing between; a sentence
  // ending a text that another element continues ("…生效。<b>重新…</b>")
  // needs a space after its Latin stop, which the text alone cannot know.
  const SENTENCE_END = /[。！？；：]$/;
  const INLINE = new Set(['B', 'STRONG', 'EM', 'I', 'SPAN', 'A', 'SMALL', 'LABEL']);
  function needsGap(node, src, t) {
    if ((LANG !== 'en' && LANG !== 'ko') || !SENTENCE_END.test(src) || /\s$/.test(t)) return false;
    let next = node.nextSibling;
    const up = node.parentNode;
    if (!next && up && up.nodeType === 1 && INLINE.has(up.tagName)) next = up.nextSibling;
    if (!next) return false;
    if (next.nodeType === 3) return /^\S/.test(next.nodeValue);
    return next.nodeType === 1 && next.tagName !== 'BR' && /^\S/.test(next.textContent || '');
  }

  function doAttr(el, name, v) {
    let all = el[MEMO_ATTR];
    const src = sourceOf(all && all[name], v);
    if (src === null) return;
    if (!all) el[MEMO_ATTR] = all = {};
    const m = (all[name] = give(all[name], src));
    const t = m ? m.g : src;
    if (t !== v) el.setAttribute(name, t);
  }

  // Fields have their attributes translated except in user content and
  // answers; other elements where their texts are.
  const attrsWanted = (el, place) => (isField(el) ? place === N || place === K : place <= T);

  function doAttrs(el, place) {
    if (!attrsWanted(el, place)) return;
    for (const a of ATTRS) {
      const v = el.getAttribute(a);
      if (v) doAttr(el, a, v);
    }
  }

  // Whether an element itself is one of the skipped (pre, code, textarea,
  // script, style, iframe, .think>div, .cm-prompt>div, .sum-bar>div, .ci>span
  // and the user content above), by tag and class: cheap enough for every
  // element of a redraw.
  const SKIP_TAGS = new Set(['PRE', 'CODE', 'TEXTAREA', 'SCRIPT', 'STYLE', 'IFRAME']);
  const SKIP_CLASSES = ['md', 'md-body', 'm-user', 'img-p', 'reasoning-text', 'summary-text'];
  function skipSelf(el) {
    if (SKIP_TAGS.has(el.tagName) || el.hasAttribute('data-noi18n')) return true;
    const cl = el.classList;
    if (!cl.length && el.tagName !== 'DIV' && el.tagName !== 'SPAN') return false;
    for (const c of SKIP_CLASSES) if (cl.contains(c)) return true;
    const up = el.parentElement;
    if (!up) return false;
    const ucl = up.classList;
    if (cl.contains('bubble') && ucl.contains('msg') && ucl.contains('user')) return true;
    // A chat's title is the user's, except the default name of a new chat
    // (which may be showing its translation).
    if (cl.contains('cat') && ucl.contains('chat-item')) return true;
    if (cl.contains('t') && ucl.contains('chat-item')) return !isDefaultTitle(el);
    if (el.tagName === 'DIV' && (ucl.contains('think') || ucl.contains('cm-prompt') || ucl.contains('sum-bar'))) return true;
    return el.tagName === 'SPAN' && ucl.contains('ci');
  }

  function isDefaultTitle(el) {
    const v = el.textContent;
    if (v === DEFAULT_TITLE) return true;
    const m = el.firstChild && el.firstChild === el.lastChild ? el.firstChild[MEMO] : null;
    return !!m && m.s === DEFAULT_TITLE && m.g === v;
  }

  // The place of el, given the place of its parent.
  function enter(place, el) {
    switch (place) {
      case N:
        if (!skipSelf(el)) return N;
        if (el.hasAttribute('data-noi18n')) return U;
        if (el.classList.contains('md') || el.classList.contains('md-body')) return A;
        return el.matches(USER) ? U : K;
      case T:
        return isCode(el) ? U : T;
      case A:
        return isCode(el) ? U : isToolbar(el) ? T : A;
      case K:
        return el.matches(USER) ? U : K;
      default:
        return U;
    }
  }

  // The skipped elements as one selector, so that the nearest one above an
  // element is found natively; skipSelf still decides (a chat's default title).
  const SKIP_SEL = 'pre,code,textarea,script,style,iframe,[data-noi18n],.md,.md-body,.m-user,.img-p,.reasoning-text,' +
    '.summary-text,.msg.user>.bubble,.chat-item>.cat,.chat-item>.t,.think>div,.cm-prompt>div,.sum-bar>div,.ci>span';

  // The place of an element from its ancestors; during one batch of the
  // observer the answers are kept, as many changes share a parent.
  let placeMemo = null;
  function placeOf(el) {
    if (!el) return N;
    let p = placeMemo ? placeMemo.get(el) : undefined;
    if (p !== undefined) return p;
    let s = el.closest(SKIP_SEL);
    while (s && !skipSelf(s)) s = s.parentElement ? s.parentElement.closest(SKIP_SEL) : null;
    if (!s) p = N;
    else if (s === el) p = enter(placeOf(el.parentElement), el);
    else {
      // Between the nearest skipped element and el only a toolbar, or code
      // in one, changes the place.
      p = placeOf(s);
      const path = [];
      for (let e = el; e !== s; e = e.parentElement) path.push(e);
      for (let i = path.length - 1; i >= 0; i--) p = enter(p, path[i]);
    }
    if (placeMemo) placeMemo.set(el, p);
    return p;
  }

  // Walks node, whose parent's place is given. attrs is false when nothing in
  // the subtree carries any of the four attributes (asked natively once, which
  // spares four look-ups on every element of a toolbar or a small redraw).
  function walk(node, parentPlace, attrs) {
    stats.visited++;
    if (node.nodeType === 3) {
      if (parentPlace <= T) doText(node);
      return;
    }
    if (node.nodeType !== 1) return;
    walkAt(node, enter(parentPlace, node), attrs);
  }

  function walkAt(el, place, attrs) {
    if (place <= T) {
      if (attrs && el.hasAttributes()) doAttrs(el, place);
      for (let c = el.firstChild; c; c = c.nextSibling) walk(c, place, attrs);
    } else if (place === A) {
      // Only the toolbars, found natively rather than by walking the answer.
      const bars = el.querySelectorAll(TOOLBAR);
      if (!bars.length) return;
      // Toolbars holding nothing but texts (the usual) are visited by one
      // walker over their texts alone, without their elements.
      let w = null;
      for (const bar of bars) {
        if (inCode(bar, el)) continue;
        if (bar.matches(ATTR_SEL) || bar.querySelector(TOOLBAR_ODD)) walkAt(bar, T, true);
        else {
          if (!w) w = document.createTreeWalker(el, 4);
          w.currentNode = bar;
          for (let t = w.nextNode(); t && bar.contains(t); t = w.nextNode()) doText(t);
        }
      }
    } else if (place === K) {
      if (isField(el)) doAttrs(el, K);
      else if (el.firstElementChild) {
        for (const f of el.querySelectorAll('input,textarea')) if (!f.closest(USER)) doAttrs(f, K);
      }
    }
  }

  const ATTR_SEL = ATTRS.map((a) => '[' + a + ']').join(',');
  const hasAttrs = (el) => el.matches(ATTR_SEL) || el.querySelector(ATTR_SEL) !== null;

  // Toolbars in a model's answer, and what makes one hold more than texts.
  const TOOLBAR = '.code-bar,.code-head';
  const TOOLBAR_ODD = ATTR_SEL + ',pre,code';

  // Whether el lies in a pre or code element below root.
  function inCode(el, root) {
    for (let p = el.parentElement; p && p !== root; p = p.parentElement) if (isCode(p)) return true;
    return false;
  }

  // The whole document: its title and body.
  function translateAll() {
    const title = document.querySelector('title');
    if (title) walk(title, N, true);
    if (document.body) walk(document.body, N, true);
  }

  // Only what a redraw changed is looked at: the nodes it added, the texts
  // and attributes it changed. The observer looks away while the batch
  // writes, so its own writes cost no records.
  const observer = new MutationObserver((records) => {
    const t0 = performance.now();
    observer.disconnect();
    placeMemo = records.length > 1 ? new Map() : null;
    try {
      for (const r of records) {
        const target = r.target;
        if (r.type === 'childList') {
          if (!r.addedNodes.length || !target.isConnected) continue;
          const place = target.nodeType === 1 ? placeOf(target) : N;
          if (place === U) continue;
          for (const n of r.addedNodes) {
            if (n.parentNode !== target) continue;
            if (n.nodeType !== 1) walk(n, place, false);
            else {
              const own = enter(place, n);
              walkAt(n, own, own <= T && hasAttrs(n));
            }
          }
        } else if (r.type === 'characterData') {
          if (target.isConnected && placeOf(target.parentElement) <= T) doText(target);
        } else if (target.isConnected) {
          const v = target.getAttribute(r.attributeName);
          if (v && attrsWanted(target, placeOf(target))) doAttr(target, r.attributeName, v);
        }
      }
    } finally {
      placeMemo = null;
      if (LANG !== 'zh') watch();
      stats.batches++;
      stats.ms += performance.now() - t0;
    }
  });
  function watch() {
    // A batch can still arrive while the page is being torn down, when there
    // is no document left to watch.
    if (!(document instanceof Node)) return;
    observer.observe(document, {
      subtree: true,
      childList: true,
      characterData: true,
      attributes: true,
      attributeFilter: ATTRS,
    });
  }

  // ---- switching while running ----

  // Switches in place: every text the page shows is put back to its source
  // and translated into the new language in one walk; nothing is redrawn.
  async function switchTo(next) {
    if (next !== LANG) {
      if (!packLoaded(next)) await loadPack(next);
      observer.disconnect();
      useLang(next);
      gen++;
      translateAll();
      if (next !== 'zh') watch();
    }
    const sel = document.getElementById('st-lang');
    if (sel && sel.options.length) {
      sel.value = window.LANG_PREF;
      sel.options[0].textContent = autoLabel();
    }
  }

  let switching = Promise.resolve();
  // Stores the choice ("auto" removes it) and switches; the promise settles
  // once every text is in the new language.
  window.setLang = function (code) {
    const fixed = CODES.includes(code);
    try {
      if (fixed) localStorage.setItem('lang', code);
      else localStorage.removeItem('lang');
    } catch (e) { /* storage unavailable: applies for this page only */ }
    window.LANG_PREF = fixed ? code : 'auto';
    const next = fixed ? code : systemLang();
    switching = switching.then(() => switchTo(next)).catch((e) => console.error(e));
    return switching;
  };

  // For tests and benchmarks: the cache's size, the detection rule alone,
  // the pack loader, and what the observer has cost so far.
  const api = { detectLang, cacheSize: () => cache.size, loadScript, observerStats: () => ({ ...stats }) };
  window.__i18n = api;

  // The shell's own alert and confirm (and the browser's prompt) get the
  // message translated; answers and default values pass unchanged. Wrapped
  // in Chinese too, as the language may change while running.
  for (const name of ['alert', 'confirm', 'prompt']) {
    const orig = window[name];
    if (typeof orig !== 'function') continue;
    window[name] = function (msg, ...rest) {
      return orig.call(window, msg === undefined || LANG === 'zh' ? msg : tr(msg), ...rest);
    };
  }

  if (LANG === 'zh') return;

  // The pack must run before the page scripts, so it is written while the
  // document is still being parsed.
  document.write('<script src="' + PACKS[LANG] + '"><\/script>');
  watch();

  function start() {
    translateAll();
    if (!ready()) {
      window.addEventListener('load', () => {
        if (ready()) translateAll();
      }, { once: true });
    }
  }
  if (document.body) start();
  else document.addEventListener('DOMContentLoaded', start, { once: true });
})();
