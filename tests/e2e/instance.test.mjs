// One program per data folder: a second start on the same folder brings the
// running window to the front and ends; a portable copy with a folder of its
// own runs beside it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { copyFileSync, linkSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Session, BIN, statFields, waitFor } from './harness.mjs';

const until = waitFor;

// The program's top-level windows, lowest first, each with its process id.
function windows(display) {
  const env = { ...process.env, DISPLAY: display };
  const tree = execFileSync('xwininfo', ['-root', '-children'], { env, timeout: 5000 }).toString();
  const out = [];
  for (const m of tree.matchAll(/^\s+(0x[0-9a-f]+) "Sarvenix"/gm)) {
    const p = execFileSync('xprop', ['-id', m[1], '_NET_WM_PID'], { env, timeout: 5000 }).toString();
    const pid = /= (\d+)/.exec(p);
    out.push({ id: m[1], pid: pid ? Number(pid[1]) : 0 });
  }
  return out.reverse();  // xwininfo lists the top of the stack first
}

// Whether the window's process is the program started as `pid`: the
// program itself runs as its child, behind the relay left in the group it
// was started in.
function startedAs(windowPid, pid) {
  return windowPid === pid || Number((statFields(windowPid) || [])[1]) === pid;
}

function exited(proc, ms) {
  return new Promise((resolve) => {
    if (proc.exitCode !== null) return resolve(proc.exitCode);
    const t = setTimeout(() => resolve(null), ms);
    proc.on('exit', (code) => { clearTimeout(t); resolve(code); });
  });
}

test('a second start on one data folder shows the first window and ends; a portable copy runs beside', async () => {
  const s = await Session.start();
  const dir = mkdtempSync(join(tmpdir(), 'sx-portable-'));
  let portable = null;
  let second = null;
  try {
    await s.waitFor('document.querySelector(".nav")', 15000);
    const [first] = windows(s.x.display);
    assert.ok(first, 'the first window is up');

    // The portable copy: the same program next to a portable.txt, with its
    // own data folder.
    const bin = join(dir, 'sarvenix');
    try { linkSync(BIN, bin); } catch (_) { copyFileSync(BIN, bin); }
    writeFileSync(join(dir, 'portable.txt'), '');
    const env = { ...s.env };
    let portableLog = '';
    portable = spawn(bin, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    portable.stderr.on('data', (d) => { portableLog += d; });
    await until(() => {
      const w = windows(s.x.display);
      return w.length === 2 && startedAs(w[1].pid, portable.pid);
    }, 30000, `the portable copy's window on top (${portableLog})`);
    assert.ok(existsSync(join(dir, 'SarvenixData')), 'the portable copy keeps its own data folder');

    // A second start on the first copy's data folder.
    const settingsFile = join(s.home, 'data', 'Sarvenix', 'settings.json');
    const readSettings = () => (existsSync(settingsFile) ? readFileSync(settingsFile, 'utf8') : null);
    const settingsBefore = readSettings();
    let log = '';
    // On an English desktop: the line for the person at the terminal is English.
    second = spawn(BIN, [], { env: { ...env, LANGUAGE: 'en_US' }, stdio: ['ignore', 'ignore', 'pipe'] });
    second.stderr.on('data', (d) => { log += d; });
    const code = await exited(second, 15000);
    assert.equal(code, 0, `the second start ends at once (${log})`);
    assert.match(log, /Sarvenix is already running; switched to its window/);
    assert.doesNotMatch(log, /[\u3400-\u9fff]/);
    // The first window came to the front, above the portable copy's.
    await until(() => {
      const w = windows(s.x.display);
      return w.length === 2 && w[1].id === first.id;
    }, 10000, 'the first window on top');
    // Both kept running, and the second start wrote nothing.
    assert.equal(portable.exitCode, null);
    assert.equal(readSettings(), settingsBefore);
    assert.equal(await s.exec('return document.readyState;'), 'complete');
  } finally {
    for (const p of [second, portable]) if (p && p.exitCode === null) p.kill('SIGTERM');
    if (portable) await exited(portable, 10000);
    if (portable && portable.exitCode === null) portable.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
    await s.close();
  }
});

// The id a "remove" notice completes, read as the notice format writes it:
// a value bare or in double quotes, a backslash taking the next character as
// it is.
function removedId(line) {
  const m = /^remove: ID=(.*)$/.exec(line);
  if (!m) return null;
  let out = '';
  let quoted = false;
  for (let i = 0; i < m[1].length; i++) {
    const c = m[1][i];
    if (c === '\\' && i + 1 < m[1].length) out += m[1][++i];
    else if (c === '"') quoted = !quoted;
    else if (c === ' ' && !quoted) break;
    else out += c;
  }
  return out;
}

// As a desktop starts it: a launcher sets DESKTOP_STARTUP_ID (with the time
// of the click) and waits for the started program to say the start is done;
// the window sits on another workspace under a real window manager. An id
// the running copy is not handed (one with spaces) is completed all the same.
test('a second start from a launcher brings the window from another workspace and completes the start-up notice', async () => {
  const s = await Session.start({ width: 1366, height: 768, wm: 'openbox' });
  const xenv = { ...process.env, DISPLAY: s.x.display };
  const helper = join(BIN, '..', 'tests', 'shell', 'x_startup');
  // '' while there is no answer (no window active yet).
  const xdo = (...a) => { try { return execFileSync('xdotool', a, { env: xenv, timeout: 5000, stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim(); } catch (_) { return ''; } };
  let watch = null;
  let second = null;
  try {
    await s.waitFor('document.querySelector(".nav")', 15000);
    const win = s.xwin().id;

    let notices = '';
    watch = spawn(helper, ['watch', '60'], { env: xenv, stdio: ['ignore', 'pipe', 'ignore'] });
    watch.stdout.on('data', (d) => { notices += d; });
    await until(() => notices.startsWith('ready'), 10000, 'the notice watcher');
    const time = execFileSync(helper, ['time'], { env: xenv, timeout: 5000 }).toString().trim();
    const cases = [
      { id: `sx-launcher-${process.pid}-host-sarvenix-0_TIME${time}`, handed: true },
      { id: `bad id with spaces_TIME${time}`, handed: false },
    ];
    for (const { id, handed } of cases) {
      xdo('set_desktop_for_window', win, '1');
      await until(() => xdo('get_desktop_for_window', win) === '1' && xdo('get_desktop') === '0', 5000, 'the window on the second workspace');
      let log = '';
      second = spawn(BIN, [], { env: { ...s.env, DESKTOP_STARTUP_ID: id }, stdio: ['ignore', 'ignore', 'pipe'] });
      second.stderr.on('data', (d) => { log += d; });
      assert.equal(await exited(second, 15000), 0, log);
      // The launcher is told the start is complete, with its own id.
      await until(() => notices.split('\n').some((l) => removedId(l) === id), 10000,
        `the start-up notice of ${JSON.stringify(id)} completed (${JSON.stringify(notices)})`);
      if (handed) {
        const prop = execFileSync('xprop', ['-id', win, '_NET_STARTUP_ID'], { env: xenv, timeout: 5000 }).toString();
        assert.ok(prop.includes(id), prop);
      }
      // The window came to the user: onto the workspace shown, and focused.
      await until(() => xdo('get_desktop') === '0' && xdo('get_desktop_for_window', win) === '0' && xdo('getactivewindow') === win, 10000,
        `the window shown and focused (${id})`);
    }
  } finally {
    if (watch && watch.exitCode === null) watch.kill('SIGKILL');
    if (second && second.exitCode === null) second.kill('SIGKILL');
    await s.close();
  }
});
