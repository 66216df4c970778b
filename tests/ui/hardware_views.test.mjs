// The hardware views: compact names, the primary GPU, the capacity ruler and
// the Settings page's GPU card with its re-detection.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage, START_COMMANDS } from './load.mjs';

const GIB = 1024 ** 3;

test('shortGpu and shortCpu', async () => {
  await withPage({}, async (p) => {
    const gpu = p.get('shortGpu');
    const cpu = p.get('shortCpu');
    const cases = [
      [gpu, 'NVIDIA GeForce RTX 4090', 'RTX 4090'],
      [gpu, 'AMD Radeon RX 7900 XTX', 'Radeon RX 7900 XTX'],
      [gpu, 'AMD Radeon 780M Graphics', 'Radeon 780M 核显'],
      [gpu, 'Intel(R) Arc(TM) A770 Graphics', 'Intel Arc A770 核显'],
      [gpu, 'nvidia  geforce   RTX 5090 (tm)', 'RTX 5090'],
      [gpu, null, ''],
      [gpu, undefined, ''],
      [cpu, '13th Gen Intel(R) Core(TM) i7-13700K', 'Core i7-13700K'],
      [cpu, 'AMD Ryzen 9 7950X 16-Core Processor', 'Ryzen 9 7950X'],
      [cpu, 'Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz', 'Core i7-8700'],
      [cpu, 'Intel(R) Xeon(R) Gold 6130 @ 2.10GHz', 'Xeon Gold 6130'],
      [cpu, 'AMD EPYC 7B13 Processor', 'EPYC 7B13'],
      [cpu, '1st gen  Intel Core  i5', 'Core i5'],
      [cpu, null, ''],
    ];
    for (const [fn, input, want] of cases) assert.equal(fn(input), want, String(input));
  });
});

test('primaryGpu follows primary_gpu and accepts missing data', async () => {
  await withPage({}, async (p) => {
    const gpus = [{ name: 'iGPU' }, { name: 'dGPU' }];
    const cases = [
      [null, null],
      [{}, null],
      [{ hardware: { gpus, primary_gpu: null } }, null],
      [{ hardware: { gpus } }, null],
      [{ hardware: { gpus, primary_gpu: 5 } }, null],
      [{ hardware: { gpus, primary_gpu: 1 } }, 'dGPU'],
      [{ hardware: { gpus, primary_gpu: 0 } }, 'iGPU'],
    ];
    for (const [o, want] of cases) {
      p.win.__o = o;
      p.run('S.overview = window.__o');
      const g = p.get('primaryGpu()');
      assert.equal(g ? g.name : null, want, JSON.stringify(o));
    }
  });
});

// Geometry of the ruler as written: widths of the GPU and memory segments and
// the marker's place, each a percentage with one decimal.
function geometry(p, vram, ram, pick) {
  p.win.__pick = pick;
  const html = p.get(`capacityRuler(${vram}, ${ram}, window.__pick)`);
  const box = p.doc.createElement('div');
  box.innerHTML = html;
  const w = (sel) => {
    const el = box.querySelector(sel);
    return el ? /width:([^;]+)/.exec(el.getAttribute('style'))[1] : null;
  };
  const mark = box.querySelector('.cr-mark');
  return {
    gpu: w('.cr-gpu'),
    ram: w('.cr-ram'),
    disk: !!box.querySelector('.cr-disk'),
    mark: mark ? /left:([^;]+)/.exec(mark.getAttribute('style'))[1] : null,
    tag: mark ? mark.textContent : null,
    label: box.querySelector('[role="img"]').getAttribute('aria-label'),
    caption: box.querySelector('.cr-cap').textContent,
  };
}

test('capacityRuler geometry', async () => {
  await withPage({}, async (p) => {
    const pick = (gib) => ({ bytes: gib * GIB, model: { name: 'Qwen <3>' } });
    const cases = [
      { args: [0, 32 * GIB, null], gpu: null, ram: '76.0%', mark: null },
      { args: [1 * GIB, 63 * GIB, null], gpu: '12.0%', ram: '64.0%', mark: null },
      { args: [24 * GIB, 24 * GIB, pick(60)], gpu: '38.0%', ram: '38.0%', mark: '82.0%' },
      { args: [24 * GIB, 24 * GIB, pick(500)], gpu: '38.0%', ram: '38.0%', mark: '97.0%' },
      { args: [24 * GIB, 24 * GIB, pick(12)], gpu: '38.0%', ram: '38.0%', mark: '19.0%' },
      { args: [0, 0, pick(1)], gpu: null, ram: '76.0%', mark: '97.0%' },
    ];
    for (const c of cases) {
      const g = geometry(p, ...c.args);
      assert.equal(g.gpu, c.gpu, JSON.stringify(c));
      assert.equal(g.ram, c.ram, JSON.stringify(c));
      assert.equal(g.mark, c.mark, JSON.stringify(c));
      assert.ok(g.disk);
    }
    const g = geometry(p, 24 * GIB, 24 * GIB, pick(60));
    assert.equal(g.tag, 'Qwen <3> · 60 GB');
    assert.equal(g.label, '显卡 24 GB，可用内存 24 GB，其余用硬盘');
    assert.equal(g.caption, '模型先放进显卡，放不下的部分依次放到内存、硬盘。越靠左越快。');
  });
});

