// The Models page's search tab: the form, hits, a repository's rows, the
// download and pause actions, and redraws that leave the search field alone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { START_COMMANDS, withPage } from './load.mjs';

const GB = 1024 ** 3;
// Values made in the page's realm, compared by content.
const plain = (v) => JSON.parse(JSON.stringify(v));

function openSearch(p) {
  p.run("S.modelsTab = 'search'; go('models');");
}

function submit(p, text) {
  const input = p.doc.getElementById('sq');
  input.value = text;
  const form = input.closest('form');
  form.dispatchEvent(new p.win.Event('submit', { bubbles: true, cancelable: true }));
}

const ROWS = [
  { quant: 'Q4_K_M', bytes: 5 * GB, files: [{ name: 'm-Q4_K_M.gguf', size: 5 * GB }], tier: 'fast', tier_label: '流畅', est_tps: 42.4, installed_path: null },
  { quant: 'Q8_0', bytes: 9 * GB, files: [{ name: 'a-00001-of-00002.gguf', size: 1 }, { name: 'a-00002-of-00002.gguf', size: 1 }], tier: 'ok', tier_label: '能跑', est_tps: 8.25, installed_path: '/m/o__r/a-00001-of-00002.gguf' },
];

test('hint, search, hits with counts, empty and NO_GGUF answers', async () => {
  let answer = [{ id: 'o/r-GGUF', downloads: 1234567, likes: 89, lastModified: '' }];
  await withPage({ commands: { ...START_COMMANDS, search_hf: () => (answer instanceof Error ? Promise.reject(answer.message) : answer) } }, async (p) => {
    openSearch(p);
    assert.match(p.doc.querySelector('.hf-body').textContent, /^输入模型名字搜索 HuggingFace/);
    assert.equal(p.doc.getElementById('sq').placeholder, '搜索模型名，或粘贴 HuggingFace 模型链接…');

    submit(p, '   ');
    await p.flush();
    assert.equal(p.calls.filter((c) => c.name === 'search_hf').length, 0, 'spaces only do nothing');

    submit(p, '  qwen  ');
    assert.equal(p.doc.querySelector('.hf-body').textContent, '搜索中…');
    await p.flush();
    assert.deepEqual(plain(p.calls.at(-1)), { name: 'search_hf', args: { query: 'qwen' } });
    const hit = p.doc.querySelector('.hf-hit');
    assert.equal(hit.querySelector('.hf-name').textContent, 'o/r-GGUF');
    assert.equal(hit.querySelector('.hf-sub').textContent, '下载 1,234,567 · 赞 89');
    assert.equal(hit.querySelector('[data-act="openRepo"]').dataset.repo, 'o/r-GGUF');

    answer = [];
    submit(p, 'nothing');
    await p.flush();
    assert.match(p.doc.querySelector('.hf-body').textContent, /^没有找到，换个关键词试试/);

    answer = new Error('NO_GGUF|o/r 还没有 GGUF 版本。');
    submit(p, 'o/r');
    await p.flush();
    assert.equal(p.doc.querySelector('.hf-body').textContent, 'o/r 还没有 GGUF 版本。');
    assert.equal(p.toastText(), null, 'NO_GGUF shows no toast');

    // Offline: the search failed, which is not "nothing found".
    answer = new Error('网络连接失败（Could not resolve host），请检查网络后重试');
    submit(p, 'qwen');
    await p.flush();
    assert.equal(p.doc.querySelector('.hf-body').textContent, '搜索失败：网络连接失败（Could not resolve host），请检查网络后重试');
    assert.match(p.toastText(), /^网络连接失败/);
    answer = new Error('搜索失败：HTTP 503');
    submit(p, 'qwen');
    await p.flush();
    assert.equal(p.doc.querySelector('.hf-body').textContent, '搜索失败：HTTP 503');
  });
});

