// The engine card: the install banner, the warnings about the installed
// engine, the Settings card and the install, import and switch actions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage, START_COMMANDS } from './load.mjs';

const GIB = 1024 ** 3;

test('nvDriverMajor and isBlackwell', async () => {
  await withPage({}, async (p) => {
    const drv = p.get('nvDriverMajor');
    for (const [text, want] of [['32.0.15.8157', 581], ['581.57', 581], ['570.10', 570], [' 580 ', 580], ['', 0], [null, 0], ['N/A', 0], ['31.0.15.x', 0]]) {
      assert.equal(drv(text), want, String(text));
    }
    const bw = p.get('isBlackwell');
    const cases = [
      ['NVIDIA GeForce RTX 5090', true], ['NVIDIA GeForce RTX 5060 Ti', true], ['NVIDIA GeForce RTX 5050', true],
      ['NVIDIA RTX PRO 6000 Blackwell Workstation Edition', true], ['NVIDIA GB10', true], ['NVIDIA DGX Spark', true],
      ['NVIDIA B200', true], ['NVIDIA B400', false], ['NVIDIA GeForce RTX 4090', false], ['NVIDIA GeForce RTX 5000 Ada', false],
      ['NVIDIA RTX 5880 Ada Generation', false], ['', false], [null, false],
    ];
    for (const [name, want] of cases) assert.equal(bw(name), want, String(name));
  });
});

// The card engineGpuWarn draws for a primary GPU and an installed build.
function gpuWarn(p, gpu, variant) {
  p.win.__o = { hardware: { gpus: [gpu], primary_gpu: 0, backend: 'cuda' } };
  p.win.__e = variant == null ? null : { tag: 'b1', variant, server_path: '/e/llama-server' };
  p.run('S.overview = window.__o; S.engine = window.__e;');
  const box = p.doc.createElement('div');
  box.innerHTML = p.get('engineGpuWarn()');
  const card = box.querySelector('.warn-card');
  if (!card) return null;
  return {
    title: card.querySelector('b').textContent,
    help: card.querySelector('.help').textContent,
    role: card.getAttribute('role'),
    button: card.querySelector('button') ? card.querySelector('button').textContent : null,
    force: card.querySelector('button') ? card.querySelector('button').dataset.force || null : null,
  };
}

test('engineGpuWarn cases', async () => {
  await withPage({}, async (p) => {
    const b = (extra) => ({ name: 'NVIDIA GeForce RTX 5080', driver: '570.10', cuda_version: null, ...extra });
    const needNew = 'RTX 5080 需要新版推理引擎';
    const cases = [
      [b(), 'cuda-12.4', needNew],
      [b(), 'cuda', needNew],
      [b(), 'cuda-12', needNew],
      [b(), 'cuda-11.8', needNew],
      [b(), 'cuda-12.8', null],
      [b(), 'cuda-13', null],
      [b(), 'cuda-13.1', null],
      [b({ driver: '581.57' }), 'vulkan', '可以换成更快的 CUDA 版引擎'],
      [b({ driver: '', cuda_version: '13.0' }), 'vulkan', '可以换成更快的 CUDA 版引擎'],
      [b(), 'vulkan', '当前用的是 Vulkan 版引擎'],
      [b({ cuda_version: '12.8' }), 'vulkan', '当前用的是 Vulkan 版引擎'],
      [b(), 'cpu', null],
      [{ name: 'NVIDIA GeForce RTX 4090', driver: '570.10' }, 'cuda-12.4', null],
      [{ name: 'NVIDIA GeForce RTX 4090', driver: '570.10' }, 'vulkan', null],
    ];
    for (const [gpu, variant, want] of cases) {
      const c = gpuWarn(p, gpu, variant);
      assert.equal(c ? c.title : null, want, `${gpu.name} ${gpu.driver} ${gpu.cuda_version} ${variant}`);
    }
    let c = gpuWarn(p, b(), 'cuda-12.4');
    assert.equal(c.help, '当前装的是 cuda-12.4 版，这块显卡要 CUDA 12.8 以上的引擎，否则加载模型会失败。点下面重新安装，软件会自动选对版本。');
    assert.deepEqual([c.role, c.button, c.force], ['alert', '重新安装推理引擎', null]);
    c = gpuWarn(p, b({ driver: '32.0.15.8157' }), 'vulkan');
    assert.equal(c.help, 'RTX 5080 的驱动（581）已经支持 CUDA 版，当前装的是 Vulkan 版。点下面重新安装，速度更快。');
    assert.deepEqual([c.role, c.button], ['alert', '换成 CUDA 版']);
    c = gpuWarn(p, b({ driver: '', cuda_version: '13.0' }), 'vulkan');
    assert.equal(c.help, 'RTX 5080 的驱动已经支持 CUDA 版，当前装的是 Vulkan 版。点下面重新安装，速度更快。');
    c = gpuWarn(p, b(), 'vulkan');
    assert.deepEqual([c.role, c.button], [null, null]);
    assert.match(c.help, /^RTX 5080 的显卡驱动版本较旧，装不了更快的 CUDA 版。/);
  });
});

