// Computer use in the real window: the program's own window is out of the
// screenshot and of the way of a click, and back on screen afterwards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Session } from './harness.mjs';

let s;
const dir = mkdtempSync(join(tmpdir(), 'sx-e2e-computer-'));

before(async () => {
  s = await Session.start({ width: 1920, height: 1080 });
});

after(async () => {
  if (s) await s.close();
  rmSync(dir, { recursive: true, force: true });
});

const env = () => ({ ...process.env, DISPLAY: s.x.display });

// The colour at a point of a picture file, as ImageMagick reads it.
function pixelOf(file, x, y) {
  const t = execFileSync('convert', [file, '-format', `%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]`, '-crop', `1x1+${x}+${y}`, 'info:'], { timeout: 10000 }).toString();
  return t.split(',').map(Number);
}

function mapState() {
  return /Map State: (\w+)/.exec(execFileSync('xwininfo', ['-name', 'Sarvenix'], { env: env(), timeout: 5000 }).toString())[1];
}

const dist = (a, b) => Math.abs(a[0] - b[0]) + Math.abs(a[1] - b[1]) + Math.abs(a[2] - b[2]);

test('the screenshot does not show the program, which is visible again afterwards', async () => {
  const w = s.xwin();
  assert.equal(mapState(), 'IsViewable');
  // What the window looks like at its middle, taken from outside.
  const seen = join(dir, 'seen.png');
  execFileSync('import', ['-window', 'root', seen], { env: env(), timeout: 20000 });
  const cx = w.x + Math.floor(w.width / 2);
  const cy = w.y + 40;
  const shown = pixelOf(seen, cx, cy);

  const r = await s.invoke('computer_screenshot');
  assert.ok(r.ok, JSON.stringify(r.err));
  assert.equal(r.ok.width, 1280);
  assert.equal(r.ok.height, 720);
  assert.ok(r.ok.data_url.startsWith('data:image/jpeg;base64,'));
  const shot = join(dir, 'shot.jpg');
  writeFileSync(shot, Buffer.from(r.ok.data_url.slice('data:image/jpeg;base64,'.length), 'base64'));
  const captured = pixelOf(shot, Math.round(cx / 1.5), Math.round(cy / 1.5));
  assert.ok(dist(shown, captured) > 60, `window colour ${shown} still in the screenshot (${captured})`);
  assert.equal(mapState(), 'IsViewable');
  // The page is still answering.
  assert.equal(await s.exec('return typeof invoke;'), 'function');
});

test('an action runs with the window out of the way and brings it back', async () => {
  const r = await s.invoke('computer_action', { action: { action: 'move', x: 10, y: 10 } });
  assert.ok(r.ok, JSON.stringify(r.err));
  assert.equal(r.ok.message, '已移动鼠标');
  assert.equal(r.ok.shot.width, 1280);
  const loc = execFileSync('xdotool', ['getmouselocation'], { env: env(), timeout: 5000 }).toString();
  assert.match(loc, /x:15 y:15/);
  assert.equal(mapState(), 'IsViewable');
  const bad = await s.invoke('computer_action', { action: { action: 'click', x: 1280.5, y: 0 } });
  assert.equal(bad.err, '坐标 (1280.5, 0) 超出截图范围（1280×720）');
  assert.equal(mapState(), 'IsViewable');
});
