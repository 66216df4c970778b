// The chat's tools in the real window: the tool panel above its button, the
// calculator and a confirmed command run for a scripted stand-in model, and
// "always" waiving the command question for that chat only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Session, writeProviders } from './harness.mjs';
import { startProvider, scriptedModel } from '../apis/standin_provider.mjs';

const SCRIPTS = {
  算一下: [{ calls: [['calculator', '{"expression":"2^10"}']] }, { content: '结果是 1024。' }],
  跑命令: [{ calls: [['run_command', '{"command":"echo 你好"}']] }, { calls: [['run_command', '{"command":"echo 再来"}']] }, { content: '跑完了。' }],
  看屏幕: [
    { calls: [['computer_screenshot', '{}']] },
    { calls: [['computer_action', '{"action":"move","x":10.4,"y":20.5}']] },
    { calls: [['computer_action', '{"action":"wait"}']] },
    { calls: [['computer_action', '{"action":"wait"}']] },
    { content: '看完了。' },
  ],
};

const agent = scriptedModel(SCRIPTS);

let s;
let prov;

before(async () => {
  prov = await startProvider({ agent });
  s = await Session.start({
    width: 1366,
    height: 768,
    prepare: (home) => writeProviders(home, [{ id: 'agent', name: '替身', base_url: prov.url + '/agent/v1', key: 'k', model: 'm' }]),
  });
  await s.waitFor('typeof S === "object" && typeof go === "function"');
  await s.execAsync(`await loadApis(); setSrc({ type: 'api', id: 'agent', model: '' }); S.chats = []; S.chatId = null; go('chat'); return null;`);
});
after(async () => {
  if (s) await s.close();
  if (prov) await prov.close();
});

test('the tool panel opens above its button and closes on a press elsewhere', async () => {
  await s.click('[data-act="toolMenu"]');
  await s.waitFor(`document.getElementById('toolMenu')`);
  const r = await s.exec(`const m = document.getElementById('toolMenu').getBoundingClientRect();
    const b = document.querySelector('[data-act="toolMenu"]').getBoundingClientRect();
    return { above: m.bottom <= b.top, inView: m.top >= 0, n: document.querySelectorAll('#toolMenu .tool-entry').length };`);
  assert.deepEqual(r, { above: true, inView: true, n: 8 });
  await s.shot('chat-tool-panel.png');
  // The press that closes the panel still reaches the control it was aimed at.
  const thinking = await s.exec('return S.thinking;');
  await s.click('[data-act="toggleThinking"]');
  assert.equal(await s.exec(`return !!document.getElementById('toolMenu');`), false);
  assert.equal(await s.exec('return S.thinking;'), !thinking);
  await s.click('[data-act="toggleThinking"]');
});

test('the calculator answers in the page; a command is asked for, and "always" holds for this chat only', async () => {
  await s.type('#msgInput', '算一下');
  await s.keys('\uE007');
  await s.waitFor('!S.streaming && curChat().messages.length === 2 && curChat().messages[1].done', 15000);
  const calc = await s.exec(`return curChat().messages[1].steps.map((x) => [x.label, x.status, x.result]);`);
  assert.deepEqual(calc, [['计算 2^10', 'done', '2^10 = 1024']]);

  await s.type('#msgInput', '跑命令');
  await s.keys('\uE007');
  await s.waitFor(`document.getElementById('confirm-always')`, 15000);
  assert.equal(await s.text('#confirm-host .confirm-title'), '模型想在你电脑上执行命令');
  assert.equal(await s.text('#confirm-host .confirm-detail'), 'echo 你好');
  await s.shot('chat-tool-confirm.png');
  await s.click('#confirm-always');
  await s.click('#confirm-allow');
  await s.waitFor('!S.streaming && curChat().messages[3].done', 15000);
  const steps = await s.exec(`return curChat().messages[3].steps.map((x) => [x.status, x.result]);`);
  assert.equal(steps.length, 2);
  assert.deepEqual(steps.map((x) => x[0]), ['done', 'done']);
  assert.match(steps[0][1], /你好/);
  assert.match(steps[1][1], /再来/);
  // Another chat asks again.
  await s.exec(`newChat(); render(); return null;`);
  await s.type('#msgInput', '跑命令');
  await s.keys('\uE007');
  await s.waitFor(`document.getElementById('confirm-deny')`, 15000);
  await s.click('#confirm-deny');
  await s.waitFor(`document.getElementById('confirm-deny')`, 15000);
  await s.click('#confirm-deny');
  await s.waitFor('!S.streaming && curChat().messages[1].done', 15000);
  assert.deepEqual(await s.exec(`return curChat().messages[1].steps.map((x) => x.status);`), ['denied', 'denied']);
  await s.shot('chat-tools-done.png');
});

test('computer use: switched on after a question, each action asked until "always", only two screenshots kept', async () => {
  await s.exec(`newChat(); render(); return null;`);
  await s.click('[data-act="toggleComputer"]');
  await s.waitFor(`document.getElementById('confirm-allow')`, 10000);
  assert.equal(await s.text('#confirm-host .confirm-title'), '允许模型操作这台电脑？');
  await s.click('#confirm-allow');
  await s.waitFor('S.useComputer');
  await s.type('#msgInput', '看屏幕');
  await s.keys('\uE007');
  await s.waitFor(`document.getElementById('confirm-always')`, 30000);
  assert.equal(await s.text('#confirm-host .confirm-title'), '模型想操作你的鼠标键盘');
  assert.equal(await s.text('#confirm-host .confirm-detail'), '移动鼠标（10, 21）');
  await s.click('#confirm-always');
  await s.click('#confirm-allow');
  await s.waitFor('!S.streaming && curChat().messages[1].done', 60000);
  const steps = await s.exec(`return curChat().messages[1].steps.map((x) => [x.label, x.status, x.result, !!x.thumb]);`);
  assert.deepEqual(steps.map((x) => [x[0], x[1], x[3]]), [
    ['查看屏幕', 'done', true], ['移动鼠标（10, 21）', 'done', true], ['等待界面加载', 'done', true], ['等待界面加载', 'done', true],
  ]);
  assert.match(steps[0][2], /^已截屏，截图尺寸 \d+×\d+，坐标按这个尺寸计算。截图附在下一条消息里。$/);
  assert.match(steps[1][2], /。新的截图（\d+×\d+）附在下一条消息里。$/);
  // The last request carried the two newest screenshots; the older ones were left out.
  const sent = JSON.parse(prov.requests.filter((r) => r.method === 'POST').at(-1).body);
  const shots = sent.messages.filter((m) => m.role === 'user' && (Array.isArray(m.content) || m.content === '（更早的截图已省略）'));
  assert.deepEqual(shots.map((m) => (Array.isArray(m.content) ? m.content[1].image_url.url.slice(0, 23) : m.content)),
    ['（更早的截图已省略）', '（更早的截图已省略）', 'data:image/jpeg;base64,', 'data:image/jpeg;base64,']);
  assert.ok(sent.messages[0].content.includes('你可以操作用户的电脑：先调用 computer_screenshot 看屏幕'));
  assert.equal(await s.exec('return S.useComputer;'), true);
  await s.shot('chat-computer-done.png');
  await s.click('[data-act="toggleComputer"]');
  assert.equal(await s.exec('return S.useComputer;'), false);
});
