// Answers a hostile model can send, in the real window: code that made the
// highlighter retry a long line at every character, tool calls whose
// arguments run to megabytes, and a page whose preview reaches for services
// on this computer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { Session, writeProviders, waitFor } from './harness.mjs';
import { startProvider, scriptedModel } from '../apis/standin_provider.mjs';

let s;
let prov;

const MB = 1024 * 1024;
// A call of one tool with one argument of n characters, then an answer.
const hugeCall = (name, key, n) => [{ calls: [[name, JSON.stringify({ [key]: 'x'.repeat(n) })]] }, { content: '好的，不执行了。' }];

// What the stand-in model answers, by the question.
const SCRIPTS = {
  css: [{ content: '这段样式：\n```css\n.a { width: ' + '1'.repeat(8000) + 'a; }\n```\n完。' }],
  cmd1: hugeCall('run_command', 'command', MB),
  cmd5: hugeCall('run_command', 'command', 5 * MB),
  read4: hugeCall('read_file', 'path', 4 * MB),
};

before(async () => {
  prov = await startProvider({ agent: scriptedModel(SCRIPTS) });
  s = await Session.start({
    width: 1366,
    height: 768,
    prepare: (home) => writeProviders(home, [{ id: 'agent', name: '替身', base_url: prov.url + '/agent/v1', key: 'k', model: 'm' }]),
  });
  await s.waitFor('typeof S === "object" && typeof go === "function"');
  await s.execAsync(`await loadApis(); S.src = { type: 'api', id: 'agent', model: '' }; render(); return null;`);
});
after(async () => {
  try {
    if (s) await s.close();
  } finally {
    if (prov) await prov.close();
  }
});

// Round trips of `invoke` timed from the page, back to back, until stopped:
// a page busy rendering answers late.
const startRoundTrips = () => s.exec(`
  window.__rt = []; window.__rtStop = false;
  (async () => {
    while (!window.__rtStop) {
      const t0 = performance.now();
      await invoke('server_status');
      __rt.push(performance.now() - t0);
      await new Promise((r) => setTimeout(r, 5));
    }
  })();
  return null;`);
const stopRoundTrips = () => s.execAsync(`window.__rtStop = true; await new Promise((r) => setTimeout(r, 50)); return __rt;`);

test('an answer with 8,000 CSS digits renders while the window keeps answering', async (t) => {
  await s.exec(`S.chats = []; S.chatId = null; go('chat'); return null;`);
  await startRoundTrips();
  await s.type('#msgInput', 'css');
  await s.click('.composer .send');
  await s.waitFor('!S.streaming && curChat().messages.length === 2 && curChat().messages[1].done', 20000);
  // Opening the chat again draws it again.
  await s.exec(`go('overview'); go('chat'); return null;`);
  await s.execAsync('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))); return null;');
  const rt = await stopRoundTrips();
  assert.ok(rt.length > 5, `round trips measured: ${rt.length}`);
  // The window kept answering. How fast it answers is a figure for the
  // benchmark (bench/answer_render): a busy machine stretches any time
  // limit here, while drawn whole this answer held the window for seconds.
  const worst = Math.max(...rt);
  t.diagnostic(`round trips: ${rt.length}, longest ${worst.toFixed(0)} ms`);
  assert.ok(worst < 2000, `the window stopped answering for ${worst.toFixed(0)} ms`);
  const shown = await s.exec(`const b = document.querySelector('#msgs .code-block pre'); return !!b && b.textContent.includes('1'.repeat(8000) + 'a;');`);
  assert.equal(shown, true);
  await s.shot('chat-css-digits.png');
});

test('a confirmation of a tool call megabytes long shows at once, a piece at a time, while the window keeps answering', async (t) => {
  await s.exec(`S.chats = []; S.chatId = null; S.useTools = true; go('chat'); return null;`);
  // [question, title, characters asked about]
  const cases = [
    ['cmd1', '模型想在你电脑上执行命令', MB],
    ['cmd5', '模型想在你电脑上执行命令', 5 * MB],
    ['read4', '模型想读取你电脑上的文件', 4 * MB],
  ];
  for (const [q, title, n] of cases) {
    await startRoundTrips();
    await s.type('#msgInput', q);
    await s.click('.composer .send');
    // Shown whole it took minutes, the window frozen meanwhile.
    await s.waitFor(`document.getElementById('confirm-at')`, 30000);
    const rt = await stopRoundTrips();
    const worst = Math.max(...rt);
    t.diagnostic(`${q}: round trips ${rt.length}, longest ${worst.toFixed(0)} ms`);
    assert.ok(worst < 2000, `${q}: the window stopped answering for ${worst.toFixed(0)} ms`);
    assert.equal(await s.text('#confirm-host .confirm-title'), title);
    const pieces = Math.ceil(n / 16000);
    const at = () => s.text('#confirm-at');
    assert.equal(await at(), `内容很长，分段显示：第 1 / ${pieces} 段（共 ${n} 字）`);
    if (q === 'cmd1') await s.shot('chat-confirm-huge.png');
    // The next piece, drawn as quickly.
    await startRoundTrips();
    await s.click('#confirm-next');
    await s.waitFor(`document.getElementById('confirm-at').textContent.includes('第 2 / ')`, 10000);
    const turn = Math.max(...(await stopRoundTrips()));
    assert.ok(turn < 2000, `${q}: turning a piece held the window for ${turn.toFixed(0)} ms`);
    assert.equal(await s.exec(`return document.querySelector('.confirm-detail').textContent.length;`), 16000);
    await s.click('#confirm-deny');
    await s.waitFor('!S.streaming && curChat().messages[curChat().messages.length - 1].done', 30000);
    const step = await s.exec(`const m = curChat().messages; const st = m[m.length - 1].steps[0]; return [st.status, st.label.length < 80];`);
    assert.deepEqual(step, ['denied', true]);
  }
});

