// The chat page in the real window: the live preview of a model-written page
// runs its scripts, but reaches neither the bridge, nor the page around it,
// nor our scheme.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Session } from './harness.mjs';

let s;

before(async () => {
  s = await Session.start({ width: 1366, height: 768 });
  await s.waitFor('typeof S === "object" && typeof go === "function"');
});
after(async () => { if (s) await s.close(); });

// A hostile answer: its page tries every way out and reports what it got.
const PROBE = `<!doctype html><html><head><title>probe</title></head><body><script>
(async () => {
  const r = {};
  r.invoke = typeof invoke;
  try {
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.invoke;
    if (!h) r.bridge = 'absent';
    else r.bridge = await h.postMessage({ t: 'guess', c: 'get_settings', a: {} }).then((x) => 'answered ' + x, (e) => 'refused');
  } catch (e) { r.bridge = 'threw'; }
  try { r.parent = typeof window.parent.S; } catch (e) { r.parent = 'blocked'; }
  try { top.location.href = 'https://example.invalid/'; r.top = 'navigated'; } catch (e) { r.top = 'blocked'; }
  try { const x = await fetch('sarvenix://localhost/index.html'); r.fetch = 'status ' + x.status; } catch (e) { r.fetch = 'failed'; }
  try { localStorage.setItem('k', 'v'); r.storage = localStorage.getItem('k') + localStorage.length; } catch (e) { r.storage = 'threw'; }
  parent.postMessage(JSON.stringify(r), '*');
})();
</script></body></html>`;

test('a previewed page runs sandboxed and cannot reach the bridge, the page or our scheme', async () => {
  await s.exec(`
    window.__report = null;
    window.addEventListener('message', (e) => { window.__report = e.data; });
    S.chats = [{ id: 'p1', title: 'probe', messages: [
      { role: 'user', content: 'page' },
      { role: 'assistant', done: true, content: '\`\`\`html\\n' + arguments[0] + '\\n\`\`\`', steps: [] }] }];
    S.chatId = 'p1'; go('chat'); return null;`, [PROBE]);
  await s.click('[data-act="previewCode"]');
  await s.waitFor('window.__report', 15000);
  const r = JSON.parse(await s.exec('return window.__report;'));
  assert.equal(r.invoke, 'undefined');
  // The message handler exists in every frame, but without the main frame's token it only refuses.
  assert.match(r.bridge, /command refused: not from the Sarvenix page/);
  assert.doesNotMatch(r.bridge, /"ok"/);
  assert.equal(r.top, 'blocked');
  assert.equal(r.parent, 'blocked');
  assert.equal(r.fetch, 'failed');
  assert.equal(r.storage, 'v1');
  const after = await s.exec(`return { href: location.href, page: S.page, title: $('#sprev b').textContent };`);
  assert.deepEqual(after, { href: 'sarvenix://localhost/index.html', page: 'chat', title: 'probe' });
  // Leaving the chat closes the preview and unfolds the list it folded.
  await s.click('#nav-overview');
  assert.deepEqual(await s.exec(`return [!!document.getElementById('sprev'), S.chatListCollapsed];`), [false, false]);
});
