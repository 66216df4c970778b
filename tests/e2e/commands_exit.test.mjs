// Shell commands the Agent or the chat started end with the program: when
// its window is closed, when it is asked to stop (SIGTERM) and when it is
// killed outright (SIGKILL), also when the copy of it that watches the
// commands was killed first or with it, or with every process named after
// it (its watcher and the commands' first process among them), nothing of
// a running command, nor what it left running in a session of its own, is
// left a second later.
// Also on a system that refuses namespaces, where the commands get no
// process space of their own.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Session, BIN, processesOf, waitFor } from './harness.mjs';

const TEST_BIN = process.env.SX_TEST_BIN_DIR || join(process.cwd(), 'build', 'tests');
const WM_CLOSE = join(TEST_BIN, 'shell', 'wm_close');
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

// The program as a system that refuses namespaces runs it (the stand-in
// refuses them to the program and everything it starts).
function withoutNamespaces() {
  const dir = mkdtempSync(join(tmpdir(), 'sx-nons-'));
  const bin = join(dir, 'sarvenix');
  writeFileSync(bin, `#!/bin/sh\nexec '${join(TEST_BIN, 'util', 'refuse_namespaces')}' '${BIN}' "$@"\n`);
  chmodSync(bin, 0o755);
  return { bin, done: () => rmSync(dir, { recursive: true, force: true }) };
}

async function endsWithTheProgram(how, { noNamespaces = false } = {}) {
  const wrapper = noNamespaces ? withoutNamespaces() : null;
  const s = await Session.start(wrapper ? { binOverride: wrapper.bin } : {});
  try {
    await s.waitFor('typeof invoke === "function"');
    // Neither call is awaited: both commands run for minutes, and each has
    // left a process of its own session running, one deaf to SIGTERM.
    await s.exec(`
      invoke('agent_tool', { ws: arguments[0], name: 'run_command', args: { command: 'setsid sleep 1023 >/dev/null 2>&1 & sleep 1021; echo done', timeout: 600 }, level: 'ws' }).catch(() => {});
      invoke('tool_run_command', { command: 'setsid -f sh -c "trap : TERM; sleep 1024; :" >/dev/null 2>&1; sleep 1022; echo done' }).catch(() => {});
      return null;`, [s.home]);
    let sleeps = [];
    let detached = [];
    await waitFor(() => {
      const now = processesOf(s.home);
      sleeps = now.filter((p) => /^sleep 102[12]$/.test(p.cmd));
      detached = now.filter((p) => /^sleep 102[34]$/.test(p.cmd));
      return sleeps.length === 2 && detached.length === 2;
    }, 15000, 'both commands running');
    if (noNamespaces) {
      // The refusal held: the commands run in no process space of their own.
      const ns = (pid) => readlinkSync(`/proc/${pid}/ns/pid`);
      for (const p of [...sleeps, ...detached]) assert.equal(ns(p.pid), ns(process.pid), `${p.cmd} runs in a space of its own`);
    }
    const live = liveGroups();
    const groups = sleeps.map((p) => live.get(p.pid));
    // The program is the process that owns the window (a copy of it that
    // watches the commands has the same command line).
    const { id } = s.xwin();
    const wm = execFileSync('xprop', ['-id', id, '_NET_WM_PID'], { env: { ...process.env, DISPLAY: s.x.display }, timeout: 5000 }).toString();
    const program = { pid: Number(/= (\d+)/.exec(wm)[1]) };
    assert.ok(processesOf(s.home).some((p) => p.pid === program.pid && p.cmd.startsWith(BIN)), 'the program is found');

    const comm = (pid) => {
      try {
        return readFileSync(`/proc/${pid}/comm`, 'latin1').trim();
      } catch (_) {
        return '';  // gone meanwhile
      }
    };
    // The copy of the program that watches the commands' groups.
    const watchers = processesOf(s.home).filter((p) => comm(p.pid) === 'sarvenix-watch');
    const ending = how.split('+').pop();
    if (how.startsWith('named')) {
      // Every process of this session whose name starts with "sarvenix", in
      // the order of their numbers, as pkill -9 sarvenix kills them: the
      // program, its watcher and the first processes of its spaces.
      const named = processesOf(s.home).filter((p) => comm(p.pid).startsWith('sarvenix')).sort((a, b) => a.pid - b.pid);
      assert.ok(named.some((p) => p.pid === program.pid) && named.some((p) => comm(p.pid).startsWith('sarvenix-cmdin')),
        `the program and its commands' first process are among ${named.map((p) => comm(p.pid))}`);
      for (const p of named) {
        try {
          process.kill(p.pid, 'SIGKILL');
        } catch (_) {
          // Ended meanwhile.
        }
      }
    }
    if (how.startsWith('watcher')) {
      assert.ok(watchers.length >= 1, 'the watcher is found');
      // Killed first, or together with the program (as a kill of every
      // process by the program's name does).
      for (const w of watchers) process.kill(w.pid, 'SIGKILL');
    }
    const t0 = Date.now();
    // Closed as a user closes it: the window manager's close button.
    if (ending === 'close') execFileSync(WM_CLOSE, [id], { env: { ...process.env, DISPLAY: s.x.display }, timeout: 5000 });
    else if (!how.startsWith('named')) process.kill(program.pid, ending);
    const detachedLeft = () => {
      const live = liveGroups();
      return detached.filter((p) => live.has(p.pid)).map((p) => p.pid);
    };
    let left = [];
    const end = Date.now() + 1000;
    while ((left = [...groupsLeft(groups), ...detachedLeft()]).length && Date.now() < end) await sleep(20);
    const took = Date.now() - t0;
    // The program itself is gone too (closing and SIGTERM end it cleanly).
    await waitFor(() => !processesOf(s.home).some((p) => p.pid === program.pid), 10000, 'the program to end');
    s.url = null;  // nobody left to answer the session's last requests
    console.log(`${how}${noNamespaces ? ' without namespaces' : ''}: ` +
      (left.length ? `${left.length} of the commands' processes left` : `the commands' processes were gone after ${took} ms`));
    assert.deepEqual(left, [], `processes of the commands still running 1 s after ${how}`);
  } finally {
    try {
      await s.close();
    } finally {
      if (wrapper) wrapper.done();
    }
  }
}

const WAYS = [
  ['the window is closed', 'close'],
  ['the program gets SIGTERM', 'SIGTERM'],
  ['the program is killed with SIGKILL', 'SIGKILL'],
  ['the program and its watcher are killed together', 'watcher+SIGKILL'],
  ['the watcher was killed and the window is then closed', 'watcher+close'],
  ['every process named after the program is killed (pkill -9 sarvenix)', 'named+SIGKILL'],
];
for (const [what, how] of WAYS) test(`running commands end when ${what}`, () => endsWithTheProgram(how));
for (const [what, how] of WAYS) {
  test(`on a system that refuses namespaces, running commands end when ${what}`, () => endsWithTheProgram(how, { noNamespaces: true }));
}
