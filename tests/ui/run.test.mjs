// The Run page: loading steps and percentages, the fill action, log colours,
// the start action's retry and cancel, and the crash recovery.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage, START_COMMANDS } from './load.mjs';

const MODEL = { path: '/m/org__M/M-Q4_K_M.gguf', name: 'M', info: { total_bytes: 4 * 1024 ** 3, file_type: 15 }, mmproj: null };
const PLAN = { model: MODEL, plan: { ctx: 8192, est_tps: 30, summary: 's', gpu_bytes: 1, ram_bytes: 0, disk_bytes: 0, kv_bytes: 0 }, command: 'llama-server -m /m/M.gguf', custom_args: '' };
const READY = { running: true, ready: true, port: 8686, model_path: MODEL.path, model_name: 'M', command: '' };

function runPage(commands, fn, engine = { variant: 'cuda-12.4', tag: 'b1', server_path: '/e/llama-server' }) {
  return withPage({
    commands: {
      ...START_COMMANDS,
      get_overview: { engine, hardware: null },
      list_local: [MODEL],
      plan_model: PLAN,
      ...commands,
    },
  }, async (p) => {
    await p.flush();
    await fn(p);
  });
}

const named = (p, name) => p.calls.filter((c) => c.name === name);

test('loading card: step and percentage of each stage', async () => {
  await runPage({}, async (p) => {
    const cases = [
      [null, 2],
      [{ running: true, stage: '启动推理引擎', fraction: -1 }, 2],
      [{ running: true, stage: '读取模型权重', fraction: 0.5, total_bytes: 100, read_bytes: 50 }, 45],
      [{ running: true, stage: '读取模型权重', fraction: -1 }, null],
      [{ running: true, stage: '加载看图模块', fraction: -1 }, 88],
      [{ running: true, stage: '预热模型（第一次计算）', fraction: -1 }, 95],
      [{ running: true, stage: '已就绪', fraction: 1 }, 100],
    ];
    for (const [load, pct] of cases) {
      p.get('S').run.load = load;
      const html = p.get('loadHtml()');
      const m = /class="pct">(\d+)%/.exec(html);
      assert.equal(m ? Number(m[1]) : null, pct, JSON.stringify(load));
    }
    p.get('S').run.load = { running: true, stage: '读取模型权重', fraction: -1 };
    assert.match(p.get('loadHtml()'), /这个模型比可用内存还大/);
  });
});

test('fill drops the program, model, projector, host and port', async () => {
  await runPage({}, async (p) => {
    const cmd = 'llama-server -m "/a b/m.gguf" --mmproj /x/mmproj.gguf -c 8192 -ngl 99 --host 127.0.0.1 --port 8686 --jinja';
    assert.equal(p.get(`editableArgs(${JSON.stringify(cmd)})`), '-c 8192 -ngl 99 --jinja');
  });
});

test('log lines: time prefix muted, errors red, warnings yellow, own lines blue', async () => {
  await runPage({}, async (p) => {
    const cls = (line) => (/class="(log-(?:err|warn|info))"/.exec(p.get(`logLine(${JSON.stringify(line)})`)) || [])[1] || null;
    assert.equal(cls('0.00.396.704 E srv failed'), 'log-err');
    assert.equal(cls('0.00.396.704 W srv  something'), 'log-warn');
    assert.equal(cls('[Sarvenix] 引擎 x'), 'log-info');
    assert.equal(cls('plain line'), null);
    assert.match(p.get(`logLine('0.00.396.704 I ok')`), /log-ts/);
    assert.equal(p.get(`logLine('<b>')`), '&lt;b&gt;');
  });
});

test('in English the log shows the program\'s own lines in English and the engine\'s as written', async () => {
  await withPage({ languages: ['en-US'] }, async (p) => {
    assert.equal(p.get(`logLine('[Sarvenix] 引擎 llama · 兼容级别 0')`), '<span class="log-info">[Sarvenix] Engine llama · compatibility level 0</span>');
    assert.equal(p.get(`logLine('0.00.396.704 I 模型 加载')`), '<span class="log-ts">0.00.396.704 </span>I 模型 加载');
    assert.equal(p.get(`logLine('[Sarvenix] 模型进程意外退出（结束信号 SIGKILL），正在自动重启（第 2 次）')`),
      '<span class="log-info">[Sarvenix] The model process quit unexpectedly (Ended by signal SIGKILL); restarting automatically (attempt 2)</span>');
    assert.equal(p.get(`logLine('[Sarvenix] 模型进程意外退出（结束信号 SIGKILL）')`),
      '<span class="log-info">[Sarvenix] The model process quit unexpectedly (Ended by signal SIGKILL)</span>');
  });
});

