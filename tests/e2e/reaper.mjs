// Started by harness.mjs beside a test file's process and told on its input
// of each session as it opens and closes (one JSON line each). When that
// input ends, the test file's process is gone, however it ended: killed by
// the runner's time limit, stopped in the middle of a hang, or crashed.
// What a session still open had started then goes too: the program and its
// engines, the driver, the display server, and the session's home folder.
import { readFileSync, rmSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { processesOf } from './harness.mjs';

const open = new Map();
const lines = createInterface({ input: process.stdin });
lines.on('line', (line) => {
  try {
    const m = JSON.parse(line);
    if (m.open) open.set(m.open, m);
    if (m.closed) open.delete(m.closed);
  } catch (_) {
    // Not from the harness.
  }
});
lines.on('close', () => {
  const kill = (pid) => { try { process.kill(pid, 'SIGKILL'); } catch (_) {} };
  for (const [home, m] of open) {
    processesOf(home).forEach((p) => kill(p.pid));
    // Started from the test file: still the same programs, not others that took their numbers.
    for (const [pid, name] of m.started || []) {
      try {
        if (readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0')[0] === name) kill(pid);
      } catch (_) {
        // Gone.
      }
    }
    // The display's lock and socket, while they still name its server.
    const lock = `/tmp/.X${m.display}-lock`;
    try {
      if (Number(readFileSync(lock, 'utf8').trim()) === m.xvfb) {
        rmSync(lock, { force: true });
        rmSync(`/tmp/.X11-unix/X${m.display}`, { force: true });
      }
    } catch (_) {
      // No lock, or another server's.
    }
    try { rmSync(home, { recursive: true, force: true }); } catch (_) {}
  }
  process.exit(0);
});
