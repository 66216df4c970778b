// How English and Japanese texts sit in the real window on a small and a
// large screen: the Overview's labels beside their values, Japanese buttons
// and labels on one line (never broken inside a word), the engine card's
// name and path kept whole beside a failed update, the vision dialog's
// buttons apart. With SX_SHOT_DIR set, each view is also captured there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Session, QUANTS_JS } from './harness.mjs';

// The lines a text takes: its pieces' distinct tops.
const LINES_JS = `
  const lines = (node) => {
    const r = document.createRange();
    r.selectNodeContents(node);
    const tops = new Set([...r.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.top)));
    return tops.size;
  };`;

const OVERVIEW = `${LINES_JS}
  return [...document.querySelectorAll('.specs .fact')].map((f) => {
    const dt = f.querySelector('dt'), b = f.querySelector('dd b');
    const label = dt.getBoundingClientRect(), value = b.getBoundingClientRect();
    return { label: dt.textContent, gap: Math.round(value.left - label.right), lines: lines(dt) };
  });`;

// Every visible button of the page and how many lines its label takes.
const BUTTONS = `${LINES_JS}
  return [...document.querySelectorAll('#main .btn')].filter((b) => b.offsetParent && b.textContent.trim())
    .map((b) => ({ text: b.textContent.trim(), lines: lines(b) }));`;

const ENGINE = `${LINES_JS}
  const card = document.getElementById('engineSec'), now = card.querySelector('.eng-now'), path = card.querySelector('.eng-path');
  const r = document.createRange();
  const t = path.lastChild;
  r.setStart(t, t.length - 'llama-server'.length);
  r.setEnd(t, t.length);
  const tops = new Set([...r.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.top)));
  return { share: now.getBoundingClientRect().width / card.getBoundingClientRect().width, name: lines(now.querySelector('b')), file: tops.size };`;

const DIALOG = `
  const bs = [...document.querySelectorAll('.modal .row .btn')].map((b) => b.getBoundingClientRect());
  const gaps = [];
  for (let i = 1; i < bs.length; i++) if (Math.round(bs[i].top) === Math.round(bs[i - 1].top)) gaps.push(Math.round(bs[i].left - bs[i - 1].right));
  return gaps;`;

const ENGINE_FAILED = `
  S.engine = { tag: 'b8812', variant: 'cpu', server_path: '/home/someone/.local/share/Sarvenix/engines/llama-b8812-bin-ubuntu-x64/llama-server' };
  S.downloads.engine = { id: 'engine', status: 'error', message: '连接失败：找不到这个网址的服务器（域名解析失败）', done: 0, total: 0, speed: 0, file_index: 0, file_count: 1, route: '' };
  go('settings'); return true;`;

