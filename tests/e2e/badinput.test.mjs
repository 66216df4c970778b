// Start-up problems are explained on standard error, and never crash.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, mkdirSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BIN, Session } from './harness.mjs';

function run(env) {
  const home = mkdtempSync(join(tmpdir(), 'sx-bad-'));
  try {
    const r = spawnSync(BIN, [], {
      env: { PATH: process.env.PATH, HOME: home, XDG_DATA_HOME: join(home, 'data'), ...env(home) },
      timeout: 20000,
      encoding: 'utf8',
    });
    return r;
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

test('no display: a fatal start-up message in the session\'s language, no crash', () => {
  for (const [env, want] of [
    [{}, /^Sarvenix could not start: cannot open the display/m],
    [{ LANG: 'en_US.UTF-8' }, /^Sarvenix could not start: cannot open the display/m],
    [{ LANGUAGE: 'zh_CN' }, /^启动失败：cannot open the display/m],
    [{ LANGUAGE: 'ja_JP' }, /^Sarvenix を起動できませんでした：cannot open the display/m],
  ]) {
    const r = run(() => env);
    assert.equal(r.signal, null);
    assert.equal(r.status, 1);
    assert.match(r.stderr, want, JSON.stringify(env));
  }
});

test('a data folder that cannot be made is named on standard error', () => {
  const r = run((home) => {
    mkdirSync(join(home, 'data'), { recursive: true });
    writeFileSync(join(home, 'data', 'Sarvenix'), 'not a folder');
    return {};
  });
  assert.equal(r.signal, null);
  assert.match(r.stderr, /cannot create the data folder .*Sarvenix/);
});

test('the window still opens when the data folder cannot be made', async () => {
  const s = await Session.start({
    prepare: (home) => writeFileSync(join(home, 'data', 'Sarvenix'), 'not a folder'),
  });
  try {
    const r = await s.invoke('set_window_theme', { theme: 'light' });
    assert.deepEqual(r, { ok: null });
  } finally {
    await s.close();
  }
});
