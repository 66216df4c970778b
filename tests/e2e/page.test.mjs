// The page shell in the real window: navigation, redraws, keys, dialogs and
// the toasts of failed commands.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Session } from './harness.mjs';

const F11 = '\uE03B';
const ESCAPE = '\uE00C';
let s;

before(async () => {
  s = await Session.start();
  await s.waitFor('typeof S === "object" && typeof go === "function"');
});
after(async () => { if (s) await s.close(); });

test('navigation through all nine pages highlights only the current one', async () => {
  for (const page of ['models', 'run', 'chat', 'agent', 'image', 'video', 'monitor', 'settings', 'overview']) {
    await s.click(`#nav-${page}`);
    const st = await s.exec(`return { page: S.page, on: [...document.querySelectorAll('.on[id^="nav-"]')].map((e) => e.id) };`);
    assert.deepEqual(st, { page, on: [`nav-${page}`] });
  }
});

test('a redraw keeps a typed draft and its focus', async () => {
  // A page with a message input, as the chat pages will have.
  await s.exec(`window.pageAgent = () => '<div class="page"><textarea id="msgInput"></textarea></div>'; go('agent'); return null;`);
  await s.click('#msgInput');
  await s.type('#msgInput', '草稿 draft');
  await s.exec('render(); return null;');
  const st = await s.exec(`return { v: $('#msgInput').value, focus: document.activeElement && document.activeElement.id };`);
  assert.deepEqual(st, { v: '草稿 draft', focus: 'msgInput' });
  await s.exec(`delete window.pageAgent; go('overview'); return null;`);
});

test('F11 enters full screen with its toast; Escape closes a dialog first', async () => {
  await s.keys(F11);
  await s.waitFor(`S.fullscreen === true && $('#toast').textContent === '已全屏，按 F11 或 Esc 退出'`);
  assert.equal(await s.exec(`return $('#fsToggle').title;`), '退出全屏（F11）');

  await s.exec(`openModal({ step: 'custom', html: () => '<p id="dlg-body">hi</p>' }); return null;`);
  await s.waitFor(`!!document.getElementById('dlg-body')`);
  await s.keys(ESCAPE);
  await s.waitFor(`S.modal === null && !document.getElementById('dlg-body')`);
  assert.equal(await s.exec('return S.fullscreen;'), true);

  await s.keys(ESCAPE);
  await s.waitFor('S.fullscreen === false');
  assert.equal(await s.exec(`return $('#fsToggle').title;`), '全屏（F11）');
});

test('askConfirm resolves by its buttons', async () => {
  for (const [button, want] of [['#confirm-allow', 'once'], ['#confirm-deny', 'deny']]) {
    await s.exec(`window.__answer = undefined; askConfirm({ title: '删除文件？', body: 'x' }).then((a) => { window.__answer = a; }); return null;`);
    await s.waitFor(`!!document.querySelector('${button}')`);
    await s.click(button);
    await s.waitFor(`window.__answer !== undefined`);
    assert.equal(await s.exec('return window.__answer;'), want);
  }
});

test('an unknown command fails with a toast', async () => {
  const err = await s.execAsync(`try { await call('no_such_command', {}); return null; } catch (e) { return e; }`);
  assert.equal(err, 'Command no_such_command not found');
  assert.equal(await s.exec(`return $('#toast').textContent;`), 'Command no_such_command not found');
});
