// How English and Japanese texts sit in the real window on a small and a
// large screen: the Overview's labels beside their values, Japanese buttons
// and labels on one line (never broken inside a word), the engine card's
// name and path kept whole beside a failed update, the vision dialog's
// buttons apart. With SX_SHOT_DIR set, each view is also captured there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Session } from './harness.mjs';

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
