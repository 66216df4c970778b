// The image models tab: quantisation names, rows and their states, the
// missing-parts box, downloads, import with the model chooser, the ComfyUI
// card, and the Run page's card for a diffusion model.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage, START_COMMANDS } from './load.mjs';

const GIB = 1024 ** 3;
const qv = (quant, extra = {}) => ({
  quant, bytes: 6 * GIB, need_bytes: 6 * GIB, tier: 'fast', tier_label: '流畅', installed: false, has_main: false, missing: [], ...extra,
});
const model = (id, kind, quants, extra = {}) => ({
  id, name: 'N-' + id, org: 'Org', desc: 'D-' + id, released: '2026年', quants, rec_quant: quants[0].quant, steps: 8, cfg: 1, width: 1024,
  height: 1024, kind, frames: kind === 'video' ? 33 : 1, fps: kind === 'video' ? 16 : 0, i2v: false, edit: false, edit_only: false, hd: false,
  audio: false, end_frame: false, refs: 0, ...extra,
});
const CATALOG = [
  model('img-a', 'image', [qv('Q4_K'), qv('Q8_0', { tier: 'ok', tier_label: '能跑' })], { rec_quant: 'Q8_0', edit: true }),
  model('vid-b', 'video', [qv('FP16', { installed: true, has_main: true, need_bytes: 0 })], { i2v: true, audio: true, hd: true }),
  model('img-c', 'image', [qv('Q4_0', {
    has_main: true, need_bytes: 2 * GIB,
    missing: [{ file: 'ae.safetensors', dir: '/m/image/common', label: 'VAE（画面解码）', size: 2 * GIB },
      { file: 'te.gguf', dir: '/m/image/common', label: '文本编码器', size: 0 }],
  }), qv('local:my-img-c-UD-Q4_K_XL.gguf')]),
];
const COMMANDS = {
  ...START_COMMANDS,
  image_catalog: CATALOG,
  comfy_summary: { dir: '', ok: false, mains: 0, parts: 0, loras: 0 },
  list_loras: [],
};

async function imageTab(p) {
  p.get('S').modelsTab = 'image';
  p.run("go('models')");
  await p.flush(8);
}

test('qName names local files by the quantisation in their name', async () => {
  await withPage({}, async (p) => {
    const cases = [
      ['Q4_K_M', 'Q4_K_M'],
      ['local:my-img-UD-Q4_K_XL.gguf', '本地 · UD-Q4_K_XL'],
      ['local:x.iq4_xs.gguf', '本地 · iq4_xs'],
      ['local:model-bf16.safetensors', '本地 · bf16'],
      ['local:model-fp8.safetensors', '本地 · fp8'],
      ['local:wan2.1_t2v_1.3B_fp16.safetensors', '本地 · fp16'],
      ['local:plain.gguf', '本地 · plain.gguf'],
    ];
    for (const [label, want] of cases) assert.equal(p.get(`qName(${JSON.stringify(label)})`), want, label);
  });
});

