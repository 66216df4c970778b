// Shared helpers of the page: formatters, escaping, storage, and the command
// wrapper's toast rules.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { START_COMMANDS, loadPage } from './load.mjs';

const GB = 1024 ** 3;
const MiB = 1024 ** 2;
let p;

before(async () => {
  p = await loadPage({ commands: START_COMMANDS });
});
after(() => p.close());
// One page serves every test here: each fails on its own page errors.
afterEach(() => p.checkErrors());

test('formatters', () => {
  const cases = [
    ['fmtGB', 0, '0 MB'],
    ['fmtGB', 1, '1 MB'],
    ['fmtGB', 350 * MiB, '350 MB'],
    ['fmtGB', 1023 * MiB, '1023 MB'],
    ['fmtGB', GB, '1.0 GB'],
    ['fmtGB', 1.5 * GB, '1.5 GB'],
    ['fmtGB', 99.94 * GB, '99.9 GB'],
    ['fmtGB', 100 * GB, '100 GB'],
    ['fmtGB', 250.6 * GB, '251 GB'],
    ['fmtGB', undefined, '0 MB'],
    ['fmtGB', -5, '0 MB'],
    ['fmtSpeed', 0, '0 KB/s'],
    ['fmtSpeed', 512 * 1024, '512 KB/s'],
    ['fmtSpeed', 1000.4 * 1024, '1000 KB/s'],
    ['fmtSpeed', MiB, '1.0 MB/s'],
    ['fmtSpeed', 5.5 * MiB, '5.5 MB/s'],
    ['fmtSpeed', 120 * MiB, '120.0 MB/s'],
    ['fmtTps', 25.4, '约 25 tok/s'],
    ['fmtTps', 10, '约 10 tok/s'],
    ['fmtTps', 9.94, '约 9.9 tok/s'],
    ['fmtTps', 1, '约 1.0 tok/s'],
    ['fmtTps', 0.99, '不到 1 tok/s'],
    ['fmtTps', 0, '不到 1 tok/s'],
    ['fmtTps', null, '不到 1 tok/s'],
    ['fmtSize', 600 * MiB, '600 MB'],
    ['fmtSize', 0.2 * MiB, '1 MB'],
    ['fmtSize', 5 * GB, '5.0 GB'],
    ['fmtSize', 9.5 * GB, '9.5 GB'],
    ['fmtSize', 10 * GB, '10 GB'],
    ['fmtSize', 999 * GB, '999 GB'],
    ['fmtSize', 1000 * GB, '1.0 TB'],
    ['fmtSize', 2048 * GB, '2.0 TB'],
  ];
  for (const [fn, input, want] of cases) {
    assert.equal(p.get(fn)(input), want, `${fn}(${input})`);
  }
  assert.equal(p.get('GB'), GB);
});

test('esc', () => {
  const cases = [
    [null, ''],
    [undefined, ''],
    [0, '0'],
    ['plain 中文', 'plain 中文'],
    ['a & b', 'a &amp; b'],
    ['<img src=x>', '&lt;img src=x&gt;'],
    ['"quoted"', '&quot;quoted&quot;'],
    ["it's", 'it&#39;s'],
    ['&lt;', '&amp;lt;'],
    ['<a href="x" title=\'y\'>&</a>', '&lt;a href=&quot;x&quot; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;'],
  ];
  const esc = p.get('esc');
  for (const [input, want] of cases) assert.equal(esc(input), want, String(input));
});

test('store keeps JSON values and falls back to the default', () => {
  const store = p.get('store');
  store.set('k1', { a: [1, 2] });
  assert.equal(p.win.localStorage.getItem('k1'), '{"a":[1,2]}');
  assert.deepEqual(JSON.parse(JSON.stringify(store.get('k1', null))), { a: [1, 2] });
  assert.equal(store.get('missing', 7), 7);
  p.win.localStorage.setItem('broken', '{not json');
  assert.equal(store.get('broken', 'dflt'), 'dflt');
  assert.equal(store.get('sideCollapsed', false), false);
});

test('toast replaces the current message and restarts one hide timer', async () => {
  const toast = p.get('toast');
  toast('first', 5);
  toast('second', 400);
  assert.equal(p.toastText(), 'second');
  assert.equal(p.lastTimer(), 400);
  await new Promise((r) => setTimeout(r, 30));
  assert.equal(p.toastText(), 'second', 'the first timer must not hide the second message');
  for (let i = 0; i < 300 && p.toastText() !== null; i++) await new Promise((r) => setTimeout(r, 10));
  assert.equal(p.toastText(), null);
  toast('default');
  assert.equal(p.lastTimer(), 2600);
});

test('call reports failures by its rules and rejects with the same error', async () => {
  const boom = new p.win.Error('boom\nstack');
  const cases = [
    { err: '已取消', toast: null },
    { err: 'NO_GGUF|这个仓库没有 GGUF 文件', toast: null },
    { err: '下载失败\n第二行细节', toast: '下载失败' },
    { err: 'Windows 换行\r\n第二行', toast: 'Windows 换行' },
    { err: '已取消下载', toast: '已取消下载' },
    { err: 'ENGINE_CRASH|引擎崩溃', toast: 'ENGINE_CRASH|引擎崩溃' },
    { err: boom, toast: 'boom' },
  ];
  for (const c of cases) {
    p.doc.getElementById('toast').classList.remove('show');
    p.state.timers.length = 0;
    const cmd = 'fail_' + Math.random().toString(36).slice(2);
    const local = await loadCase(cmd, c.err);
    assert.equal(local.rejected, c.err, `rejects with the same error for ${c.err}`);
    assert.equal(p.toastText(), c.toast, `toast for ${c.err}`);
    if (c.toast) assert.equal(p.lastTimer(), 5000);
  }

  async function loadCase(cmd, err) {
    const realInvoke = p.win.invoke;
    p.win.invoke = (name) => (name === cmd ? Promise.reject(err) : realInvoke(name));
    try {
      await p.get('call')(cmd, {});
      return { rejected: undefined };
    } catch (e) {
      return { rejected: e };
    } finally {
      p.win.invoke = realInvoke;
    }
  }
});

test('call answers the command result and passes the arguments', async () => {
  p.doc.getElementById('toast').classList.remove('show');
  const seen = [];
  const realInvoke = p.win.invoke;
  p.win.invoke = async (name, args) => {
    seen.push([name, args]);
    return { ok: 1 };
  };
  try {
    const r = await p.get('call')('echo', { path: '/m.gguf' });
    assert.equal(r.ok, 1);
    await p.get('call')('noargs');
  } finally {
    p.win.invoke = realInvoke;
  }
  assert.equal(seen[0][0], 'echo');
  assert.equal(seen[0][1].path, '/m.gguf');
  assert.deepEqual(Object.keys(seen[1][1]), []);
  assert.equal(p.toastText(), null);
});