test('engineHealthWarn: the check is asked once, and the card only when the engine truly misses a GPU', async () => {
  let checks = 0;
  let answer = null;
  const commands = { ...START_COMMANDS, engine_check: () => { checks++; return answer; } };
  await withPage({ commands }, async (p) => {
    const hw = (gpus, primary) => ({ hardware: { gpus, primary_gpu: primary, backend: 'vulkan' } });
    const dgpu = { name: 'AMD Radeon RX 7600', integrated: false };
    const igpu = { name: 'AMD Radeon 780M Graphics', integrated: true };
    p.win.__o = hw([dgpu], 0);
    p.run("S.overview = window.__o; S.engine = { tag: 'b1', variant: 'vulkan', server_path: '/e/llama-server' }; S.page = 'overview'; render();");
    await p.flush();
    // A null answer is no result: nothing shows and no loop of checks follows.
    assert.equal(checks, 1);
    assert.equal(p.get('S.engCheck'), null);
    await p.flush(10);
    assert.equal(checks, 1);

    const cases = [
      [{ unknown: false, gpu_ok: false, devices: 'Available devices:\n<none>' }, hw([dgpu], 0), 'vulkan', true],
      [{ unknown: false, gpu_ok: false, devices: '' }, hw([igpu], 0), 'vulkan', true],
      [{ unknown: false, gpu_ok: false, devices: '' }, hw([igpu], null), 'vulkan', false],
      [{ unknown: true, gpu_ok: false, devices: '' }, hw([dgpu], 0), 'vulkan', false],
      [{ unknown: false, gpu_ok: false, devices: '' }, hw([dgpu], 0), 'cpu', false],
      [{ unknown: false, gpu_ok: true, devices: 'x' }, hw([dgpu], 0), 'vulkan', false],
    ];
    for (const [check, o, variant, shown] of cases) {
      p.win.__c = check;
      p.win.__o = o;
      p.run(`S.engCheck = window.__c; S.overview = window.__o; S.engine.variant = '${variant}';`);
      const html = p.get('engineHealthWarn()');
      assert.equal(html.includes('推理引擎识别不到显卡'), shown, JSON.stringify([check, o, variant]));
    }
    p.win.__c = { unknown: false, gpu_ok: false, devices: 'Available devices:\n<none>' };
    p.win.__o = hw([dgpu], 0);
    p.run("S.engCheck = window.__c; S.overview = window.__o; S.engine.variant = 'vulkan'; render();");
    const card = p.doc.querySelector('.overview .warn-card');
    assert.equal(card.getAttribute('role'), 'alert');
    assert.equal(card.querySelector('pre').textContent, 'Available devices:\n<none>');
    assert.equal(card.querySelector('summary').textContent, '引擎的检测结果');
    assert.equal(card.querySelector('button').dataset.force, '1');
    p.run("S.engCheck = { unknown: false, gpu_ok: false, devices: '' }; render();");
    assert.equal(p.doc.querySelector('.overview .warn-card pre').textContent, '（没有输出）');

    // A check that found something is drawn when it arrives.
    answer = { bad_arch: [], devices: 'ok', gpu_ok: false, unknown: false, gpus: [] };
    p.run('S.engCheck = null; render();');
    await p.flush();
    assert.equal(checks, 2);
    assert.ok(p.doc.querySelector('.overview .warn-card'));
  });
});

