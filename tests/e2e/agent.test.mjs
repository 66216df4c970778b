// The Agent in the real window: a scripted stand-in model calls the real
// native tools on a temporary work folder at the level "仅限工作区". A read
// outside the folder is refused, a command is asked for and waived for the
// task, the file is written and then overwritten, the plan and the changed
// files show in the side panel, a stop ends the loop with no further tool,
// and the task is there after the program is started again.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Session, writeProviders } from './harness.mjs';
import { startProvider, scriptedModel } from '../apis/standin_provider.mjs';

const EVIL = '<img src=x onerror=alert(1)>';
const WS_OUT = '当前是「仅限工作区」权限，不能访问工作文件夹以外的文件。需要的话请用户切换到「完全权限」，或者把文件复制进工作文件夹。';

const plan = JSON.stringify({ items: [{ text: '看看文件夹', status: 'done' }, { text: '写文件并运行', status: 'in_progress' }] });
const SCRIPTS = {
  '写一个笔记文件': [
    { content: '我先列个计划。', calls: [['update_plan', plan]] },
    { calls: [['list_files', '{"path":"."}']] },
    { calls: [['read_file', '{"path":"/etc/hosts"}']] },
    { calls: [['write_file', '{"path":"notes.txt","content":"第一版"}']] },
    { calls: [['run_command', '{"command":"cat notes.txt; ls"}']] },
    { calls: [['write_file', '{"path":"notes.txt","content":"第二版"}']] },
    { calls: [['run_command', '{"command":"ls -1"}']] },
    { content: '完成：写了 notes.txt，运行过 ls。' },
  ],
  // A model that never stops asking for tools, slowly.
  '一直写下去': (round) => ({ delay: 500, calls: [['write_file', JSON.stringify({ path: 'loop/' + round + '.txt', content: String(round) })]] }),
  '再运行一次': [{ calls: [['run_command', '{"command":"echo again"}']] }, { content: '好的，没有运行。' }],
};

const agent = scriptedModel(SCRIPTS);

let s;
let prov;
let ws;

// A later start on a smaller screen gives the window its smallest width.
const start = (home = null, width = 1366) => Session.start({
  width,
  height: 768,
  home,
  prepare: home ? null : (h) => writeProviders(h, [{ id: 'agent', name: '替身', base_url: prov.url + '/agent/v1', key: 'k-agent', model: 'm' }]),
});

before(async () => {
  prov = await startProvider({ agent });
  ws = mkdtempSync(join(tmpdir(), 'sx-agent-ws-'));
  writeFileSync(join(ws, EVIL), 'x');
  s = await start();
  await s.waitFor('typeof S === "object" && typeof go === "function" && S.ag');
});
after(async () => {
  if (s) await s.close();
  if (prov) await prov.close();
  if (ws) rmSync(ws, { recursive: true, force: true });
});

async function useProvider() {
  await s.execAsync(`await loadApis(); setSrc({ type: 'api', id: 'agent', model: '' }); render(); return null;`);
}

const task = () => s.exec(`const t = S.ag.tasks[0]; return t && JSON.parse(JSON.stringify(t));`);
const toolRequests = () => prov.requests.filter((r) => r.method === 'POST' && r.url.includes('/agent/')).length;

async function sendTask(text) {
  await s.type('#msgInput', text);
  await s.keys('\uE007');
}