test('a repository: rows, installed mark, run button, back to the hits', async () => {
  await withPage({ commands: { ...START_COMMANDS, search_hf: [{ id: 'o/r', downloads: 1, likes: 0 }], repo_quants: ROWS } }, async (p) => {
    openSearch(p);
    submit(p, 'r');
    await p.flush();
    p.click(p.doc.querySelector('[data-act="openRepo"]'));
    assert.equal(p.doc.querySelector('.hf-list').textContent, '正在读取文件列表…');
    await p.flush();
    assert.deepEqual(plain(p.calls.at(-1)), { name: 'repo_quants', args: { repo: 'o/r' } });
    const rows = [...p.doc.querySelectorAll('.hf-quant')];
    assert.equal(rows.length, 2);
    assert.equal(rows[0].querySelector('.hf-sub').textContent, 'm-Q4_K_M.gguf');
    assert.equal(rows[0].querySelector('.hf-size').textContent, '5.0 GB');
    assert.equal(rows[0].querySelector('.tier').className, 'tier fast');
    assert.equal(rows[0].querySelector('.hf-tps').textContent, '约 42 tok/s（估算）');
    const btn = rows[0].querySelector('[data-act="download"]');
    assert.deepEqual({ ...btn.dataset }, { act: 'download', repo: 'o/r', quant: 'Q4_K_M', vision: '1' });
    assert.equal(rows[0].querySelector('[data-dl]').getAttribute('data-dl'), 'o/r:Q4_K_M');
    assert.equal(rows[1].querySelector('.hf-sub').textContent, '2 个分卷');
    assert.equal(rows[1].querySelector('.dl-finished').textContent, '下载完成');
    assert.equal(rows[1].querySelector('[data-act="goRun"]'), null, 'no run button until the library lists it');

    p.run("S.local = [{ path: '/m/o__r/a-00001-of-00002.gguf' }]; render();");
    assert.equal(p.doc.querySelector('[data-act="goRun"]').dataset.path, '/m/o__r/a-00001-of-00002.gguf');

    p.click(p.doc.querySelector('[data-act="searchBack"]'));
    assert.equal(p.doc.querySelector('.hf-hit .hf-name').textContent, 'o/r');
  });
});

test('download: progress in place, pause shows the paused box and the button, success marks the row', async () => {
  let finish;
  await withPage({
    commands: {
      ...START_COMMANDS,
      search_hf: [{ id: 'o/r' }],
      repo_quants: ROWS.slice(0, 1),
      download_model: () => new Promise((res, rej) => (finish = { res, rej })),
      cancel_download: null,
    },
  }, async (p) => {
    openSearch(p);
    submit(p, 'r');
    await p.flush();
    p.click(p.doc.querySelector('[data-act="openRepo"]'));
    await p.flush();
    p.click(p.doc.querySelector('[data-act="download"]'));
    assert.deepEqual(plain(p.calls.at(-1)), { name: 'download_model', args: { repo: 'o/r', quant: 'Q4_K_M', vision: true } });
    assert.equal(p.doc.querySelector('.dl-top b').textContent, '准备中');

    // The user types in the search field while progress arrives.
    const sq = p.doc.getElementById('sq');
    sq.focus();
    sq.value = 'new words';
    sq.dispatchEvent(new p.win.Event('input', { bubbles: true }));
    const base = { id: 'o/r:Q4_K_M', status: 'downloading', speed: 1048576, file_index: 0, file_count: 1, message: '', route: '官方源 · 8 线程' };
    p.emit('download-progress', { ...base, done: 0, total: 100 * 1048576 });
    p.emit('download-progress', { ...base, done: 50 * 1048576, total: 100 * 1048576 });
    assert.equal(p.doc.querySelector('.dl-top b').textContent, '50%');
    assert.equal(p.doc.getElementById('sq'), sq, 'progress does not redraw the page');

    p.click(p.doc.querySelector('[data-act="cancelDl"]'));
    assert.deepEqual(plain(p.calls.at(-1)), { name: 'cancel_download', args: { id: 'o/r:Q4_K_M' } });
    p.emit('download-progress', { ...base, status: 'cancelled', done: 50 * 1048576, total: 100 * 1048576 });
    // A redraw keeps the typed text and the focus.
    const sq2 = p.doc.getElementById('sq');
    assert.equal(sq2.value, 'new words');
    assert.equal(p.doc.activeElement, sq2);
    finish.rej('已取消');
    await p.flush();
    assert.equal(p.toastText(), null);
    const slot = p.doc.querySelector('[data-dl="o/r:Q4_K_M"]');
    // Paused, not failed: the box keeps what arrived.
    assert.equal(slot.querySelector('.dl-err'), null);
    assert.equal(slot.querySelector('.dl-top b').textContent, '已暂停');
    assert.match(slot.querySelector('.dl-bottom').textContent, /^50 MB \/ /);
    assert.equal(slot.querySelector('.dl-pause'), null);
    assert.ok(slot.querySelector('[data-act="download"]'), 'the button comes back');

    p.click(slot.querySelector('[data-act="download"]'));
    finish.res('/m/o__r/m-Q4_K_M.gguf');
    await p.flush();
    assert.equal(p.get("S.dlDone['o/r:Q4_K_M']"), '/m/o__r/m-Q4_K_M.gguf');
    assert.equal(p.get("S.downloads['o/r:Q4_K_M']"), undefined);
    assert.equal(p.doc.querySelector('[data-dl="o/r:Q4_K_M"] .dl-finished').textContent, '下载完成');
  });
});

