// How the Models, Run and Settings pages sit in the real window on a small
// and a large screen: nothing clipped, Run with the Models page's inset,
// Settings cards alike, no tooltips over labels that show anyway. With
// SX_SHOT_DIR set, each page is also captured there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Session, tinyGguf, QUANTS_JS } from './harness.mjs';

const shots = process.env.SX_SHOT_DIR;

// Page facts measured in the window.
const MEASURE = {
  // The title's inset in its page (a scroll bar moves the centred page itself).
  left: `const p = document.querySelector('#main .page'), h = p && p.querySelector('h2');
    return h ? Math.round(h.getBoundingClientRect().left - p.getBoundingClientRect().left) : null;`,
  card: `const f = (sel) => { const el = document.querySelector(sel); if (!el) return null;
      const cs = getComputedStyle(el), h = getComputedStyle(el.querySelector('h3')), b = el.querySelector('.btn');
      return { pad: cs.paddingLeft, radius: cs.borderTopLeftRadius, title: h.fontSize + ' ' + h.fontWeight,
               button: b ? Math.round(b.getBoundingClientRect().height) : null }; };
    return { engine: f('#engineSec'), apis: f('#apiSection') };`,
};

for (const [width, height] of [[1280, 800], [1920, 1080]]) {
  test(`Models, Run and Settings at ${width}x${height}`, async () => {
    const s = await Session.start({
      width, height,
      prepare: (h) => {
        const data = join(h, 'data', 'Sarvenix');
        mkdirSync(data, { recursive: true });
        mkdirSync(join(h, 'models', 'org__E2E-GGUF'), { recursive: true });
        writeFileSync(join(h, 'models', 'org__E2E-GGUF', 'E2E-Q4_K_M.gguf'), tinyGguf());
        writeFileSync(join(data, 'settings.json'), JSON.stringify({ models_dir: join(h, 'models') }));
      },
    });
    const shot = async (name) => {
      if (!shots) return;
      await s.screenshot();  // the first capture may show a frame from before the last redraw
      writeFileSync(join(shots, `${name}-${width}x${height}.png`), Buffer.from(await s.screenshot(), 'base64'));
    };
    try {
      await s.waitFor('typeof S === "object" && S.settings != null');
      // Side bar: labels show, so no tooltips; collapsed, the icons get them.
      assert.deepEqual(await s.exec('return [...document.querySelectorAll(".nav .nav-btn")].filter((b) => b.title).length;'), 0);
      await s.exec('toggleSide(); return null;');
      const titles = await s.exec('return [...document.querySelectorAll(".nav .nav-btn")].map((b) => b.title);');
      assert.ok(titles.length > 5 && titles.every((t) => t.length > 0), JSON.stringify(titles));
      await s.exec('toggleSide(); return null;');

      await s.exec('S.modelsTab = "rec"; S.filter = "all"; go("models"); return null;');
      await s.waitFor('document.querySelectorAll(".c-quant select").length > 0', 30000);
      const modelsLeft = await s.exec(MEASURE.left);
      for (const q of await s.exec(QUANTS_JS)) {
        assert.ok(q.width >= q.text + 12, `the selector showing ${q.label} is ${q.width}px for ${q.text}px of text`);
      }
      await shot('models');

      await s.exec('go("run"); return null;');
      await s.waitFor('S.run.plan != null && !!document.querySelector(".run-plan .layer")', 30000);
      assert.equal(await s.exec(MEASURE.left), modelsLeft, 'the Run page with the Models page\'s inset');
      await shot('run');
      // An empty library: the way to the Models page is a button, not a bar.
      await s.exec('window.__keep = S.local; S.local = []; render(); return null;');
      const go = await s.exec(`const b = document.querySelector('.run-page [data-page="models"]');
        return { button: b.getBoundingClientRect().width, page: document.querySelector('.run-page').getBoundingClientRect().width };`);
      assert.ok(go.button < go.page / 3, JSON.stringify(go));
      assert.equal(await s.exec(MEASURE.left), modelsLeft);
      await shot('run-empty');
      await s.exec('S.local = window.__keep; render(); return null;');

      await s.exec('go("settings"); return null;');
      await s.waitFor('!!document.querySelector("#apiSection") && !!document.querySelector("#engineSec")', 15000);
      const cards = await s.exec(MEASURE.card);
      assert.deepEqual(cards.apis, cards.engine, 'the providers card looks like the engine card');
      await shot('settings');
      await s.exec('document.querySelector("#apiSection").scrollIntoView({ block: "end" }); return null;');
      await shot('settings-cards');
    } finally {
      await s.close();
    }
  });
}