test('the tab: headings, rows in order, recommendation mark, states and the missing-parts box', async () => {
  await withPage({ commands: COMMANDS }, async (p) => {
    await imageTab(p);
    const pane = p.doc.querySelector('.img-pane');
    assert.ok(pane, 'tab drawn');
    const heads = [...pane.querySelectorAll('.img-h')].map((h) => h.textContent);
    assert.deepEqual(heads, ['画图模型', '视频模型']);
    const rows = [...pane.querySelectorAll('.img-row')].map((r) => r.dataset.model);
    assert.deepEqual(rows, ['img-a', 'img-c', 'vid-b']);
    const opts = (id) => [...pane.querySelectorAll(`.img-row[data-model="${id}"] option`)].map((o) => o.textContent);
    assert.deepEqual(opts('img-a'), ['Q4_K', 'Q8_0（推荐）']);
    assert.deepEqual(opts('vid-b'), ['FP16 · 已下载'], 'one quantisation: no recommendation mark');
    assert.deepEqual(opts('img-c'), ['Q4_0（推荐） · 缺组件', '本地 · UD-Q4_K_XL']);
    // Shown: the one with its main file; the action cell says what is missing.
    const c = pane.querySelector('.img-row[data-model="img-c"]');
    assert.match(c.querySelector('.c-act').textContent, /缺组件/);
    const box = c.querySelector('.img-missing');
    assert.match(box.textContent, /主体文件已经有了，还缺 2 个组件才能用：/);
    assert.match(box.textContent, /自己下载的文件请放到：\/m\/image\/common，放好后切换一下页面就能识别/);
    assert.match(box.textContent, /补齐缺少的组件（2\.0 GB）/);
    assert.match(box.textContent, /已经下好了？手动导入组件/);
    const b = pane.querySelector('.img-row[data-model="vid-b"]');
    assert.match(b.textContent, /已下载 · 去生成/);
    assert.deepEqual([...b.querySelectorAll('.badge')].map((x) => x.textContent), ['视频', '图生视频', '带声音', '720P']);
    const a = pane.querySelector('.img-row[data-model="img-a"]');
    assert.match(a.textContent, /下载 6\.0 GB/);
    assert.match(a.textContent, /文本编码器放内存/, 'the recommended quantisation is shown first');
    assert.deepEqual([...a.querySelectorAll('.badge')].map((x) => x.textContent), ['画图', '能改图']);
    // Without an engine answer: the install notice.
    assert.match(pane.textContent, /先安装画图 \/ 视频引擎/);
    assert.match(pane.textContent, /已经装了 ComfyUI？/);
    // Choosing another quantisation redraws the row with it.
    const sel = a.querySelector('select');
    sel.value = 'Q4_K';
    sel.dispatchEvent(new p.win.Event('change', { bubbles: true }));
    assert.match(p.doc.querySelector('.img-row[data-model="img-a"] .c-tps').textContent, /整个模型放进显卡/);
  });
});

test('missing parts without folders leave the folder line out', async () => {
  await withPage({}, async (p) => {
    const m = { id: 'x', name: 'X' };
    const q = qv('Q4', { has_main: true, missing: [{ file: 'a.gguf', dir: '', label: '文本编码器', size: 0 }] });
    p.win.__a = [m, q];
    const html = p.get('missingPartsHtml(window.__a[0], window.__a[1])');
    assert.match(html, /还缺 1 个组件/);
    assert.doesNotMatch(html, /自己下载的文件请放到/);
    p.win.__a = [m, { ...q, installed: true }];
    assert.equal(p.get('missingPartsHtml(window.__a[0], window.__a[1])'), '');
  });
});

test('a download shows progress, then the error with the button again', async () => {
  let fail = true;
  await withPage({
    commands: { ...COMMANDS, download_image_model: () => (fail ? Promise.reject('所有线路都下载失败：x') : null) },
  }, async (p) => {
    await imageTab(p);
    const btn = () => p.doc.querySelector('.img-row[data-model="img-a"] [data-act="downloadImageModel"]');
    p.click(btn());
    await p.flush(6);
    const call = p.calls.find((c) => c.name === 'download_image_model');
    assert.deepEqual(JSON.parse(JSON.stringify(call.args)), { id: 'img-a', quant: 'Q8_0' }, 'the shown (recommended) one');
    const slot = p.doc.querySelector('.img-row[data-model="img-a"] .dl-slot');
    assert.equal(slot.dataset.dl, 'img:img-a:Q8_0');
    assert.match(slot.textContent, /下载失败/);
    assert.match(slot.textContent, /所有线路都下载失败：x/);
    assert.ok(btn(), 'the button comes back beside the error');
    fail = false;
    p.click(btn());
    await p.flush(8);
    assert.equal(p.toastText(), '模型下载完成');
    assert.equal(p.get('S.downloads')['img:img-a:Q8_0'], undefined);
    assert.ok(p.calls.filter((c) => c.name === 'image_catalog').length >= 2, 'catalog reloaded');
  });
});