test('downloadSel takes the quantisation from the named select', async () => {
  await withPage({ commands: { ...START_COMMANDS, download_model: '/x.gguf' } }, async (p) => {
    p.run(`document.getElementById('main').insertAdjacentHTML('beforeend',
      '<select id="qs"><option>Q2_K</option><option selected>Q5_K_M</option></select>' +
      '<button id="go" data-act="downloadSel" data-repo="o/r" data-sel="qs" data-vision="0">x</button>')`);
    p.click(p.doc.getElementById('go'));
    await p.flush();
    assert.deepEqual(plain(p.calls.find((c) => c.name === 'download_model').args), { repo: 'o/r', quant: 'Q5_K_M', vision: false });
  });
});

test('hostile names from a hub stay text: hits, the repository head and its rows', async () => {
  const EVIL = '"><button data-act="goRun" data-path="/x">run</button><img src=x>';
  const repo = 'o/' + EVIL;
  const hits = [{ id: repo, downloads: '<b>9</b>', likes: '"><i>' }];
  const rows = [{
    quant: 'Q4' + EVIL, bytes: '<u>', files: [{ name: EVIL + '.gguf', size: 1 }],
    tier: 'fast" data-act="goRun', tier_label: EVIL, est_tps: '<s>', installed_path: null,
  }];
  await withPage({ commands: { ...START_COMMANDS, search_hf: hits, repo_quants: rows } }, async (p) => {
    openSearch(p);
    submit(p, 'x');
    await p.flush();
    const body = () => p.doc.querySelector('.hf-body');
    const injected = () => body().querySelectorAll('[data-act="goRun"], img, b, i, u, s').length;
    assert.equal(injected(), 0, body().innerHTML);
    assert.equal(body().querySelector('.hf-hit .hf-name').textContent, repo);
    assert.equal(body().querySelector('.hf-hit .hf-sub').textContent, '下载 0 · 赞 0');
    const open = body().querySelector('[data-act="openRepo"]');
    assert.equal(open.dataset.repo, repo);
    assert.equal(body().querySelectorAll('button').length, 1);

    p.click(open);
    await p.flush();
    assert.equal(injected(), 0, body().innerHTML);
    assert.equal(body().querySelector('.hf-repo-head h3').textContent, repo);
    const row = body().querySelector('.hf-quant');
    assert.equal(row.querySelector('.hf-name').textContent, 'Q4' + EVIL);
    assert.equal(row.querySelector('.hf-sub').textContent, EVIL + '.gguf');
    assert.equal(row.querySelector('.tier').className, 'tier fast" data-act="goRun');
    assert.equal(row.querySelector('.tier').textContent, EVIL);
    assert.match(row.querySelector('.hf-size').textContent, /^0(\.0)? [KMG]B$/, 'a size that is no number counts as 0');
    assert.equal(row.querySelector('[data-dl]').getAttribute('data-dl'), repo + ':Q4' + EVIL);
    assert.deepEqual({ ...row.querySelector('[data-act="download"]').dataset }, { act: 'download', repo, quant: 'Q4' + EVIL, vision: '1' });
  });
});

test('a second start of a running download does not start a rival job', async () => {
  let finish;
  const commands = { ...START_COMMANDS, download_model: () => new Promise((res) => (finish = res)) };
  await withPage({ commands }, async (p) => {
    p.run("startModelDownload('o/r', 'Q4_K_M', false)");
    await p.flush(2);
    p.run("startModelDownload('o/r', 'Q4_K_M', false)");
    await p.flush(2);
    assert.equal(p.calls.filter((c) => c.name === 'download_model').length, 1);
    finish('/x.gguf');
    await p.flush(4);
  });
});
