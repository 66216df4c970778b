// No chat is lost because another is large: chats A (small), B (a code block
// of 100,000 lines), C (5 MB), D (small) are made in the real window, the
// window is closed with its close button, and after a new start every chat
// is there, whole. Chats an earlier version kept in the web view's storage
// move to the data folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, truncateSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { Session, processesOf, writeProviders, programOf } from './harness.mjs';
import { startProvider, BIG, REPLY } from '../apis/standin_provider.mjs';

let prov;
before(async () => { prov = await startProvider(); });
after(async () => { if (prov) await prov.close(); });

const providers = (home) => writeProviders(home, [
  { id: 'small', name: 'small', base_url: prov.url + '/v1', key: 'k', model: 'm' },
  { id: 'code', name: 'code', base_url: prov.url + '/big/code/v1', key: 'k', model: 'm' },
  { id: 'text', name: 'text', base_url: prov.url + '/big/text/v1', key: 'k', model: 'm' },
]);

async function ask(s, provider, question) {
  await s.execAsync(`await loadApis(); S.src = { type: 'api', id: ${JSON.stringify(provider)}, model: '' }; go('chat'); return null;`);
  // The first visit opens an empty chat by itself.
  if (await s.exec('return curChat().messages.length > 0;')) await s.click('[data-act="newChat"]');
  await s.type('#msgInput', question);
  await s.click('.composer .send');
  // The answer over and in the chat (a short one can start and end between two looks).
  await s.waitFor('!S.streaming && curChat().messages.length === 2 && curChat().messages[1].done', 120000);
}

test('chats A, B (100,000 lines), C (5 MB), D survive a real close and a new start, whole', async () => {
  const first = await Session.start({ width: 1120, height: 720, prepare: providers });
  const home = first.home;
  const folder = join(home, 'data', 'Sarvenix', 'chats');
  const reply = REPLY.join('');
  const want = { A: reply, B: BIG.code(), C: BIG.text(), D: reply };
  try {
    await first.waitFor('typeof S === "object" && S.chatStore === "ready"', 15000);
    for (const [name, provider] of [['A', 'small'], ['B', 'code'], ['C', 'text'], ['D', 'small']]) await ask(first, provider, '对话 ' + name);
    // Saved in the data folder, one file per chat, with no complaint.
    await first.waitFor('!S.chatSaveFailed && chatSaving === null && chatQueued === null', 30000);
    assert.equal(await first.exec(`return document.getElementById('toast').classList.contains('show') ? document.getElementById('toast').textContent : '';`), '');
    assert.equal(readdirSync(folder).filter((f) => /^[\w-]+\.json$/.test(f) && f !== 'index.json').length, 4);
    assert.equal(JSON.parse(readFileSync(join(folder, 'index.json'), 'utf8')).order.length, 4);
    await first.quit();
  } finally {
    await first.close({ keepHome: true });
  }
  const again = await Session.start({ width: 1120, height: 720, home });
  try {
    await again.waitFor('typeof S === "object" && S.chatStore === "ready"', 30000);
    const got = await again.exec(`return S.chats.map((c) => ({ title: c.title, q: c.messages[0] && c.messages[0].content,
      a: c.messages[1] && c.messages[1].content, done: c.messages[1] && c.messages[1].done }));`);
    assert.deepEqual(got.map((c) => c.title), ['对话 D', '对话 C', '对话 B', '对话 A']);
    for (const c of got) {
      const name = c.title.slice(-1);
      assert.equal(c.q, '对话 ' + name);
      assert.equal(c.done, true, name);
      assert.equal(c.a.length, want[name].length, name + ' whole');
      assert.equal(c.a, want[name], name);
    }
    // Each opens, bounded on screen.
    await again.exec(`S.chatId = S.chats[1].id; go('chat'); return null;`);
    await again.waitFor(`/还有 \\d+ 字没有显示/.test(document.getElementById('msgs').textContent)`, 10000);
    await again.shot('chat-store-c-after-restart.png');
  } finally {
    await again.close();
  }
});