for (const [width, height] of [[1366, 768], [1920, 1080]]) {
  test(`English and Japanese texts fit their places at ${width}x${height}`, async () => {
    const s = await Session.start({ width, height });
    try {
      for (const lang of ['en', 'ja']) {
        await s.execAsync(`await setLang(${JSON.stringify(lang)}); return true;`);
        await s.exec("go('overview'); return true;");
        await s.waitFor('S.overview && S.overview.hardware && document.querySelector(".specs .fact")', 30000);
        await s.exec("S.overview.hardware.cpu.name = 'AMD EPYC 7763 64-Core Processor'; render(); return true;");
        await s.waitFor(`document.querySelectorAll('.specs .fact').length >= 3`);
        for (const f of await s.exec(OVERVIEW)) {
          assert.ok(f.gap >= 8, `${lang}: "${f.label}" is ${f.gap} px from its value`);
          assert.equal(f.lines, 1, `${lang}: "${f.label}" takes ${f.lines} lines`);
        }
        if (lang === 'ja') {
          for (const b of await s.exec(BUTTONS)) assert.equal(b.lines, 1, `ja overview: "${b.text}" takes ${b.lines} lines`);
          await s.exec("go('models'); return true;");
          await s.waitFor(`document.querySelector('.crow .btn')`, 30000);
          for (const b of await s.exec(BUTTONS)) assert.equal(b.lines, 1, `ja models: "${b.text}" takes ${b.lines} lines`);
        }
        await s.shot(`layout-${lang}-${width}-overview.png`);

        await s.exec(ENGINE_FAILED);
        await s.waitFor(`document.querySelector('#engineSec .dl-err')`, 15000);
        const e = await s.exec(ENGINE);
        assert.ok(e.share > 0.5, `${lang}: the engine's name and path get ${Math.round(e.share * 100)} % of the card`);
        assert.equal(e.name, 1, `${lang}: the engine's name takes ${e.name} lines`);
        assert.equal(e.file, 1, `${lang}: "llama-server" is broken across lines`);
        await s.exec("document.getElementById('engineSec').scrollIntoView(); return true;");
        await s.shot(`layout-${lang}-${width}-engine.png`);

        await s.exec("openModal({ step: 'vision', why: '', reason: 'none', repo: 'org/x', level: 0, path: '/m/x.gguf', busy: false, error: '' }); return true;");
        await s.waitFor(`document.querySelector('.modal .row .btn')`);
        const gaps = await s.exec(DIALOG);
        assert.ok(gaps.length >= 1, `${lang}: no two buttons side by side in the vision dialog`);
        for (const g of gaps) assert.ok(g >= 6, `${lang}: the vision dialog's buttons are ${g} px apart`);
        await s.shot(`layout-${lang}-${width}-vision.png`);
        await s.exec('closeModal(); return true;');
      }
    } finally {
      await s.close();
    }
  });
}

const FAILED = '连接失败：找不到这个网址的服务器（域名解析失败）';
const failJs = (ids) => `for (const id of ${ids}) S.downloads[id] = { id, status: 'error', message: ${JSON.stringify(FAILED)},
  done: 0, total: 0, speed: 0, file_index: 0, file_count: 1, route: '' }; render(); return true;`;
const REC_IDS = `S.overview.recs.filter((e) => e && e.rec && !e.installed_path).slice(0, 3).map((e) => e.rec.model.repo + ':' + e.rec.quant)`;
const CATALOG_IDS = `S.catalog.filter((e) => e && e.rec && !e.installed_path).slice(0, 2).map((e) => e.rec.model.repo + ':' + e.rec.quant)`;

// Pairs of things in one row that cover each other (none inside the other).
const OVERLAPS = (rows, parts) => `
  const out = [];
  for (const row of document.querySelectorAll(${JSON.stringify(rows)})) {
    const els = [...row.querySelectorAll(${JSON.stringify(parts)})].filter((e) => e.getClientRects().length);
    for (let i = 0; i < els.length; i++) for (let j = i + 1; j < els.length; j++) {
      const a = els[i], b = els[j];
      if (a.contains(b) || b.contains(a)) continue;
      const p = a.getBoundingClientRect(), q = b.getBoundingClientRect();
      const x = Math.min(p.right, q.right) - Math.max(p.left, q.left), y = Math.min(p.bottom, q.bottom) - Math.max(p.top, q.top);
      if (x > 1 && y > 1) out.push(a.textContent.trim().slice(0, 30) + ' / ' + b.textContent.trim().slice(0, 30));
    }
  }
  return out;`;

// What scrolls sideways though nothing should: the page and its main column.
const SIDEWAYS = `return [document.scrollingElement, document.getElementById('main')].filter((e) => e && e.scrollWidth > e.clientWidth + 1)
  .map((e) => (e.id || e.tagName) + ' ' + e.scrollWidth + '>' + e.clientWidth);`;

