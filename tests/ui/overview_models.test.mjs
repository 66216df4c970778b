// The Overview and Models pages: small page functions, the pages' states,
// their loaders and the library actions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage, START_COMMANDS } from './load.mjs';

const GIB = 1024 ** 3;
// Objects of the page's realm compared as plain data.
const plain = (v) => JSON.parse(JSON.stringify(v));

const plan = (tier, gpu, ram = 0, disk = 0, tps = 42) => ({
  tier, tier_label: { fast: '流畅', ok: '能跑', slow: '勉强', no: '跑不动' }[tier], gpu_bytes: gpu, ram_bytes: ram, disk_bytes: disk, est_tps: tps,
});
const model = (name, extra = {}) => ({
  id: name, name, org: 'Org', repo: 'org/' + name + '-GGUF', release: '', desc: name + ' desc', tags: ['对话'], params_b: 8,
  vision: false, quants: ['Q4_K_M', 'Q8_0', 'UD-Q4_K_XL'], size_gb: {}, ...extra,
});
const entry = (m, p, installed = null, quant = 'Q4_K_M', bytes = 5 * GIB) => ({ rec: { model: m, quant, bytes, plan: p }, installed_path: installed });

const HW = {
  gpus: [{ name: 'NVIDIA GeForce RTX 4090', vendor: 'nvidia', vram_bytes: 24 * GIB, vram_used_bytes: 2 * GIB, integrated: false }],
  primary_gpu: 0,
  backend: 'cuda',
  cpu: { name: '13th Gen Intel(R) Core(TM) i7-13700K', physical_cores: 16, logical_cores: 24 },
  memory: { total_bytes: 64 * GIB, available_bytes: 48 * GIB, kind: 'DDR5' },
  disks: [
    { mount: '/', total_bytes: 100 * GIB, available_bytes: 20 * GIB, is_ssd: true },
    { mount: '/home', total_bytes: 900 * GIB, available_bytes: 500 * GIB, is_ssd: false },
  ],
};
const OVERVIEW = {
  hardware: HW,
  conclusion: { headline: '流畅运行 32B 以内的模型', detail: '显存不够时 <详>' },
  recs: [entry(model('Qwen9-32B'), plan('fast', 20 * GIB)), entry(model('Gemma9-12B'), plan('ok', 8 * GIB, 2 * GIB), '/m/gemma.gguf')],
  engine: null,
  models_dir: '/home/u/models',
  models_disk: { mount: '/home', total_bytes: 900 * GIB, available_bytes: 500 * GIB, is_ssd: false },
};

test('releaseHtml, placeText, modelsDisk', async () => {
  await withPage({}, async (p) => {
    const rel = (release, y, m) => {
      p.win.__m = { release };
      return p.get(`releaseHtml(window.__m, new Date(${y}, ${m - 1}, 15))`);
    };
    assert.equal(rel('2026-08', 2026, 11), '<span class="badge new">新</span><span class="muted rel">2026年8月发布</span>');
    assert.equal(rel('2026-08', 2026, 12), '<span class="muted rel">2026年8月发布</span>');
    assert.equal(rel('2027-01', 2026, 12), '<span class="muted rel">2027年1月发布</span>');
    assert.equal(rel('2026-12', 2026, 12).startsWith('<span class="badge new">新</span>'), true);
    assert.equal(rel('', 2026, 12), '');

    const place = (g, r, d) => p.get(`placeText({ gpu_bytes: ${g}, ram_bytes: ${r}, disk_bytes: ${d} })`);
    assert.equal(place(5 * GIB, 0, 0), '全部放进显卡');
    assert.equal(place(20 * GIB, 3.5 * GIB, 0), '显卡 20.0 GB + 内存 3.5 GB');
    assert.equal(place(0, 8 * GIB, 120 * GIB), '内存 8.0 GB + 硬盘 120 GB');

    // The models folder's own file system as the native side measured it,
    // whatever the hardware's disk list holds; none when it could not tell.
    const disk = (dir, disks, own) => {
      p.win.__o = { hardware: { disks }, models_dir: dir, models_disk: own };
      p.run('S.overview = window.__o');
      const d = p.get('modelsDisk()');
      return d ? d.mount : null;
    };
    assert.equal(disk('/home/u/models', HW.disks, OVERVIEW.models_disk), '/home');
    assert.equal(disk('/media/u/USB/models', HW.disks, { mount: '/media/u/USB', available_bytes: 3 * GIB }), '/media/u/USB');
    assert.equal(disk('/data/models', HW.disks, null), null);
    assert.equal(disk('/data/models', HW.disks, undefined), null);
    assert.equal(disk('/x', [], null), null);
  });
});

