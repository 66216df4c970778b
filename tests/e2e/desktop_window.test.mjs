// The window in a desktop session, in English at 1366×768 under a real
// window manager: its icon, pasting pictures and copied files from the
// system's clipboard, the message box after the file chooser, and the
// full-screen button.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { BIN, Session, processesOf, waitFor, programOf } from './harness.mjs';
import { png, blackPng } from './png.mjs';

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

// The types the X clipboard offers now.
function offered() {
  try {
    return execFileSync('xclip', ['-o', '-selection', 'clipboard', '-t', 'TARGETS'], { env: xenv, timeout: 5000, stdio: ['ignore', 'pipe', 'ignore'] })
      .toString().split('\n');
  } catch (_) {
    return [];
  }
}

// Sets the X clipboard through xclip, which serves it until stopped, and
// waits until the clipboard offers it.
async function clipboard(type, file) {
  const p = spawn('xclip', ['-quiet', '-selection', 'clipboard', '-t', type, '-i', file], { env: xenv, stdio: 'ignore' });
  await waitFor(() => offered().includes(type), 10000, `xclip offering ${type}`);
  return p;
}

// An owner offering several types at once (xclip offers one), as a file
// manager or a browser does; `offers` maps each type to its text.
async function offering(offers) {
  const dir = join(s.home, 'offers');
  mkdirSync(dir, { recursive: true });
  const args = Object.entries(offers).map(([type, text], i) => {
    writeFileSync(join(dir, String(i)), text);
    return `${type}=${join(dir, String(i))}`;
  });
  const p = spawn(resolve(BIN, '..', 'tests', 'shell', 'clip_owner'), args, { env: xenv, stdio: 'ignore' });
  const types = Object.keys(offers);
  await waitFor(() => { const now = offered(); return types.every((t) => now.includes(t)); }, 10000, `the clipboard offering ${types}`);
  return p;
}

// A copy in a file manager: the files as the three types such a copy brings.
function filesCopied(paths) {
  const uris = paths.map((f) => 'file://' + f.split('/').map(encodeURIComponent).join('/'));
  return offering({
    'x-special/gnome-copied-files': ['copy', ...uris].join('\n'),
    'text/uri-list': uris.map((u) => u + '\r\n').join(''),
    UTF8_STRING: paths.join('\n'),
  });
}