const HW = {
  gpus: [
    { name: 'AMD Radeon 780M Graphics', vendor: 'amd', vram_bytes: 16 * GIB, integrated: true },
    { name: 'NVIDIA GeForce RTX 4090 <b>', vendor: 'nvidia', vram_bytes: 24 * GIB, integrated: false },
  ],
  primary_gpu: 1,
  backend: 'cuda',
  cpu: { name: 'x', physical_cores: 8, logical_cores: 16 },
  memory: { total_bytes: 64 * GIB, available_bytes: 48 * GIB, kind: 'DDR5' },
  disks: [],
};

async function gpuCard(p, overview, settings) {
  p.win.__o = overview;
  p.win.__s = settings;
  p.run('S.overview = window.__o; S.settings = window.__s; S.page = "settings"; render();');
  return p.doc.getElementById('gpuSec');
}

test('gpuSection shows the detection and the manual fields', async () => {
  await withPage({}, async (p) => {
    let card = await gpuCard(p, { hardware: HW }, { gpu_override: null });
    assert.equal(card.querySelector('h3').textContent, '显卡');
    assert.equal(card.querySelector('.sec-row b').textContent, 'NVIDIA GeForce RTX 4090 <b> · 24 GB');
    assert.equal(card.querySelector('.sec-row .small').innerHTML,
      '自动检测 · 推理用 CUDA（N 卡）<br>检测到：AMD Radeon 780M Graphics（16 GB，核显）、NVIDIA GeForce RTX 4090 &lt;b&gt;（24 GB）');
    assert.equal(card.querySelector('details').open, false);
    assert.deepEqual([...card.querySelectorAll('#st-gv option')].map((o) => o.value), ['amd', 'nvidia', 'intel']);
    assert.equal(card.querySelector('#st-gv').value, 'amd');
    assert.equal(card.querySelector('#st-gm').value, '');

    // An integrated GPU chosen as primary, a manual GPU of 0 GB saved.
    card = await gpuCard(p, { hardware: { ...HW, primary_gpu: 0, backend: 'vulkan' } }, { gpu_override: { vendor: 'intel', name: 'B', vram_gb: 0 } });
    assert.equal(card.querySelector('.sec-row b').textContent, 'AMD Radeon 780M Graphics · 核显，和内存共用，最多可用 16 GB');
    assert.match(card.querySelector('.sec-row .small').textContent, /^自动检测 · 推理用 Vulkan（显卡通用）检测到：/);
    assert.equal(card.querySelector('details').open, false);

    // A manual GPU in use; no overview yet.
    card = await gpuCard(p, null, { gpu_override: { vendor: 'nvidia', name: 'RTX "X"', vram_gb: 12 } });
    assert.equal(card.querySelector('.sec-row b').textContent, '未检测到独立显卡');
    assert.equal(card.querySelector('.sec-row .small').textContent, '手动指定');
    assert.equal(card.querySelector('details').open, true);
    assert.equal(card.querySelector('#st-gv').value, 'nvidia');
    assert.equal(card.querySelector('#st-gn').value, 'RTX "X"');
    assert.equal(card.querySelector('#st-gm').value, '12');
  });
});

test('redetectGpu detects again, forgets the catalog and reports the result', async () => {
  let refresh = [];
  let answer = { hardware: HW, engine: null };
  const commands = {
    ...START_COMMANDS,
    get_overview: (a) => {
      refresh.push(a.refresh);
      if (answer instanceof Error) return Promise.reject(answer.message);
      return answer;
    },
  };
  await withPage({ commands }, async (p) => {
    refresh = [];
    p.run('S.catalog = []; S.page = "settings"; render();');
    p.click(p.doc.querySelector('[data-act="redetectGpu"]'));
    await p.flush();
    assert.deepEqual(refresh, [true]);
    assert.equal(p.get('S.catalog'), null);
    assert.equal(p.toastText(), '检测到 NVIDIA GeForce RTX 4090 <b>（24 GB）');

    answer = { hardware: { ...HW, primary_gpu: null }, engine: null };
    p.click(p.doc.querySelector('[data-act="redetectGpu"]'));
    await p.flush();
    assert.equal(p.toastText(), '还是没检测到独立显卡，可以在下面手动指定');

    // A failed detection: its error toast, the catalog kept, no result toast.
    answer = new Error('检测失败\n细节');
    p.run('S.catalog = [1];');
    p.click(p.doc.querySelector('[data-act="redetectGpu"]'));
    await p.flush();
    assert.equal(p.toastText(), '检测失败');
    assert.equal(p.get('S.catalog.length'), 1);
  });
});
