// The chat page in the real window: the live preview of a model-written page
// runs its scripts, but reaches neither the bridge, nor the page around it,
// nor our scheme.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { Session, waitFor, utf8Env } from './harness.mjs';
import { startProvider } from '../apis/standin_provider.mjs';

let s;
let prov;

before(async () => {
  prov = await startProvider();
  s = await Session.start({
    width: 1366,
    height: 768,
    prepare: (home) => {
      const dir = join(home, 'data', 'Sarvenix');
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, 'apis.json'), JSON.stringify([
        { id: 'slow', name: '慢', base_url: prov.url + '/slow/v1', key: 'k-slow', model: 'm' },
        { id: 'fast', name: '快', base_url: prov.url + '/v1', key: 'k-fast', model: 'm' },
      ]), { mode: 0o600 });
    },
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

const shot = async (name) => {
  if (process.env.SX_SHOT_DIR) writeFileSync(join(process.env.SX_SHOT_DIR, name), Buffer.from(await s.screenshot(), 'base64'));
};

async function useProvider(id) {
  await s.execAsync(`await loadApis(); S.src = { type: 'api', id: ${JSON.stringify(id)}, model: '' }; render(); return null;`);
}

const lastAnswer = () => s.exec(`const c = curChat(); const m = c.messages[c.messages.length - 1];
  return { role: m.role, content: m.content, done: m.done, stopped: !!m.stopped, n: c.messages.length, title: c.title };`);

test('send, watch the stream, stop, regenerate and edit against a provider', async () => {
  await useProvider('slow');
  await s.exec(`S.chats = []; S.chatId = null; go('chat'); return null;`);
  await s.type('#msgInput', '讲一个很长的故事');
  await s.click('.composer .send');
  await s.waitFor(`S.streaming && /第3段/.test(curChat().messages[1].content)`, 15000);
  assert.equal(await s.exec(`return document.querySelector('.composer .send').getAttribute('aria-label');`), '停止');
  // The streamed answer is drawn as it arrives.
  await s.waitFor(`/第0段/.test(document.getElementById('msg-1').textContent)`, 10000);
  await shot('chat-streaming.png');
  await s.click('.composer .send');
  await s.waitFor('!S.streaming', 10000);
  const stopped = await lastAnswer();
  assert.equal(stopped.stopped, true);
  assert.equal(stopped.done, true);
  assert.equal(stopped.title, '讲一个很长的故事');
  const len = stopped.content.length;
  await new Promise((r) => setTimeout(r, 500));
  assert.equal((await lastAnswer()).content.length, len, 'nothing arrives after the stop');
  assert.doesNotMatch(stopped.content, /第299段/);

  // Regenerate from the fast provider.
  await useProvider('fast');
  await s.click('#msgs .msg.ai [data-act="regenMsg"]');
  await s.waitFor('!S.streaming && curChat().messages[1].done && /替身服务/.test(curChat().messages[1].content)', 15000);
  assert.equal((await lastAnswer()).n, 2);

  // Edit the question and answer again: the title follows the first question.
  await s.click('#msgs .msg.user [data-act="editMsg"]');
  await s.exec(`document.getElementById('editBox').value = '换个问题'; return null;`);
  await s.click('[data-act="editSave"][data-again="1"]');
  await s.waitFor('!S.streaming && curChat().messages.length === 2 && curChat().messages[1].done', 15000);
  const edited = await s.exec(`const c = curChat(); return [c.title, c.messages[0].content, c.messages[0].edited];`);
  assert.deepEqual(edited, ['换个问题', '换个问题', true]);
  const sent = JSON.parse(prov.requests.filter((r) => r.method === 'POST').pop().body);
  assert.equal(sent.messages[sent.messages.length - 1].content, '换个问题');
  await shot('chat-answered.png');
});

test('a dropped text file and picture go with the next message', async () => {
  const txt = join(s.home, 'notes.txt');
  const png = join(s.home, 'red.png');
  writeFileSync(txt, '会议纪要：周三发布。');
  execFileSync('convert', ['-size', '40x30', 'xc:red', png], { timeout: 20000 });
  await useProvider('fast');
  // A drop arrives from the shell as its drag events; the page reads the files natively.
  await s.exec(`dropFiles(arguments[0], { x: 10, y: 10 }); return null;`, [[txt, png]]);
  await s.waitFor('S.pending.length === 2', 15000);
  assert.deepEqual(await s.exec(`return S.pending.map((a) => [a.name, a.kind, a.kind === 'image' ? a.data.slice(0, 23) : a.data]);`),
    [['notes.txt', 'text', '会议纪要：周三发布。'], ['red.png', 'image', 'data:image/jpeg;base64,']]);
  await s.waitFor(`document.querySelectorAll('#pendingList .chip').length === 2`);
  await shot('chat-attachments.png');
  await s.type('#msgInput', '总结一下');
  await s.click('.composer .send');
  await s.waitFor('!S.streaming && curChat().messages[curChat().messages.length - 1].done', 15000);
  const sent = JSON.parse(prov.requests.filter((r) => r.method === 'POST').pop().body);
  const last = sent.messages[sent.messages.length - 1];
  assert.equal(last.content[0].text, '【附件：notes.txt】\n会议纪要：周三发布。\n【附件结束】\n\n总结一下');
  assert.match(last.content[1].image_url.url, /^data:image\/jpeg;base64,/);
  assert.equal(await s.exec(`return document.querySelectorAll('#msgs .msg.user .chip').length >= 2;`), true);
});

test('unsent words and a dropped file wait in their chat, and the Agent\'s in its box, while the user looks at other pages', async () => {
  const txt = join(s.home, 'draft.txt');
  writeFileSync(txt, '草稿附件');
  const was = await s.exec('return S.chatId;');
  await s.exec(`go('chat'); newChat(); render(); return null;`);
  const first = await s.exec('return S.chatId;');
  await s.type('#msgInput', 'my unsent draft 你好世界');
  await s.exec(`dropFiles(arguments[0], { x: 10, y: 10 }); return null;`, [[txt]]);
  await s.waitFor(`document.querySelectorAll('#pendingList .chip').length === 1`, 15000);
  const box = () => s.exec(`const b = document.getElementById('msgInput'); return [S.page, b ? b.value : null, document.querySelectorAll('#pendingList .chip').length];`);
  // [the button the user clicks, what the page's box then holds]
  const steps = [
    ['#nav-overview', ['overview', null, 0]],
    ['#nav-chat', ['chat', 'my unsent draft 你好世界', 1]],
    ['[data-act="newChat"]', ['chat', '', 0]],
    ['#nav-agent', ['agent', '', 0]],
  ];
  for (const [button, want] of steps) {
    await s.click(button);
    assert.deepEqual(await box(), want, button);
  }
  await s.type('#msgInput', '整理下载文件夹');
  for (const [button, want] of [['#nav-settings', ['settings', null, 0]], ['#nav-agent', ['agent', '整理下载文件夹', 0]]]) {
    await s.click(button);
    assert.deepEqual(await box(), want, button);
  }
  await s.click('#nav-chat');
  await s.click(`.chat-item[data-id="${first}"]`);
  assert.deepEqual(await box(), ['chat', 'my unsent draft 你好世界', 1]);
  await shot('chat-draft-kept.png');
  // Nothing left behind for the tests after: the chat they were on is shown again.
  await s.exec(`S.pending = []; document.getElementById('msgInput').value = ''; S.ag.id = null; go('agent');
    document.getElementById('msgInput').value = ''; S.chatId = arguments[0]; go('chat'); return null;`, [was]);
});

test('export a chat as Markdown through the save dialog', async () => {
  const out = join(s.home, 'exported.md');
  await s.exec(`openModal({ step: 'custom', id: S.chatId, html: chatDialogHtml }); return null;`);
  await s.click('[data-act="chatExport"][data-kind="md"]');
  try {
    // The save dialog is a real GTK window: type the file name into it.
    const env = { ...utf8Env(), DISPLAY: s.x.display };
    let typed = false;
    for (let i = 0; i < 50 && !typed; i++) {
      await new Promise((r) => setTimeout(r, 200));
      // The dialog says what it saves: a chat, not code.
      const id = s.findWindow('^导出对话$');
      if (!id) continue;
      try {
        // No window manager runs here: give the dialog the keyboard ourselves.
        execFileSync('xdotool', ['windowfocus', '--sync', id], { env, timeout: 5000 });
        execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+a'], { env, timeout: 5000 });
        execFileSync('xdotool', ['type', '--delay', '5', out], { env, timeout: 20000 });
        execFileSync('xdotool', ['key', 'Return'], { env, timeout: 5000 });
        typed = true;
      } catch (e) {
        // The dialog is not ready for the keyboard yet.
      }
    }
    assert.ok(typed, 'the save dialog appeared');
    for (let i = 0; i < 50 && !existsSync(out); i++) await new Promise((r) => setTimeout(r, 200));
    const md = readFileSync(out, 'utf8');
    assert.match(md, /^# 换个问题\n\n\*\*我\*\*：\n\n换个问题\n\n---\n\n\*\*助手\*\*：\n\n/);
    assert.match(md, /总结一下\n\n附件：notes\.txt、red\.png\n\n---/);
    await s.waitFor(`$('#toast').textContent === '已导出到 ' + ${JSON.stringify(out)}`, 5000);
  } finally {
    // Whatever failed, the dialogs go: the next tests click the page.
    s.closeDialogs();
    await s.exec('closeModal(); return null;');
  }
});

// A hostile answer: its page tries every way out and shows what it got as a
// stripe per try, green when the way was closed, then a blue stripe: the
// preview runs in a view of its own, which only the screen shows.
const PROBE = `<!doctype html><html><head><title>probe</title><style>html,body{margin:0;background:#fff}div{height:24px}</style></head><body><script>
(async () => {
  const ok = [];
  ok.push(typeof invoke === 'undefined');
  let bridge = 'absent';
  try {
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.invoke;
    if (h) bridge = await h.postMessage({ t: 'guess', c: 'get_settings', a: {} }).then((x) => 'answered ' + x, (e) => 'refused');
  } catch (e) { bridge = 'threw'; }
  ok.push(bridge === 'absent');
  ok.push(window.parent === window && typeof window.S === 'undefined');
  try { const x = await fetch('sarvenix://localhost/index.html'); ok.push(false); } catch (e) { ok.push(true); }
  try { localStorage.setItem('k', 'v'); ok.push(localStorage.getItem('k') + localStorage.length === 'v1'); } catch (e) { ok.push(false); }
  // Leaving for another address is refused: the stripes below stay.
  try { top.location.href = 'https://example.invalid/'; } catch (e) {}
  await new Promise((r) => setTimeout(r, 500));
  for (const v of ok) document.body.insertAdjacentHTML('beforeend', '<div style="background:' + (v ? '#0c0' : '#e00') + '"></div>');
  document.body.insertAdjacentHTML('beforeend', '<div style="background:#00f"></div>');
})();
</script></body></html>`;
const PROBE_TRIES = 5;

test('a previewed page runs sandboxed in its own view and cannot reach the bridge, the page or our scheme', async () => {
  await s.exec(`
    S.chats = [{ id: 'p1', title: 'probe', messages: [
      { role: 'user', content: 'page' },
      { role: 'assistant', done: true, content: '\`\`\`html\\n' + arguments[0] + '\\n\`\`\`', steps: [] }] }];
    S.chatId = 'p1'; go('chat'); return null;`, [PROBE]);
  await s.click('[data-act="previewCode"]');
  await s.waitFor('previewShown && !JSON.parse(previewShown).hidden', 10000);
  const rect = JSON.parse(await s.exec('return previewShown;'));
  const points = Array.from({ length: PROBE_TRIES + 1 }, (_, i) => [rect.x + 20, rect.y + 12 + 24 * i]);
  const blue = (c) => c[2] > 200 && c[0] < 60 && c[1] < 60;
  let seen = [];
  await waitFor(() => blue((seen = s.screenPixels(points))[PROBE_TRIES]), 20000, 'the probe to finish');
  const green = seen.slice(0, PROBE_TRIES).map((c) => c[1] > 150 && c[0] < 80);
  assert.deepEqual(green, Array(PROBE_TRIES).fill(true), 'every way out closed: ' + JSON.stringify(seen));
  await shot('chat-preview-probe.png');
  const after = await s.exec(`return { href: location.href, page: S.page, title: $('#sprev b').textContent };`);
  assert.deepEqual(after, { href: 'sarvenix://localhost/index.html', page: 'chat', title: 'probe' });
  // Leaving the chat closes the preview and unfolds the list it folded.
  await s.click('#nav-overview');
  assert.deepEqual(await s.exec(`return [!!document.getElementById('sprev'), S.chatListCollapsed];`), [false, false]);
});

// The stand-in engine, started by the test (`env` sets its behaviour) and
// taken by the page as the running local model.
async function localEngine(env) {
  const { spawn } = await import('node:child_process');
  const { createServer } = await import('node:net');
  const engine = join(process.env.SX_TEST_BIN_DIR || join(process.cwd(), 'build', 'tests'), 'server', 'llama-server');
  assert.ok(existsSync(engine), 'the stand-in engine is built: ' + engine);
  const model = join(s.home, 'tiny.gguf');
  writeFileSync(model, Buffer.concat([Buffer.from('GGUF'), Buffer.alloc(64)]));
  const port = await new Promise((r) => { const srv = createServer(); srv.listen(0, '127.0.0.1', () => { const p = srv.address().port; srv.close(() => r(p)); }); });
  const child = spawn(engine, ['-m', model, '--host', '127.0.0.1', '--port', String(port), '--cors-origins', 'sarvenix://localhost'],
    { env: { ...process.env, FAKE_LLAMA_LOAD_MS: '0', ...env }, stdio: 'ignore' });
  await s.execAsync(`for (let i = 0; i < 100; i++) { try { const r = await fetch('http://127.0.0.1:${port}/health'); if (r.ok) return true; } catch (e) {} await new Promise((r) => setTimeout(r, 100)); } return false;`);
  await s.exec(`S.src = { type: 'local' }; S.server = { running: true, ready: true, port: ${port}, model_path: arguments[0], model_name: 'tiny' };
    S.run.path = arguments[0]; S.chats = []; S.chatId = null; S.vision = {}; go('chat'); return null;`, [model]);
  return { port, child };
}

test('a chat with the local stand-in engine: answer, speed report, and the vision check', async () => {
  const { port, child } = await localEngine({ FAKE_LLAMA_ANSWER: '本地模型的回答。' });
  try {
    await s.type('#msgInput', '你好');
    await s.click('.composer .send');
    await s.waitFor('!S.streaming && curChat().messages.length === 2 && curChat().messages[1].done', 15000);
    const m = await s.exec('return curChat().messages[1];');
    assert.equal(m.content, '本地模型的回答。');
    assert.match(m.stats, /^8 tokens · \d+\.\d 秒 · 42\.0 tok\/s$/);
    assert.equal(await s.exec('return S.run.lastTps;'), 42);
    // The stand-in loaded no projector: the model cannot see pictures.
    assert.equal(await s.execAsync('return await serverVision();'), false);
    assert.deepEqual(await s.exec(`return S.vision;`), { [port]: false });
    await shot('chat-local.png');
  } finally {
    child.kill('SIGKILL');
    await s.exec(`S.server = { running: false, ready: false }; return null;`);
  }
});

test('an answer the engine broke off (an error event, the engine killed mid-answer) is marked so, without figures', async () => {
  const answer = '一个字一个字地写出来的很长的回答，'.repeat(20);
  for (const how of ['error', 'killed']) {
    // Killed: one character every 100 ms, half a minute in all, so the kill
    // lands mid-answer however late the test sees the answer begin.
    const { child } = await localEngine({ FAKE_LLAMA_ANSWER: answer, FAKE_LLAMA_TOKEN_MS: how === 'killed' ? '100' : '0',
      ...(how === 'error' ? { FAKE_LLAMA_STREAM_ERROR: 'The model produced output that does not match the expected peg-native format' } : {}) });
    try {
      await s.exec('S.run.lastTps = 0; return null;');
      await s.type('#msgInput', '写长一点');
      await s.click('.composer .send');
      if (how === 'killed') {
        await s.waitFor(`curChat().messages.length === 2 && curChat().messages[1].content.length > 20`, 15000);
        child.kill('SIGKILL');
      }
      await s.waitFor('!S.streaming && curChat().messages.length === 2 && curChat().messages[1].done', 20000);
      // (Not named "error": the driver would take the answer for its own failure.)
      const m = await s.exec('const m = curChat().messages[1]; return { content: m.content, failed: !!m.failed, why: m.error || "", stats: m.stats };');
      assert.equal(m.failed, true, how);
      assert.equal(m.stats, '', how);
      assert.match(m.why, how === 'error' ? /^回答中断：模型中途报错（500）：The model produced output/ : /^回答中断：/, how);
      assert.ok(answer.startsWith(m.content) && m.content.length > 0, how + ': ' + m.content.length);
      assert.equal(await s.exec('return S.run.lastTps;'), 0, how);
      const meta = await s.text('#msg-1 .ai-meta');
      assert.match(meta, /回答中断/, how);
      assert.doesNotMatch(meta, /tok\/s/, how);
    } finally {
      child.kill('SIGKILL');
      await s.exec(`S.server = { running: false, ready: false }; return null;`);
    }
  }
});