test('a paused download keeps its box paused with what arrived, not a failure', async () => {
  let fail;
  await withPage({
    commands: { ...COMMANDS, download_image_model: () => new Promise((res, rej) => { fail = rej; }) },
  }, async (p) => {
    await imageTab(p);
    p.click(p.doc.querySelector('.img-row[data-model="img-a"] [data-act="downloadImageModel"]'));
    await p.flush(4);
    p.emit('download-progress', { id: 'img:img-a:Q8_0', status: 'downloading', done: 52428800, total: 1073741824, speed: 1, file_index: 0, file_count: 1, message: '', route: '官方源' });
    p.emit('download-progress', { id: 'img:img-a:Q8_0', status: 'cancelled', done: 52428800, total: 1073741824, speed: 0, file_index: 0, file_count: 1, message: '已取消', route: '官方源' });
    fail('已取消');
    await p.flush(6);
    const slot = p.doc.querySelector('.img-row[data-model="img-a"] .dl-slot');
    assert.equal(slot.querySelector('.dl-err'), null);
    assert.equal(slot.querySelector('.dl-top b').textContent, '已暂停');
    assert.match(slot.querySelector('.dl-bottom').textContent, /^50 MB \/ /);
    assert.ok(slot.querySelector('[data-act="downloadImageModel"]'), 'the button comes back to go on');
  });
});

test('an unknown file leads to the model chooser, which repeats the import', async () => {
  const seen = [];
  let imported = false;
  await withPage({
    commands: {
      ...COMMANDS,
      // The imported file shows as a local quantisation of the chosen model.
      image_catalog: () => (imported
        ? CATALOG.map((m) => (m.id === 'vid-b' ? { ...m, quants: [...m.quants, qv('local:odd|name.gguf', { has_main: true })] } : m))
        : CATALOG),
      import_image_file: (a) => {
        seen.push(JSON.parse(JSON.stringify(a)));
        if (!a.id) return Promise.reject('UNKNOWN_FAMILY|认不出这个文件是哪个画图 / 视频模型，请选一下它属于哪个模型|/d/odd|name.gguf');
        imported = true;
        return { id: a.id, quant: 'local:odd|name.gguf', kind: 'video', name: 'N-' + a.id };
      },
    },
  }, async (p) => {
    await imageTab(p);
    p.click(p.doc.querySelector('[data-act="importImageFile"]'));
    await p.flush(8);
    const host = p.doc.getElementById('modal-host');
    assert.match(host.textContent, /这个文件是哪个模型？/);
    assert.match(host.textContent, /odd\|name\.gguf/);
    const opts = [...host.querySelectorAll('option')].map((o) => o.textContent);
    assert.deepEqual(opts, ['N-img-a（画图）', 'N-vid-b（视频）', 'N-img-c（画图）']);
    host.querySelector('select').value = 'vid-b';
    p.click(host.querySelector('[data-act="importImageChosen"]'));
    await p.flush(8);
    assert.deepEqual(seen, [{ id: null, path: null }, { id: 'vid-b', path: '/d/odd|name.gguf' }]);
    assert.equal(host.textContent, '', 'dialog closed');
    assert.equal(p.get('S.img.sel')['vid-b'], 'local:odd|name.gguf');
    assert.equal(p.toastText(), '已导入：N-vid-b（本地 · odd|name.gguf）。缺的配套文件点「下载」补齐');
  });
});

test('an import the catalog then does not list, or lists without its file, is not reported as imported', async () => {
  // As a link placed where nothing is listed: the file system call succeeded,
  // yet the model has no such quantisation; or a file named like a listed
  // one that the catalog does not take as that model's file.
  for (const quant of ['local:linked.gguf', 'Q4_K']) {
    await withPage({
      commands: { ...COMMANDS, import_image_file: { id: 'img-a', quant, kind: 'image', name: 'N-img-a' } },
    }, async (p) => {
      await imageTab(p);
      await p.get("importImageFile('img-a', '/d/linked.gguf')");
      await p.flush();
      assert.doesNotMatch(p.toastText(), /^已导入/, quant);
      assert.match(p.toastText(), /在「N-img-a」里没有找到这个文件/, quant);
      assert.equal(p.get('S.img.sel')['img-a'], undefined, quant);
    });
  }
});