test('a window closed right after a long answer ends keeps the whole answer for the next start', async () => {
  const first = await Session.start({ width: 1120, height: 720, prepare: providers });
  const home = first.home;
  const want = BIG.text();
  try {
    await first.waitFor('typeof S === "object" && S.chatStore === "ready"', 15000);
    await ask(first, 'text', '关窗前的长回答');
    // Closed with the close button as soon as the answer is over, while its
    // save is still under way.
    await first.quit();
  } finally {
    await first.close({ keepHome: true });
  }
  const again = await Session.start({ width: 1120, height: 720, home });
  try {
    await again.waitFor('typeof S === "object" && S.chatStore === "ready"', 30000);
    const c = await again.exec(`const c = S.chats.find((x) => x.title === '关窗前的长回答'); const m = c && c.messages[1];
      return m && { n: m.content.length, same: m.content === arguments[0], done: m.done, unfinished: !!m.unfinished };`, [want]);
    assert.ok(c, 'the chat is there after the restart');
    assert.deepEqual(c, { n: want.length, same: true, done: true, unfinished: false });
  } finally {
    await again.close();
  }
});

test('a chats folder the program may not read is never taken for an empty one', async () => {
  // Three stored chats, the folder made unreadable, and the program run
  // without the capabilities that let root read anything.
  const ids = ['ca', 'cb', 'cc'];
  const dir = mkdtempSync(join(tmpdir(), 'sx-nodac-'));
  const wrapper = join(dir, 'sarvenix');
  writeFileSync(wrapper, '#!/bin/sh\nexec setpriv --bounding-set -dac_override,-dac_read_search ' +
    JSON.stringify(resolve(process.env.SARVENIX_BIN || 'build/sarvenix')) + ' "$@"\n', { mode: 0o755 });
  let folder;
  const prepare = (home) => {
    folder = join(home, 'data', 'Sarvenix', 'chats');
    mkdirSync(folder, { recursive: true });
    for (const id of ids) {
      writeFileSync(join(folder, id + '.json'), JSON.stringify({ id, title: '存着的 ' + id,
        messages: [{ role: 'user', content: '问' }, { role: 'assistant', content: '答', done: true }] }));
    }
    writeFileSync(join(folder, 'index.json'), JSON.stringify({ order: ids }));
    chmodSync(folder, 0o000);
  };
  const s = await Session.start({ width: 1120, height: 720, prepare, binOverride: wrapper });
  try {
    await s.waitFor('typeof S === "object" && S.chatStore !== "loading"', 15000);
    assert.equal(await s.exec('return S.chatStore;'), 'failed');
    // The Chat page says why, and no save goes out, not even at the close.
    await s.exec(`go('chat'); return null;`);
    const banner = await s.text('.chat-store-failed');
    assert.match(banner, /^对话记录没读出来，为了不覆盖它们，暂时不保存：没有权限读取 /);
    assert.equal(await s.execAsync('return await flushChats();'), false);
  } finally {
    await s.close({ keepHome: true });
    rmSync(dir, { recursive: true, force: true });
  }
  try {
    // The folder as the user left it: its mode, and every chat.
    assert.equal(statSync(folder).mode & 0o777, 0);
    chmodSync(folder, 0o700);
    assert.deepEqual(readdirSync(folder).sort(), ['ca.json', 'cb.json', 'cc.json', 'index.json']);
  } finally {
    chmodSync(folder, 0o700);
    rmSync(s.home, { recursive: true, force: true });
  }
});

test('chats kept by an earlier version in the web view move to the data folder', async () => {
  const first = await Session.start({ width: 1120, height: 720, prepare: providers });
  const home = first.home;
  try {
    await first.waitFor('typeof S === "object" && S.chatStore === "ready"', 15000);
    // As an earlier version left them; then the page starts again.
    await first.exec(`localStorage.setItem('chats', JSON.stringify([
      { id: 'm1', title: '旧对话一', messages: [{ role: 'user', content: '问' }, { role: 'assistant', content: '答', done: true }] },
      { id: 'm2', title: '旧对话二', messages: [{ role: 'user', content: '写到一半' }, { role: 'assistant', content: '半', done: false }] }]));
      location.reload(); return null;`);
    await new Promise((r) => setTimeout(r, 1000));
    await first.waitFor('typeof S === "object" && S.chatStore === "ready" && localStorage.getItem("chats") === null', 20000);
    assert.deepEqual(await first.exec('return S.chats.map((c) => c.title);'), ['旧对话一', '旧对话二']);
    await first.quit();
  } finally {
    await first.close({ keepHome: true });
  }
  const again = await Session.start({ width: 1120, height: 720, home });
  try {
    await again.waitFor('typeof S === "object" && S.chatStore === "ready"', 15000);
    assert.deepEqual(await again.exec('return S.chats.map((c) => [c.title, c.messages[1].content, c.messages[1].done]);'),
      [['旧对话一', '答', true], ['旧对话二', '半', true]]);
  } finally {
    await again.close();
  }
});

