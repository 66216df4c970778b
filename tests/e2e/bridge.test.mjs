// The page bridge in the real window: text with half an emoji goes through
// (mended, not refused), a malformed message is told apart from a stranger's,
// the main frame never leaves the page for a preview, and a previewed page
// looping on alert() cannot hold the window. The preview runs in a view of
// its own, which the driver cannot see into: what it found, it shows in
// colour, and the test reads the screen.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Session, waitFor, writeProviders } from './harness.mjs';
import { startProvider } from '../apis/standin_provider.mjs';

let s;
let prov;

before(async () => {
  prov = await startProvider();
  s = await Session.start({
    width: 1280,
    height: 800,
    // Dialogs stay up unless the program answers them itself.
    prompts: 'ignore',
    prepare: (home) => writeProviders(home, [{ id: 'fast', name: '快', base_url: prov.url + '/v1', key: 'k-fast', model: 'm' }]),
  });
  await s.waitFor('typeof S === "object" && typeof go === "function"');
});
after(async () => {
  try {
    if (s) await s.close();
  } finally {
    if (prov) await prov.close();
  }
});

test('lone surrogates reach the native side as replacement characters', async () => {
  // As arguments of a command, in a preview document the native side serves back, and in a chat request.
  const status = await s.invoke('server_status', { junk: 'x\ud83d', list: ['\ude00y'] });
  assert.ok(status.ok, JSON.stringify(status));
  // The preview's document shows U+FFFD where the half emoji was: it paints itself green then.
  await s.execAsync(`await previewShow('<body style="margin:0"><p id=t>半个\\ud83d表情</p><script>' +
    'document.body.style.background = document.getElementById("t").textContent === "半个\\ufffd表情" ? "#0c0" : "#e00";</script>',
    { x: 100, y: 100, width: 200, height: 100 }); return null;`);
  let c = [];
  const painted = (x) => (x[1] > 150 && x[0] < 80) || (x[0] > 200 && x[1] < 80);
  await waitFor(() => painted((c = s.screenPixels([[150, 180]])[0])), 15000, 'the preview to show');
  await s.execAsync('await previewClose(); return null;');
  assert.ok(c[1] > 150 && c[0] < 80, 'the preview read U+FFFD: ' + c);

  await s.execAsync(`await loadApis(); S.src = { type: 'api', id: 'fast', model: '' };
    S.chats = [{ id: 'old', title: 'old', updated: 1, messages: [
      { role: 'user', content: 'doc', attachments: [{ name: 'a.txt', kind: 'text', data: 'end \\ud83d', chars: 5 }] },
      { role: 'assistant', content: 'ok', done: true }] }];
    S.chatId = 'old'; go('chat'); return null;`);
  await s.type('#msgInput', '再问一次');
  await s.click('.composer .send');
  await s.waitFor('!S.streaming && curChat().messages.length === 4 && curChat().messages[3].done', 15000);
  const answer = await s.exec('return curChat().messages[3].content;');
  assert.doesNotMatch(answer, /回答中断/);
  assert.match(answer, /我是替身服务/);
  const sent = JSON.parse(prov.requests.filter((r) => r.method === 'POST').pop().body);
  assert.match(JSON.stringify(sent.messages), /end \uFFFD/);

  // A message that is no object at all is called malformed; a stranger's is refused as before.
  const odd = await s.execAsync(`return await window.webkit.messageHandlers.invoke.postMessage('just text');`);
  assert.match(odd, /command refused: the message is not a JSON object/);
  const stranger = await s.execAsync(`return await window.webkit.messageHandlers.invoke.postMessage({ t: 'guess', c: 'get_settings', a: {} });`);
  assert.match(stranger, /command refused: not from the Sarvenix page/);
});

test('the main frame stays on the page: a preview address is refused there', async () => {
  const url = 'sarvenix://localhost/__preview/1';
  await s.execAsync(`await previewShow('<p>preview</p>', { x: 0, y: 0, width: 10, height: 10, hidden: true }); return null;`);
  await s.exec(`window.__stay = 'still here'; location.href = arguments[0]; return null;`, [url]);
  // A refused navigation leaves the page as it was; give it time to be refused.
  await new Promise((r) => setTimeout(r, 1500));
  assert.deepEqual(await s.exec(`return [location.href, window.__stay, typeof invoke];`),
    ['sarvenix://localhost/index.html', 'still here', 'function']);
  assert.ok((await s.invoke('server_status', {})).ok);
  // Preview documents are served only to the preview's own view, not to the page.
  assert.equal(await s.execAsync(`try { const r = await fetch(arguments[0]); return 'status ' + r.status; } catch (e) { return 'failed'; }`, [url]), 'failed');
  await s.execAsync('await previewClose(); return null;');
});

test('a preview looping on alert() does not hold the window', async () => {
  // Green once 200 alerts and a confirm were answered (the confirm with no).
  const page = `<!doctype html><html><body style="margin:0;background:#fff"><script>
    for (let i = 0; i < 200; i++) alert('again ' + i);
    const c = confirm('sure?');
    document.body.style.background = c === false ? '#0c0' : '#e00';
  </script></body></html>`;
  await s.exec(`S.chats = [{ id: 'a1', title: 'alerts', messages: [
      { role: 'user', content: 'page' },
      { role: 'assistant', done: true, content: '\`\`\`html\\n' + arguments[0] + '\\n\`\`\`', steps: [] }] }];
    S.chatId = 'a1'; go('chat'); return null;`, [page]);
  await s.click('[data-act="previewCode"]');
  await s.waitFor('previewShown && !JSON.parse(previewShown).hidden', 10000);
  const rect = JSON.parse(await s.exec('return previewShown;'));
  let c = [];
  await waitFor(() => ((c = s.screenPixels([[rect.x + 40, rect.y + 40]])[0])[1] > 150 && c[0] < 80) || c[0] > 200 && c[1] < 80, 20000, 'the alerts to end');
  assert.ok(c[1] > 150 && c[0] < 80, 'answered at once, the confirm with no: ' + c);
  // The page answers at once afterwards.
  const t0 = Date.now();
  assert.equal(await s.exec('return S.page;'), 'chat');
  assert.ok(Date.now() - t0 < 2000);
  await s.click('#nav-overview');
});