// Japanese: short labels broken inside a word, and lines that start with a stop.
const JA_BREAKS = `${LINES_JS}
  const split = [...document.querySelectorAll('#main :is(.rel, .badge, .tier, .tab, .chip-f, .btn, .mini, .code-head .lang, dt, .rec-name b), .nav .lbl')]
    .filter((e) => e.getClientRects().length && e.textContent.trim() && lines(e) > 1).map((e) => e.textContent.trim());
  const starts = [];
  const w = document.createTreeWalker(document.getElementById('main'), NodeFilter.SHOW_TEXT);
  const r = document.createRange();
  // A character's drawn box (a break before it also gives it an empty one at the line's end).
  const box = (n, i) => { r.setStart(n, i); r.setEnd(n, i + 1); return [...r.getClientRects()].filter((b) => b.width > 0).pop() || null; };
  for (let n = w.nextNode(); n; n = w.nextNode()) {
    for (let i = n.data.indexOf('。', 1); i > 0; i = n.data.indexOf('。', i + 1)) {
      // Below the character before it, not just drawn from another font.
      const a = box(n, i - 1), b = box(n, i);
      if (a && b && b.top >= a.bottom - 1) starts.push(n.data.slice(Math.max(0, i - 12), i + 1));
    }
  }
  return { split, starts };`;

// On a 1366x768 screen the window first opens at 1065x630; then it fills the screen.
for (const size of ['first', 'maximized']) {
  test(`failed downloads, buttons and Japanese lines keep their places on a 1366x768 screen, window ${size}`, async () => {
    const s = await Session.start({ width: 1366, height: 768 });
    try {
      if (size === 'maximized') await s.setRect({ x: 0, y: 0, width: 1366, height: 768 });
      const { width, height } = await s.rect();
      const tag = `${width}x${height}`;
      for (const lang of ['en', 'ja']) {
        await s.execAsync(`await setLang(${JSON.stringify(lang)}); return true;`);
        await s.exec("S.downloads = {}; go('overview'); return true;");
        await s.waitFor('S.overview && Array.isArray(S.overview.recs) && document.querySelector(".rec-row")', 30000);
        // Nothing failed yet: a badge and its button side by side.
        assert.deepEqual(await s.exec(OVERLAPS('.rec-row, .rec-top', '.rec-tps, .tier, .btn, .dl-box')), [], `${lang}: covered on the Overview`);
        await s.exec(failJs(REC_IDS));
        await s.waitFor('document.querySelector(".rec-row .dl-err")', 15000);
        await s.exec("document.querySelector('.recs').scrollIntoView(); return true;");
        await s.shot(`layout-${lang}-${tag}-overview-failed.png`);
        assert.deepEqual(await s.exec(OVERLAPS('.rec-row, .rec-top', '.rec-tps, .tier, .btn, .dl-box')), [], `${lang}: covered beside a failed download`);
        for (const b of await s.exec(BUTTONS)) assert.equal(b.lines, 1, `${lang} overview: "${b.text}" takes ${b.lines} lines`);
        assert.deepEqual(await s.exec(SIDEWAYS), [], `${lang}: the Overview scrolls sideways`);
        if (lang === 'ja') assert.deepEqual(await s.exec(JA_BREAKS), { split: [], starts: [] });

        await s.exec("S.modelsTab = 'rec'; S.filter = 'all'; go('models'); return true;");
        await s.waitFor(`Array.isArray(S.catalog) && document.querySelector('.crow .btn')`, 30000);
        await s.exec(failJs(CATALOG_IDS));
        await s.waitFor('document.querySelector(".crow .dl-err")', 15000);
        await s.shot(`layout-${lang}-${tag}-models-failed.png`);
        const names = await s.exec(`return [...document.querySelectorAll('.crow .c-main')].map((e) => Math.round(e.getBoundingClientRect().width));`);
        assert.ok(Math.min(...names) >= 170, `${lang}: a model's name gets ${Math.min(...names)} px`);
        assert.deepEqual(await s.exec(OVERLAPS('.crow', '.c-main, .c-quant, .c-fit, .dl-box, .btn')), [], `${lang}: covered on Models`);
        for (const b of await s.exec(BUTTONS)) assert.equal(b.lines, 1, `${lang} models: "${b.text}" takes ${b.lines} lines`);
        for (const q of await s.exec(QUANTS_JS)) assert.ok(q.width >= q.text + 12, `${lang}: the selector showing ${q.label} is ${q.width}px for ${q.text}px of text`);
        assert.deepEqual(await s.exec(SIDEWAYS), [], `${lang}: Models scrolls sideways`);
        if (lang === 'ja') assert.deepEqual(await s.exec(JA_BREAKS), { split: [], starts: [] });
        await s.exec('S.downloads = {}; render(); return true;');

        // An answer's page beside it in the preview: the answers' column neither
        // scrolls sideways nor cuts an answer's actions.
        await s.exec(`go('chat'); const c = newChat(); S.chats.unshift(c); S.chatId = c.id;
          c.messages.push({ role: 'user', content: 'make a page' },
            { role: 'assistant', content: 'Here it is:\\n\\n\`\`\`html\\n<!doctype html><title>Demo</title><h1>Hi</h1>\\n\`\`\`\\n\\nDone.', done: true });
          render(); return true;`);
        await s.waitFor(`document.querySelectorAll('.msg-acts').length === 2`, 15000);
        await s.exec('openSidePrev(1, 0); return true;');
        await s.waitFor(`!!document.querySelector('#sprev .sprev-frame')`, 15000);
        await s.shot(`layout-${lang}-${tag}-preview.png`);
        const col = await s.exec(`const m = document.querySelector('.msgs'), r = m.getBoundingClientRect();
          return { sideways: m.scrollWidth - m.clientWidth, cut: [...m.querySelectorAll('.msg-acts > *')].filter((b) => b.getBoundingClientRect().right > r.right + 1).map((b) => b.textContent.trim()) };`);
        assert.deepEqual(col, { sideways: 0, cut: [] }, `${lang}: the answers beside the preview`);
        if (lang === 'ja') assert.deepEqual((await s.exec(JA_BREAKS)).split, [], 'ja: the answers beside the preview');
        await s.exec('closeSidePrev(); return true;');

        await s.exec(ENGINE_FAILED);
        await s.waitFor(`document.querySelector('#engineSec .dl-err')`, 15000);
        await s.exec("document.getElementById('engineSec').scrollIntoView(); return true;");
        await s.shot(`layout-${lang}-${tag}-engine-failed.png`);
        // The failure's message reads across the card, not in a strip beside an empty area.
        const err = await s.exec(`const c = document.getElementById('engineSec').getBoundingClientRect(), m = document.querySelector('#engineSec .dl-err').getBoundingClientRect();
          return m.width / c.width;`);
        assert.ok(err > 0.6, `${lang}: the failed update's message gets ${Math.round(err * 100)} % of the card`);
      }
    } finally {
      await s.close();
    }
  });
}