test('engineCard names the backend; empty before the overview', async () => {
  await withPage({}, async (p) => {
    for (const [o, want] of [
      [null, '将自动下载 llama.cpp 官方  版本。'],
      [{ hardware: { backend: 'cuda' } }, '将自动下载 llama.cpp 官方 CUDA（N 卡） 版本。'],
      [{ hardware: { backend: 'metal' } }, '将自动下载 llama.cpp 官方 Metal（Apple 芯片） 版本。'],
      [{ hardware: { backend: 'rocm' } }, '将自动下载 llama.cpp 官方 CPU 版本。'],
    ]) {
      p.win.__o = o;
      p.run('S.overview = window.__o');
      const box = p.doc.createElement('div');
      box.innerHTML = p.get('engineCard()');
      assert.equal(box.querySelector('.notice b').textContent, '先安装推理引擎');
      assert.equal(box.querySelector('.notice p').textContent, want);
      assert.equal(box.querySelector('[data-dl="engine"] button').dataset.act, 'installEngine');
    }
  });
});

function engineCommands(state) {
  return {
    ...START_COMMANDS,
    get_settings: { port: 8080, engine_cpu: false },
    get_overview: () => ({ engine: state.engine, hardware: state.hardware || { gpus: [], primary_gpu: null, backend: 'cpu' } }),
    engine_check: null,
    save_settings: (a) => {
      state.saved.push(a.settings.engine_cpu);
      if (state.saveFails) return Promise.reject('写入失败');
      return null;
    },
    install_engine: (a) => {
      state.installs.push(a.force);
      if (state.installFails) return Promise.reject(state.installFails);
      state.engine = state.next;
      return state.next;
    },
    import_engine_dir: () => (state.dir ? (state.engine = state.dir) : null),
    import_engine_zip: () => (state.zip ? (state.engine = state.zip) : null),
  };
}

test('installEngine: progress placeholder, the three toasts, failures', async () => {
  const state = { engine: null, saved: [], installs: [], next: { tag: 'b7000', variant: 'cpu', server_path: '/d/engines/b7000-cpu/llama-server' } };
  await withPage({ commands: engineCommands(state) }, async (p) => {
    p.run("S.page = 'settings'; render();");
    assert.equal(p.doc.querySelector('#engineSec .eng-now b').textContent, '未安装');
    assert.equal(p.doc.querySelector('#engineSec .eng-path').textContent, '首次运行模型前需要安装');
    p.click(p.doc.querySelector('#engineSec [data-act="installEngine"]'));
    assert.equal(p.get('S.downloads.engine.status'), 'downloading');
    assert.ok(p.doc.querySelector('#engineSec [data-dl="engine"] .dl-box'));
    await p.flush();
    assert.deepEqual(state.installs, [false]);
    assert.equal(p.get('S.downloads.engine'), undefined);
    assert.equal(p.toastText(), '推理引擎已安装：b7000 · cpu');
    assert.equal(p.doc.querySelector('#engineSec .eng-now b').textContent, 'llama.cpp b7000 · cpu');
    assert.equal(p.doc.querySelector('#engineSec [data-act="installEngine"]').textContent, '更新到最新版');

    // The same release again.
    p.click(p.doc.querySelector('#engineSec [data-act="installEngine"]'));
    await p.flush();
    assert.equal(p.toastText(), '已经是最新版本（b7000），不用更新');

    // A Vulkan build for an RTX 50-series card.
    state.hardware = { gpus: [{ name: 'NVIDIA GeForce RTX 5070', integrated: false }], primary_gpu: 0, backend: 'vulkan' };
    await p.get('loadOverview')(false);
    state.next = { tag: 'b7001', variant: 'vulkan', server_path: '/d/e/llama-server' };
    p.click(p.doc.querySelector('#engineSec [data-act="installEngine"]'));
    await p.flush();
    assert.equal(p.toastText(), '已安装 Vulkan 版推理引擎。显卡驱动更新到 580 以上后，再点「更新到最新版」可以换成更快的 CUDA 版');

    // Refused before any transfer: the box shows the failure and the buttons.
    state.installFails = '另一个安装正在进行';
    p.click(p.doc.querySelector('#engineSec [data-act="installEngine"]'));
    await p.flush();
    assert.equal(p.get('S.downloads.engine.status'), 'error');
    const slot = p.doc.querySelector('#engineSec [data-dl="engine"]');
    assert.equal(slot.querySelector('.dl-msg').textContent, '另一个安装正在进行');
    assert.ok(slot.querySelector('[data-act="installEngine"]'));
    assert.equal(p.get('S.engine.tag'), 'b7001');
  });
});