test('an answer holding halves of emoji (lone UTF-16 surrogates) comes back after a restart with the chat', async () => {
  // What a JavaScript server's JSON.stringify sends for an emoji it cut in two.
  const said = '前\ud800后 \udc00 中 😀 末\udbff';
  const cut = await startProvider({ agent: () => ({ content: said }) });
  const first = await Session.start({ width: 1120, height: 720, prepare: (home) => writeProviders(home, [
    { id: 'cut', name: 'cut', base_url: cut.url + '/agent/v1', key: 'k', model: 'm' }]) });
  const home = first.home;
  let shown;
  try {
    await first.waitFor('typeof S === "object" && S.chatStore === "ready"', 15000);
    await ask(first, 'cut', '半个表情');
    shown = await first.exec('return curChat().messages[1].content;');
    assert.equal(shown, said);
    await first.waitFor('!S.chatSaveFailed && chatSaving === null && chatQueued === null', 30000);
    await first.quit();
  } finally {
    await first.close({ keepHome: true });
    await cut.close();
  }
  const again = await Session.start({ width: 1120, height: 720, home });
  try {
    await again.waitFor('typeof S === "object" && S.chatStore === "ready"', 30000);
    const got = await again.exec(`return { n: S.chats.length, a: S.chats[0] && S.chats[0].messages[1].content,
      toast: document.getElementById('toast').classList.contains('show') ? document.getElementById('toast').textContent : '' };`);
    // Kept as written, or with U+FFFD for each lone half; never set aside.
    assert.deepEqual({ n: got.n, toast: got.toast }, { n: 1, toast: '' });
    assert.ok([said, '前\ufffd后 \ufffd 中 😀 末\ufffd'].includes(got.a), JSON.stringify(got.a));
  } finally {
    await again.close();
  }
});

test('a chat file with a byte-order mark or a byte that is no UTF-8 stays listed, and a damaged index is copied before it is written anew', async () => {
  let folder;
  const chatText = (id, content) => JSON.stringify({ id, title: '存着的 ' + id, messages: [{ role: 'user', content }] });
  const damaged = Buffer.from('this is { not json');
  const [head, tail] = chatText('iv', '坏@字节').split('@');
  const invalid = Buffer.concat([Buffer.from(head), Buffer.from([0xff]), Buffer.from(tail)]);
  const prepare = (home) => {
    folder = join(home, 'data', 'Sarvenix', 'chats');
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, 'bo.json'), Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from(chatText('bo', '编辑器存的'))]));
    writeFileSync(join(folder, 'iv.json'), invalid);
    writeFileSync(join(folder, 'index.json'), damaged);
  };
  const s = await Session.start({ width: 1120, height: 720, prepare });
  const home = s.home;
  try {
    await s.waitFor('typeof S === "object" && S.chatStore === "ready"', 15000);
    const got = await s.exec(`return { ids: S.chats.map((c) => c.id).sort(), iv: chatById('iv').messages[0].content,
      toast: document.getElementById('toast').textContent };`);
    assert.deepEqual(got.ids, ['bo', 'iv']);
    assert.equal(got.iv, '坏\ufffd字节');
    assert.match(got.toast, /有 1 个对话文件里有坏掉的字节，已显示成 �；原来的文件另存了一份在 /);
    assert.match(got.toast, /对话列表的顺序文件坏了，对话按时间排列；原来的文件另存了一份在 /);
    // Saved at once: the order anew and the chat as read; each original kept as it was.
    await s.waitFor('!S.chatSaveFailed && chatSaving === null && chatQueued === null && chatDirty.size === 0', 30000);
    const copy = (of) => readdirSync(folder).filter((n) => n.startsWith(of + '.unreadable-'));
    assert.equal(copy('index').length, 1);
    assert.deepEqual(readFileSync(join(folder, copy('index')[0])), damaged);
    assert.equal(copy('iv').length, 1);
    assert.deepEqual(readFileSync(join(folder, copy('iv')[0])), invalid);
    assert.deepEqual(JSON.parse(readFileSync(join(folder, 'index.json'), 'utf8')).order.sort(), ['bo', 'iv']);
    assert.equal(JSON.parse(readFileSync(join(folder, 'iv.json'), 'utf8')).messages[0].content, '坏\ufffd字节');
    await s.quit();
  } finally {
    await s.close({ keepHome: true });
  }
  // The next start reads them plain: nothing to tell.
  const again = await Session.start({ width: 1120, height: 720, home });
  try {
    await again.waitFor('typeof S === "object" && S.chatStore === "ready"', 30000);
    const got = await again.exec(`return { n: S.chats.length,
      toast: document.getElementById('toast').classList.contains('show') ? document.getElementById('toast').textContent : '' };`);
    assert.deepEqual(got, { n: 2, toast: '' });
    assert.equal(readdirSync(folder).filter((n) => n.includes('.unreadable-')).length, 2);
  } finally {
    await again.close();
  }
});

