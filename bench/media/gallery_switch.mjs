// The Image page with 120 works (1024×1024 pictures) in the real window: how
// long going from the board back to the form takes, from the click until
// every card's picture is decoded and a frame has been drawn.
// Usage: node bench/media/gallery_switch.mjs [build folder]   (prints figures)
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { Session } from '../../tests/e2e/harness.mjs';
import { png } from '../../tests/e2e/png.mjs';

const build = resolve(process.argv[2] || 'build');
process.env.SARVENIX_BIN = join(build, 'sarvenix');
const WORKS = 120;
const RUNS = 5;

function picture(seed) {
  let r = seed * 7919 + 1;
  return png(1024, 1024, (x, y) => {
    r = (r * 1103515245 + 12345) & 0x7fffffff;
    const n = r & 31;
    return [(x / 4 + seed * 13 + n) & 255, (y / 4 + seed * 29 + n) & 255, ((x + y) / 8 + seed * 53) & 255];
  }, 1);
}

const STAND_IN = `
  window.installedImageModels = (kind) => kind === 'image'
    ? [{ model: { id: 'z-image', name: 'Z-Image Turbo', kind: 'image', steps: 8, cfg: 1 }, quant: { quant: 'Q4_0' }, key: 'z-image|Q4_0' }] : [];
  S.img.catalog = [];
  S.img.engine = { tag: 'b1', variant: 'cpu' };
`;

// Clicks a tab and answers once every card shows its decoded picture and a
// frame has followed; the figure is left in window.__ms.
const SWITCH_JS = (mode) => `
  window.__ms = null;
  (async () => {
    const t0 = performance.now();
    document.querySelector('[data-act="imgMode"][data-mode="${mode}"]').click();
    const drawn = performance.now() - t0;
    let filled = drawn;
    if (${mode === 'form'}) {
      for (;;) {
        const imgs = [...document.querySelectorAll('.gen-card img')];
        if (imgs.length === ${WORKS} && imgs.every((i) => i.getAttribute('src'))) {
          filled = performance.now() - t0;
          await Promise.all(imgs.map((i) => i.decode().catch(() => {})));
          break;
        }
        await new Promise((r) => setTimeout(r, 5));
      }
    }
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    window.__ms = performance.now() - t0;
    window.__parts = { drawn, filled };
  })();
  return true;`;

const s = await Session.start({ width: 1600, height: 1000 });
try {
  // The works folder of a home without a pictures folder: the cards' address
  // serves pictures from there alone.
  const dir = join(s.home, 'data', 'Sarvenix', 'images');
  mkdirSync(dir, { recursive: true });
  const history = [];
  for (let i = 0; i < WORKS; i++) {
    const p = join(dir, `Sarvenix_${i}_1.png`);
    writeFileSync(p, picture(i));
    history.push({ path: p, prompt: 'p' + i, model: 'Z-Image Turbo Q4_0', width: 1024, height: 1024, steps: 8, cfg_scale: 1, seed: i, time: WORKS - i, secs: 2, kind: 'image', frames: 0, fps: 0 });
  }
  await s.exec(STAND_IN + `S.img.mode = 'form'; go('image'); return true;`);
  // What the page loads on its own first (the gallery file is empty here);
  // then the works, as a gallery of 120 would be.
  await s.waitFor("document.getElementById('genBtn')", 30000);
  await s.exec(`S.img.history = ${JSON.stringify(history)}; render(); return true;`);
  // The first showing makes every card's small picture; what is measured is going back.
  const t0 = Date.now();
  await s.waitFor(`[...document.querySelectorAll('.gen-card img')].filter((i) => i.complete && i.naturalWidth > 0).length === ${WORKS}`, 300000);
  console.log('gallery markup: ' + (await s.exec("return document.querySelector('.gen-grid').outerHTML.length;")) + ' characters');
  console.log(`${WORKS} cards first filled in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  const figures = [];
  for (let i = 0; i < RUNS; i++) {
    await s.exec(SWITCH_JS('canvas'));
    await s.waitFor('window.__ms !== null', 60000);
    await s.exec(SWITCH_JS('form'));
    await s.waitFor('window.__ms !== null', 60000);
    figures.push(await s.exec('return window.__ms;'));
    const parts = await s.exec('return window.__parts;');
    console.log(`  run ${i + 1}: page drawn after ${parts.drawn.toFixed(0)} ms, every card's picture set after ${parts.filled.toFixed(0)} ms, shown after ${figures[i].toFixed(0)} ms`);
  }
  const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
  console.log(`board → form with ${WORKS} works: ${figures.map((f) => f.toFixed(0) + ' ms').join(', ')}; median ${median(figures).toFixed(0)} ms`);
  console.log('target: below 250 ms with small pictures');
} finally {
  await s.close();
}
