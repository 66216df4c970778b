// Shell commands the Agent or the chat started end with the program: when
// its window is closed, when it is asked to stop (SIGTERM) and when it is
// killed outright (SIGKILL), also when the copy of it that watches the
// commands was killed first or with it, nothing of a running command is
// left a second later.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { Session, BIN, processesOf, waitFor } from './harness.mjs';

const WM_CLOSE = join(process.env.SX_TEST_BIN_DIR || join(process.cwd(), 'build', 'tests'), 'shell', 'wm_close');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// State and process group of every live process, from /proc.
function liveGroups() {
  const out = new Map();
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
      const [state, , pgrp] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (state !== 'Z') out.set(Number(pid), Number(pgrp));
    } catch (_) {
      // Gone meanwhile.
    }
  }
  return out;
}

const groupsLeft = (groups) => [...liveGroups()].filter(([, g]) => groups.includes(g)).map(([p]) => p);

async function endsWithTheProgram(how) {
  const s = await Session.start();
  try {
    await s.waitFor('typeof invoke === "function"');
    // Neither call is awaited: both commands run for minutes.
    await s.exec(`
      invoke('agent_tool', { ws: arguments[0], name: 'run_command', args: { command: 'sleep 1021; echo done', timeout: 600 }, level: 'ws' }).catch(() => {});
      invoke('tool_run_command', { command: 'sleep 1022; echo done' }).catch(() => {});
      return null;`, [s.home]);
    let sleeps = [];
    await waitFor(() => {
      sleeps = processesOf(s.home).filter((p) => /^sleep 102[12]$/.test(p.cmd));
      return sleeps.length === 2;
    }, 15000, 'both commands running');
    const live = liveGroups();
    const groups = sleeps.map((p) => live.get(p.pid));
    // The program is the process that owns the window (a copy of it that
    // watches the commands has the same command line).
    const { id } = s.xwin();
    const wm = execFileSync('xprop', ['-id', id, '_NET_WM_PID'], { env: { ...process.env, DISPLAY: s.x.display }, timeout: 5000 }).toString();
    const program = { pid: Number(/= (\d+)/.exec(wm)[1]) };
    assert.ok(processesOf(s.home).some((p) => p.pid === program.pid && p.cmd.startsWith(BIN)), 'the program is found');

    // The copy of the program that watches the commands' groups.
    const watchers = processesOf(s.home).filter((p) => {
      try {
        return readFileSync(`/proc/${p.pid}/comm`, 'latin1').trim() === 'sarvenix-watch';
      } catch (_) {
        return false;
      }
    });
    const ending = how.split('+').pop();
    if (how.startsWith('watcher')) {
      assert.ok(watchers.length >= 1, 'the watcher is found');
      // Killed first, or together with the program (as a kill of every
      // process by the program's name does).
      for (const w of watchers) process.kill(w.pid, 'SIGKILL');
    }
    const t0 = Date.now();
    // Closed as a user closes it: the window manager's close button.
    if (ending === 'close') execFileSync(WM_CLOSE, [id], { env: { ...process.env, DISPLAY: s.x.display }, timeout: 5000 });
    else process.kill(program.pid, ending);
    let left = [];
    const end = Date.now() + 1000;
    while ((left = groupsLeft(groups)).length && Date.now() < end) await sleep(20);
    const took = Date.now() - t0;
    // The program itself is gone too (closing and SIGTERM end it cleanly).
    await waitFor(() => !processesOf(s.home).some((p) => p.pid === program.pid), 10000, 'the program to end');
    s.url = null;  // nobody left to answer the session's last requests
    console.log(`${how}: the commands' groups were gone after ${took} ms`);
    assert.deepEqual(left, [], `processes of the commands still running 1 s after ${how}`);
  } finally {
    await s.close();
  }
}

test('running commands end when the window is closed', () => endsWithTheProgram('close'));
test('running commands end when the program gets SIGTERM', () => endsWithTheProgram('SIGTERM'));
test('running commands end when the program is killed with SIGKILL', () => endsWithTheProgram('SIGKILL'));
test('running commands end when the program and its watcher are killed together', () => endsWithTheProgram('watcher+SIGKILL'));
test('running commands end when the watcher was killed and the window is then closed', () => endsWithTheProgram('watcher+close'));