test('a Vulkan engine that dies at once is retried once at level 3; a stop is no error', async () => {
  let n = 0;
  await runPage({
    start_model: () => {
      n++;
      throw 'ENGINE_CRASH|引擎退出';
    },
  }, async (p) => {
    p.get('S').run.path = MODEL.path;
    await p.run('startModel({})');
    await p.flush();
    assert.deepEqual(named(p, 'start_model').map((c) => c.args.safe), [null, 3]);
    assert.equal(n, 2);
    assert.match(p.get('S').run.error, /^ENGINE_CRASH\|/);
  }, { variant: 'vulkan', tag: 'b', server_path: '/e' });

  await runPage({ start_model: () => { throw '已取消'; } }, async (p) => {
    p.get('S').run.path = MODEL.path;
    await p.run('startModel({})');
    assert.equal(p.get('S').run.error, '');
    assert.equal(named(p, 'start_model').length, 1);
  });
});

test('starts never overlap: a second start waits for the one under way', async () => {
  let active = 0;
  let most = 0;
  const order = [];
  await runPage({
    start_model: async (args) => {
      active++;
      most = Math.max(most, active);
      order.push(args.safe);
      await new Promise((r) => setTimeout(r, 20));
      active--;
      return { port: 8686, safe_level: args.safe || 0, vision: false, vision_off: 'none' };
    },
    server_status: READY,
  }, async (p) => {
    p.get('S').run.path = MODEL.path;
    // The user's start and a crash recovery's at the same moment.
    await p.run('Promise.all([startModel({}), startModel({ safe: 2 })])');
    await p.flush();
    assert.equal(most, 1);
    assert.deepEqual(order, [null, 2]);
    assert.equal(p.get('S').run.starting, false);
  });
});

test('crash recovery: a GPU fault restarts one level higher and asks again', async () => {
  let status = { running: false, ready: false };
  await runPage({
    server_status: () => status,
    start_model: (a) => {
      status = READY;
      return { port: 8686, safe_level: a.safe, vision: false, vision_off: 'none' };
    },
  }, async (p) => {
    p.run('globalThis.retried = 0; retryLast = () => { globalThis.retried++; };');
    p.get('S').run.actual = { safe_level: 0 };
    p.emit('server-crashed', { message: 'a\n\n退出码 0x00000001\ntail', gpu_error: true, model_path: MODEL.path });
    await p.flush(10);
    await new Promise((r) => setTimeout(r, 350));
    assert.deepEqual(named(p, 'start_model').map((c) => c.args.safe), [1]);
    assert.equal(p.get('retried'), 1);
    assert.equal(p.get('S').crash, null);
    assert.equal(p.get('S').autoRecovering, false);
  });
});

test('crash recovery: level 5 GPU fault, the restart limit and the switch', async () => {
  await runPage({ start_model: () => { throw 'x'; } }, async (p) => {
    p.get('S').run.actual = { safe_level: 5 };
    p.emit('server-crashed', { message: 'reason\n\n退出码 0x00000001\ntail', gpu_error: true, model_path: MODEL.path });
    await p.flush(10);
    assert.equal(named(p, 'start_model').length, 0);
    assert.match(p.get('S').crash.message, /^五级兼容模式都试过了/);
    assert.match(p.get('S').crash.message, /\n\n退出码 0x00000001\ntail$/);
  });

  let status = { running: false, ready: false };
  await runPage({ server_status: () => status, start_model: () => ({ port: 1, safe_level: 0 }) }, async (p) => {
    p.get('S').run.actual = { safe_level: 0 };
    for (let i = 0; i < 4; i++) {
      status = READY;
      p.emit('server-crashed', { message: 'm', gpu_error: false, model_path: MODEL.path });
      await p.flush(10);
      status = { running: false, ready: false };
    }
    assert.equal(named(p, 'start_model').length, 3);
    assert.match(p.get('S').crash.message, /^10 分钟内已经自动重启了 3 次还是退出，先停下来。m/);
    // The banner says once that the process quit: a reason that says only
    // that is not repeated under its title.
    p.get('S').crash = { message: '10 分钟内已经自动重启了 3 次还是退出，先停下来。模型进程意外退出了。\n\n退出码 0x00000001\ntail' };
    assert.equal(p.get('crashBanner()').split('意外退出').length - 1, 1);
    assert.match(p.get('crashBanner()'), /先停下来。<\/div>/);
    p.get('S').crash = { message: '模型进程意外退出了。\n\n退出码 0x00000001\ntail' };
    assert.equal(p.get('crashBanner()').split('意外退出').length - 1, 1);
    // Ten minutes later restarts work again.
    p.get('S').crashTimes = p.get('S').crashTimes.map((t) => t - 600001);
    status = READY;
    p.emit('server-crashed', { message: 'm', gpu_error: false, model_path: MODEL.path });
    await p.flush(10);
    assert.equal(named(p, 'start_model').length, 4);
  });

  await runPage({ get_settings: { auto_restart: false }, start_model: () => ({}) }, async (p) => {
    p.emit('server-crashed', { message: 'm', gpu_error: false, model_path: MODEL.path });
    p.emit('server-crashed', { message: 'm', gpu_error: false, model_path: '' });
    await p.flush(10);
    assert.equal(named(p, 'start_model').length, 0);
    assert.equal(p.get('S').crash.message, 'm');
  });
});

