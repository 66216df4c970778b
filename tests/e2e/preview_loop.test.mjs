// A previewed page whose script never ends runs in a web process of its
// own: while it loops (20 s, or for ever) the window's commands still answer,
// and closing the preview, or the window, ends that process.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Session, processesOf, waitFor, webProcessCpu } from './harness.mjs';

let s;

before(async () => {
  s = await Session.start({ width: 1366, height: 768 });
  await s.waitFor('typeof S === "object" && typeof go === "function" && S.chatStore === "ready"', 15000);
});
after(async () => {
  if (s) await s.close();
});

// CPU time (clock ticks) of the session's web processes.
const webCpu = () => webProcessCpu(s.home);

// The web process, other than those in `before`, that spends most of a
// second on the CPU, if any.
async function busyProcess(before) {
  const a = webCpu();
  await new Promise((r) => setTimeout(r, 1000));
  const b = webCpu();
  let best = null;
  for (const [pid, t] of b) {
    const used = t - (a.get(pid) ?? t);
    if (!before.has(pid) && used >= 30 && (!best || used > best.used)) best = { pid, used };
  }
  return best;
}

// Round trips of a command through the page for `ms`: the slowest, and how many.
async function roundTrips(ms) {
  return s.execAsync(`let max = 0, n = 0; const end = performance.now() + ${ms};
    while (performance.now() < end) {
      const t0 = performance.now(); await invoke('server_status', {}); max = Math.max(max, performance.now() - t0); n++;
      await new Promise((r) => setTimeout(r, 10));
    }
    return { max, n };`);
}

const cases = [
  ['a script busy for 20 s', '<script>setTimeout(() => { const e = Date.now() + 20000; while (Date.now() < e) {} }, 300);</script>'],
  ['while (true) {}', '<script>setTimeout(() => { while (true) {} }, 300);</script>'],
];

for (const [what, script] of cases) {
  test(`a preview running ${what} holds neither the window nor its commands`, async () => {
    const page = `<!doctype html><html><head><title>忙碌的页面</title></head><body><h1>这个页面会一直忙</h1>${script}</body></html>`;
    await s.exec(`S.chats = [{ id: 'busy', title: 'busy', messages: [
        { role: 'user', content: 'page' },
        { role: 'assistant', done: true, content: '\`\`\`html\\n' + arguments[0] + '\\n\`\`\`', steps: [] }] }];
      S.chatId = 'busy'; go('chat'); return null;`, [page]);
    // The web processes of the window itself, before the preview's comes.
    const before = webCpu();
    await s.click('[data-act="previewCode"]');
    assert.equal(await s.exec(`return document.querySelector('#sprev b').textContent;`), '忙碌的页面');
    let busy = null;
    await waitFor(async () => (busy = await busyProcess(before)) !== null, 30000, 'the previewed page to loop');
    await s.shot('preview-busy.png');
    const r = await roundTrips(4000);
    assert.ok(r.n > 20, 'round trips: ' + r.n);
    // A loop in the window's own process held it for good; a busy machine
    // may still stretch a round trip, which is no stall.
    assert.ok(r.max < 2000, `round trip up to ${Math.round(r.max)} ms while the preview loops`);
    // Closing the preview ends the looping process at once; the page goes on.
    const t0 = Date.now();
    await s.click('[data-act="sprevClose"]');
    await waitFor(() => !webCpu().has(busy.pid), 5000, 'the looping process to end');
    assert.ok(Date.now() - t0 < 5000);
    assert.equal(await s.exec('return !!document.getElementById("sprev");'), false);
    const after = await roundTrips(500);
    assert.ok(after.max < 2000, `round trip up to ${Math.round(after.max)} ms after the preview closed`);
  });
}

test('the preview follows its panel and steps aside for a dialog', async () => {
  const page = '<!doctype html><html><body style="background:#c33"><h1>预览</h1></body></html>';
  await s.exec(`S.chats = [{ id: 'red', title: 'red', messages: [
      { role: 'user', content: 'page' },
      { role: 'assistant', done: true, content: '\`\`\`html\\n' + arguments[0] + '\\n\`\`\`', steps: [] }] }];
    S.chatId = 'red'; go('chat'); return null;`, [page]);
  await s.click('[data-act="previewCode"]');
  await s.waitFor('previewShown && !JSON.parse(previewShown).hidden', 10000);
  // A dialog over the page hides the preview; closing it shows it again.
  await s.exec(`actions.openChatCfg(); return null;`);
  await s.waitFor('previewShown && JSON.parse(previewShown).hidden', 5000);
  await s.exec('closeModal(); return null;');
  await s.waitFor('previewShown && !JSON.parse(previewShown).hidden', 5000);
  // Full screen moves the same preview into the full view, and back.
  await s.click('[data-act="fullPreview"]');
  await s.waitFor('previewShown && JSON.parse(previewShown).width > innerWidth * 0.9', 5000);
  // The preview's own view lies where the page's full view is (the driver's
  // screenshot does not see it; the screen does).
  const full = JSON.parse(await s.exec('return previewShown;'));
  await waitFor(() => { const c = s.screenPixels([[full.x + full.width / 2, full.y + full.height / 2]])[0]; return c[0] > 180 && c[1] < 90; },
    10000, 'the red preview in the full view');
  await s.click('[data-act="closeFull"]');
  await s.waitFor('previewShown && JSON.parse(previewShown).width < innerWidth * 0.7', 5000);
  await s.shot('preview-panel.png');
  await s.click('#nav-overview');
  assert.equal(await s.exec('return [!!document.getElementById("sprev"), previewShown];').then((v) => v[0]), false);
});

// Last, since it ends the program.
test('closing the window ends a looping preview with it', async (t) => {
  const page = '<!doctype html><html><head><title>不停的页面</title></head><body><script>setTimeout(() => { while (true) {} }, 300);</script></body></html>';
  await s.exec(`S.chats = [{ id: 'loop', title: 'loop', messages: [
      { role: 'user', content: 'page' },
      { role: 'assistant', done: true, content: '\`\`\`html\\n' + arguments[0] + '\\n\`\`\`', steps: [] }] }];
    S.chatId = 'loop'; go('chat'); return null;`, [page]);
  const before = webCpu();
  await s.click('[data-act="previewCode"]');
  let busy = null;
  await waitFor(async () => (busy = await busyProcess(before)) !== null, 30000, 'the previewed page to loop');
  // Through the window's close button, as a user closes it; meanwhile when
  // the program and the looping process end is watched.
  const t0 = Date.now();
  const bin = s.bin;
  let programGone = null;
  let previewGone = null;
  let watching = true;
  const watch = (async () => {
    while (watching && (programGone === null || previewGone === null)) {
      const procs = processesOf(s.home);
      const now = Date.now() - t0;
      if (programGone === null && !procs.some((q) => q.cmd.split(' ')[0] === bin)) programGone = now;
      if (previewGone === null && !procs.some((q) => q.pid === busy.pid)) previewGone = now;
      await new Promise((r) => setTimeout(r, 20));
    }
  })();
  try {
    await s.quit();
    await waitFor(() => previewGone !== null, 15000, 'the looping preview to end');
  } finally {
    watching = false;
    await watch;
  }
  t.diagnostic(`the program ended ${programGone} ms after its window was closed, the looping preview ${previewGone} ms after`);
  // With the window, not later (WebKit's own watchdog ends it seconds after
  // the program is gone).
  assert.ok(previewGone <= programGone + 500, `the preview ended ${previewGone - programGone} ms after the program`);
});