// A models folder on a file system the hardware list leaves out (a USB disk,
// a tmpfs): the models drive shows that file system's free space, never the
// root disk's that prefixes every folder; without a figure, no models drive.
test('Overview: the models drive is the models folder\'s own file system, or none', async () => {
  const usb = { ...OVERVIEW, models_dir: '/media/u/USB/models', models_disk: { mount: '/media/u/USB', total_bytes: 29 * GIB, available_bytes: 3 * GIB, is_ssd: false } };
  const cases = [
    [usb, '模型盘/media/u/USB剩余 3.0 GB，机械硬盘 更改'],
    [{ ...usb, models_disk: null }, null],
  ];
  for (const [o, want] of cases) {
    await withPage({ commands: { ...START_COMMANDS, get_overview: o } }, async (p) => {
      await p.flush();
      const facts = [...p.doc.querySelectorAll('#main .fact')].map((s) => s.textContent);
      assert.equal(facts.length, want ? 4 : 3, facts.join(' | '));
      assert.equal(facts.find((f) => f.startsWith('模型盘')) || null, want);
    });
  }
});

test('Overview: the loading card, then the verdict, the steps and the recommendations', async () => {
  let release;
  const pending = new Promise((r) => (release = r));
  const commands = { ...START_COMMANDS, get_overview: () => pending.then(() => OVERVIEW) };
  await withPage({ commands }, async (p) => {
    assert.equal(p.doc.querySelector('.loading-card b').textContent, '正在检测硬件');
    assert.equal(p.doc.querySelector('.loading-card .muted').textContent, '第一次打开需要几秒钟。');
    release();
    await p.flush();
    const main = p.doc.getElementById('main');
    assert.equal(main.querySelector('.verdict').textContent, '流畅运行 32B 以内的模型');
    assert.equal(main.querySelector('.m-detail').textContent, '显存不够时 <详>');
    const facts = [...main.querySelectorAll('.fact')].map((s) => s.textContent);
    assert.deepEqual(facts, [
      '显卡RTX 409024 GB 显存，已用 2.0 GB',
      '处理器Core i7-13700K16 核 24 线程',
      '内存64 GB DDR5可用 48 GB',
      '模型盘/home剩余 500 GB，机械硬盘 更改',
    ]);
    // Steps: hardware done, the engine to do next, the model already there.
    const steps = [...main.querySelectorAll('.setup > li')].map((li) => [li.className.replace('step-cell', '').trim(), li.querySelector('.step-no').textContent]);
    assert.deepEqual(steps, [['done', '✓'], ['now', '2'], ['done', '✓']]);
    assert.equal(main.querySelector('.setup').getAttribute('aria-label'), '开始使用');
    assert.equal(main.querySelector('.step-note').textContent, 'RTX 4090 · CUDA 版，约 100–600 MB');
    // The first recommendation as a card, the others as rows.
    const top = main.querySelector('.rec-top');
    assert.deepEqual([...top.querySelectorAll('.facts > div')].map((d) => d.textContent), ['42 tok/s预计速度', '全部放进显卡放在哪', 'Q4_K_M量化']);
    const btn = top.querySelector('[data-act="download"]');
    assert.deepEqual([btn.textContent, btn.dataset.repo, btn.dataset.quant, btn.dataset.vision], ['下载 5.0 GB', 'org/Qwen9-32B-GGUF', 'Q4_K_M', '0']);
    assert.equal(top.querySelector('[data-dl]').dataset.dl, 'org/Qwen9-32B-GGUF:Q4_K_M');
    const row = main.querySelector('.rec-row [data-act="goRun"]');
    assert.equal(row.dataset.path, '/m/gemma.gguf');
    // The ruler with the first recommendation's marker.
    assert.match(main.querySelector('.cr-tag').textContent, /^Qwen9-32B · 5\.0 GB$/);

    // With an engine installed and a model present the steps go away.
    p.run("S.overview.engine = { tag: 'b1', variant: 'cuda-12.4', server_path: '/e' }; S.engine = S.overview.engine; S.engCheck = { unknown: true }; render();");
    assert.equal(main.querySelector('.setup'), null);
    // No recommendations, no library: the third step is next.
    p.run("S.overview.recs = []; S.local = []; render();");
    assert.equal(main.querySelector('.recs .pad').textContent, '没有合适的推荐');
    assert.deepEqual([...main.querySelectorAll('.setup > li')].map((li) => li.className), ['step-cell done', 'step-cell done', 'step-cell now']);
    // Without a GPU: the manual-GPU link.
    p.run('S.overview.hardware.primary_gpu = null; render();');
    assert.equal(main.querySelector('.fact').textContent, '显卡未检测到独立显卡用 CPU 运行 · 有独显？手动指定');
    // A memory type that could not be told is left out, not shown beside the amount.
    p.run("S.overview.hardware.memory.kind = '未知'; render();");
    assert.equal(main.querySelectorAll('.fact')[2].textContent, '内存64 GB可用 48 GB');
  });
});

