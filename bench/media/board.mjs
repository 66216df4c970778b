// The board with 200 works (1024×1024 pictures) in the real window: frame
// times while panning and while zooming, from the page's own animation frames.
// Usage: node bench/media/board.mjs [build folder]   (prints figures)
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { Session } from '../../tests/e2e/harness.mjs';
import { png } from '../../tests/e2e/png.mjs';

const build = resolve(process.argv[2] || 'build');
process.env.SARVENIX_BIN = join(build, 'sarvenix');

// A 1024×1024 picture with a gradient and noise, so it is not one flat colour.
function picture(seed) {
  let r = seed * 7919 + 1;
  return png(1024, 1024, (x, y) => {
    r = (r * 1103515245 + 12345) & 0x7fffffff;
    const n = r & 31;
    return [(x / 4 + seed * 13 + n) & 255, (y / 4 + seed * 29 + n) & 255, ((x + y) / 8 + seed * 53) & 255];
  }, 1);
}

// Frame times of n animation frames, each after one step of the view.
const FRAMES_JS = `
  const frames = async (n, step) => {
    const out = [];
    let last = await new Promise((r) => requestAnimationFrame(r));
    for (let i = 0; i < n; i++) {
      step(i);
      const t = await new Promise((r) => requestAnimationFrame(r));
      out.push(t - last);
      last = t;
    }
    return out;
  };`;

const STAND_IN = `
  window.installedImageModels = (kind) => kind === 'image'
    ? [{ model: { id: 'z-image', name: 'Z-Image Turbo', kind: 'image', steps: 8, cfg: 1 }, quant: { quant: 'Q4_0' }, key: 'z-image|Q4_0' }] : [];
  S.img.catalog = [];
  S.img.engine = { tag: 'b1', variant: 'cpu' };
  S.img.history = [];
  S.img.mode = 'canvas';
`;

const s = await Session.start({ width: 1600, height: 1000 });
try {
  const dir = join(s.home, 'works');
  mkdirSync(dir, { recursive: true });
  const paths = [];
  for (let i = 0; i < 200; i++) {
    const p = join(dir, `Sarvenix_${i}_1.png`);
    writeFileSync(p, picture(i));
    paths.push(p);
  }
  await s.exec(STAND_IN + "go('image'); return true;");
  await s.waitFor("document.getElementById('cvBoard')");
  // 200 works in rows of 20, as a user's board fills up.
  // The same panning on the empty board: what the window itself costs here.
  await s.exec(`
    window.__frames = null;
    ${FRAMES_JS}
    (async () => {
      const cv = canvasState();
      await frames(30, () => {});
      const pan = await frames(120, (i) => { cv.view.x += i < 60 ? 6 : -6; cvApplyView(); });
      window.__frames = JSON.stringify(pan);
    })();
    return true;`);
  await s.waitFor('window.__frames', 120000);
  const empty = JSON.parse(await s.exec('return window.__frames;'));
  // Started in the page, not awaited through the driver: reading 200 works
  // takes longer than one driver request may.
  const t0 = Date.now();
  await s.exec(`
    const paths = ${JSON.stringify(paths)};
    window.__boardReady = false;
    (async () => {
      for (let r = 0; r < 10; r++) await cvAddPaths(paths.slice(r * 20, r * 20 + 20), { x: 0, y: r * 360 });
      await fillThumbs();
      actions.cvFit();
      window.__boardReady = true;
    })();
    return true;`);
  await s.waitFor("window.__boardReady && document.querySelectorAll('.cv-item img[data-filled]').length === 200", 300000);
  console.log(`200 works read and laid out in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  await s.exec(`
    window.__frames = null;
    ${FRAMES_JS}
    (async () => {
      const cv = canvasState();
      await frames(30, () => {});
      const pan = await frames(240, (i) => { cv.view.x += i < 120 ? 6 : -6; cv.view.y += i % 60 < 30 ? 3 : -3; cvApplyView(); });
      const board = document.getElementById('cvBoard');
      const zoom = await frames(240, (i) => cvZoomTo(cv.view.z * (i < 120 ? 1.02 : 0.98), board.clientWidth / 2, board.clientHeight / 2));
      window.__frames = JSON.stringify({ pan, zoom });
    })();
    return true;`);
  await s.waitFor('window.__frames', 300000);
  const res = JSON.parse(await s.exec('return window.__frames;'));
  const stats = (a) => {
    const v = [...a].sort((x, y) => x - y);
    const q = (p) => v[Math.min(v.length - 1, Math.floor(p * v.length))];
    return `median ${q(0.5).toFixed(1)} ms, p95 ${q(0.95).toFixed(1)} ms, max ${v[v.length - 1].toFixed(1)} ms`;
  };
  console.log(`empty board, panning: ${stats(empty)}`);
  console.log(`board, 200 works of 1024×1024, panning: ${stats(res.pan)}`);
  console.log(`board, 200 works of 1024×1024, zooming: ${stats(res.zoom)}`);
  console.log('target: p95 below 16 ms');
} finally {
  await s.close();
}
