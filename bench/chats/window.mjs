// The chat list with 2,000 stored chats, in the real window (WebKitGTK under
// Xvfb): a redraw of the Chat page, and each key typed into the list's
// search (from the key to the list drawn, and a frame asked for). Each figure
// includes the wait for the next frame, shown alone for comparison. Some chats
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
  S.chatId = S.chats[1].id; S.chatQ = ''; S.chatFilter = '';
  go('chat');
  return document.querySelectorAll('#chatItems .chat-item').length;`;

const frame = 'await new Promise((r) => requestAnimationFrame(() => r()));';

const REDRAW = `
  const t0 = performance.now();
  render();
  const sync = performance.now() - t0;
  ${frame}
  return { ms: performance.now() - t0, sync };`;

// Types the text one key at a time; the time of each key.
const TYPE = `
  const q = document.getElementById('chatQ');
  const out = [];
  const sync = [];
  for (let k = 1; k <= arguments[0].length; k++) {
    const t0 = performance.now();
    q.value = arguments[0].slice(0, k);
    q.dispatchEvent(new Event('input', { bubbles: true }));
    sync.push(performance.now() - t0);
    ${frame}
    out.push(performance.now() - t0);
  }
  const rows = document.querySelectorAll('#chatItems .chat-item').length;
  q.value = ''; q.dispatchEvent(new Event('input', { bubbles: true }));
  ${frame}
  return { out, sync, rows };`;

const s = await Session.start({ width: 1120, height: 720 });
try {
  await s.waitFor('typeof S === "object" && S.chatStore === "ready"', 30000);
  // For comparison: the same redraw with one chat, and a frame alone.
  await s.exec(`S.chats = [{ id: 'one', title: '对话', messages: [] }]; S.chatId = 'one'; go('chat'); return 1;`);
  const base = [];
  for (let i = 0; i < RUNS; i++) base.push((await s.execAsync(REDRAW)).ms);
  const frames = [];
  for (let i = 0; i < RUNS; i++) frames.push(await s.execAsync(`const t0 = performance.now(); ${frame} return performance.now() - t0;`));
  const rows = await s.exec(CHATS);
  // The search reads the chats once, a few at a time, after they come in.
  await s.execAsync('warmChatSearch(); await new Promise((r) => setTimeout(r, 3000)); return null;');
  const redraws = [];
  const redrawSync = [];
  for (let i = 0; i < RUNS; i++) {
    const r = await s.execAsync(REDRAW);
    redraws.push(r.ms);
    redrawSync.push(r.sync);
  }
  const keys = [];
  const keySync = [];
  let found = 0;
  for (let i = 0; i < RUNS; i++) {
    const r = await s.execAsync(TYPE, ['能装下多大的模型']);
    keys.push(...r.out);
    keySync.push(...r.sync);
    found = r.rows;
  }
  const rare = [];
  const rareSync = [];
  for (let i = 0; i < RUNS; i++) {
    const r = await s.execAsync(TYPE, ['没有这样的字']);
    rare.push(...r.out);
    rareSync.push(...r.sync);
  }
  console.log(`2,000 chats, ${rows} rows drawn`);
  console.log(`a frame alone: median ${median(frames).toFixed(1)} ms; redraw with one chat: median ${median(base).toFixed(1)} ms`);
  const fig = (a, b) => `median ${median(a).toFixed(1)} ms, max ${max(a).toFixed(1)} ms (the script alone: median ${median(b).toFixed(1)} ms, max ${max(b).toFixed(1)} ms)`;
  console.log(`redraw of the Chat page: ${fig(redraws, redrawSync)}`);
  console.log(`search key (words in many chats, ${found} rows at the end): ${fig(keys, keySync)}`);
  console.log(`search key (text in no chat): ${fig(rare, rareSync)}`);
} finally {
  await s.close();
}
