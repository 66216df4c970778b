// Answers that once held up the window, streamed from a loopback provider
// into the real window: megabytes of prose, one code block of 100,000 lines,
// and one word of 5,000,000 characters. While each streams and is drawn, a
// command's round trip through the page keeps answering, and what the
// page lays out stays bounded; nothing of the answer is lost.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Session, writeProviders } from './harness.mjs';
import { startProvider, BIG } from '../apis/standin_provider.mjs';

let s;
let prov;

before(async () => {
  prov = await startProvider();
  s = await Session.start({
    width: 1280,
    height: 800,
    prepare: (home) => writeProviders(home, Object.keys(BIG).map((k) => (
      { id: k, name: k, base_url: prov.url + '/big/' + k + '/v1', key: 'k', model: 'm' }))),
  });
  await s.waitFor('typeof S === "object" && typeof go === "function" && S.chatStore === "ready"', 15000);
});
after(async () => {
  try {
    if (s) await s.close();
  } finally {
    if (prov) await prov.close();
  }
});

// Asks the provider `kind` in a new chat and, until the answer is done,
// times a command's round trip through the page again and again.
async function askTimed(kind) {
  await s.execAsync(`await loadApis(); S.src = { type: 'api', id: ${JSON.stringify(kind)}, model: '' };
    S.chatId = null; newChat(); go('chat'); return null;`);
  await s.type('#msgInput', '给我 ' + kind);
  await s.exec(`window.__rt = { max: 0, n: 0, gap: 0, running: true, all: [] };
    (async () => {
      let last = performance.now();
      while (window.__rt.running) {
        const t0 = performance.now();
        await invoke('server_status', {});
        const t1 = performance.now();
        window.__rt.max = Math.max(window.__rt.max, t1 - t0);
        window.__rt.all.push(t1 - t0);
        window.__rt.gap = Math.max(window.__rt.gap, t1 - last);
        window.__rt.n++;
        last = t1;
        await new Promise((r) => setTimeout(r, 5));
      }
    })();
    return null;`);
  await s.click('.composer .send');
  await s.waitFor('!S.streaming && curChat().messages.length === 2 && curChat().messages[1].done', 120000);
  // Its saves, which go on a little after the end, are timed too.
  await s.waitFor('!S.chatSaveFailed && chatSaving === null && chatQueued === null && chatDirty.size === 0', 60000);
  // A little longer: the end of an answer draws the page once more.
  await new Promise((r) => setTimeout(r, 1500));
  return s.exec(`window.__rt.running = false; const c = curChat(); const m = c.messages[1];
    const md = document.querySelector('#msg-1 .md');
    return { rt: window.__rt, len: m.content.length, done: m.done, failed: !!m.failed,
      laid: md ? md.textContent.length : -1, parts: document.querySelectorAll('#msg-1 .md-part').length,
      fold: (document.querySelector('#msg-1 .answer-fold, #msg-1 .code-fold') || {}).textContent || '' };`);
}

for (const kind of Object.keys(BIG)) {
  test(`a ${kind} answer streams in while the window keeps answering`, async (t) => {
    const want = BIG[kind]();
    const r = await askTimed(kind);
    assert.equal(r.failed, false);
    assert.equal(r.done, true);
    // Nothing of the answer is lost; what is laid out is bounded and the rest is said.
    assert.equal(r.len, want.length);
    assert.ok(r.laid > 0 && r.laid < 200000, 'laid out: ' + r.laid);
    assert.match(r.fold, /没有显示|只显示了开头/);
    assert.ok(r.rt.n > 20, 'round trips measured: ' + r.rt.n);
    // The window kept answering all along. Drawn whole, these answers held
    // it for seconds to minutes; how quickly it answers is a figure for the
    // benchmark (bench/answer_render), since a busy machine stretches any
    // tight limit here.
    const all = r.rt.all.slice().sort((a, b) => a - b);
    const p95 = all[Math.floor(all.length * 0.95)];
    t.diagnostic(`round trips: ${all.length}, 95th percentile ${Math.round(p95)} ms, longest ${Math.round(r.rt.max)} ms`);
    assert.ok(r.rt.max < 2000, `the window stopped answering for ${Math.round(r.rt.max)} ms`);
    await s.shot(`answer-${kind}.png`);
    // The stored chat holds the whole answer.
    const stored = await s.execAsync(`const r = await invoke('chats_load', {});
      const c = r.chats.find((x) => x.id === S.chatId); return c ? JSON.parse(c.text).messages[1].content.length : -1;`);
    assert.equal(stored, want.length);
  });
}
