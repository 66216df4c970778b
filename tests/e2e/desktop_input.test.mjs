// The window as a Chinese user without a GPU meets it: GTK's X input method
// (what it takes in a Chinese, Japanese or Korean locale when no framework
// names another) with the window painting without compositing. Typing into
// the message box and switching pages must keep changing the screen, as the
// X server shows it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Session, waitFor } from './harness.mjs';

let s;
let locales = null;

// A Chinese locale of our own (glibc reads LOCPATH), so the test needs no
// locale generated for the whole machine; without the locale sources it runs
// in C.UTF-8, where GTK_IM_MODULE=xim picks the same module.
function chineseLocale() {
  if (!existsSync('/usr/share/i18n/locales/zh_CN')) return {};
  locales = mkdtempSync(join(tmpdir(), 'sx-loc-'));
  try {
    execFileSync('localedef', ['-i', 'zh_CN', '-f', 'UTF-8', join(locales, 'zh_CN.UTF-8')], { timeout: 60000, stdio: 'ignore' });
  } catch (_) {
    // localedef warns with a non-zero status yet writes the locale.
  }
  if (!existsSync(join(locales, 'zh_CN.UTF-8'))) return {};
  return { LOCPATH: locales, LANG: 'zh_CN.UTF-8', LC_ALL: 'zh_CN.UTF-8' };
}

before(async () => {
  const env = { LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8', ...chineseLocale(), GTK_IM_MODULE: 'xim' };
  s = await Session.start({ width: 1366, height: 768, env });
  await s.waitFor('typeof S === "object" && typeof go === "function" && S.chatStore === "ready"', 15000);
});
after(async () => {
  if (s) await s.close();
  if (locales) rmSync(locales, { recursive: true, force: true });
});

// What the X server shows of the window, as a digest of its pixels.
function screen() {
  const env = { ...process.env, DISPLAY: s.x.display };
  const raw = execFileSync('import', ['-window', s.xwin().id, '-depth', '8', 'rgb:-'], { env, timeout: 20000, maxBuffer: 256 << 20 });
  return createHash('sha256').update(raw).digest('hex');
}

async function screenChangesFrom(before, what) {
  await waitFor(() => screen() !== before, 15000, `the screen to change after ${what}`);
}

test('with the X input method the window keeps drawing after the message box takes focus', async () => {
  await s.click('#nav-chat');
  await s.waitFor('S.page === "chat" && !!document.getElementById("msgInput")');
  await new Promise((r) => setTimeout(r, 500));
  let shown = screen();
  // A click and keys of the real pointer and keyboard (XTEST), as a user's.
  const env = { ...process.env, DISPLAY: s.x.display };
  const [x, y] = await s.exec(`const b = document.getElementById('msgInput').getBoundingClientRect();
    return [Math.round(b.left + 20), Math.round(b.top + b.height / 2)];`);
  execFileSync('xdotool', ['mousemove', '--window', s.xwin().id, String(x), String(y), 'click', '1'], { env, timeout: 5000 });
  await s.waitFor('document.activeElement && document.activeElement.id === "msgInput"');
  execFileSync('xdotool', ['type', '--delay', '40', 'hello'], { env, timeout: 10000 });
  await s.waitFor('document.getElementById("msgInput").value === "hello"');
  await screenChangesFrom(shown, 'typing');
  await new Promise((r) => setTimeout(r, 500));
  shown = screen();
  await s.click('#nav-overview');
  await s.waitFor('S.page === "overview"');
  await screenChangesFrom(shown, 'opening the overview');
  await new Promise((r) => setTimeout(r, 500));
  shown = screen();
  await s.click('#nav-chat');
  await s.waitFor('S.page === "chat"');
  await screenChangesFrom(shown, 'opening the chat again');
  await s.shot('xim-chat.png');
});
