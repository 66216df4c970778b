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
  const LANG = known ? stored : systemLang();
  window.LANG = LANG;
  window.LANG_PREF = known ? stored : 'auto';
  document.documentElement.setAttribute('lang', LANGS.find((l) => l[0] === LANG)[2]);

  window.setLang = function (code) {
    try {
      if (CODES.includes(code)) localStorage.setItem('lang', code);
      else localStorage.removeItem('lang');
    } catch (e) { /* storage unavailable */ }
    location.reload();
  };

  window.langSelectHtml = function () {
    const sys = LANGS.find((l) => l[0] === systemLang())[1];
    const pref = window.LANG_PREF;
    const opt = (v, label) => '<option value="' + v + '"' + (v === pref ? ' selected' : '') + '>' + label + '</option>';
    return '<select id="st-lang" data-noi18n>' + opt('auto', tr('跟随系统') + '（' + sys + '）') +
      LANGS.map((l) => opt(l[0], l[1])).join('') + '</select>';
  };

  // The Settings page is drawn after this script, so the selector is handled here.
  document.addEventListener('change', (e) => {
    if (e.target && e.target.id === 'st-lang') window.setLang(e.target.value);
  });

  // ---- lookup data, built on the first translation after the pack loaded ----

  let prepared = null; // { exact, patterns, fragRe, frags } or { conv } for zh-TW
  let cache = new Map();

  const escRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

  function packLoaded() {
    if (LANG === 'zh-TW') return typeof window.OpenCC === 'object' && window.OpenCC !== null;
    return typeof window.I18N_DICT === 'object' && window.I18N_DICT !== null;
  }

  function prepare() {
    if (LANG === 'zh-TW') {
      let conv = null;
      try {
        conv = window.OpenCC.Converter({ from: 'cn', to: 'twp' });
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
    return { re: new RegExp(re + '$'), key, dst, groupOf, litLen };
  }

  const PUNCT_AFTER = /\s+([,.:;!?)\]，。：；！？）】」])/g;
  const PUNCT_BEFORE = /([(\[（【「])\s+/g;

  function core(text, depth) {
    if (!CJK.test(text)) return text;
    const hit = prepared.exact.get(text);
    if (hit !== undefined) return hit;
    if (depth < MAX_DEPTH) {
      for (const p of prepared.patterns) {
        if (!text.includes(p.key)) continue;
        const m = p.re.exec(text);
        if (!m) continue;
        const out = p.dst.replace(/\{(\d+)\}/g, (_, n) => {
          const g = p.groupOf.get(n);
          if (!g) return '';
          const v = m[g];
          const lead = /^\s*/.exec(v)[0];
          const trail = v.length > lead.length ? /\s*$/.exec(v)[0] : '';
          return lead + core(v.slice(lead.length, v.length - trail.length), depth + 1) + trail;
        });
        return out.replace(/ {2,}/g, ' ');
      }
    }
    return fragments(text);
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
    if (!CJK.test(text)) return text;
    if (!prepared) {
      if (!packLoaded()) return text;
      prepared = prepare();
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
      out = lead + core(text.slice(lead.length, text.length - trail.length), 0) + trail;
    }
    if (cache.size > CACHE_MAX) cache.clear();
    cache.set(text, out);
    return out;
  }
  window.tr = tr;
  // For tests and benchmarks: the cache's size, and the detection rule alone.
  window.__i18n = { detectLang, cacheSize: () => cache.size };

  if (LANG === 'zh') return;

  // The pack must run before the page scripts, so it is written while the
  // document is still being parsed.
  document.write('<script src="' + (LANG === 'zh-TW' ? 'opencc-cn2t.js' : 'i18n-dict.js') + '"><\/script>');

  // ---- the document ----

  // What users and models wrote stays as written. Beside the usual names, the
  // places this page shows them: user bubbles (.msg.user .bubble), answers
  // (.md), thinking (.reasoning-text), chat summaries (.summary-text) and the
  // chat list's titles and categories.
  const ANSWER = '.md-body,.md';
  const USER = '[data-noi18n],.m-user,.msg.user .bubble,' + ANSWER + ',.img-p';
  const FIELD_SKIP = USER;
  const ATTRS = ['placeholder', 'title', 'aria-label', 'alt'];
  const given = new WeakMap(); // text node -> value it was last given
  const givenAttr = new WeakMap(); // element -> { attribute: value it was last given }

  // The toolbar of a code block in a model's answer is the page's own.
  const TOOLBAR = '.code-bar,.code-head';
  const isField = (el) => el.tagName === 'INPUT' || el.tagName === 'TEXTAREA';

  // Whether text directly inside el stays as written.
  function skipped(el) {
    if (!el || el.nodeType !== 1) return false;
    let s = el;
    while (s && !skipSelf(s)) s = s.parentElement;
    if (!s) return false;
    return !(el.closest(TOOLBAR) && s.closest(ANSWER) && !el.closest('pre,code'));
  }

  function attrsSkipped(el) {
    return isField(el) ? !!el.closest(FIELD_SKIP) : skipped(el);
  }

  // Until the pack has loaded nothing is remembered, so a late pack still
  // translates every node.
  const ready = () => prepared !== null || packLoaded();

  function doText(node) {
    const v = node.nodeValue;
    if (!v || given.get(node) === v || !CJK.test(v) || !ready()) return;
    const t = tr(v);
    given.set(node, t);
    if (t !== v) node.nodeValue = t;
  }

  function doAttr(el, name) {
    const v = el.getAttribute(name);
    if (!v || !CJK.test(v) || !ready()) return;
    let seen = givenAttr.get(el);
    if (seen && seen[name] === v) return;
    const t = tr(v);
    if (!seen) givenAttr.set(el, (seen = {}));
    seen[name] = t;
    if (t !== v) el.setAttribute(name, t);
  }

  function doAttrs(el, clean = false) {
    if (!clean && attrsSkipped(el)) return;
    for (const a of ATTRS) if (el.hasAttribute(a)) doAttr(el, a);
  }

  // Whether an element itself is one of those (or pre, code, textarea,
  // script, style, iframe, .think>div, .cm-prompt>div, .sum-bar>div,
  // .ci>span), by tag and class: cheap enough for every element of a redraw.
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
    // A chat's title is the user's, except the default name of a new chat.
    if (cl.contains('cat') && ucl.contains('chat-item')) return true;
    if (cl.contains('t') && ucl.contains('chat-item')) return el.textContent !== '新对话';
    if (el.tagName === 'DIV' && (ucl.contains('think') || ucl.contains('cm-prompt') || ucl.contains('sum-bar'))) return true;
    return el.tagName === 'SPAN' && ucl.contains('ci');
  }

  // What still gets translated below a skipped element: in a model's answer
  // its code-block toolbars; below user content nothing (fields there keep
  // their attributes too); below anything else the fields' attributes.
  function within(root) {
    if (root.closest(ANSWER)) return root.querySelectorAll(TOOLBAR);
    if (root.closest(USER)) return [];
    return root.querySelectorAll('input,textarea');
  }

  // Walks a subtree. Below an element known not to be skipped, only each
  // element itself needs testing, not all its ancestors again.
  function walk(root, clean = false) {
    if (root.nodeType === 3) {
      if (clean || !skipped(root.parentElement)) doText(root);
      return;
    }
    if (root.nodeType !== 1) return;
    if (clean ? skipSelf(root) : skipped(root)) {
      // Fields among skipped elements still get their attributes, and a
      // model's answer still has its code-block toolbars translated.
      if (isField(root)) doAttrs(root);
      else for (const el of within(root)) {
        if (isField(el)) doAttrs(el);
        else if (!skipped(el)) walk(el);
      }
      return;
    }
    if (root.hasAttributes()) doAttrs(root, clean);
    for (let c = root.firstChild; c; c = c.nextSibling) walk(c, true);
  }

  function translateTitle() {
    const t = document.title;
    if (CJK.test(t)) document.title = tr(t);
  }

  function start() {
    walk(document.body);
    translateTitle();
    if (!ready()) {
      window.addEventListener('load', () => {
        if (!ready()) return;
        walk(document.body);
        translateTitle();
      }, { once: true });
    }
  }

  const observer = new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === 'childList') {
        for (const n of r.addedNodes) {
          const parent = n.parentElement;
          if (!parent) continue;
          if (skipped(parent) && !parent.closest(ANSWER)) {
            if (n.nodeType === 1 && (isField(n) || n.getElementsByTagName('input').length || n.getElementsByTagName('textarea').length)) walk(n);
            continue;
          }
          walk(n);
        }
      } else if (r.type === 'characterData') {
        if (!skipped(r.target.parentElement)) doText(r.target);
      } else if (r.type === 'attributes') {
        const el = r.target;
        if (!attrsSkipped(el)) doAttr(el, r.attributeName);
      }
    }
  });
  observer.observe(document, {
    subtree: true,
    childList: true,
    characterData: true,
    attributes: true,
    attributeFilter: ATTRS,
  });

  if (document.body) start();
  else document.addEventListener('DOMContentLoaded', start, { once: true });

  // The shell's own alert and confirm (and the browser's prompt) get the
  // message translated; answers and default values pass unchanged.
  for (const name of ['alert', 'confirm', 'prompt']) {
    const orig = window[name];
    if (typeof orig !== 'function') continue;
    window[name] = function (msg, ...rest) {
      return orig.call(window, msg === undefined ? msg : tr(msg), ...rest);
    };
  }
})();