// A SIGKILL of the engine: the Run log keeps a line saying so (the restart's
// new log opens with it), and the Run page shows the crash as the chat page
// does, never "准备运行" as if nothing had happened.
test('crash: the Run log says so and the Run page shows the restart or the crash', async () => {
  const killed = '系统强制结束了模型进程（SIGKILL）。\n\n结束信号 SIGKILL\nlast line';
  const head = (p) => p.doc.querySelector('.run-head h2').textContent;
  let status = READY;
  let release;
  await runPage({
    server_status: () => status,
    start_model: () => new Promise((r) => { release = r; }),
  }, async (p) => {
    p.run("S.run.path = '" + MODEL.path + "'; go('run')");
    await p.flush(10);
    assert.equal(head(p), '正在运行');
    status = { running: false, ready: false };
    p.emit('server-crashed', { message: killed, gpu_error: false, model_path: MODEL.path });
    await p.flush(10);
    // While the model comes back.
    assert.equal(head(p), '正在自动重启');
    assert.deepEqual([...p.get('S').logs], ['[Sarvenix] 模型进程意外退出（结束信号 SIGKILL），正在自动重启（第 1 次）']);
    p.emit('server-log', '[Sarvenix] 引擎 e · 兼容级别 0');
    status = READY;
    release({ port: 8686, safe_level: 0 });
    await p.flush(20);
    assert.equal(head(p), '正在运行');
    assert.equal(p.get('S').crash, null);
    assert.match(p.doc.getElementById('logs').textContent, /^\[Sarvenix\] 模型进程意外退出（结束信号 SIGKILL），正在自动重启（第 1 次）/);
  });

  await runPage({ get_settings: { auto_restart: false }, server_status: () => status }, async (p) => {
    status = READY;
    p.run("S.run.path = '" + MODEL.path + "'; go('run')");
    await p.flush(10);
    status = { running: false, ready: false };
    p.emit('server-crashed', { message: killed, gpu_error: false, model_path: MODEL.path });
    await p.flush(10);
    assert.equal(head(p), '模型进程意外退出');
    assert.ok(p.doc.querySelector('.run-page .crash-banner [data-act="restartModel"]'));
    assert.deepEqual([...p.get('S').logs], ['[Sarvenix] 模型进程意外退出（结束信号 SIGKILL）']);
    // With a picture model chosen the crash still stands on the page.
    p.run(`S.local = [...S.local, { path: '/m/pic.gguf', name: 'Pic', info: { is_diffusion: true } }]; S.run.path = '/m/pic.gguf'; render()`);
    assert.ok(p.doc.querySelector('.run-page .crash-banner [data-act="restartModel"]'));
    p.run(`S.run.path = '${MODEL.path}'; render()`);
    p.click(p.doc.querySelector('.run-page .crash-banner [data-act="closeCrash"]'));
    await p.flush();
    assert.equal(head(p), '准备运行');
  });
});

test('vision help: cancelling the pick keeps the dialog; restore lowers and restarts', async () => {
  await runPage({ pick_mmproj_file: null, restore_vision: null, start_model: { vision: true, port: 1 } }, async (p) => {
    p.get('S').run.actual = { vision_off: 'safe', safe_level: 5, model_repo: 'a/b' };
    p.get('S').run.path = MODEL.path;
    p.run('showVisionHelp()');
    assert.match(p.doc.body.innerHTML, /看图组件被兼容模式关掉了/);
    assert.match(p.doc.body.innerHTML, /第 5 级/);
    await p.run('actions.visionPick()');
    assert.equal(p.get('S').modal.step, 'vision');
    await p.run('actions.visionRestore()');
    await p.flush();
    assert.deepEqual(named(p, 'restore_vision').map((c) => c.args.path), [MODEL.path]);
    assert.equal(named(p, 'start_model')[0].args.safe, null);
    assert.equal(p.get('S').modal, null);
  });
});

