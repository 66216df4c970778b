// The download progress block, its slot, the pause button and the
// "download-progress" listener.
import { test, before, after, afterEach, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { START_COMMANDS, loadPage } from './load.mjs';

const GB = 1024 ** 3;
const MiB = 1024 ** 2;
let p;

before(async () => {
  p = await loadPage({ commands: { ...START_COMMANDS, cancel_download: null } });
});
after(() => p.close());
// One page serves every test here: each fails on its own page errors.
afterEach(() => p.checkErrors());
beforeEach(() => p.run('S.downloads = {}; S.dlBase = {};'));

// What a progress block shows, read back from its markup.
function view(html) {
  const box = p.doc.createElement('div');
  box.innerHTML = html;
  const text = (sel) => box.querySelector(sel)?.textContent ?? null;
  const bar = box.querySelector('.dl-bar > i');
  const pause = box.querySelector('[data-act="cancelDl"]');
  return {
    box,
    label: text('.dl-top b') ?? text('b'),
    meta: text('.dl-meta'),
    bottom: text('.dl-bottom span'),
    message: text('.dl-msg'),
    bar: bar ? bar.style.width : null,
    starting: !!box.querySelector('.dl-bar.starting'),
    pause: pause ? pause.dataset.id : null,
  };
}

function rec(fields) {
  return { id: 'org/m:Q4', status: 'downloading', done: 0, total: 0, speed: 0, file_index: 0, file_count: 1, message: '', route: '', ...fields };
}

// A record seen once on its route at done 0, so it is past the starting state
// when it has 2 MiB more.
function running(fields) {
  const r = rec(fields);
  p.get('dlHtml')({ ...r, done: 0 });
  return view(p.get('dlHtml')(r));
}

test('starting state and its texts', () => {
  const cases = [
    // Before the first progress line (the bar the click puts up) the line is
    // not known yet: it may be the official one with the mirror switched off.
    ['', '正在连接下载服务器，请稍等，马上开始…'],
    ['加速服务 2', '加速服务正在启动中，请稍等，马上开始…'],
    ['高速下载 · 节点 · 4 线程', '加速服务正在启动中，请稍等，马上开始…'],
    ['国内（加速）', '加速服务正在启动中，请稍等，马上开始…'],
    ['hf-mirror.com', '加速服务正在启动中，请稍等，马上开始…'],
    ['官方源 · 8 线程', '正在连接官方源，请稍等，马上开始…'],
    ['engine-host', '正在连接下载服务器，请稍等，马上开始…'],
  ];
  for (const [route, want] of cases) {
    p.run('S.dlBase = {};');
    const v = view(p.get('dlHtml')(rec({ route, done: 5 * MiB, total: 100 * MiB, speed: MiB })));
    assert.equal(v.label, '准备中', route);
    assert.equal(v.bottom, want, route);
    assert.equal(v.bar, '100%', route);
    assert.ok(v.starting, route);
    assert.equal(v.meta, p.get('routeName')(route), route);  // no speed while starting
    assert.equal(v.pause, 'org/m:Q4', route);
  }
});

test('starting lasts 2 MiB per route and starts again on a new route', () => {
  const dlHtml = p.get('dlHtml');
  const label = (r) => view(dlHtml(rec({ total: GB, ...r }))).label;
  assert.equal(label({ route: '官方源', done: 10 * MiB }), '准备中');
  assert.equal(label({ route: '官方源', done: 12 * MiB - 1 }), '准备中');
  assert.equal(label({ route: '官方源', done: 12 * MiB }), '1.2%');
  assert.equal(label({ route: '高速下载 · A', done: 13 * MiB }), '准备中');
  assert.equal(label({ route: '高速下载 · A', done: 16 * MiB }), '1.6%');
  // A record with no total stays in the starting state, at 0 %.
  p.run('S.dlBase = {};');
  assert.equal(label({ route: 'x', total: 0, done: 0 }), '准备中');
  assert.equal(label({ route: 'x', total: 0, done: 500 * MiB }), '准备中');
});

// The check of a finished file against its listed digest is a step of its
// own: its title, its bar and its counts, never the starting state, and the
// route's baseline stays for the transfer around it.
test('checking the finished file', () => {
  const dlHtml = p.get('dlHtml');
  running({ route: '官方源', done: 40 * MiB, total: 400 * MiB });
  const cases = [
    [0, '0%', '0 MB / 400 MB'],
    [100 * MiB, '25%', '100 MB / 400 MB'],
    [400 * MiB, '100%', '400 MB / 400 MB'],
  ];
  for (const [done, bar, bottom] of cases) {
    const v = view(dlHtml(rec({ route: '官方源', done, total: 400 * MiB, speed: 0, message: '校验文件…' })));
    assert.equal(v.label, '校验文件…');
    assert.equal(v.starting, false);
    assert.equal(v.bar, bar);
    assert.equal(v.bottom, bottom);
    assert.equal(v.meta, '官方源');
    assert.equal(v.pause, 'org/m:Q4');
  }
  assert.equal(p.get('S.dlBase')['org/m:Q4'].d0, 0);
  // Shown in place by the listener like any progress, in every language.
  p.run(`S.downloads = {}; document.body.insertAdjacentHTML('beforeend', dlSlot('org/m:Q4', '<button>下载</button>'));`);
  p.emit('download-progress', rec({ route: '官方源', done: 100 * MiB, total: 400 * MiB, message: '校验文件…' }));
  const slot = p.doc.querySelector('[data-dl="org/m:Q4"]');
  assert.equal(slot.querySelector('.dl-top b').textContent, '校验文件…');
  slot.remove();
});

test('running texts', () => {
  const cases = [
    // [fields, label, meta, bottom]
    [{ done: 50 * MiB, total: GB, speed: 10 * MiB, route: '官方源' }, '4.9%', '官方源 · 10.0 MB/s', '50 MB / 1.0 GB · 剩余约 2 分钟'],
    [{ done: 600 * MiB, total: 1200 * MiB, speed: 20 * MiB, route: '官方源' }, '50%', '官方源 · 20.0 MB/s', '600 MB / 1.2 GB · 剩余不到 1 分钟'],
    [{ done: 3 * GB, total: 40 * GB, speed: 2 * MiB, route: 'r' }, '7.5%', 'r · 2.0 MB/s', '3.0 GB / 40.0 GB · 剩余约 5.3 小时'],
    [{ done: 3 * MiB, total: 2 * MiB, speed: 0, route: 'r' }, '100%', 'r · 0 KB/s', '3 MB / 2 MB'],
    [{ done: 3 * MiB, total: 300 * MiB, speed: 0, file_index: 1, file_count: 3, route: 'r' }, '1.0%', 'r · 0 KB/s', '3 MB / 300 MB · 第 2/3 个文件'],
    [{ done: 3 * MiB, total: 300 * MiB, file_index: 7, file_count: 3, route: 'r' }, '1.0%', 'r · 0 KB/s', '3 MB / 300 MB · 第 3/3 个文件'],
    [{ done: 2.2 * MiB, total: 100 * GB, speed: 4 * MiB, route: '' }, '0.0%', '4.0 MB/s', '2 MB / 100 GB · 剩余约 7.1 小时'],
  ];
  for (const [fields, label, meta, bottom] of cases) {
    p.run('S.dlBase = {};');
    const v = running(fields);
    assert.equal(v.label, label, JSON.stringify(fields));
    assert.equal(v.meta, meta, JSON.stringify(fields));
    assert.equal(v.bottom, bottom, JSON.stringify(fields));
    assert.equal(v.starting, false);
    assert.equal(v.pause, 'org/m:Q4');
  }
  // Below 1 GiB sizes are in MB, and a started download shows at least 1 MB.
  p.run('S.dlBase = {};');
  assert.equal(running({ done: 3 * MiB, total: 1, route: 'r' }).bottom, '3 MB / 1 MB');
  assert.equal(view(p.get('dlHtml')(rec({ status: 'cancelled', done: 100, total: GB }))).bottom, '1 MB / 1.0 GB');
  assert.equal(view(p.get('dlHtml')(rec({ status: 'cancelled', done: 0, total: GB }))).bottom, '0 MB / 1.0 GB');
});

test('paused, finished and failed records', () => {
  const dlHtml = p.get('dlHtml');
  const paused = view(dlHtml(rec({ status: 'cancelled', done: 512 * MiB, total: GB, speed: 0, route: '官方源', message: '已暂停，下次点下载会接着下' })));
  assert.equal(paused.label, '已暂停');
  assert.equal(paused.meta, '官方源');
  assert.equal(paused.bottom, '512 MB / 1.0 GB');
  assert.equal(paused.bar, '50%');
  assert.equal(paused.pause, null);

  const done = view(dlHtml(rec({ status: 'done', done: GB, total: GB, file_index: 1, file_count: 1, message: '下载完成', route: 'r' })));
  assert.equal(done.label, '完成');
  assert.equal(done.pause, null);

  const failed = view(dlHtml(rec({ status: 'error', message: '服务器繁忙（HTTP 503）' })));
  assert.equal(failed.label, '下载失败');
  assert.equal(failed.message, '服务器繁忙（HTTP 503）');
  assert.equal(failed.pause, null);
  assert.equal(dlHtml(null), '');
  assert.equal(dlHtml(undefined), '');
});

test('route names', () => {
  const routeName = p.get('routeName');
  const cases = [
    ['hf-mirror', '加速服务'],
    ['HF-Mirror.com · 4 线程', '加速服务 · 4 线程'],
    ['国内镜像 hf-mirror.com', '加速服务'],
    ['国内镜像hf-mirror', '加速服务'],
    ['官方源', '官方源'],
    ['', ''],
    [null, ''],
  ];
  for (const [input, want] of cases) assert.equal(routeName(input), want, String(input));
});

test('outside texts are escaped', () => {
  const dlHtml = p.get('dlHtml');
  const v = view(dlHtml(rec({ id: 'a"b<c', status: 'error', message: '<img src=x onerror=alert(1)>' })));
  assert.equal(v.message, '<img src=x onerror=alert(1)>');
  assert.equal(v.box.querySelector('img'), null);
  const r = running({ id: 'a"b<c', done: 50 * MiB, total: GB, route: '<img src=x>' });
  assert.equal(r.meta, '<img src=x> · 0 KB/s');
  assert.equal(r.box.querySelector('img'), null);
  assert.equal(r.pause, 'a"b<c');
  const slot = view(p.get('dlSlot')('x"><img src=y>', ''));
  assert.equal(slot.box.querySelector('img'), null);
  assert.equal(slot.box.firstElementChild.getAttribute('data-dl'), 'x"><img src=y>');
});

test('slot shows the progress or the view\'s own buttons', () => {
  const dlSlot = p.get('dlSlot');
  const mine = '<button class="mine">下载</button>';
  const slot = (status) => {
    p.run(`S.downloads = ${status ? JSON.stringify({ m: rec({ id: 'm', status, total: GB, done: 100 * MiB, message: 'x' }) }) : '{}'};`);
    const box = p.doc.createElement('div');
    box.innerHTML = dlSlot('m', mine);
    const el = box.firstElementChild;
    return { id: el.dataset.dl, mine: !!el.querySelector('.mine'), progress: !!el.querySelector('.dl-box') };
  };
  assert.deepEqual(slot(null), { id: 'm', mine: true, progress: false });
  assert.deepEqual(slot('downloading'), { id: 'm', mine: false, progress: true });
  assert.deepEqual(slot('cancelled'), { id: 'm', mine: true, progress: true });
  assert.deepEqual(slot('error'), { id: 'm', mine: true, progress: true });
  assert.deepEqual(slot('done'), { id: 'm', mine: true, progress: false });
});

test('listener updates slots in place and redraws only for errors and pauses', async () => {
  p.run('var renders = 0; var origRender = render; render = function () { renders++; return origRender.apply(this, arguments); };');
  try {
    const main = p.doc.getElementById('main');
    const put = () => {
      main.innerHTML = p.get('dlSlot')('m', '<button class="mine">下载</button>') + p.get('dlSlot')('other', '<i class="o"></i>');
    };
    put();
    // The page's own download, whose call it waits for.
    p.run("dlBegin('m');");
    p.emit('download-progress', rec({ id: 'm', done: 0, total: GB, route: '官方源' }));
    const slot = main.querySelector('[data-dl="m"]');
    assert.equal(slot.querySelector('.mine'), null);
    assert.equal(slot.querySelector('.dl-top b').textContent, '准备中');
    assert.ok(main.querySelector('[data-dl="other"] .o'));
    assert.equal(p.get('renders'), 0);

    p.emit('download-progress', rec({ id: 'm', done: 100 * MiB, total: GB, route: '官方源' }));
    assert.equal(main.querySelector('[data-dl="m"] .dl-top b').textContent, '9.8%');
    assert.equal(p.get('renders'), 0);

    p.emit('download-progress', rec({ id: 'm', status: 'done', done: GB, total: GB }));
    assert.equal(p.get('S.downloads.m.status'), 'done');
    assert.equal(p.get('renders'), 0);

    p.emit('download-progress', rec({ id: 'm', status: 'reset' }));
    assert.equal(p.get('"m" in S.downloads'), false);
    assert.equal(p.get('renders'), 0);

    p.emit('download-progress', rec({ id: 'm', status: 'cancelled', done: 5, total: GB }));
    assert.equal(p.get('renders'), 1);
    p.emit('download-progress', rec({ id: 'm', status: 'error', message: '连接超时' }));
    assert.equal(p.get('renders'), 2);
    assert.equal(p.get('S.downloads.m.message'), '连接超时');
  } finally {
    p.run('render = origRender;');
  }
});

test('a download an earlier page began shows where it is, and its end takes its bar away and asks for its rows again', async () => {
  const main = p.doc.getElementById('main');
  p.run(`S.search.repo = 'org/old';`);
  main.innerHTML = p.get('dlSlot')('org/old:Q4', '<button class="mine">下载</button>');
  p.emit('download-progress', rec({ id: 'org/old:Q4', done: GB / 2, total: GB, speed: MiB, route: '官方源' }));
  const shown = view(main.querySelector('[data-dl="org/old:Q4"]').innerHTML);
  assert.deepEqual([shown.label, shown.starting, shown.pause], ['50%', false, 'org/old:Q4']);
  const before = p.calls.length;
  p.emit('download-progress', rec({ id: 'org/old:Q4', status: 'done', done: GB, total: GB }));
  await p.flush();
  assert.equal(p.get('"org/old:Q4" in S.downloads'), false);
  assert.ok(p.calls.slice(before).some((c) => c.name === 'repo_quants' && c.args.repo === 'org/old'), JSON.stringify(p.calls.slice(before)));
  // A late line of it does not bring the bar back.
  p.emit('download-progress', rec({ id: 'org/old:Q4', done: GB - 1, total: GB }));
  assert.equal(p.get('"org/old:Q4" in S.downloads'), false);
});

test('pause button cancels its download', async () => {
  const main = p.doc.getElementById('main');
  main.innerHTML = p.get('dlSlot')('m', '');
  p.emit('download-progress', rec({ id: 'engine', done: 0, total: GB }));
  p.emit('download-progress', rec({ id: 'm', done: 0, total: GB }));
  const before = p.calls.length;
  p.click(main.querySelector('[data-act="cancelDl"]'));
  await p.flush();
  const made = p.calls.slice(before);
  assert.deepEqual(JSON.parse(JSON.stringify(made)), [{ name: 'cancel_download', args: { id: 'm' } }]);
});

test('a progress line sent while a job was stopping does not bring its bar back after the end', async () => {
  const main = p.doc.getElementById('main');
  const label = () => main.querySelector('[data-dl="m"] .dl-top b')?.textContent ?? null;
  p.run('dlBegin("m")');
  main.innerHTML = p.get('dlSlot')('m', '<button class="mine">下载</button>');
  p.emit('download-progress', rec({ id: 'm', done: 100 * MiB, total: GB, route: '官方源' }));
  // Paused: the call ends, then a line the job sent before it stopped.
  p.run('dlEnded("m", "已取消")');
  main.innerHTML = p.get('dlSlot')('m', '<button class="mine">下载</button>');
  assert.equal(label(), '已暂停');
  p.emit('download-progress', rec({ id: 'm', done: 101 * MiB, total: GB, route: '官方源' }));
  assert.equal(label(), '已暂停');
  assert.equal(p.get('S.downloads.m.status'), 'cancelled');
  // Finished: no bar comes back either.
  p.run('dlBegin("m"); dlFinished("m")');
  p.emit('download-progress', rec({ id: 'm', done: GB - 1, total: GB }));
  assert.equal(p.get('"m" in S.downloads'), false);
  // Started again, its lines count again.
  p.run('dlBegin("m")');
  p.emit('download-progress', rec({ id: 'm', done: 200 * MiB, total: GB, route: '官方源' }));
  assert.equal(p.get('S.downloads.m.done'), 200 * MiB);
  // A download the page did not start here (a page reloaded mid-download) shows.
  p.emit('download-progress', rec({ id: 'other', done: 5 * MiB, total: GB }));
  assert.equal(p.get('S.downloads.other.done'), 5 * MiB);
});
