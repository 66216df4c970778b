// A process that outlives its session fails the session's close, and the
// failure says what that process was doing when it was found: each
// thread's name and state, and each thread's stack where gdb is installed.
// Rare failures of this kind cannot be made to happen again at will; what
// the first one says is all there is to go on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { Session, leftoversReport, processesOf } from './harness.mjs';

// A program with threads of its own that a polite stop does not end: node,
// deaf to SIGTERM, its main thread waiting for good once it has said so.
function leftover(env) {
  const script = "process.on('SIGTERM', () => {}); require('fs').writeSync(1, 'up\\n'); Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0);";
  const p = spawn(process.execPath, ['-e', script], { env, stdio: ['ignore', 'pipe', 'ignore'], detached: true });
  return new Promise((res, rej) => {
    p.stdout.once('data', () => { p.stdout.destroy(); p.unref(); res(p); });
    p.once('error', rej);
  });
}

const alive = (pid) => { try { process.kill(pid, 0); return true; } catch (_) { return false; } };

test('a process left after the session fails its close with its threads, their states and stacks, and is ended', async (t) => {
  const s = await Session.start();
  const stray = await leftover(s.env);
  const home = s.home;
  let failure = null;
  try {
    await s.close();
  } catch (e) {
    failure = e.message;
  } finally {
    try { process.kill(stray.pid, 'SIGKILL'); } catch (_) {}
  }
  assert.ok(failure, 'the close fails');
  assert.match(failure, /^still running after the session ended:\n/);
  assert.match(failure, new RegExp(`^${stray.pid} ${process.execPath.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')} -e`, 'm'));
  // Each thread with its state.
  assert.match(failure, new RegExp(`^process ${stray.pid} `, 'm'));
  const threads = failure.match(/^ {4}thread \d+ "[^"]*" [RSDTtZXI]\b.*/gm) || [];
  assert.ok(threads.length > 1, 'every thread is named with its state');
  assert.ok(threads.some((t) => t.startsWith(`    thread ${stray.pid} "node" `)), 'the main thread is among them');
  // The stacks: each thread's own from gdb, the main one's too; unless gdb
  // is missing, or the machine lets no process attach to one it did not
  // start (Yama's ptrace scope), which the report then says.
  if (/no gdb on the PATH|^ {4}ptrace: Operation not permitted/m.test(failure)) {
    t.diagnostic('no stacks here: ' + /no gdb on the PATH|ptrace: Operation not permitted/.exec(failure)[0]);
  } else {
    assert.match(failure, /^ {2}gdb:\n/m);
    assert.match(failure, new RegExp(`^ {4}Thread 1 \\(Thread 0x[0-9a-f]+ \\(LWP ${stray.pid}\\) "node"\\):\n {4}#0 `, 'm'));
  }
  assert.match(failure, /^the last lines the driver and the program wrote:\n/m);
  // Ended after it was looked at (a zombie until this process reaps it),
  // and nothing of the session is left.
  assert.deepEqual(processesOf(home), []);
});

test('without gdb the report still gives every thread and its kernel wait', async () => {
  const stray = await leftover(process.env);
  try {
    const text = await leftoversReport([{ pid: stray.pid, cmd: 'node -e' }], { gdb: null });
    assert.match(text, new RegExp(`^process ${stray.pid} node -e\n {2}node, [RS] \\(\\w+\\), parent \\d+, \\d+ threads:`));
    const threads = text.match(/^ {4}thread \d+ "[^"]*" [RSDTtZXI]\b.*/gm) || [];
    assert.ok(threads.length > 1, 'every thread is named with its state');
    assert.ok(threads.some((t) => t.startsWith(`    thread ${stray.pid} "node" `)), 'the main thread is among them');
    // Those that wait say in what.
    assert.ok(threads.some((t) => / S in \w+/.test(t)), threads.join('\n'));
    assert.match(text, /no gdb on the PATH/);
    assert.doesNotMatch(text, /^ {4}#\d/m);
    assert.equal(alive(stray.pid), true, 'looking does not end it');
  } finally {
    try { process.kill(stray.pid, 'SIGKILL'); } catch (_) {}
  }
});