test('redetect shows the loading card, detects again and forgets the catalog and library', async () => {
  const seen = [];
  const commands = { ...START_COMMANDS, get_overview: (a) => { seen.push(a.refresh); return OVERVIEW; } };
  await withPage({ commands }, async (p) => {
    p.run('S.catalog = []; S.local = [];');
    p.click(p.doc.querySelector('[data-act="redetect"]'));
    assert.ok(p.doc.querySelector('.loading-card'));
    await p.flush();
    assert.deepEqual(seen, [false, true]);
    assert.ok(p.doc.querySelector('.verdict'));
    assert.equal(p.get('S.catalog'), null);
    assert.equal(p.get('S.local'), null);
  });
});

const CATALOG = [
  entry(model('A', { tags: ['对话', '编程'], size_gb: { Q8_0: 8.5 } }), plan('fast', 5 * GIB), null),
  entry(model('B', { tags: ['看图'], vision: true, release: '2020-01' }), plan('slow', 1 * GIB, 9 * GIB), null),
  entry(model('C', { tags: ['推理'] }), plan('no', 0, 0, 90 * GIB), '/m/c.gguf'),
];

test('Models: filters, the catalog row and the quantisation preview', async () => {
  const commands = { ...START_COMMANDS, get_overview: OVERVIEW, get_catalog: CATALOG, list_local: [] };
  await withPage({ commands }, async (p) => {
    p.click(p.doc.querySelector('#nav-models'));
    await p.flush();
    const names = () => [...p.doc.querySelectorAll('.crow .c-name b')].map((b) => b.textContent);
    assert.deepEqual(names(), ['A']);
    const tabs = [...p.doc.querySelectorAll('.tab')].map((t) => t.textContent);
    assert.deepEqual(tabs, ['推荐模型', '已安装（0）', '画图 / 视频模型', '搜索 HuggingFace']);
    const chips = [...p.doc.querySelectorAll('.chip-f')].map((c) => c.textContent);
    assert.deepEqual(chips, ['适合我的电脑', '全部', '对话', '编程', '看图', '推理']);
    for (const [f, want] of [['all', ['A', 'B', 'C']], ['看图', ['B']], ['编程', ['A']], ['推理', ['C']]]) {
      p.click(p.doc.querySelector(`.chip-f[data-filter="${f}"]`));
      assert.deepEqual(names(), want, f);
      assert.equal(p.doc.querySelector('.chip-f.on').dataset.filter, f);
    }
    // The row: vision badge, the selector with the recommended quantisation,
    // the installed model's run button.
    p.click(p.doc.querySelector('.chip-f[data-filter="all"]'));
    const rows = p.doc.querySelectorAll('.crow');
    assert.equal(rows[1].querySelector('.badge.vis').textContent, '看图');
    const sel = rows[0].querySelector('select');
    assert.equal(sel.getAttribute('aria-label'), '量化');
    assert.deepEqual([...sel.options].map((o) => o.textContent), ['Q4_K_M（推荐）', 'Q8_0', 'UD-Q4_K_XL']);
    assert.equal(sel.value, 'Q4_K_M');
    assert.equal(rows[0].querySelector('[data-act="downloadSel"]').dataset.sel, sel.id);
    assert.equal(rows[2].querySelector('[data-act="goRun"]').textContent, '已安装 · 运行');
    // Preview: size_gb when known, else the page's own bits per weight (4.85 for
    // labels it does not list).
    const size = rows[0].querySelector('.c-size');
    assert.equal(size.textContent, '5.0 GB');
    for (const [q, want] of [['Q8_0', '8.5 GB'], ['UD-Q4_K_XL', (8e9 * 4.85 / 8 / GIB).toFixed(1) + ' GB']]) {
      sel.value = q;
      sel.dispatchEvent(new p.win.Event('change', { bubbles: true }));
      assert.equal(size.textContent, want, q);
    }
    assert.equal(p.get("quantBytes({ params_b: 8, size_gb: {} }, 'Q2_K')"), 8e9 * 3 / 8);
    assert.equal(p.get("quantBytes({ params_b: 8, size_gb: { Q2_K: 0 } }, 'Q2_K')"), 8e9 * 3 / 8);
    assert.equal(p.get("quantBytes({ params_b: 8, size_gb: { toString: 1 } }, 'toString')"), GIB);
    // Nothing fits this machine.
    p.run("S.catalog = S.catalog.filter((e) => e.rec.plan.tier !== 'fast'); S.filter = 'fit'; render();");
    assert.equal(p.doc.querySelector('.catalog .pad').textContent, '这个分类下暂时没有适合的模型');
    p.run('S.catalog = null; render();');
    assert.equal(p.doc.querySelector('.catalog .pad').textContent, '加载中…');
  });
});