// The lines of the page's sentences as drawn: each character's box, a new
// line where one starts below the last.
const DRAWN_LINES = (sel) => `
  return [...document.querySelectorAll(${JSON.stringify(sel)})].filter((e) => e.getClientRects().length).map((el) => {
    const w = document.createTreeWalker(el, NodeFilter.SHOW_TEXT), r = document.createRange(), lines = [];
    let top = null;
    for (let n = w.nextNode(); n; n = w.nextNode()) {
      for (let i = 0; i < n.data.length; i++) {
        r.setStart(n, i); r.setEnd(n, i + 1);
        const b = [...r.getClientRects()].filter((x) => x.width > 0).pop();
        if (!b) continue;
        if (top === null || b.top >= top + 4) { lines.push(''); top = b.top; }
        lines[lines.length - 1] += n.data[i];
      }
    }
    return lines;
  });`;

// A line that is one kana (with its stop), or that begins with a small kana,
// the long-vowel mark or "ん": a word's end cut off from it.
const KANA = '\u3041-\u3096\u30a1-\u30fa';
const CUT_OFF = new RegExp(`^([${KANA}][。、！？」）]*|[ぁぃぅぇぉっゃゅょゎゕゖァィゥェォッャュョヮヵヶーん].*)$`);
// Words of two kanji the browser would break like any other pair of
// characters; the page's texts join them.
const WHOLE = ['上部'];
const splitWord = (lines) => lines.slice(1).some((l, i) => WHOLE.some((w) => [...w].some((_, k) => k > 0 && lines[i].endsWith(w.slice(0, k)) && l.startsWith(w.slice(k)))));

