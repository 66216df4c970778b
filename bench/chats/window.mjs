// The chat list with 2,000 stored chats, in the real window (WebKitGTK under
// Xvfb): a redraw of the Chat page, and each key typed into the list's
// search (from the key to the list drawn, and a frame asked for). Some chats
// are long (a 3.4-million-character answer among them), as a user's are.
// Run: SARVENIX_BIN=build/sarvenix node bench/chats/window.mjs
import { Session } from '../../tests/e2e/harness.mjs';

const RUNS = 9;
const median = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];
const max = (a) => Math.max(...a);

const CHATS = `
  const para = '本地运行大模型时，显存决定能装下多大的模型，带宽决定生成速度。Plain words follow the Chinese. ';
  S.chats = Array.from({ length: 2000 }, (_, i) => {
    const answer = i === 700 ? para.repeat(Math.ceil(3400000 / para.length)) : para.repeat(i % 50 === 0 ? 400 : 8 + (i % 13));
    return { id: 'b' + i, title: '对话 ' + i + ' · ' + ['显卡', '模型', '周报', 'Python'][i % 4], updated: i, cat: i % 9 === 0 ? '工作' : '',
      messages: [{ role: 'user', content: '第 ' + i + ' 个问题：' + para }, { role: 'assistant', content: answer, done: true }] };
  });
  S.chatId = S.chats[0].id; S.chatQ = ''; S.chatFilter = '';
  go('chat');
  return document.querySelectorAll('#chatItems .chat-item').length;`;

const frame = 'await new Promise((r) => requestAnimationFrame(() => r()));';

const REDRAW = `
  const t0 = performance.now();
  render();
  ${frame}
  return performance.now() - t0;`;

// Types the text one key at a time; the time of each key.
const TYPE = `
  const q = document.getElementById('chatQ');
  const out = [];
  for (let k = 1; k <= arguments[0].length; k++) {
    const t0 = performance.now();
    q.value = arguments[0].slice(0, k);
    q.dispatchEvent(new Event('input', { bubbles: true }));
    ${frame}
    out.push(performance.now() - t0);
  }
  const rows = document.querySelectorAll('#chatItems .chat-item').length;
  q.value = ''; q.dispatchEvent(new Event('input', { bubbles: true }));
  ${frame}
  return { out, rows };`;

const s = await Session.start({ width: 1120, height: 720 });
try {
  await s.waitFor('typeof S === "object" && S.chatStore === "ready"', 30000);
  const rows = await s.exec(CHATS);
  // The search reads the chats once, a few at a time, after they come in.
  await s.execAsync('warmChatSearch(); await new Promise((r) => setTimeout(r, 3000)); return null;');
  const redraws = [];
  for (let i = 0; i < RUNS; i++) redraws.push(await s.execAsync(REDRAW));
  const keys = [];
  let found = 0;
  for (let i = 0; i < RUNS; i++) {
    const r = await s.execAsync(TYPE, ['显存决定 plain words 周报']);
    keys.push(...r.out);
    found = r.rows;
  }
  const rare = [];
  for (let i = 0; i < RUNS; i++) rare.push(...(await s.execAsync(TYPE, ['没有这样的字'])).out);
  console.log(`2,000 chats, ${rows} rows drawn`);
  console.log(`redraw of the Chat page: median ${median(redraws).toFixed(1)} ms, max ${max(redraws).toFixed(1)} ms`);
  console.log(`search key (common words, ${found} rows): median ${median(keys).toFixed(1)} ms, max ${max(keys).toFixed(1)} ms`);
  console.log(`search key (text in no chat): median ${median(rare).toFixed(1)} ms, max ${max(rare).toFixed(1)} ms`);
} finally {
  await s.close();
}