const LOCAL = [
  {
    path: '/home/u/models/org/Q/q-Q4_K_M.gguf', name: 'Qwen <q>', imported: false, mmproj: '/home/u/models/org/Q/mmproj.gguf',
    info: { arch: 'qwen3moe', block_count: 48, expert_count: 128, expert_used_count: 8, file_type: 'Q4_K_M', total_bytes: 17 * GIB, files: ['a', 'b'] },
    plan: plan('ok', 10 * GIB, 7 * GIB),
  },
  {
    path: '/data/llama.gguf', name: 'Llama', imported: true, mmproj: null,
    info: { arch: 'llama', block_count: 32, expert_count: 0, expert_used_count: 0, file_type: 'Q8_0', total_bytes: 8 * GIB, files: ['/data/llama.gguf'] },
    plan: plan('fast', 8 * GIB),
  },
];

test('the library list, its error and its empty text', async () => {
  let fail = null;
  let list = LOCAL;
  const commands = {
    ...START_COMMANDS,
    get_overview: OVERVIEW,
    get_catalog: [],
    list_local: () => (fail ? Promise.reject(fail) : list),
    auto_adopt_image_models: () => Promise.reject('not here'),
  };
  await withPage({ commands }, async (p) => {
    p.run("S.modelsTab = 'local'; go('models');");
    await p.flush();
    const rows = p.doc.querySelectorAll('.lrow');
    assert.equal(rows.length, 2);
    assert.equal(rows[0].querySelector('.c-name').textContent, 'Qwen <q>看图');
    assert.equal(rows[0].querySelector('.mono').textContent, 'qwen3moe · 48 层 · MoE · 128 专家选 8 · 2 个分卷');
    assert.equal(rows[1].querySelector('.mono').textContent, 'llama · 32 层 · 稠密 · 单文件');
    assert.equal(rows[1].querySelector('.c-name').textContent, 'Llama导入');
    assert.equal(rows[0].querySelector('[data-act="removeLocal"]').textContent, '删除');
    assert.equal(rows[1].querySelector('[data-act="removeLocal"]').textContent, '移除');
    assert.equal(rows[0].querySelector('.l-size').textContent, 'Q4_K_M17.0 GB');
    assert.equal(p.doc.querySelector('.tab.on').textContent, '已安装（2）');
    assert.equal(p.doc.querySelector('.drop-in b').textContent, '已经有模型文件？');

    fail = '读取失败\n第二行';
    p.click(p.doc.querySelector('.tab[data-tab="local"]'));
    await p.flush();
    assert.equal(p.doc.querySelector('.lib-err').textContent, '读取本地模型失败：读取失败 重试');
    assert.equal(p.get('S.local.length'), 0);
    fail = null;
    list = [];
    p.click(p.doc.querySelector('[data-act="reloadLocal"]'));
    assert.equal(p.doc.querySelector('.lib .pad').textContent, '正在读取本地模型…');
    await p.flush();
    assert.equal(p.doc.querySelector('.lib .pad').textContent, '还没有模型。去「推荐模型」下载一个，或者导入你已有的 .gguf 文件。');
  });
});