test('"去画图" and "去生成" keep the saved form: only its model changes', async () => {
  const imgForm = { prompt: '一只猫', negative: '模糊', size: '16:9', res: '2K', steps: '12', count: 3, seed: '42' };
  const vidForm = { prompt: '海浪', size: '竖屏 480P', secs: '5', steps: 9 };
  const catalog = CATALOG.map((m) => (m.id === 'img-a' ? { ...m, quants: [qv('Q4_K', { installed: true, has_main: true, need_bytes: 0 })] } : m));
  for (const [kind, id, quant, saved] of [['image', 'img-a', 'Q4_K', imgForm], ['video', 'vid-b', 'FP16', vidForm]]) {
    const key = kind === 'video' ? 'vidForm' : 'imgForm';
    await withPage({
      commands: { ...COMMANDS, image_catalog: catalog, image_engine_status: { tag: 'b1', variant: 'cpu' }, image_history: [], image_status: {} },
      storage: { [key]: JSON.stringify(saved) },
    }, async (p) => {
      await imageTab(p);
      p.click(p.doc.querySelector(`.img-row[data-model="${id}"] [data-act="useImageModel"]`));
      await p.flush(8);
      assert.equal(p.get('S.page'), kind);
      const want = { ...saved, model: id + '|' + quant };
      const stored = JSON.parse(p.win.localStorage.getItem(key));
      for (const [k, v] of Object.entries(want)) {
        assert.deepEqual(stored[k], v, `${key} stored ${k}`);
        assert.deepEqual(p.get(`imgForm(${JSON.stringify(kind)})`)[k], v, `${key} shown ${k}`);
      }
      assert.equal(p.doc.querySelector('.img-form textarea[data-field="prompt"]').value, saved.prompt);
    });
  }
});

test('a deletion that fails still reloads what is installed', async () => {
  let catalogs = 0;
  await withPage({
    commands: {
      ...COMMANDS,
      image_catalog: () => {
        catalogs++;
        return CATALOG;
      },
      delete_image_model: () => Promise.reject('删除失败：Permission denied'),
    },
  }, async (p) => {
    await imageTab(p);
    const before = catalogs;
    const statuses = p.calls.filter((c) => c.name === 'image_status').length;
    p.click(p.doc.querySelector('.img-row[data-model="vid-b"] [data-act="delImageModel"]'));
    await p.flush(8);
    assert.equal(p.toastText(), '删除失败：Permission denied');
    assert.equal(catalogs, before + 1, 'the catalog is read again');
    assert.ok(p.calls.filter((c) => c.name === 'image_status').length > statuses, 'the engine state is read again');
  });
});

test('ComfyUI card: a link or unlink whose save failed shows the folder in use', async () => {
  for (const [act, from, to] of [
    ['clearComfy', { dir: '/c/ComfyUI', ok: true, mains: 3, parts: 2, loras: 1 }, { dir: '', ok: false, mains: 0, parts: 0, loras: 0 }],
    ['pickComfy', { dir: '', ok: false, mains: 0, parts: 0, loras: 0 }, { dir: '/c/New', ok: true, mains: 1, parts: 0, loras: 0 }],
  ]) {
    let summary = from;
    const fail = () => {
      // The folder in use changed; saving the settings did not.
      summary = to;
      return Promise.reject('保存设置失败：No space left on device');
    };
    await withPage({
      commands: { ...COMMANDS, comfy_summary: () => summary, clear_comfy_dir: fail, pick_comfy_dir: fail },
    }, async (p) => {
      await imageTab(p);
      const card = () => p.doc.querySelector('.img-comfy').textContent;
      p.click(p.doc.querySelector(`.img-comfy [data-act="${act}"]`));
      await p.flush(8);
      if (to.ok) assert.match(card(), /正在使用 ComfyUI 的模型[\s\S]*\/c\/New/, act);
      else assert.match(card(), /已经装了 ComfyUI？/, act);
      assert.equal(p.toastText(), '保存设置失败：No space left on device');
    });
  }
});