test('a chat whose answer nests 100,000 lists deep opens without it, told once, its file kept as it was; a step nested 40 deep leaves its answer whole, a question its words; an answer that is a number is shown and not told', async () => {
  const deep = '['.repeat(100000) + ']'.repeat(100000);
  const text = `{"title":"深","messages":[{"role":"user","content":"问"},{"role":"assistant","done":true,"content":${deep}}]}`;
  const args = `{"title":"参数","messages":[{"role":"user","content":"列出文件"},{"role":"assistant","done":true,"content":"找到三个文件",` +
    `"steps":[{"name":"list_files","label":"列出文件","status":"done","result":"a b c","args":${'['.repeat(40) + ']'.repeat(40)}}]}]}`;
  const parts = `{"title":"图文","messages":[{"role":"user","content":[{"type":"text","text":"这张图里有什么"},` +
    `{"type":"image_url","image_url":{"url":${'['.repeat(40) + ']'.repeat(40)}}}]},{"role":"assistant","done":true,"content":"一只猫"}]}`;
  const number = `{"title":"数","messages":[{"role":"user","content":"几"},{"role":"assistant","done":true,"content":12345}]}`;
  let folder;
  const prepare = (home) => {
    folder = join(home, 'data', 'Sarvenix', 'chats');
    mkdirSync(folder, { recursive: true });
    writeFileSync(join(folder, 'old.json'), JSON.stringify({ title: '旧', messages: [{ role: 'user', content: '旧问题' }] }));
    writeFileSync(join(folder, 'deep.json'), text);
    writeFileSync(join(folder, 'args.json'), args);
    writeFileSync(join(folder, 'parts.json'), parts);
    writeFileSync(join(folder, 'number.json'), number);
    writeFileSync(join(folder, 'index.json'), JSON.stringify({ order: ['deep', 'old', 'args', 'parts', 'number'] }));
  };
  const s = await Session.start({ width: 1120, height: 720, prepare });
  try {
    await s.waitFor('typeof S === "object" && S.chatStore === "ready"', 30000);
    const told = await s.exec(`return document.getElementById('toast').textContent;`);
    assert.match(told, /^有 3 个对话里有显示不了的内容，已略过；原来的文件另存了一份在 /);
    // The newest chat is the one the page opens; every chat can be reached.
    await s.exec(`go('chat'); return null;`);
    await s.waitFor(`S.page === 'chat' && document.querySelector('#msgs .msg.user')`, 10000);
    assert.equal(await s.exec('return [S.chatId, document.querySelector("#msgs .msg.user .bubble").textContent];').then((r) => r.join(' ')), 'deep 问');
    await s.click('.chat-item[data-id="old"]');
    await s.waitFor(`S.chatId === 'old' && document.querySelector('#msgs .msg.user .bubble').textContent === '旧问题'`, 10000);
    // The answer whose step held the deep arguments reads whole, its step with it.
    await s.click('.chat-item[data-id="args"]');
    await s.waitFor(`S.chatId === 'args' && document.querySelector('#msgs .msg.ai .md') &&
      document.querySelector('#msgs .msg.ai .md').textContent.trim() === '找到三个文件'`, 10000);
    assert.equal(await s.text('#msgs .msg.ai .step summary'), '✓ 列出文件 完成');
    await s.shot('chat-store-deep-step.png');
    // The question keeps its words beside the part nested too deep.
    await s.click('.chat-item[data-id="parts"]');
    await s.waitFor(`S.chatId === 'parts' && document.querySelector('#msgs .msg.user .bubble') &&
      document.querySelector('#msgs .msg.user .bubble').textContent.includes('这张图里有什么')`, 10000);
    await s.waitFor('!S.chatSaveFailed && chatSaving === null && chatQueued === null && !chatDirty.size', 30000);
  } finally {
    await s.close({ keepHome: true });
  }
  try {
    for (const [id, was] of [['deep', text], ['args', args], ['parts', parts], ['number', number]]) {
      const copies = readdirSync(folder).filter((n) => n.startsWith(id + '.unreadable-'));
      assert.equal(copies.length, 1, id);
      assert.equal(readFileSync(join(folder, copies[0]), 'utf8'), was, id);
    }
    // Saved again without the parts the page could not show, every message kept.
    const saved = (id) => JSON.parse(readFileSync(join(folder, id + '.json'), 'utf8')).messages;
    assert.deepEqual(saved('deep').map((m) => [m.role, m.content]), [['user', '问'], ['assistant', undefined]]);
    assert.deepEqual(saved('args').map((m) => m.content), ['列出文件', '找到三个文件']);
    assert.deepEqual(saved('args')[1].steps, [{ name: 'list_files', label: '列出文件', status: 'done', result: 'a b c' }]);
    assert.deepEqual(saved('parts').map((m) => m.content), ['[{"type":"text","text":"这张图里有什么"},{"type":"image_url"}]', '一只猫']);
    assert.deepEqual(saved('number').map((m) => m.content), ['几', '12345']);
  } finally {
    rmSync(s.home, { recursive: true, force: true });
  }
});