test('import: the notice while it runs, the highlighted row after; a refusal restores the buttons', async () => {
  let finish;
  let refuse = false;
  const imported = { ...LOCAL[1], path: '/data/new.gguf', name: 'New' };
  let list = [LOCAL[1]];
  const commands = {
    ...START_COMMANDS,
    get_overview: OVERVIEW,
    get_catalog: [],
    list_local: () => list,
    pick_gguf: '/data/new.gguf',
    import_path: () => new Promise((res, rej) => (finish = () => (refuse ? rej('这是看图组件（mmproj），请选择模型主文件') : res(imported)))),
  };
  await withPage({ commands }, async (p) => {
    p.click(p.doc.querySelector('#nav-models'));
    await p.flush();
    p.click(p.doc.querySelector('.page-head [data-act="importGguf"]'));
    await p.flush();
    assert.equal(p.get('S.modelsTab'), 'local');
    assert.equal(p.doc.querySelector('.import-note b').textContent, '正在导入：new.gguf');
    assert.equal(p.doc.querySelector('.page-head button').textContent, '正在导入…');
    assert.ok(p.doc.querySelector('.page-head button').disabled);
    assert.ok(p.doc.querySelector('.drop-in button').disabled);
    const listed = p.calls.filter((c) => c.name === 'list_local').length;
    list = [LOCAL[1], imported];
    finish();
    await p.flush();
    assert.equal(p.toastText(), '已导入：New');
    assert.equal(p.doc.querySelector('.import-note'), null);
    const just = p.doc.querySelector('.lrow.just');
    assert.equal(just.dataset.path, '/data/new.gguf');
    assert.match(just.querySelector('.c-name').textContent, /^New刚导入导入$/);
    assert.equal(p.calls.filter((c) => c.name === 'list_local').length, listed + 1);
    assert.deepEqual(plain(p.calls.find((c) => c.name === 'import_path').args), { path: '/data/new.gguf' });

    refuse = true;
    p.click(p.doc.querySelector('.page-head [data-act="importGguf"]'));
    await p.flush();
    finish();
    await p.flush();
    assert.equal(p.toastText(), '这是看图组件（mmproj），请选择模型主文件');
    assert.equal(p.doc.querySelector('.import-note'), null);
    assert.equal(p.doc.querySelector('.page-head button').disabled, false);
    assert.equal(p.calls.filter((c) => c.name === 'list_local').length, listed + 1);
  });
});

