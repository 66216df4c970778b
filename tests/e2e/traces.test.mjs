// A window session leaves nothing of its own outside its home: not the
// program's temporary files, not the sound server's folder its web process
// makes when a page plays sound, not JACK's registry in /dev/shm.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Session } from './harness.mjs';

test('a session that plays sound leaves nothing in the temporary folder or /dev/shm', async () => {
  // The runner's temporary folder, of this test alone, is what the session
  // would fall back to.
  const outer = process.env.TMPDIR;
  const mine = mkdtempSync(join(tmpdir(), 'sx-traces-'));
  const jack = `/dev/shm/jack_db-${process.getuid()}`;
  const jackBefore = existsSync(jack);
  let s;
  try {
    process.env.TMPDIR = mine;
    s = await Session.start();
    const state = await s.execAsync(`
      const c = new AudioContext();
      const o = c.createOscillator();
      o.connect(c.destination);
      o.start();
      await new Promise((r) => setTimeout(r, 1500));
      o.stop();
      return c.state;`);
    assert.equal(typeof state, 'string');
    await s.close();
    s = null;
    assert.deepEqual(readdirSync(mine), []);
    // Only where no other run had made it already can it be told.
    if (!jackBefore) assert.equal(existsSync(jack), false, `${jack} was made`);
  } finally {
    if (outer === undefined) delete process.env.TMPDIR;
    else process.env.TMPDIR = outer;
    if (s) await s.close().catch(() => {});
    rmSync(mine, { recursive: true, force: true });
  }
});