test('log view: a burst of engine lines is taken in once per frame and stays at most 400 lines', async () => {
  await runPage({}, async (p) => {
    await p.run('go("run")');
    await p.flush(10);
    const view = () => p.doc.getElementById('logs');
    assert.ok(view());
    const frame = () => new Promise((r) => p.win.requestAnimationFrame(() => r()));
    const shown = () => view().innerHTML.split('<br>').length;
    for (let i = 0; i < 1000; i++) p.emit('server-log', `0.00.100.000 D load: control token: ${i}`);
    // Every line is kept at once; the view waits for the frame.
    assert.equal(p.get('S.logs.length'), 400);
    assert.doesNotMatch(view().textContent, /control token: 999$/);
    await frame();
    assert.match(view().textContent, /control token: 999$/);
    assert.ok(shown() <= 400, `${shown()} lines shown`);
    for (let i = 1000; i < 1300; i++) p.emit('server-log', `0.00.200.000 I line ${i}`);
    await frame();
    assert.match(view().textContent, /line 1299$/);
    assert.ok(shown() <= 400, `${shown()} lines shown`);
    const text = view().textContent;
    assert.ok(text.indexOf('line 1200') < text.indexOf('line 1299'));
    // A page drawn between the lines and their frame already shows them:
    // the frame adds nothing twice, and lines of a run the page has cleared
    // stay out of the next one.
    p.run('S.logs = []; render()');
    p.emit('server-log', 'a');
    p.emit('server-log', 'b');
    p.run('render()');
    await frame();
    assert.equal(view().textContent, 'ab');
    p.emit('server-log', 'old run');
    p.run('S.logs = []; render()');
    p.emit('server-log', 'new run');
    await frame();
    assert.equal(view().textContent, 'new run');
  });
});

test('launch arguments: the draft follows the chosen model and the save button each keystroke', async () => {
  const other = { ...MODEL, path: '/m/o.gguf', name: 'O' };
  const plans = { [MODEL.path]: { ...PLAN, custom_args: '' }, [other.path]: { ...PLAN, custom_args: '-c 4096' } };
  await runPage({ list_local: [MODEL, other], plan_model: (a) => plans[a.path] }, async (p) => {
    await p.run('go("run")');
    await p.flush(10);
    const ta = () => p.doc.getElementById('argsDraft');
    assert.equal(ta().value, '');
    assert.equal(p.doc.getElementById('argsSave').disabled, true);
    ta().value = '-ngl 10';
    ta().dispatchEvent(new p.win.Event('input', { bubbles: true }));
    assert.equal(p.doc.getElementById('argsSave').disabled, false);

    const sel = p.doc.getElementById('runSel');
    sel.value = other.path;
    sel.dispatchEvent(new p.win.Event('change', { bubbles: true }));
    await p.flush(10);
    assert.equal(ta().value, '-c 4096');
    assert.match(p.doc.querySelector('.run-args summary').textContent, /已自定义/);
  });
});

test('context choices stop at the context the model was trained for, shown as the maximum', async () => {
  const withCtx = (n, path) => ({ ...MODEL, path, info: { ...MODEL.info, context_length: n } });
  const cases = [
    [2048, ['自动', '2K（最大）']],
    [32768, ['自动', '8K', '16K', '32K（最大）']],
    [40960, ['自动', '8K', '16K', '32K', '40K（最大）']],
    [131072, ['自动', '8K', '16K', '32K', '64K']],
    [0, ['自动', '8K', '16K', '32K', '64K']],
  ];
  const models = cases.map(([n], i) => withCtx(n, `/m/c${i}.gguf`));
  await runPage({ list_local: models, plan_model: (a) => ({ ...PLAN, model: models.find((m) => m.path === a.path) }) }, async (p) => {
    await p.run('go("run")');
    await p.flush(10);
    for (const [i, [n, want]] of cases.entries()) {
      p.get('S').run.path = models[i].path;
      await p.run('render()');
      const labels = [...p.doc.querySelectorAll('input[name="runCtx"]')].map((el) => el.parentElement.textContent);
      assert.deepEqual(labels, want, String(n));
    }
    // A longer choice kept from another model is cut to this one's maximum,
    // in the radio and in what the plan and the start ask for.
    p.get('S').run.ctx = 65536;
    const sel = p.doc.getElementById('runSel');
    sel.value = models[0].path;
    sel.dispatchEvent(new p.win.Event('change', { bubbles: true }));
    await p.flush(10);
    assert.equal(p.doc.querySelector('input[name="runCtx"]:checked').value, '2048');
    assert.equal(named(p, 'plan_model').at(-1).args.ctx, 2048);
  });
});