test('remove asks first; deletes files only for a model of the models folder; reloads all three', async () => {
  const commands = { ...START_COMMANDS, get_overview: OVERVIEW, get_catalog: [], list_local: LOCAL, remove_local: null, open_path: null };
  await withPage({ commands }, async (p) => {
    const asked = [];
    let yes = false;
    p.win.confirm = async (t) => { asked.push(t); return yes; };
    p.run("S.modelsTab = 'local'; S.dlDone = { 'org/Q:Q4_K_M': '/data/llama.gguf', x: '/other' }; go('models');");
    await p.flush();
    const btn = (i) => p.doc.querySelectorAll('.lrow [data-act="removeLocal"]')[i];
    p.click(btn(1));
    await p.flush();
    assert.deepEqual(asked, ['从列表移除这个模型？（不会删除文件）']);
    assert.equal(p.calls.filter((c) => c.name === 'remove_local').length, 0);
    yes = true;
    const before = p.calls.length;
    p.click(btn(1));
    await p.flush();
    assert.deepEqual(plain(p.calls.find((c) => c.name === 'remove_local').args), { path: '/data/llama.gguf', deleteFiles: false });
    assert.deepEqual(p.calls.slice(before).map((c) => c.name).filter((n) => n !== 'auto_adopt_image_models').sort(),
      ['get_catalog', 'get_overview', 'list_local', 'remove_local']);
    assert.deepEqual(Object.keys(p.get('S.dlDone')), ['x']);
    p.click(btn(0));
    await p.flush();
    assert.equal(asked[2], '删除这个模型文件？删除后需要重新下载。');
    assert.equal(p.calls.filter((c) => c.name === 'remove_local')[1].args.deleteFiles, true);

    p.click(p.doc.querySelector('.lrow [data-act="openFolder"]'));
    await p.flush();
    assert.deepEqual(plain(p.calls.find((c) => c.name === 'open_path').args), { path: '/home/u/models/org/Q' });
    p.click(p.doc.querySelector('.lrow [data-act="goRun"]'));
    assert.equal(p.get('S.page'), 'run');
    assert.equal(p.get('S.run.path'), '/home/u/models/org/Q/q-Q4_K_M.gguf');
  });
});

test('"catalog-updated" forgets the catalog and reloads the overview, and the catalog on the Models page', async () => {
  const commands = { ...START_COMMANDS, get_overview: OVERVIEW, get_catalog: CATALOG, list_local: [] };
  await withPage({ commands }, async (p) => {
    const count = (n) => p.calls.filter((c) => c.name === n).length;
    p.run('S.catalog = [];');
    p.emit('catalog-updated', null);
    await p.flush();
    assert.equal(p.get('S.catalog'), null);
    assert.deepEqual([count('get_overview'), count('get_catalog')], [2, 0]);
    p.run("S.page = 'models'; render();");
    p.emit('catalog-updated', null);
    await p.flush();
    assert.deepEqual([count('get_overview'), count('get_catalog')], [3, 1]);
    assert.equal(p.get('S.catalog.length'), 3);
  });
});

test('loadLocal moves image models first and has the image catalog read again', async () => {
  const commands = { ...START_COMMANDS, auto_adopt_image_models: [{ id: 'flux' }], list_local: [] };
  const extra = ['S.img = { catalog: [1] }; var reloads = []; function loadImageData(force) { reloads.push(force); return Promise.resolve(); }'];
  await withPage({ commands, extra }, async (p) => {
    assert.equal(p.get('S.img.catalog'), null);
    assert.deepEqual(plain(p.get('reloads')), [true]);
    const names = p.calls.map((c) => c.name);
    assert.ok(names.indexOf('auto_adopt_image_models') < names.indexOf('list_local'));
  });
});