test('a task at the level "ws": refused read, asked command waived for the task, new then overwritten, plan and tree', async () => {
  await useProvider();
  await s.exec(`S.ag.ws = arguments[0]; store.set('agentWs', arguments[0]); go('agent'); return null;`, [ws]);
  assert.equal(await s.exec(`return document.querySelector('select[data-change="agPerm"]').value;`), 'ws');
  await sendTask('写一个笔记文件');

  // The command is asked for while the loop waits.
  await s.waitFor(`document.getElementById('confirm-always')`, 20000);
  const q = await s.exec(`const b = document.querySelector('#confirm-host [role="alertdialog"]');
    return [b.querySelector('.confirm-title').textContent, b.querySelector('.confirm-body').textContent,
      b.querySelector('.confirm-detail').textContent, b.querySelector('.confirm-always').textContent.trim()];`);
  assert.deepEqual(q, ['Agent 想执行一条命令', '在 ' + ws + ' 里执行。请确认命令是安全的再允许。', 'cat notes.txt; ls', '这个任务不再询问执行命令']);
  assert.equal(readFileSync(join(ws, 'notes.txt'), 'utf8'), '第一版');
  await s.waitFor(`/新建/.test(document.querySelector('#agSide .ag-changed').textContent)`, 10000);
  assert.match(await s.text('#agSide .ag-sec h4'), /计划 1\/2/);
  assert.equal(await s.exec(`return document.querySelector('.composer .send').getAttribute('aria-label');`), '停止');
  await s.shot('agent-running.png');
  await s.click('#confirm-always');
  await s.click('#confirm-allow');

  await s.waitFor(`!S.ag.running && S.ag.tasks[0].status === 'done'`, 20000);
  const t = await task();
  const m = t.messages[1];
  assert.deepEqual(m.steps.map((x) => [x.name, x.status]), [
    ['_note', 'done'], ['update_plan', 'done'], ['list_files', 'done'], ['read_file', 'denied'], ['write_file', 'done'],
    ['run_command', 'done'], ['write_file', 'done'], ['run_command', 'done'],
  ]);
  assert.equal(m.steps[1].result, '计划已更新（1/2 完成）');
  assert.equal(m.steps[3].result, WS_OUT);
  assert.match(m.steps[5].result, /第一版/);
  assert.ok(m.steps[5].result.includes(EVIL), 'the command echoed the odd file name');
  assert.equal(m.content, '完成：写了 notes.txt，运行过 ls。');
  assert.equal(readFileSync(join(ws, 'notes.txt'), 'utf8'), '第二版');
  assert.deepEqual(t.changed, [{ path: join(ws, 'notes.txt'), op: '覆盖' }]);
  // The refusal went back to the model as the tool's result.
  const sent = JSON.parse(prov.requests.filter((r) => r.method === 'POST').at(-1).body);
  assert.ok(sent.messages.some((x) => x.role === 'tool' && x.content === WS_OUT));
  assert.ok(sent.messages[0].content.includes('5. 当前是「仅限工作区」权限'));

  // What outside text reaches the page is text, never markup.
  await s.waitFor(`document.getElementById('agTree') && /notes\\.txt/.test(document.getElementById('agTree').textContent)`, 10000);
  await s.exec(`document.querySelectorAll('#msgs details').forEach((d) => { d.open = true; }); return null;`);
  const look = await s.exec(`return {
    tree: document.getElementById('agTree').textContent,
    imgs: document.querySelectorAll('img[src="x"]').length,
    changed: document.querySelector('#agSide .ag-changed').textContent,
    outs: [...document.querySelectorAll('#msgs .step-out')].map((e) => e.textContent).join('\\n'),
  };`);
  assert.ok(look.tree.includes(EVIL));
  assert.ok(look.outs.includes(EVIL));
  assert.equal(look.imgs, 0);
  assert.equal(look.changed, '覆盖notes.txt');
  await s.execAsync(`await new Promise((r) => requestAnimationFrame(r));
    document.querySelectorAll('#msgs details.step').forEach((d, i) => { d.open = i === 4; }); return null;`);
  await s.shot('agent-done.png');
});

test('stop ends the loop as stopped and no further tool runs', async () => {
  const before = toolRequests();
  await sendTask('一直写下去');
  await s.waitFor(`S.ag.running && S.ag.tasks[0].messages.at(-1).steps.filter((x) => x.status === 'done').length >= 2`, 20000);
  await s.click('.composer .send');
  await s.waitFor(`!S.ag.running && S.ag.tasks[0].status === 'stopped'`, 10000);
  const t = await task();
  const m = t.messages.at(-1);
  assert.match(m.content, /\n\n> 已停止。$/);
  assert.equal(m.done, true);
  const written = readdirSync(join(ws, 'loop')).length;
  const asked = toolRequests();
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(readdirSync(join(ws, 'loop')).length, written, 'no tool ran after the stop');
  assert.equal(toolRequests(), asked, 'no request after the stop');
  assert.ok(asked > before);
  assert.equal((await task()).messages.at(-1).steps.length, m.steps.length);
  assert.equal(await s.exec(`return document.querySelector('.composer .send').getAttribute('aria-label');`), '发送');
});

test('after a restart the task is there, finished, and its commands are asked for again', async () => {
  // The program is closed and started again by the same user.
  const home = s.home;
  await s.close({ keepHome: true });
  s = await start(home, 1100);
  await s.waitFor('typeof S === "object" && S.ag && typeof go === "function"');
  const kept = await s.exec(`return S.ag.tasks.map((t) => ({ title: t.title, status: t.status, n: t.messages.length,
    done: t.messages.filter((m) => m.role === 'assistant').every((m) => m.done), allow: t.allow === undefined, changed: t.changed }));`);
  assert.equal(kept.length, 1);
  assert.deepEqual([kept[0].title, kept[0].status, kept[0].n, kept[0].done, kept[0].allow], ['写一个笔记文件', 'stopped', 4, true, true]);
  assert.ok(kept[0].changed.length >= 3);
  assert.deepEqual(kept[0].changed.at(-1), { path: join(ws, 'notes.txt'), op: '覆盖' });
  await useProvider();
  await s.exec(`go('agent'); return null;`);
  await s.click('.ag-item');
  assert.equal(await s.exec(`return S.ag.ws;`), ws);
  await s.waitFor(`document.querySelectorAll('#msgs .msg').length === 4`);
  // Three columns in the narrowest window still leave the messages room.
  const cols = await s.exec(`return [innerWidth, document.querySelector('.ag-page .chat-main').getBoundingClientRect().width,
    document.querySelector('.ag-side').getBoundingClientRect().right <= innerWidth];`);
  assert.ok(cols[0] <= 900, 'a narrow window: ' + cols[0]);
  assert.ok(cols[1] >= 320, 'the middle column keeps ' + cols[1] + ' px');
  assert.equal(cols[2], true);
  await s.shot('agent-narrow.png');
  await sendTask('再运行一次');
  await s.waitFor(`document.getElementById('confirm-deny')`, 20000);
  await s.click('#confirm-deny');
  await s.waitFor(`!S.ag.running && S.ag.tasks[0].status === 'done'`, 20000);
  const t = await task();
  assert.equal(t.messages.at(-1).steps[0].status, 'denied');
  assert.ok(!existsSync(join(ws, 'again')));
});