test('Japanese sentences of the empty chat, the chat hint and the Agent keep each word\'s last kana on its line and "上部" whole, at every width of a 1366x768 screen', async () => {
  const s = await Session.start({ width: 1366, height: 768 });
  try {
    await s.execAsync(`await setLang('ja'); return true;`);
    await s.waitFor('S.chatStore === "ready"', 30000);
    await s.exec(`S.chats = []; S.chatId = null; S.useComputer = false; S.chatMedia = ''; return true;`);
    const first = await s.rect();
    const widths = [first.width];
    for (let w = 700; w <= 1366; w += 37) widths.push(w);
    const cut = [];
    for (const width of widths) {
      if (width !== first.width) await s.setRect({ x: 0, y: 0, width, height: 768 });
      await s.waitFor(`Math.abs(window.outerWidth - ${width}) < 40 || innerWidth >= ${width} - 40`, 5000).catch(() => {});
      for (const [page, sel] of [['chat', '.chat-empty p, .composer .hint'], ['agent', '.chat-items .muted, .chat-empty p, .composer .hint']]) {
        await s.exec(`go('${page}'); return true;`);
        await s.waitFor(`document.querySelector(${JSON.stringify(sel)})`, 10000);
        for (const lines of await s.exec(DRAWN_LINES(sel))) {
          if (lines.length > 1 && (lines.some((l) => CUT_OFF.test(l)) || splitWord(lines))) cut.push(`${width} ${page}: ${lines.join(' / ')}`);
        }
        if (width === first.width) await s.shot(`layout-ja-${page}-lines.png`);
      }
    }
    assert.deepEqual(cut, []);
  } finally {
    await s.close();
  }
});

// Each text the message box may show while empty, translated, laid out in a
// hidden copy of the box: it fits the box's two lines (a third is cut off).
const PLACEHOLDERS_FIT = `
  const box = document.getElementById('msgInput');
  const real = { srcReady, usingApi };
  const out = [];
  for (const st of arguments[0]) {
    S.chatMedia = st.media || ''; S.useComputer = !!st.computer; S.pausedChat = st.paused ? { path: '/m.gguf' } : null;
    S.server = { running: !!st.running, ready: false }; S.ag.ws = st.ws || null;
    srcReady = () => !!st.ready; usingApi = () => !!st.api;
    const text = tr(S.page === 'agent' ? agentPlaceholder() : composerPlaceholder());
    const c = box.cloneNode();
    c.removeAttribute('id');
    c.placeholder = '';
    c.value = text;
    c.style.cssText = 'position:absolute;visibility:hidden;flex:none;width:' + box.offsetWidth + 'px;height:' + box.offsetHeight + 'px';
    box.parentNode.insertBefore(c, box);
    if (c.scrollHeight > c.clientHeight + 1) out.push(text);
    c.remove();
  }
  srcReady = real.srcReady; usingApi = real.usingApi;
  return out;`;

test('the message box\'s empty text fits its two lines at the window\'s smallest width, in Chinese, English and Japanese', async () => {
  const s = await Session.start({ width: 1366, height: 768 });
  try {
    await s.setRect({ x: 0, y: 0, width: 860, height: 700 });
    await s.waitFor('innerWidth <= 880', 5000);
    const cut = [];
    for (const lang of ['zh', 'en', 'ja']) {
      await s.execAsync(`await setLang(${JSON.stringify(lang)}); return true;`);
      await s.waitFor('S.chatStore === "ready"', 30000);
      for (const [page, states] of [
        ['chat', [{}, { ready: true }, { ready: true, computer: true }, { running: true }, { paused: true }, { media: 'image' }, { media: 'video' }]],
        ['agent', [{}, { ws: '/w', ready: true }, { ws: '/w', api: true }, { ws: '/w' }]],
      ]) {
        await s.exec(`go('${page}'); return true;`);
        await s.waitFor('document.getElementById("msgInput")', 10000);
        if (lang === 'en' && page === 'chat') await s.shot('layout-en-chat-860.png');
        for (const text of await s.exec(PLACEHOLDERS_FIT, [states])) cut.push(`${lang} ${page}: ${text}`);
      }
    }
    assert.deepEqual(cut, []);
  } finally {
    await s.close();
  }
});