test('a running server has exactly one stop button, whatever the library lists and whichever model is chosen', async () => {
  const other = { ...MODEL, path: '/m/o.gguf', name: 'O' };
  const gone = { ...READY, model_path: '/m/gone.gguf', model_name: 'Gone' };
  const stops = () => p2.doc.querySelectorAll('.run-page [data-act="runStop"]').length;
  let p2;
  for (const [library, path] of [[[], null], [[other], other.path], [[other], gone.model_path], [[other, { ...MODEL, path: gone.model_path }], other.path], [[{ ...MODEL, path: gone.model_path }], gone.model_path]]) {
    await runPage({ list_local: library, server_status: gone }, async (p) => {
      p2 = p;
      p.get('S').server = gone;
      p.get('S').run.path = path;
      await p.run('go("run")');
      await p.flush(10);
      assert.ok(p.doc.querySelector('.run-page .run-status'), JSON.stringify(path));
      assert.equal(stops(), 1, `${library.length} models, ${path}`);
    });
  }
});

test('KV cache setting: shown as not applying where the plan quantises no cache', async () => {
  const plan = (args) => ({ ...PLAN, plan: { ...PLAN.plan, args } });
  const cases = [
    [['-c', '4096', '--cache-type-k', 'q8_0', '--cache-type-v', 'q8_0'], 'KV 缓存 Q4', false],
    [['-c', '4096', '-fa', 'on'], 'KV 缓存 不适用', true],
  ];
  for (const [args, summary, note] of cases) {
    await runPage({ plan_model: plan(args), get_settings: { perf_kv: 'q4_0' } }, async (p) => {
      p.get('S').run.plan = plan(args);
      const html = p.get('perfOptsHtml()');
      assert.ok(html.includes(summary), summary + ' in ' + html);
      assert.equal(html.includes('这个模型不量化 KV 缓存'), note);
    });
  }
});

test('the launch command follows a port taken while the page stays open, and shows what the start ran', async () => {
  // The port the next start would take: another program took 8686, then 8687.
  let port = 8686;
  let p;
  let release;
  const cmd = (n) => 'llama-server -m /m/M.gguf --host 127.0.0.1 --port ' + n;
  const until = async (what, ok) => {
    for (let t0 = Date.now(); !ok();) {
      assert.ok(Date.now() - t0 < 15000, 'waited for ' + what);
      await new Promise((r) => setTimeout(r, 50));
      await p.flush();
    }
  };
  await runPage({
    plan_model: () => ({ ...PLAN, command: cmd(port) }),
    start_model: async () => {
      // The engine runs before it is ready: the status names what it ran.
      port = 8688;
      p.emit('server-status', { running: true, ready: false, port: 8688, model_path: MODEL.path, model_name: 'M', command: cmd(8688) });
      await new Promise((r) => { release = r; });
      return { port: 8688, safe_level: 0, vision: false, vision_off: 'none', command: cmd(8688) };
    },
  }, async (page) => {
    p = page;
    await p.run('go("run")');
    await p.flush(10);
    const shown = () => p.doc.querySelector('.run-cmd').textContent;
    assert.match(shown(), /--port 8686$/);
    p.doc.querySelector('.run-args').open = true;
    const ta = p.doc.getElementById('argsDraft');
    ta.focus();
    ta.value = '-c 4096';
    ta.dispatchEvent(new p.win.Event('input', { bubbles: true }));
    port = 8687;
    await until('the new port', () => /--port 8687$/.test(shown()));
    // Put in place: the draft being typed is the same box, still in use.
    assert.equal(p.doc.getElementById('argsDraft'), ta);
    assert.equal(p.doc.activeElement, ta);
    assert.equal(ta.value, '-c 4096');

    p.click(p.doc.getElementById('runStart'));
    await until('the start', () => !!release);
    await p.flush();
    assert.match(shown(), /--port 8688$/, 'what the start ran');
    p.get('S').server = READY;
    release();
    await until('the end of the start', () => !p.get('S').run.starting);
    await p.flush(10);
    assert.match(shown(), /--port 8688$/, 'what the next start runs');
  });
});