test('ComfyUI card: linked summary, unlink', async () => {
  await withPage({
    commands: {
      ...COMMANDS,
      comfy_summary: { dir: '/c/ComfyUI', ok: true, mains: 3, parts: 2, loras: 1 },
      clear_comfy_dir: null,
    },
  }, async (p) => {
    await imageTab(p);
    const card = () => p.doc.querySelector('.img-comfy');
    assert.match(card().textContent, /正在使用 ComfyUI 的模型/);
    assert.match(card().textContent, /认出 3 个主体模型、2 个配套文件、1 个 LoRA（只读，不会改动）。/);
    p.click(card().querySelector('[data-act="clearComfy"]'));
    await p.flush(8);
    assert.match(card().textContent, /已经装了 ComfyUI？/);
    assert.doesNotMatch(card().textContent, /之前选的文件夹找不到了/);
    assert.equal(p.toastText(), '已不再使用 ComfyUI 文件夹（里面的文件没有任何改动）');
  });
});

test('Run page card: the kind comes from the family, the word test only for unknown names', async () => {
  await withPage({ commands: COMMANDS }, async (p) => {
    const kind = (path) => p.get(`imgKindOfPath(${JSON.stringify(path)})`);
    assert.equal(kind('/m/o__r/MiniMax-H3-Image-Q4_K_M.gguf'), 'image');
    assert.equal(kind('/m/o__r/minimax_h3_fl2va_pruned-Q4_K.gguf'), 'video');
    assert.equal(kind('/m/o__r/Qwen-Image-Q4.gguf'), 'image');
    assert.equal(kind('/m/o__r/hunyuan-foo.gguf'), 'video');
    assert.equal(kind('/m/o__r/mystery.gguf'), 'image');
    p.win.__sel = { path: '/m/o__r/MiniMax-H3-Image-Q4_K_M.gguf', name: 'MiniMax-H3-Image' };
    const html = p.get('imageModelCard(window.__sel)');
    assert.match(html, /「MiniMax-H3-Image」是 stable-diffusion 格式的画图模型/);
    assert.match(html, /移到视频 \/ 画图模型/);
  });
});

test('Run page card: an unknown file asks for the model, then moves it and opens the tab', async () => {
  const DIFF = { path: '/m/o__r/odd-diffusion.gguf', name: 'odd-diffusion', info: { is_diffusion: true, total_bytes: GIB }, mmproj: null };
  const seen = [];
  let moved = false;
  await withPage({
    commands: {
      ...COMMANDS,
      get_overview: { engine: { variant: 'cpu', tag: 'b1', server_path: '/e/llama-server' }, hardware: null },
      list_local: () => (moved ? [] : [DIFF]),
      auto_adopt_image_models: [],
      plan_model: () => Promise.reject('不支持这个模型架构'),
      adopt_image_model: (a) => {
        seen.push(JSON.parse(JSON.stringify(a)));
        if (!a.id) return Promise.reject('UNKNOWN_FAMILY|认不出这个文件是哪个画图 / 视频模型，请选一下它属于哪个模型');
        moved = true;
        return { id: a.id, quant: 'local:odd-diffusion.gguf', kind: 'video', name: 'N-' + a.id };
      },
    },
  }, async (p) => {
    p.run("go('run')");
    await p.flush(8);
    const card = () => p.doc.querySelector('.img-diffusion');
    assert.ok(card(), 'the diffusion card stands in for the plan');
    assert.match(card().textContent, /「odd-diffusion」是 stable-diffusion 格式的画图模型/);
    p.click(card().querySelector('[data-act="adoptImageModel"]'));
    await p.flush(8);
    assert.match(card().textContent, /认不出这个文件属于哪个模型，请选一下：/);
    card().querySelector('#adoptSel').value = 'vid-b';
    p.click(card().querySelector('[data-act="adoptImageModel"][data-chosen="1"]'));
    await p.flush(10);
    assert.deepEqual(seen, [{ path: DIFF.path, id: null }, { path: DIFF.path, id: 'vid-b' }]);
    assert.equal(p.get('S.page'), 'models');
    assert.equal(p.get('S.modelsTab'), 'image');
    assert.equal(p.get('S.img.sel')['vid-b'], 'local:odd-diffusion.gguf');
    assert.equal(p.toastText(), '已移到视频模型：N-vid-b（本地 · odd-diffusion.gguf）。缺的配套文件点「下载」补齐');
  });
});