test('the CPU switch saves; it reinstalls only when an engine is installed', async () => {
  const state = { engine: null, saved: [], installs: [], next: { tag: 'b1', variant: 'cpu', server_path: '/e/llama-server' } };
  await withPage({ commands: engineCommands(state) }, async (p) => {
    p.run("S.page = 'settings'; render();");
    const sw = () => p.doc.querySelector('#engineSec .switch');
    assert.equal(sw().getAttribute('aria-checked'), 'false');
    assert.equal(sw().getAttribute('role'), 'switch');
    p.click(sw());
    await p.flush();
    assert.deepEqual(state.saved, [true]);
    assert.deepEqual(state.installs, []);
    assert.equal(sw().getAttribute('aria-checked'), 'true');
    assert.ok(sw().classList.contains('on'));

    state.engine = { tag: 'b0', variant: 'vulkan', server_path: '/e/llama-server' };
    await p.get('loadOverview')(false);
    p.click(sw());
    await p.flush();
    assert.deepEqual(state.saved, [true, false]);
    assert.deepEqual(state.installs, [true]);

    // A failed save keeps the flipped value and starts nothing.
    state.saveFails = true;
    p.click(sw());
    await p.flush();
    assert.deepEqual(state.installs, [true]);
    assert.equal(p.get('S.settings.engine_cpu'), true);
    assert.equal(p.toastText(), '写入失败');

    // The Run page's way out of a crashing engine.
    state.saveFails = false;
    p.run("S.run.error = 'ENGINE_CRASH|x'; S.settings.engine_cpu = false;");
    await p.get('actions').useCpuEngine();
    assert.deepEqual(state.saved.slice(-1), [true]);
    assert.deepEqual(state.installs, [true, true]);
    assert.equal(p.get('S.run.error'), '');
  });
});

test('imports: the folder toast names the engine folder; a cancel does nothing', async () => {
  const state = { engine: null, saved: [], installs: [], dir: { tag: 'b6500', variant: 'cuda-12.4', server_path: '/opt/llama/bin/llama-server' }, zip: null };
  await withPage({ commands: engineCommands(state) }, async (p) => {
    await p.get('actions').importEngineDir();
    assert.equal(p.toastText(), '已改用 /opt/llama/bin 里的引擎（b6500）');
    assert.equal(p.get('S.engine.tag'), 'b6500');
    const before = p.calls.length;
    await p.get('actions').importEngine();
    assert.deepEqual(p.calls.slice(before).map((c) => c.name), ['import_engine_zip']);
    state.zip = { tag: 'b7', variant: 'cpu', server_path: 'C:\\e\\llama-server.exe' };
    await p.get('actions').importEngine();
    assert.equal(p.toastText(), '引擎导入完成');
    assert.equal(p.get('S.engine.tag'), 'b7');
  });
});

test('an engine taken in by import clears the red box of a failed install', async () => {
  const state = { engine: null, saved: [], installs: [], dir: { tag: 'b6500', variant: 'cpu', server_path: '/opt/llama/bin/llama-server' }, zip: null };
  await withPage({ commands: engineCommands(state) }, async (p) => {
    for (const act of ['importEngineDir', 'importEngine']) {
      state.zip = { tag: 'b7', variant: 'cpu', server_path: '/e/b7/llama-server' };
      p.run('S.downloads.engine = { id: "engine", status: "error", message: "引擎下载失败（x）", done: 0, total: 0 };');
      await p.get('actions')[act]();
      assert.equal(p.get('S.downloads.engine'), undefined, act);
      const box = p.doc.createElement('div');
      box.innerHTML = p.get('dlSlot("engine", "")');
      assert.equal(box.querySelector('.dl-err'), null, act);
    }
  });
});

test('the Run page shows the health card, or the GPU card only when the health card has nothing to say', async () => {
  const commands = { ...START_COMMANDS, engine_check: () => null };
  await withPage({ commands }, async (p) => {
    p.win.__o = { hardware: { gpus: [{ name: 'NVIDIA GeForce RTX 5080', driver: '570.10', integrated: false }], primary_gpu: 0, backend: 'cuda' } };
    p.run(`S.overview = window.__o; S.engine = { tag: 'b1', variant: 'cuda-12.4', server_path: '/e/llama-server' };
           S.engCheck = { unknown: false, gpu_ok: false, devices: '' }; go('run');`);
    await p.flush();
    const titles = () => [...p.doc.querySelectorAll('.run-page .warn-card b')].map((b) => b.textContent);
    assert.deepEqual(titles(), ['推理引擎识别不到显卡']);
    p.run(`S.engCheck = { unknown: false, gpu_ok: true, devices: 'x' }; render();`);
    assert.deepEqual(titles(), ['RTX 5080 需要新版推理引擎']);
  });
});
