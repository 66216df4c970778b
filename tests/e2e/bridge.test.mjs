// The page bridge in the real window: text with half an emoji goes through
// (mended, not refused), a malformed message is told apart from a stranger's,
// the main frame never leaves the page for a preview, and a previewed page
// looping on alert() cannot hold the window. The preview runs in a view of
// its own, which the driver cannot see into: what it found, it shows in
// colour, and the test reads the screen. A long text sent in parts runs its
// command only whole, and only with parts of the page's own load.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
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

// The page's sends of the parts of a chat whose id begins with "parts-" go
// through `__parts.rule(part, send)`: `send()` sends it, `__parts.drop()`
// answers it as taken without sending it (a part lost on the way), and
// `__parts.hold()` never sends nor answers it (the page left before it
// went). `sent` lists the parts the window answered since, `held` those
// held back, with their headers and sizes. Everything else the page sends
// goes as it would.
const PARTS_JS = `if (!window.__parts) {
  const real = window.fetch;
  const P = window.__parts = {
    drop: () => Promise.resolve(new Response('{"ok":null}')),
    hold: () => new Promise(() => {}),
    real: (url, init) => real.call(window, url, init),
    // Saved as the page saves chats, in its order.
    save: (ids, text) => invokeText('chats_save', { order: [...new Set([...S.chats.map((c) => c.id), ...S.chatsKept, ...ids])], ids }, text)
      .then((ok) => ({ ok }), (err) => ({ err: String(err) })),
  };
  window.fetch = (url, init) => {
    const h = (init && init.headers) || {};
    if (!/"parts-/.test(decodeURIComponent(h['X-Sarvenix-Args'] || ''))) return P.real(url, init);
    const [i, count] = h['X-Sarvenix-Part'].split('/').map(Number);
    const upload = h['X-Sarvenix-Upload'];
    const part = { upload, n: Number(upload.split('.').pop()), i, count, url, headers: h, size: init.body.length };
    return P.rule(part, () => P.real(url, init).then((r) => { P.sent.push(part); return r; }));
  };
}
Object.assign(window.__parts, { rule: (part, send) => send(), sent: [], held: [] });
return null;`;

// A chat's JSON text as the page saves it, its answer `fill` repeated to
// about `bytes` bytes.
const chatText = (id, fill, bytes) => JSON.stringify({ id, title: '分段 ' + id, messages: [{ role: 'user', content: '问' },
  { role: 'assistant', done: true, content: fill.repeat(Math.ceil(bytes / fill.length)) }] });

// What the chat's file holds: nothing, the text sent, or the head of an
// earlier text (its first `head` bytes) with something after it.
function onDisk(id, sent, earlier = '', head = 0) {
  const file = join(s.home, 'data', 'Sarvenix', 'chats', id + '.json');
  if (!existsSync(file)) return 'absent';
  const got = readFileSync(file);
  if (got.equals(Buffer.from(sent))) return 'as sent';
  if (head && got.subarray(0, head).equals(Buffer.from(earlier).subarray(0, head))) return `${got.length} bytes, beginning with the earlier page's part`;
  return `${got.length} bytes, not as sent`;
}

test('a long text missing a part runs no command: the chat is not saved, and says why', async () => {
  await s.waitFor('typeof S === "object" && S.chatStore === "ready"', 15000);
  await s.exec(PARTS_JS);
  const refused = { err: '对话没能保存：对话数据不完整' };
  // [what, chat id, size, parts it comes in, parts lost on the way, answer, file]
  const cases = [
    ['all three parts', 'parts-all', 1300000, 3, [], { ok: null }, 'as sent'],
    ['three parts without the middle one', 'parts-mid', 1300000, 3, [1], refused, 'absent'],
    ['three parts without the first', 'parts-first', 1300000, 3, [0], refused, 'absent'],
    ['two parts without the first', 'parts-two', 800000, 2, [0], refused, 'absent'],
  ];
  for (const [what, id, size, count, lost, answer, file] of cases) {
    const text = chatText(id, 'a long answer ', size);
    const got = await s.execAsync(`const P = window.__parts; const [id, text, lost] = arguments; const counts = new Set();
      P.rule = (p, send) => { counts.add(p.count); return lost.includes(p.i) ? P.drop() : send(); };
      const answer = await P.save([id], text);
      return { answer, counts: [...counts] };`, [id, text, lost]);
    assert.deepEqual({ ...got, file: onDisk(id, text) }, { answer, counts: [count], file }, what);
  }
});

// The window lets go of the parts it holds when the page loads anew, but a
// part the earlier page had sent (its body still being read) can reach it
// after that: here that part is held back at the reload and sent on, as the
// earlier page sent it, once the new page's save has sent its own first part.
test("a part the page sent before a reload never joins the save of the same number after it", async () => {
  const id = 'parts-reload';
  const before = chatText(id, 'before the reload ', 800000);
  const after = chatText(id, 'after the reload ', 800000);
  await s.exec(PARTS_JS);
  await s.exec(`const P = window.__parts;
    P.rule = (p) => { P.held.push(p); return P.hold(); };
    P.save([arguments[0]], arguments[1]); return null;`, [id, before]);
  await s.waitFor('window.__parts.held.length === 1', 30000);
  const early = await s.exec('return window.__parts.held[0];');
  await s.exec('location.reload(); return null;');
  await s.waitFor('!window.__parts && typeof S === "object" && S.chatStore === "ready" && typeof invokeText === "function"', 30000);
  await s.exec(PARTS_JS);
  // The new page's save numbered as the earlier one was (those before it go
  // nowhere); the earlier part comes in before its last.
  const got = await s.execAsync(`const P = window.__parts; const [id, text, early, before] = arguments; let n = null;
    P.rule = (p, send) => {
      n = p.n;
      if (p.n !== early.n) return P.drop();
      if (p.i !== p.count - 1) return send();
      const body = new TextEncoder().encode(before).subarray(0, early.size);
      return P.real(p.url, { method: 'POST', headers: early.headers, body }).then((r) => r.text())
        .then((r) => (JSON.parse(r).ok === null ? send() : Promise.reject(new Error('the earlier part: ' + r))));
    };
    for (let i = 0; i < 1000 && (n === null || n < early.n); i++) {
      const answer = await P.save([id], text);
      if (n === early.n) return { answer, parts: P.sent.map((p) => p.headers['X-Sarvenix-Part']) };
    }
    return { passed: n };`, [id, after, early, before]);
  assert.ok(!('passed' in got), `the page's own saves took the number of the earlier one (${early.n}) before the test's: ${got.passed}`);
  assert.equal(early.headers['X-Sarvenix-Part'], '0/2');
  assert.deepEqual({ ...got, file: onDisk(id, after, before, early.size) }, { answer: { ok: null }, parts: ['0/2', '1/2'], file: 'as sent' });
});