// The peak memory of the program's own process, in kB.
function peakMemory() {
  const [main] = programOf(s);
  return Number(/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${main.pid}/status`, 'latin1'))[1]);
}

// Ctrl+V in the message box; the page keeps answering scripts until `done`
// holds. Resolves the longest wait for an answer and the time until done.
async function pasteAndWatch(done, ms) {
  await s.click('#msgInput');
  const start = Date.now();
  await s.chord(['\uE009', 'v']);
  let slowest = 0;
  for (;;) {
    const t = Date.now();
    const ok = await s.exec(`return !!(${done});`);
    slowest = Math.max(slowest, Date.now() - t);
    if (ok) return { slowest, took: Date.now() - start };
    if (Date.now() - start > ms) throw new Error(`timed out waiting for ${done}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test('a picture copied elsewhere pastes into the message box as an attachment; text pastes as text', async () => {
  await s.click('#nav-chat');
  await s.waitFor('S.page === "chat" && !!document.getElementById("msgInput")');
  const pic = join(s.home, 'copied.png');
  writeFileSync(pic, png(64, 48, (x) => (x < 32 ? [200, 40, 40] : [40, 40, 200])));
  let owner = await clipboard('image/png', pic);
  try {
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
  owner = await clipboard('UTF8_STRING', text);
  try {
    await s.click('#msgInput');
    await s.chord(['\uE009', 'v']);
    await s.waitFor('document.getElementById("msgInput").value === "plain words"', 10000);
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await s.exec('return S.pending.length;'), 1);
  } finally {
    owner.kill('SIGKILL');
  }
  // A picture too large to carry is refused with a plain word, from the size
  // its header states: a 20000×20000 one would take 1.2 GB to decode.
  // Nothing is attached.
  for (const [w, h] of [[8000, 5001], [20000, 20000]]) {
    const huge = join(s.home, 'huge.png');
    writeFileSync(huge, await blackPng(w, h));
    owner = await clipboard('image/png', huge);
    try {
      const before = peakMemory();
      await s.exec('document.getElementById("toast").textContent = ""; return null;');
      const { took } = await pasteAndWatch('/too large \\(over 40 megapixels\\)/.test(document.getElementById("toast").textContent)', 20000);
      assert.ok(took < 10000, `${w}×${h} refused after ${took} ms`);
      assert.equal(await s.exec('return S.pending.length;'), 1);
      const grew = peakMemory() - before;
      assert.ok(grew < 100 * 1024, `${w}×${h}: the program grew by ${grew} kB`);
    } finally {
      owner.kill('SIGKILL');
    }
  }
  await s.shot('paste-picture.png');
  await s.exec('S.pending = []; renderPending(); document.getElementById("msgInput").value = ""; return null;');
});

// A photo is several MB: the owner sends it in pieces, which take the
// window's own loop to ask for. The picture arrives while the page keeps
// answering, whatever else reads the clipboard.
test('a photo-sized picture pastes within seconds while the page keeps answering', async () => {
  await s.waitFor('S.page === "chat" && !!document.getElementById("msgInput")');
  const photo = join(s.home, 'photo.png');
  const noise = randomBytes(1600 * 1200 * 3);
  writeFileSync(photo, png(1600, 1200, (x, y) => noise.subarray((y * 1600 + x) * 3, (y * 1600 + x) * 3 + 3), 1));
  const jpeg = join(s.home, 'photo.jpg');
  writeFileSync(join(s.home, 'photo.rgb'), noise);
  execFileSync('convert', ['-size', '1600x1200', '-depth', '8', `rgb:${join(s.home, 'photo.rgb')}`, '-quality', '90', jpeg], { timeout: 60000 });
  for (const [type, file] of [['image/png', photo], ['image/jpeg', jpeg]]) {
    assert.ok(readFileSync(file).length > 2.5e6, `${file} is photo-sized`);
    const owner = await clipboard(type, file);
    try {
      const { slowest, took } = await pasteAndWatch('S.pending.length === 1', 20000);
      assert.ok(took < 8000, `${type}: the picture came after ${took} ms`);
      assert.ok(slowest < 2000, `${type}: the page took ${slowest} ms to answer`);
      const [kind, w, h, text] = await s.execAsync(`const a = S.pending[0], img = new Image(); img.src = a.data; await img.decode();
        return [a.kind, img.width, img.height, document.getElementById("msgInput").value];`);
      assert.deepEqual([kind, w, h, text], ['image', 1568, 1176, '']);
    } finally {
      owner.kill('SIGKILL');
      await s.exec('S.pending = []; renderPending(); return null;');
    }
  }
});

// A file manager's copy names files; they are attached as dropped ones are.
// A copied web address still pastes as text.
test('files copied in a file manager paste as attachments; a copied link as text', async () => {
  await s.waitFor('S.page === "chat" && !!document.getElementById("msgInput")');
  const dir = join(s.home, 'files 文件');
  mkdirSync(dir, { recursive: true });
  const pic = join(dir, 'small8 图.png');
  writeFileSync(pic, png(8, 8, () => [0, 160, 0]));
  const notes = join(dir, 'notes.txt');
  writeFileSync(notes, 'copied words');
  const cases = [
    { copied: [pic], pending: [['small8 图.png', 'image']] },
    { copied: [notes, pic], pending: [['notes.txt', 'text'], ['small8 图.png', 'image']] },
  ];
  for (const c of cases) {
    const owner = await filesCopied(c.copied);
    try {
      await pasteAndWatch(`S.pending.length === ${c.pending.length}`, 10000);
      assert.deepEqual(await s.exec('return [S.pending.map((a) => [a.name, a.kind]), document.getElementById("msgInput").value];'),
        [c.pending, '']);
      const words = await s.exec('const a = S.pending.find((a) => a.kind === "text"); return a ? a.data : null;');
      if (c.copied.includes(notes)) assert.equal(words, 'copied words');
      assert.ok(await s.exec('return S.pending.filter((a) => a.kind === "image").every((a) => /^data:image\\/jpeg;base64,/.test(a.data));'));
      if (c.copied.length > 1) await s.shot('paste-files.png');
    } finally {
      owner.kill('SIGKILL');
      await s.exec('S.pending = []; renderPending(); return null;');
    }
  }
  const owner = await offering({ 'text/uri-list': 'https://example.com/a\r\n', UTF8_STRING: 'https://example.com/a' });
  try {
    await pasteAndWatch('document.getElementById("msgInput").value !== ""', 10000);
    assert.deepEqual(await s.exec('return [document.getElementById("msgInput").value.trim(), S.pending.length];'), ['https://example.com/a', 0]);
  } finally {
    owner.kill('SIGKILL');
    await s.exec('document.getElementById("msgInput").value = ""; return null;');
  }
});

// xclip sends a picture of a few MB in pieces and answers no other reader
// meanwhile, so a read started during the transfer (the web view's own
// paste reads the clipboard too) waits until GTK gives up after 30 s. A
// person who presses Ctrl+V again because nothing seemed to happen gets the
// picture or a word why for each press, and the window answers throughout.
test('Ctrl+V pressed again and again while a picture arrives from a one-reader owner: each press brings it or says why, the window answering', async () => {
  await s.exec("go('chat'); return null;");
  await s.waitFor('S.page === "chat" && !!document.getElementById("msgInput")');
  const pic = join(s.home, 'burst.png');
  const noise = randomBytes(1000 * 1000 * 3);
  writeFileSync(pic, png(1000, 1000, (x, y) => noise.subarray((y * 1000 + x) * 3, (y * 1000 + x) * 3 + 3), 1));
  assert.ok(readFileSync(pic).length > 2.5e6, 'the picture is sent in pieces');
  let owner = await clipboard('image/png', pic);
  await s.exec(`S.pending = []; renderPending(); document.getElementById('msgInput').value = '';
    window.__said = []; window.__toast = toast; toast = (m, ms) => { __said.push(String(m)); __toast(m, ms); }; return null;`);
  try {
    await s.click('#msgInput');
    const start = Date.now();
    const keys = spawn('xdotool', ['key', '--repeat', '10', '--delay', '100', 'ctrl+v'], { env: xenv, stdio: 'ignore' });
    const pressed = new Promise((r) => keys.on('exit', r));
    let slowest = 0;
    let seen = [0, []];
    while (seen[0] + seen[1].length < 10 && Date.now() - start < 30000) {
      const t = Date.now();
      seen = await s.exec('return [S.pending.length, __said.slice()];');
      slowest = Math.max(slowest, Date.now() - t);
      await new Promise((r) => setTimeout(r, 50));
    }
    await pressed;
    assert.ok(slowest < 2000, `the page took ${slowest} ms to answer`);
    const [pictures, said] = seen;
    assert.equal(pictures + said.length, 10, `10 presses: ${pictures} pictures and ${JSON.stringify(said)}`);
    assert.ok(pictures >= 1, 'the picture came');
    for (const m of said) assert.equal(m, '上一张图片还在读取，请稍等一下再粘贴');
    assert.ok(await s.exec('return S.pending.every((a) => a.kind === "image" && /^data:image\\/jpeg;base64,/.test(a.data));'));
  } finally {
    owner.kill('SIGKILL');
    await s.exec('toast = __toast; S.pending = []; renderPending(); return null;');
  }
  // The presses stopped meanwhile leave the web view's own paste as it was.
  const text = join(s.home, 'after.txt');
  writeFileSync(text, 'words after');
  owner = await clipboard('UTF8_STRING', text);
  try {
    await pasteAndWatch('document.getElementById("msgInput").value === "words after"', 10000);
  } finally {
    owner.kill('SIGKILL');
    await s.exec('document.getElementById("msgInput").value = ""; return null;');
  }
});

// What a paste cannot bring is said in plain words; a web link goes in as
// text, also beside a copied file.
test('a picture kind that cannot be attached, an empty picture and an unreadable copy say why; web links paste as text', async () => {
  await s.exec("go('chat'); return null;");
  await s.waitFor('S.page === "chat" && !!document.getElementById("msgInput")');
  const file = (name, bytes) => {
    writeFileSync(join(s.home, name), bytes);
    return join(s.home, name);
  };
  const notes = file('notes.txt', 'copied words');
  const cases = [
    { what: 'SVG', offer: () => clipboard('image/svg+xml', file('a.svg', '<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"/>')),
      said: 'The picture on the clipboard is in SVG format, which cannot be pasted; save it as PNG or JPEG, then paste it or drag it into the window' },
    { what: 'TIFF', offer: () => clipboard('image/tiff', file('a.tiff', Buffer.from('49492a0008000000', 'hex'))), said: /in TIFF format, which cannot be pasted/ },
    { what: 'an empty PNG', offer: () => clipboard('image/png', file('empty.png', '')),
      said: 'Could not get the picture from the clipboard; copy it again in the program it came from, then paste' },
    { what: 'files named only as x-special/gnome-copied-files', offer: () => offering({ 'x-special/gnome-copied-files': 'copy\nfile://' + notes }),
      said: 'The files copied to the clipboard could not be read; drag the files into the window instead' },
    { what: 'a list of a web link', offer: () => offering({ 'text/uri-list': 'https://example.com/a?b=1\r\n' }), box: 'drhttps://example.com/a?b=1aft' },
    { what: 'a list of a file and a web link',
      offer: () => offering({ 'text/uri-list': `file://${notes}\r\nhttps://example.com/a?b=1\r\n`, UTF8_STRING: `${notes}\nhttps://example.com/a?b=1` }),
      box: 'drhttps://example.com/a?b=1aft', pending: [['notes.txt', 'text']] },
  ];
  await s.click('#msgInput');
  for (const c of cases) {
    const owner = await c.offer();
    try {
      await s.exec(`const box = document.getElementById('msgInput'); box.value = 'draft'; box.focus(); box.setSelectionRange(2, 2);
        document.getElementById('toast').textContent = ''; return null;`);
      await s.chord(['\uE009', 'v']);
      const pending = c.pending || [];
      if (c.said) {
        await s.waitFor('document.getElementById("toast").textContent !== ""', 10000);
        const said = await s.exec('return document.getElementById("toast").textContent;');
        if (typeof c.said === 'string') assert.equal(said, c.said, c.what);
        else assert.match(said, c.said, c.what);
      } else {
        await s.waitFor(`document.getElementById("msgInput").value === ${JSON.stringify(c.box)} && S.pending.length === ${pending.length}`, 10000)
          .catch(() => {});
      }
      assert.deepEqual(await s.exec('return [document.getElementById("msgInput").value, S.pending.map((a) => [a.name, a.kind])];'),
        [c.box || 'draft', pending], c.what);
    } finally {
      owner.kill('SIGKILL');
      await s.exec('S.pending = []; renderPending(); document.getElementById("msgInput").value = ""; return null;');
    }
  }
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