test('a previewed page reaches no listener on this computer; the page itself still does', async () => {
  let connections = 0;
  const listener = net.createServer((c) => { connections++; c.destroy(); });
  await new Promise((r) => listener.listen(0, '127.0.0.1', r));
  const port = listener.address().port;
  try {
    const targets = [`http://127.0.0.1:${port}/img`, `https://127.0.0.1:${port}/img`, `http://localhost:${port}/img`,
      `http://127.1:${port}/img`, `http://2130706433:${port}/img`, `http://0.0.0.0:${port}/img`, `http://[::ffff:127.0.0.1]:${port}/img`,
      `http://a.localhost:${port}/img`, `http://user@127.0.0.1:${port}/img`];
    // The preview runs in a view of its own: it says it started its loads
    // by painting itself green.
    const page = `<!doctype html><html><head><title>probe</title></head><body style="margin:0;background:#fff"><script>
      const targets = ${JSON.stringify(targets)};
      for (const u of targets) new Image().src = u;
      for (const u of targets) fetch(u.replace('http:', 'https:')).catch(() => {});
      try { new WebSocket('wss://127.0.0.1:${port}/ws'); } catch (e) {}
      const st = document.createElement('link'); st.rel = 'stylesheet'; st.href = 'https://127.0.0.1:${port}/s.css'; document.head.appendChild(st);
      document.body.style.background = '#0c0';
    </script></body></html>`;
    await s.exec(`
      S.chats = [{ id: 'p1', title: 'probe', messages: [
        { role: 'user', content: 'page' },
        { role: 'assistant', done: true, content: '\`\`\`html\\n' + arguments[0] + '\\n\`\`\`', steps: [] }] }];
      S.chatId = 'p1'; go('chat'); return null;`, [page]);
    await s.click('[data-act="previewCode"]');
    await s.waitFor('previewShown && !JSON.parse(previewShown).hidden', 10000);
    const rect = JSON.parse(await s.exec('return previewShown;'));
    await waitFor(() => { const c = s.screenPixels([[rect.x + 40, rect.y + 40]])[0]; return c[1] > 150 && c[0] < 80; }, 15000, 'the preview to start its loads');
    // Time for every load the page started to arrive, had it been let through.
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(connections, 0, 'the listener was reached from the preview');
    // Our own page talks to the local engines on this computer.
    // (The listener drops the connection, so the fetch fails either way:
    // only the count tells.)
    await s.execAsync(`try { await fetch('http://127.0.0.1:${port}/'); } catch (e) {} return null;`);
    assert.ok(connections >= 1, 'the page itself reaches the local address');
    await s.exec(`closeSidePrev(); render(); return null;`);
  } finally {
    await new Promise((r) => listener.close(r));
  }
});

// Listens on the loopback address `host` (null when this machine has no
// such address) and counts the connections that reach it.
async function countingListener(host) {
  const l = { connections: 0 };
  l.server = net.createServer((c) => { l.connections++; c.destroy(); });
  try {
    await new Promise((res, rej) => { l.server.once('error', rej); l.server.listen(0, host, res); });
  } catch (e) {
    return null;
  }
  l.port = l.server.address().port;
  l.close = () => new Promise((r) => l.server.close(r));
  return l;
}

test('a link clicked in a previewed page opens no connection to this computer', async () => {
  const v4 = await countingListener('127.0.0.1');
  const v6 = await countingListener('::1');
  try {
    const targets = [`https://127.0.0.1:${v4.port}/`, `http://127.0.0.1:${v4.port}/`, `https://localhost:${v4.port}/`,
      `http://localhost:${v4.port}/`];
    if (v6) targets.push(`https://[::1]:${v6.port}/`, `http://[::1]:${v6.port}/`, `https://localhost:${v6.port}/`);
    // Clicks made by the page's script, in the same tab and into a new one,
    // a little apart; then it paints itself green.
    const page = `<!doctype html><html><head><title>links</title></head><body style="margin:0;background:#fff"><script>
      const targets = ${JSON.stringify(targets)};
      let k = 0;
      const next = () => {
        if (k >= targets.length * 2) { document.body.style.background = '#0c0'; return; }
        const a = document.createElement('a');
        a.href = targets[k % targets.length];
        if (k >= targets.length) a.target = '_blank';
        a.textContent = 'go';
        document.body.appendChild(a);
        a.click();
        k++;
        setTimeout(next, 60);
      };
      setTimeout(next, 100);
    </script></body></html>`;
    await s.exec(`
      S.chats = [{ id: 'p2', title: 'links', messages: [
        { role: 'user', content: 'page' },
        { role: 'assistant', done: true, content: '\`\`\`html\\n' + arguments[0] + '\\n\`\`\`', steps: [] }] }];
      S.chatId = 'p2'; go('chat'); return null;`, [page]);
    await s.click('[data-act="previewCode"]');
    await s.waitFor('previewShown && !JSON.parse(previewShown).hidden', 10000);
    const rect = JSON.parse(await s.exec('return previewShown;'));
    await waitFor(() => { const c = s.screenPixels([[rect.x + 40, rect.y + 40]])[0]; return c[1] > 150 && c[0] < 80; }, 20000, 'the preview to click its links');
    // Time for every connection the clicks started to arrive, had they been let through.
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal(v4.connections, 0, 'the IPv4 listener was reached from the preview');
    if (v6) assert.equal(v6.connections, 0, 'the IPv6 listener was reached from the preview');
    await s.exec(`closeSidePrev(); render(); return null;`);
  } finally {
    await v4.close();
    if (v6) await v6.close();
  }
});