// An index.json of a gigabyte (NUL bytes, as a file system can leave after a
// crash; sparse here, so the test takes no disk) holds no order: the chats
// list within seconds, newest first, without the program reading it into
// memory or writing a second gigabyte beside it.
test('a 1 GiB index of NUL bytes keeps no chat out of sight and is moved aside, not copied', async () => {
  const GiB = 2 ** 30;
  let folder;
  const prepare = (home) => {
    folder = join(home, 'data', 'Sarvenix', 'chats');
    mkdirSync(folder, { recursive: true });
    const now = Date.now() / 1000;
    for (const [id, age] of [['older', 7200], ['newer', 3600]]) {
      writeFileSync(join(folder, id + '.json'), JSON.stringify({ title: '存着的 ' + id, messages: [{ role: 'user', content: '问 ' + id }] }));
      utimesSync(join(folder, id + '.json'), now - age, now - age);
    }
    writeFileSync(join(folder, 'index.json'), '');
    truncateSync(join(folder, 'index.json'), GiB);
  };
  const s = await Session.start({ width: 1120, height: 720, prepare });
  const home = s.home;
  try {
    await s.waitFor('typeof S === "object" && S.chatStore !== "loading"', 10000);
    const got = await s.exec(`return { store: S.chatStore, ids: S.chats.map((c) => c.id), toast: document.getElementById('toast').textContent };`);
    assert.deepEqual({ store: got.store, ids: got.ids }, { store: 'ready', ids: ['newer', 'older'] });
    assert.match(got.toast, /对话列表的顺序文件坏了，对话按时间排列；原来的文件另存了一份在 /);
    await s.waitFor('!S.chatSaveFailed && chatSaving === null && chatQueued === null && chatDirty.size === 0', 30000);
    // The program never held the gigabyte.
    const [program] = programOf(s);
    assert.ok(program, 'the program runs');
    const peak = Number(/VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${program.pid}/status`, 'utf8'))[1]);
    assert.ok(peak < 512 * 1024, `peak memory ${peak} kB`);
    await s.quit();
  } finally {
    await s.close({ keepHome: true });
  }
  try {
    // One file of that size, the one that was there (still sparse); the order written anew.
    const large = readdirSync(folder).filter((n) => statSync(join(folder, n)).size >= GiB);
    assert.equal(large.length, 1);
    assert.match(large[0], /^index\.unreadable-\d+\.json$/);
    assert.ok(statSync(join(folder, large[0])).blocks * 512 < 1024 * 1024, 'no disk taken');
    assert.deepEqual(JSON.parse(readFileSync(join(folder, 'index.json'), 'utf8')).order, ['newer', 'older']);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
});
