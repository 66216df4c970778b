// The window in a desktop session, in English at 1366×768 under a real
// window manager: its icon, pasting a picture from the system's clipboard,
// the message box after the file chooser, and the full-screen button.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Session, waitFor } from './harness.mjs';
import { png } from './png.mjs';

let s;
let xenv;

before(async () => {
  s = await Session.start({ width: 1366, height: 768, wm: 'openbox', env: { LANGUAGE: 'en_US' } });
  xenv = { ...process.env, DISPLAY: s.x.display };
  await s.waitFor('typeof S === "object" && typeof go === "function" && S.chatStore === "ready"', 15000);
});
after(async () => {
  if (s) await s.close();
});

const xdo = (...a) => execFileSync('xdotool', a, { env: xenv, timeout: 5000 }).toString().trim();

test('the window and the data folder carry the program\'s mark', () => {
  const icon = execFileSync('xprop', ['-id', s.xwin().id, '_NET_WM_ICON'], { env: xenv, timeout: 5000, maxBuffer: 64 << 20 }).toString();
  for (const size of [16, 32, 48, 128]) assert.match(icon, new RegExp(`Icon \\(${size} x ${size}\\)`), `a ${size} px icon`);
  // The picture the desktop's entries name: a 256 px PNG.
  const file = readFileSync(join(s.home, 'data', 'Sarvenix', 'sarvenix.png'));
  assert.equal(file.subarray(1, 4).toString(), 'PNG');
  assert.deepEqual([file.readUInt32BE(16), file.readUInt32BE(20)], [256, 256]);
});

// Sets the X clipboard through xclip, which serves it until stopped.
function clipboard(type, file) {
  const p = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-t', type, '-i', file], { env: xenv, stdio: 'ignore' });
  return p;
}

test('a picture copied elsewhere pastes into the message box as an attachment; text pastes as text', async () => {
  await s.click('#nav-chat');
  await s.waitFor('S.page === "chat" && !!document.getElementById("msgInput")');
  const pic = join(s.home, 'copied.png');
  writeFileSync(pic, png(64, 48, (x) => (x < 32 ? [200, 40, 40] : [40, 40, 200])));
  let owner = clipboard('image/png', pic);
  try {
    await new Promise((r) => setTimeout(r, 500));
    await s.click('#msgInput');
    await s.chord(['\uE009', 'v']);
    await s.waitFor('S.pending.length === 1', 10000);
    assert.deepEqual(await s.exec('const a = S.pending[0]; return [a.kind, /^data:image\\//.test(a.data), document.getElementById("msgInput").value];'),
      ['image', true, '']);
    // The picture is the one copied: its left half red, its right half blue
    // (the attachment is kept as a JPEG: near, not equal).
    const [w, h, left, right] = await s.execAsync(`const img = new Image(); img.src = S.pending[0].data; await img.decode();
      const c = document.createElement('canvas'); c.width = img.width; c.height = img.height;
      const g = c.getContext('2d'); g.drawImage(img, 0, 0);
      return [img.width, img.height, [...g.getImageData(8, 8, 1, 1).data].slice(0, 3), [...g.getImageData(56, 8, 1, 1).data].slice(0, 3)];`);
    assert.deepEqual([w, h], [64, 48]);
    const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 24);
    assert.ok(near(left, [200, 40, 40]) && near(right, [40, 40, 200]), JSON.stringify([left, right]));
  } finally {
    owner.kill('SIGKILL');
  }
  const text = join(s.home, 'copied.txt');
  writeFileSync(text, 'plain words');
  owner = clipboard('UTF8_STRING', text);
  try {
    await new Promise((r) => setTimeout(r, 500));
    await s.click('#msgInput');
    await s.chord(['\uE009', 'v']);
    await s.waitFor('document.getElementById("msgInput").value === "plain words"', 10000);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await s.exec('return S.pending.length;'), 1);
  } finally {
    owner.kill('SIGKILL');
  }
  // A picture too large to carry is refused with a plain word; nothing is attached.
  const huge = join(s.home, 'huge.png');
  writeFileSync(huge, png(8000, 5001, () => [10, 20, 30]));
  owner = clipboard('image/png', huge);
  try {
    await new Promise((r) => setTimeout(r, 500));
    await s.click('#msgInput');
    await s.chord(['\uE009', 'v']);
    await s.waitFor('/too large \\(over 40 megapixels\\)/.test(document.getElementById("toast").textContent)', 20000);
    assert.equal(await s.exec('return S.pending.length;'), 1);
  } finally {
    owner.kill('SIGKILL');
  }
  await s.shot('paste-picture.png');
  await s.exec('S.pending = []; renderPending(); document.getElementById("msgInput").value = ""; return null;');
});

test('after Attach and Escape in the file chooser, typing goes to the message box', async () => {
  await s.waitFor('S.page === "chat"');
  const main = s.xwin().id;
  await s.click('[data-act="attach"]');
  await waitFor(() => { try { return xdo('getactivewindow') !== main; } catch (_) { return false; } }, 15000, 'the file chooser in front');
  xdo('key', 'Escape');
  await waitFor(() => { try { return xdo('getactivewindow') === main; } catch (_) { return false; } }, 15000, 'the window in front again');
  await s.waitFor('document.activeElement && document.activeElement.id === "msgInput"', 10000);
  xdo('type', '--delay', '30', 'typed');
  await s.waitFor('document.getElementById("msgInput").value === "typed"', 10000);
  await s.exec('document.getElementById("msgInput").value = ""; return null;');
});

test('in full screen the side bar\'s button reads and says "Exit full screen" whole', async () => {
  await s.click('#fsToggle');
  await s.waitFor('S.fullscreen === true');
  await waitFor(() => s.xwin().width === 1366 && s.xwin().height === 768, 10000, 'the window in full screen');
  const b = await s.exec(`const b = document.getElementById('fsToggle'), l = b.querySelector('.lbl');
    return { text: l.textContent, title: b.title, cut: l.scrollWidth > l.clientWidth + 1 || l.scrollHeight > l.clientHeight + 1 };`);
  assert.deepEqual(b, { text: 'Exit full screen', title: 'Exit full screen (F11)', cut: false });
  await s.shot('fullscreen-1366.png');
  // F11 leaves it; the button says so again.
  xdo('key', 'F11');
  await s.waitFor('S.fullscreen === false', 10000);
  assert.equal(await s.exec('return document.getElementById("fsToggle").title;'), 'Full screen (F11)');
});
