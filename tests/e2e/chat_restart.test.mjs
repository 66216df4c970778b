// The chat as a user leaves it: a long answer with a table and a link ends
// in view, whole; a window closed with its close button while an answer
// streams keeps the question and the part of the answer that had arrived,
// for the next start; an answer that just ended is kept whole however often
// the program is told to end, and reaches the disk soon enough to outlast a
// kill.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { Session, BIN, processesOf, programOf, statFields, waitFor, writeProviders } from './harness.mjs';
import { startProvider, BIG, prose } from '../apis/standin_provider.mjs';

let prov;
before(async () => { prov = await startProvider(); });
after(async () => { if (prov) await prov.close(); });

const providers = (home) => writeProviders(home, [
  { id: 'long', name: '长', base_url: prov.url + '/long/v1', key: 'k', model: 'm' },
  { id: 'slow', name: '慢', base_url: prov.url + '/slow/v1', key: 'k', model: 'm' },
  { id: 'text', name: '大', base_url: prov.url + '/big/text/v1', key: 'k', model: 'm' },
  { id: 'mb1', name: '1 MB', base_url: prov.url + '/prose/1000000/v1', key: 'k', model: 'm' },
  { id: 'mb5', name: '5 MB', base_url: prov.url + '/prose/5000000/v1', key: 'k', model: 'm' },
]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const shot = async (s, name) => {
  if (process.env.SX_SHOT_DIR) writeFileSync(join(process.env.SX_SHOT_DIR, name), Buffer.from(await s.screenshot(), 'base64'));
};
async function ask(s, provider, question) {
  await s.execAsync(`await loadApis(); S.src = { type: 'api', id: ${JSON.stringify(provider)}, model: '' };
    S.chats = []; S.chatId = null; go('chat'); return null;`);
  await s.type('#msgInput', question);
  await s.click('.composer .send');
}

test('a finished long answer shows its end, its table whole and its link working', async () => {
  const s = await Session.start({ width: 1120, height: 720, prepare: providers });
  try {
    await s.waitFor('typeof S === "object" && typeof go === "function"');
    await ask(s, 'long', '比较三款显卡');
    await s.waitFor('!S.streaming && curChat().messages.length === 2 && curChat().messages[1].done', 20000);
    await s.waitFor(`document.querySelector('#msgs .msg.ai .msg-acts')`, 5000);
    // The parts near the end take their height as they come into view: the
    // list follows them to its end.
    await s.waitFor(`(() => { const l = document.getElementById('msgs'); return l.scrollHeight - l.scrollTop - l.clientHeight <= 2; })()`, 3000).catch(() => {});
    const view = await s.exec(`const l = document.getElementById('msgs');
      const acts = document.querySelector('#msgs .msg.ai .msg-acts').getBoundingClientRect();
      const box = l.getBoundingClientRect();
      const table = document.querySelector('#msgs .md table');
      const a = document.querySelector('#msgs .md a');
      return { gap: l.scrollHeight - l.scrollTop - l.clientHeight, actsIn: acts.bottom <= box.bottom + 1 && acts.top >= box.top,
        tableScroll: getComputedStyle(table).overflowX, href: a && a.getAttribute('href'), text: a && a.textContent,
        stats: document.querySelector('#msgs .msg.ai').textContent.includes('最后一行') };`);
    await shot(s, 'chat-long-answer-end.png');
    // Pinned to the end: the last line, the statistics and the buttons are in view.
    assert.ok(view.gap <= 2, 'scrolled to the end: ' + view.gap);
    assert.equal(view.actsIn, true);
    assert.equal(view.stats, true);
    // Numbers stay on one line; a wide table scrolls sideways instead. (A
    // part of the answer out of view is laid out once it comes into view.)
    const cellLines = await s.execAsync(`document.querySelector('#msgs .md table').scrollIntoView({ block: 'center' });
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const cell = [...document.querySelectorAll('#msgs td')].find((td) => td.textContent === '16384');
      const r = document.createRange(); r.selectNodeContents(cell);
      return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size;`);
    assert.equal(cellLines, 1);
    assert.equal(view.tableScroll, 'auto');
    assert.deepEqual([view.href, view.text], ['https://example.com/api/`v1`/chat', '文档']);
    await shot(s, 'chat-long-answer-table.png');
  } finally {
    await s.close();
  }
});

test('a window closed while an answer streams keeps the question and the partial answer', async () => {
  const first = await Session.start({ width: 1120, height: 720, prepare: providers });
  const home = first.home;
  try {
    await first.waitFor('typeof S === "object" && typeof go === "function"');
    await ask(first, 'slow', '关窗之前的问题');
    await first.waitFor(`S.streaming && /第5段/.test(curChat().messages[1].content)`, 15000);
    // What the page has saved so far (at most a couple of seconds behind the stream).
    const folder = join(home, 'data', 'Sarvenix', 'chats');
    const saved = () => readdirSync(folder).some((f) => f.endsWith('.json') && /第3段/.test(readFileSync(join(folder, f), 'utf8')));
    await waitFor(() => existsSync(folder) && saved(), 10000, 'the partial answer in the data folder');
    // Closed for real, mid-answer: the program ends (and its engine and
    // relay with it) rather than streaming on behind a closed session.
    assert.equal(await first.exec('return S.streaming;'), true);
    await first.quit();
  } finally {
    await first.close({ keepHome: true });
  }
  const again = await Session.start({ width: 1120, height: 720, home });
  try {
    await again.waitFor('typeof S === "object" && S.chatStore === "ready"');
    const c = await again.exec(`const c = S.chats[0]; return c && { title: c.title, q: c.messages[0].content,
      a: c.messages[1] && c.messages[1].content, done: c.messages[1] && c.messages[1].done, n: S.chats.length };`);
    assert.ok(c, 'the chat is there after the restart');
    assert.equal(c.title, '关窗之前的问题');
    assert.equal(c.q, '关窗之前的问题');
    assert.match(c.a, /^第0段 第1段 第2段 第3段/);
    assert.equal(c.done, true);
    await again.exec(`go('chat'); return null;`);
    await again.waitFor(`/第3段/.test(document.getElementById('msgs').textContent)`, 5000);
    // Plainly marked as cut.
    assert.match(await again.text('#msgs .msg.ai .meta'), /这个回答没写完/);
  } finally {
    await again.close();
  }
});

for (const signal of ['SIGTERM', 'SIGHUP', 'SIGINT']) {
  test(`${signal} right after a long answer ends keeps the answer whole`, async () => {
    const want = BIG.text();
    const first = await Session.start({ width: 1120, height: 720, prepare: providers });
    const home = first.home;
    try {
      await first.waitFor('typeof S === "object" && S.chatStore === "ready"', 15000);
      await ask(first, 'text', '写很长的回答');
      await first.waitFor('!S.streaming && curChat().messages.length === 2 && curChat().messages[1].done', 120000);
      // Asked to stop at once: megabytes of the answer are still to be saved.
      const [program] = programOf(first);
      assert.ok(program, 'the program is found');
      process.kill(program.pid, signal);
      await waitFor(() => !programOf(first).length, 20000, 'the program to end');
      first.url = null;
    } finally {
      await first.close({ keepHome: true });
    }
    const again = await Session.start({ width: 1120, height: 720, home });
    try {
      await again.waitFor('typeof S === "object" && S.chatStore === "ready"', 30000);
      const got = await again.exec(`const m = S.chats[0] && S.chats[0].messages[1];
        return m && { len: m.content.length, end: m.content.slice(-300), unfinished: !!m.unfinished };`);
      assert.ok(got, 'the chat is there after the restart');
      assert.deepEqual(got, { len: want.length, end: want.slice(-300), unfinished: false });
    } finally {
      await again.close();
    }
  });
}

// The one chat file of a session's data folder, as the disk holds it.
function storedChat(home) {
  const folder = join(home, 'data', 'Sarvenix', 'chats');
  const files = existsSync(folder) ? readdirSync(folder).filter((f) => f.endsWith('.json') && f !== 'index.json') : [];
  assert.equal(files.length, 1, 'one chat file: ' + (files.join(', ') || 'no chat was saved'));
  return JSON.parse(readFileSync(join(folder, files[0]), 'utf8'));
}

// The answer is on the disk whole and done.
function storedWhole(home, want) {
  const stored = storedChat(home).messages[1];
  assert.deepEqual({ len: stored.content.length, same: stored.content === want, done: stored.done },
    { len: want.length, same: true, done: true }, 'the answer on the disk');
}

// Told to end again while the closing save runs (a second Ctrl+C, a session
// that ends its programs with more than one signal), or killed outright
// half a second after the answer's end, or later, once the first save begun
// at its end is answered (a busy machine may not meet the half second, and
// that save is what must hold the answer whole): the answer that just ended
// is whole on the disk and in the page after a restart. Started with
// nohup, as people start a window that is to outlive its terminal, the
// hang-up a closing terminal sends its jobs goes by, and a polite stop
// still ends the program with its closing save. [what, provider, size, how
// it ends, started with nohup]
const twice = (signal, gap) => async (pid) => {
  process.kill(pid, signal);
  await sleep(gap);
  try { process.kill(pid, signal); } catch (_) { /* already gone */ }
};
const endings = [
  ['two SIGTERMs 50 ms apart right after a 1 MB answer ends', 'mb1', 1000000, twice('SIGTERM', 50)],
  ['SIGINT twice right after a 5 MB answer ends', 'mb5', 5000000, twice('SIGINT', 100)],
  ['SIGKILL half a second after a 5 MB answer ends, its save answered', 'mb5', 5000000, async (pid, endedAt, s) => {
    await s.waitFor('window.__endSaved !== undefined', 60000);
    await sleep(Math.max(0, endedAt + 500 - Date.now()));
    process.kill(pid, 'SIGKILL');
  }],
  ['a hang-up, then SIGTERM, right after a 1 MB answer ends in a start with nohup', 'mb1', 1000000, async (pid, endedAt, s) => {
    // Ignored, a signal is dropped as it is sent: it never arrives, however
    // busy the machine.
    const ignored = BigInt('0x' + /^SigIgn:\s*([0-9a-f]+)$/m.exec(readFileSync(`/proc/${pid}/status`, 'latin1'))[1]);
    assert.equal(ignored & 1n, 1n, 'SIGHUP is ignored');
    process.kill(pid, 'SIGHUP');
    assert.ok((await s.invoke('get_settings')).ok, 'the program answers after the hang-up');
    process.kill(pid, 'SIGTERM');
  }, true],
];
// The program started through nohup, from a folder removed with the test.
function withNohup() {
  const dir = mkdtempSync(join(tmpdir(), 'sx-nohup-'));
  const bin = join(dir, 'sarvenix');
  writeFileSync(bin, `#!/bin/sh\nexec nohup ${JSON.stringify(BIN)} "$@"\n`, { mode: 0o755 });
  return { bin, done: () => rmSync(dir, { recursive: true, force: true }) };
}
for (const [what, provider, size, end, nohup] of endings) {
  test(`${what} keeps the answer whole on the disk and in the page`, async () => {
    const want = prose(size);
    const wrapper = nohup ? withNohup() : null;
    const first = await Session.start({ width: 1120, height: 720, prepare: providers, binOverride: wrapper && wrapper.bin })
      .finally(() => wrapper && wrapper.done());
    const home = first.home;
    try {
      await first.waitFor('typeof S === "object" && S.chatStore === "ready"', 15000);
      // The moment the answer is over, as the page has it: the end of an
      // answer is where the page saves it. The first save begun from then on
      // says how it went in __endSaved.
      await first.exec(`const save = saveChats; window.__endedAt = 0;
        saveChats = (c, ...rest) => { const m = c && c.messages && c.messages[1];
          if (!window.__endedAt && m && m.done && !S.streaming) window.__endedAt = Date.now(); return save(c, ...rest); };
        const write = writeChats; let begun = false;
        writeChats = () => { const run = write();
          if (window.__endedAt && !begun) { begun = true; run.then((ok) => { window.__endSaved = ok; }); } return run; };
        return null;`);
      await ask(first, provider, '回答之后立刻结束');
      await first.waitFor('window.__endedAt > 0', 120000);
      const endedAt = await first.exec('return window.__endedAt;');
      const [program] = programOf(first);
      assert.ok(program, 'the program is found');
      await end(program.pid, endedAt, first);
      await waitFor(() => !programOf(first).length, 20000, 'the program to end');
      first.url = null;
    } finally {
      await first.close({ keepHome: true });
    }
    storedWhole(home, want);
    const again = await Session.start({ width: 1120, height: 720, home });
    try {
      await again.waitFor('typeof S === "object" && S.chatStore === "ready"', 30000);
      const got = await again.exec(`const m = S.chats[0] && S.chats[0].messages[1];
        return m && { len: m.content.length, same: m.content === arguments[0], unfinished: !!m.unfinished };`, [want]);
      assert.deepEqual(got, { len: want.length, same: true, unfinished: false }, 'the answer in the page');
    } finally {
      await again.close();
    }
  });
}

// A page that never finishes its last save (stuck in a loop) does not keep
// the program from ending, however often it is told to: the save's bound
// of a few seconds still holds.
test('a stuck page does not keep the program from ending when it is told twice', async () => {
  const s = await Session.start({ width: 1120, height: 720 });
  try {
    await s.waitFor('typeof S === "object" && S.chatStore === "ready"', 15000);
    // The page asks the stand-in (and waits for its answer) in the same
    // task that then loops: once the stand-in has seen that request, the
    // page can do nothing else before its loop is over.
    await s.exec(`const url = arguments[0];
      setTimeout(() => { try { const x = new XMLHttpRequest(); x.open('GET', url, false); x.send(); } catch (_) { /* refused: still asked */ }
        const e = Date.now() + 120000; while (Date.now() < e) {} }, 200); return null;`, [prov.url + '/stuck-begun/v1/models'])
      .catch(() => { /* the driver's answer may come only after the loop: the stand-in tells */ });
    await waitFor(() => prov.requests.some((r) => r.url.startsWith('/stuck-begun/')), 30000, 'the page to begin its loop');
    const [program] = programOf(s);
    await twice('SIGTERM', 50)(program.pid);
    // Far less than the page's two minutes in its loop.
    await waitFor(() => !programOf(s).length, 20000, 'the program to end while its page is stuck');
    s.url = null;
  } finally {
    await s.close();
  }
});

// While the chats cannot be saved, the close button asks before the window
// closes (closing then loses them); the answer decides, and a stop asked
// from outside asks nobody.
test('the close button asks while saves fail; keeping the window keeps it, closing or a signal ends', async () => {
  const s = await Session.start({ width: 1120, height: 720 });
  const xenv = { ...process.env, DISPLAY: s.x.display };
  const wmClose = (id) => execFileSync(join(s.bin, '..', 'tests', 'shell', 'wm_close'), [id], { env: xenv, timeout: 5000 });
  const others = () => s.otherWindows();
  const failing = `S.chatSaveFailed = '对话没能保存：设备上没有空间'; return null;`;
  try {
    await s.waitFor('typeof S === "object" && S.chatStore === "ready"', 15000);
    await s.exec(failing);
    // Asked, and kept: the question stays up past the page's time to
    // answer, and closing it keeps the window and the program.
    wmClose(s.xwin().id);
    await waitFor(() => others().length === 1, 10000, 'the question before closing');
    await new Promise((r) => setTimeout(r, 4000));
    assert.equal(others().length, 1, 'the question waits for its answer');
    wmClose(others()[0]);
    await waitFor(() => others().length === 0, 5000, 'the question to go');
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(programOf(s).length, 1, 'the program runs on');
    assert.equal(await s.exec('return document.visibilityState;'), 'visible');
    // Asked again, and a stop from outside ends the program anyway.
    wmClose(s.xwin().id);
    await waitFor(() => others().length === 1, 10000, 'the question again');
    process.kill(programOf(s)[0].pid, 'SIGTERM');
    await waitFor(() => !programOf(s).length, 20000, 'the program to end on SIGTERM');
    s.url = null;
  } finally {
    await s.close();
  }
  // Saves that work again ask nothing; a "close anyway" closes.
  for (const setup of ['S.chatSaveFailed = false; return null;',
    `S.chatSaveFailed = '对话没能保存：设备上没有空间'; window.confirm = async () => true; return null;`]) {
    const t = await Session.start({ width: 1120, height: 720 });
    try {
      await t.waitFor('typeof S === "object" && S.chatStore === "ready"', 15000);
      await t.exec(setup);
      await t.quit();
      t.url = null;
    } finally {
      await t.close();
    }
  }
});

// Started from an interactive bash as people start it, the program is one
// of the shell's jobs, and a shell signals a job's whole process group: the
// hang-up it passes on when its terminal closes, Ctrl+C in the foreground.
// The page's processes are not in that group: they live until the program
// has made its closing save from the page. Every save of the page waits
// for the close from the question on, so what is on the disk afterwards can
// only come from that last save. [what, command line, provider, cut
// mid-way, how the job is told to end]
const closeTerminal = (s) => s.terminal.close();
const fromShell = [
  ['`sarvenix &`, the terminal closed right after a 1 MB answer ends', '{bin} &', 'mb1', false, closeTerminal],
  ['`sarvenix &`, the terminal closed while an answer streams', '{bin} &', 'slow', true, closeTerminal],
  ['`nohup sarvenix` in the foreground, Ctrl+C right after a 1 MB answer ends', 'nohup {bin}', 'mb1', false,
    (s) => s.terminal.type('\x03')],
];
const HOLD_SAVES = `const write = writeChats;
  writeChats = async () => { while (!chatClosing) await new Promise((r) => setTimeout(r, 10)); return write(); };
  return null;`;
for (const [what, line, provider, cut, end] of fromShell) {
  test(`${what}: what the page showed is on the disk and in the page after a restart`, async () => {
    const first = await Session.start({ width: 1120, height: 720, prepare: providers, shell: line });
    const home = first.home;
    let shown;
    try {
      await first.waitFor('typeof S === "object" && S.chatStore === "ready"', 15000);
      await first.exec(HOLD_SAVES);
      await ask(first, provider, '从终端启动');
      await first.waitFor(cut ? 'S.streaming && /第20段/.test(curChat().messages[1].content)'
        : '!S.streaming && curChat().messages.length === 2 && curChat().messages[1].done', 120000);
      shown = await first.exec('return curChat().messages[1].content;');
      await end(first);
      await waitFor(() => !programOf(first).length, 20000, 'the program to end');
      first.url = null;
    } finally {
      await first.close({ keepHome: true });
    }
    const stored = storedChat(home).messages[1];
    assert.ok(stored.content.startsWith(shown), `the answer on the disk holds the ${shown.length} characters shown: it has ${stored.content.length}`);
    if (!cut) assert.deepEqual({ len: stored.content.length, done: stored.done }, { len: shown.length, done: true });
    const again = await Session.start({ width: 1120, height: 720, home });
    try {
      await again.waitFor('typeof S === "object" && S.chatStore === "ready"', 30000);
      const got = await again.exec(`const m = S.chats[0] && S.chats[0].messages[1];
        return m && { kept: m.content.startsWith(arguments[0]), unfinished: !!m.unfinished };`, [shown]);
      assert.deepEqual(got, { kept: true, unfinished: cut }, 'the answer in the page');
    } finally {
      await again.close();
    }
  });
}


test('`nohup sarvenix &` outlives its closed terminal with a working window, then saves and ends on SIGTERM', async () => {
  const want = prose(1000000);
  const first = await Session.start({ width: 1120, height: 720, prepare: providers, shell: 'nohup {bin} &' });
  const home = first.home;
  try {
    await first.waitFor('typeof S === "object" && S.chatStore === "ready"', 15000);
    // The job's group: the one bash made for the process it started, as
    // bash names it.
    first.terminal.type('echo "JOB=$!"\n');
    await waitFor(() => /JOB=\d+/.test(first.terminal.out), 10000, 'the shell to name its job');
    const job = Number(statFields(Number(/JOB=(\d+)/.exec(first.terminal.out)[1]))[2]);
    const page = processesOf(home).filter((p) => /WebKit(Web|Network)Process/.test(p.cmd));
    assert.ok(page.length >= 2, 'the page\'s processes are found');
    assert.deepEqual(page.filter((p) => Number(statFields(p.pid)[2]) === job).map((p) => p.cmd), [], 'no process of the page is in the job\'s group');
    await first.terminal.close();
    await waitFor(() => !processesOf(home).some((p) => /bash --norc/.test(p.cmd)), 15000, 'the shell to pass on the hang-up and end');
    // The window still answers, a whole new answer.
    await first.exec(HOLD_SAVES);
    await ask(first, 'mb1', '终端关了以后');
    await first.waitFor('!S.streaming && curChat().messages.length === 2 && curChat().messages[1].done', 120000);
    assert.equal(programOf(first).length, 1, 'the program runs on');
    // As `kill %1` would have told it.
    process.kill(-job, 'SIGTERM');
    await waitFor(() => !programOf(first).length, 20000, 'the program to end on SIGTERM');
    first.url = null;
  } finally {
    await first.close({ keepHome: true });
  }
  storedWhole(home, want);
});
