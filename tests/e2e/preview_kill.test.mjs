// The program killed outright (kill -9) while a previewed page loops: the
// preview's web process, too busy to notice that the window is gone, ends
// with the program, and nothing of the run stays behind in the temporary
// folder; the preview's compiled rules are kept in the data folder and used
// again by the next start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Session, processesOf, waitFor, webProcessCpu, programOf } from './harness.mjs';

async function loopingPreview(s) {
  const page = '<!doctype html><html><head><title>不停的页面</title></head><body><script>setTimeout(() => { while (true) {} }, 300);</script></body></html>';
  await s.exec(`S.chats = [{ id: 'loop', title: 'loop', messages: [
      { role: 'user', content: 'page' },
      { role: 'assistant', done: true, content: '\`\`\`html\\n' + arguments[0] + '\\n\`\`\`', steps: [] }] }];
    S.chatId = 'loop'; go('chat'); return null;`, [page]);
  const before = webProcessCpu(s.home);
  await s.click('[data-act="previewCode"]');
  let busy = null;
  await waitFor(async () => {
    const a = webProcessCpu(s.home);
    await new Promise((r) => setTimeout(r, 1000));
    const b = webProcessCpu(s.home);
    for (const [pid, t] of b) if (!before.has(pid) && t - (a.get(pid) ?? t) >= 30) busy = pid;
    return busy !== null;
  }, 30000, 'the previewed page to loop');
  return busy;
}

test('kill -9 of the program ends its looping preview at once and leaves no folder per run', async (t) => {
  // The runs' temporary folder is one of the test's own, to see what is left in it.
  const home = mkdtempSync(join(tmpdir(), 'sx-e2e-'));
  const tmp = join(home, 'tmp');
  mkdirSync(tmp);
  try {
    for (let run = 0; run < 2; run++) {
      const s = await Session.start({ width: 1366, height: 768, home, env: { TMPDIR: tmp } });
      try {
        await s.waitFor('typeof S === "object" && typeof go === "function" && S.chatStore === "ready"', 15000);
        const busy = await loopingPreview(s);
        const [program] = programOf(s);
        assert.ok(program, 'the program runs');
        const t0 = Date.now();
        process.kill(program.pid, 'SIGKILL');
        await waitFor(() => !processesOf(home).some((p) => p.pid === busy), 15000, 'the looping preview to end');
        const gone = Date.now() - t0;
        t.diagnostic(`run ${run}: the looping preview ended ${gone} ms after kill -9 of the program`);
        // WebKit's own watchdog would end it some ten seconds later.
        assert.ok(gone < 3000, `the preview ended ${gone} ms after the program`);
      } finally {
        await s.close({ keepHome: true });
      }
      assert.deepEqual(readdirSync(tmp).filter((n) => n.startsWith('sarvenix-')), [], `left in the temporary folder after run ${run}`);
    }
    // The compiled rules stay in the data folder, one set used by every start.
    assert.ok(readdirSync(join(home, 'data', 'Sarvenix', 'preview-rules')).length > 0);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
