// The Image and Video pages' rules, chat media's word rules, the Agent's
// save_to mapping, the board's geometry, and one generation on the page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage, START_COMMANDS } from './load.mjs';

const IMAGE_MODEL = { id: 'z-image', name: 'Z-Image', kind: 'image', steps: 8, cfg: 1 };
const EDIT_MODEL = { id: 'qwen-image-edit', name: 'Qwen-Image-Edit', kind: 'image', edit: true, edit_only: true, steps: 20, cfg: 2.5 };
const VIDEO_MODEL = { id: 'wan2.2-5b', name: 'Wan', kind: 'video', fps: 24, hd: true, steps: 20 };

// A page with a catalog and engine in place (the models tab provides these).
const STATE = `
  function installedImageModels(kind) {
    return (kind === 'video' ? [${JSON.stringify(VIDEO_MODEL)}] : [${JSON.stringify(IMAGE_MODEL)}, ${JSON.stringify(EDIT_MODEL)}])
      .map((model) => ({ model, q: { label: 'Q4_0' }, key: model.id + '|Q4_0' }));
  }
  S.img.catalog = [];
  S.img.engine = { tag: 'b1', variant: 'cpu' };
  S.img.history = [];
  S.img.loras = [];
  loadPicture = async () => ({ naturalWidth: 200, naturalHeight: 100 });
`;

// Values made inside the page compared as plain data.
const val = (p, expr) => JSON.parse(p.get('JSON.stringify(' + expr + ')'));

// What the models tab loads, as a page with one engine and no works yet.
const IMAGE_DATA = { image_catalog: [], image_engine_status: { tag: 'b1', variant: 'cpu' }, image_history: [], list_loras: [], image_status: {} };

const page = (commands, fn, storage = {}) =>
  withPage({ commands: { ...START_COMMANDS, ...IMAGE_DATA, ...commands }, extra: [STATE], storage }, fn);

test('picture sizes, video length, seeds and times', async () => {
  await page({}, async (p) => {
    const dims = [
      [{ size: '16:9' }, [1344, 768]], [{ size: '16:9', res: '2K' }, [2688, 1536]],
      [{ size: '4:3', res: '4K' }, [4096, 3584]], [{ size: '9:16', res: '4K' }, [3072, 4096]],
      [{ size: 'nope' }, [1024, 1024]], [{ res: 'custom', cw: 100, ch: 5000 }, [256, 4096]],
      [{ res: 'custom', cw: 1000, ch: '' }, [1024, 1024]],
    ];
    for (const [f, [w, h]] of dims) assert.deepEqual(val(p, `imgDims(${JSON.stringify(f)})`), { w, h }, JSON.stringify(f));
    const secs = [['', 2], [0, 2], ['x', 2], [-3, 1], [25, 20], [4.6, 5], ['7', 7]];
    for (const [v, s] of secs) assert.equal(p.get(`vidSecs(${JSON.stringify(v)})`), s, String(v));
    assert.equal(p.get('vidFrames(2, { fps: 16 })'), 33);
    assert.equal(p.get('vidFrames(2, {})'), 33);
    for (const [t, s] of [['12a', -1], ['-5', -1], [' 42 ', 42], ['', -1]]) assert.equal(p.get(`parseSeed(${JSON.stringify(t)})`), s);
    // Rounded first, then split into minutes and seconds.
    for (const [v, t] of [[59.4, '59s'], [125, '2 分 5 秒'], [119.6, '2 分 0 秒'], [59.6, '1 分 0 秒'], [61.5, '1 分 2 秒']]) {
      assert.equal(p.get(`fmtSecs(${v})`), t, String(v));
    }
  });
});

test('stored forms keep no pictures across a reload', async () => {
  const stored = JSON.stringify({ prompt: 'cat', refImage: 'data:image/png;base64,AAAA', size: '3:4' });
  await page({}, async (p) => {
    const f = p.get("imgForm('image')");
    assert.equal(f.prompt, 'cat');
    assert.equal(f.size, '3:4');
    assert.equal(f.refImage, '');
    p.run("imgForm('image').refImage = 'data:image/png;base64,BBBB'; saveImgForm('image')");
    assert.equal(JSON.parse(p.win.localStorage.getItem('imgForm')).refImage, undefined);
  }, { imgForm: stored });
});

test('edit detection from words, attachments and the last answer', async () => {
  await page({}, async (p) => {
    const pic = [{ kind: 'image' }];
    const cases = [
      ['把背景换成海边', [], true, 'edit'],
      ['把背景换成海边', [], false, 'image'],
      ['再画一张猫', [], true, 'image'],
      ['这张图里写了什么？', pic, false, 'image'],
      ['给她戴上墨镜', pic, false, 'edit'],
      ['/edit 加一顶帽子', [], false, 'edit'],
      ['/画 一只猫', [], true, 'image'],
      ['你能画图吗？', [], true, 'chat'],
      ['把它做成一段视频', [], true, 'video'],
      ['推荐一个做视频的软件', [], true, 'image'],
      ['改成代码', [], true, 'image'],
      ['x'.repeat(301), [], true, 'chat'],
    ];
    for (const [t, att, last, want] of cases) {
      assert.equal(p.get(`detectMediaIntent(${JSON.stringify(t)}, ${JSON.stringify(att)}, ${last})`), want, t.slice(0, 20));
    }
  });
});

test('prompt cleaning, size and count guessing', async () => {
  await page({}, async (p) => {
    assert.equal(p.get("mediaFallbackPrompt('画 3 张猫，竖屏', '', false, false)"), '猫，竖屏');
    assert.equal(p.get("mediaFallbackPrompt('请帮我画一只猫', '', false, false)"), '猫');
    assert.equal(p.get("mediaFallbackPrompt('换成蓝色背景', '一只猫', false, false)"), '一只猫，换成蓝色背景');
    assert.equal(p.get("mediaFallbackPrompt('/edit 加一顶帽子', '一只猫', true, false)"), '加一顶帽子');
    assert.equal(p.get("cleanRewrite('提示词：“一只猫”')"), '一只猫');
    assert.equal(p.get("cleanRewrite('Prompt: \"a cat\"')"), 'a cat');
    assert.equal(p.get("cleanRewrite('猫')"), null);
    assert.deepEqual(val(p, "mediaOptions('image', '画 3 张猫，竖屏')"), { size: '9:16', w: 768, h: 1344, count: 3 });
    assert.deepEqual(val(p, "mediaOptions('image', '两张电脑壁纸')"), { size: '16:9', w: 1344, h: 768, count: 2 });
    assert.deepEqual(val(p, "mediaOptions('image', '头像')"), { size: '1:1', w: 1024, h: 1024, count: 1 });
    const v = val(p, `mediaOptions('video', '海边日落 8 秒 竖屏 高清', ${JSON.stringify(VIDEO_MODEL)})`);
    assert.deepEqual(v, { size: '竖屏 720P', w: 704, h: 1280, secs: 8, frames: 8 * 24 + 1, count: 1 });
    const sd = p.get("mediaOptions('video', '海边日落 高清', { fps: 16 })");
    assert.equal(sd.size, '横屏 480P');
    assert.equal(sd.secs, 2);
    // No rewriting model ready: the fallback is the answer.
    assert.equal(await p.get("rewriteMediaPrompt('image', '画 2 张猫', '', false, false, false)"), '猫');
  });
});

test('the Agent copies into save_to by these names', async () => {
  await page({}, async (p) => {
    const cases = [
      ['assets/', ['/w/Sarvenix_1_1.png', '/w/Sarvenix_1_2.png'], ['assets/Sarvenix_1_1.png', 'assets/Sarvenix_1_2.png']],
      ['assets', ['/w/a.png'], ['assets/a.png']],
      ['assets/hero.png', ['/w/a.png', '/w/b.png'], ['assets/hero-1.png', 'assets/hero-2.png']],
      ['media/intro.mp4', ['/w/Sarvenix_9.webm'], ['media/intro.webm']],
      ['  ', ['/w/a.png'], []],
    ];
    for (const [to, files, want] of cases) assert.deepEqual(val(p, `agentSaveTargets(${JSON.stringify(to)}, ${JSON.stringify(files)})`), want, to);
  });
});

test('board geometry: zoom limits, fit at most 200 %, placement', async () => {
  await page({}, async (p) => {
    const z = (nz) => val(p, `cvZoomAround({ x: 0, y: 0, z: 1 }, ${nz}, 100, 100)`);
    assert.equal(z(0.01).z, 0.1);
    assert.equal(z(9).z, 4);
    assert.deepEqual(z(2), { x: -100, y: -100, z: 2 });
    const b = val(p, 'cvToBoard({ x: 60, y: 40, z: 2 }, 260, 240)');
    assert.deepEqual(b, { x: 100, y: 100 });
    const small = p.get('cvFitView([{ x: 0, y: 0, w: 10, h: 10 }], 1200, 800)');
    assert.equal(small.z, 2);
    const big = p.get('cvFitView([{ x: 0, y: 0, w: 320, h: 160 }, { x: 100000, y: 0, w: 320, h: 160 }], 1200, 800)');
    assert.equal(big.z, 0.1);
    assert.equal(p.get('cvFitView([], 1, 1)'), null);
    const place = val(p, "cvPlace({ items: [{ id: 'a', x: 0, y: 50, w: 320, h: 100 }, { id: 'b', x: 400, y: 10, w: 320, h: 100 }], sel: ['a', 'b'] }, { x: 0, y: 0 })");
    assert.deepEqual(place, { x: 768, y: 10 });
  });
});

test('the board or the form: the tab chosen is the one the page opens with after a reload', async () => {
  let stored;
  await page({}, async (p) => {
    assert.equal(p.get('S.img.mode'), 'form');
    p.run("go('image')");
    await p.flush();
    p.click(p.doc.querySelector('[data-act="imgMode"][data-mode="canvas"]'));
    await p.flush();
    stored = p.win.localStorage.getItem('imgMode');
  });
  await page({}, async (p) => {
    assert.equal(p.get('S.img.mode'), 'canvas');
    p.run("go('image')");
    await p.flush();
    assert.ok(p.doc.getElementById('cvBoard'), 'the board is shown');
    assert.match(p.doc.querySelector('.tab.on').textContent, /画布/);
    p.click(p.doc.querySelector('[data-act="imgMode"][data-mode="form"]'));
    await p.flush();
    stored = p.win.localStorage.getItem('imgMode');
  }, { imgMode: stored });
  await page({}, async (p) => assert.equal(p.get('S.img.mode'), 'form'), { imgMode: stored });
});

test('the board is drawn in its stored view before its pictures are read', async () => {
  const board = { items: [{ id: 'a', path: '/w/a.png', x: 0, y: 0, w: 320, h: 160 }], view: { x: 30, y: -20, z: 2 } };
  // A picture that is never read: the view must not wait for it.
  await page({ read_image: () => new Promise(() => {}) }, async (p) => {
    p.run("S.img.mode = 'canvas'; go('image')");
    await p.flush();
    const look = () => [p.doc.getElementById('cvLayer').style.transform, p.doc.getElementById('cvBoard').style.backgroundSize,
      p.doc.getElementById('cvZoom').textContent];
    const want = ['translate(30px,-20px) scale(2)', '48px 48px', '200%'];
    assert.deepEqual(look(), want);
    // Redrawn (a new picture, a selection): still in that view.
    p.run('render(); settle(fillThumbs())');
    await p.flush();
    assert.deepEqual(look(), want);
  }, { canvasBoard: JSON.stringify(board) });
});

test('the board sends the selected pictures in the order they were picked', async () => {
  const board = {
    items: [{ id: 'a', path: '/w/a.png', x: 0, y: 0, w: 320, h: 160 }, { id: 'b', path: '/w/b.png', x: 400, y: 0, w: 320, h: 160 }],
    view: { x: 0, y: 0, z: 1 },
  };
  const commands = {
    read_image: (a) => 'data:image/png;base64,' + (a.path === '/w/a.png' ? 'QUFB' : 'QkJC'),
    start_image: (a) => ({ running: true, ready: true, model: a.id, quant: a.quant }),
    image_status: {},
    generate_image: [],
  };
  await page(commands, async (p) => {
    p.run(`S.server = { running: false }; prepRef = async (d) => ({ w: 1024, h: 512, data: d }); toJpeg = async (d) => d;
      S.img.mode = 'canvas'; go('image'); imgForm('image').prompt = '放在一起'`);
    await p.flush();
    // Picked b first, then a (b lies to the right, drawn later).
    for (const model of ['z-image|Q4_0', 'qwen-image-edit|Q4_0']) {
      p.run(`imgForm('image').model = ${JSON.stringify(model)}; canvasState().sel = ['b', 'a']; render()`);
      await p.flush();
      await p.get('cvGenerate()');
      const req = p.calls.filter((c) => c.name === 'generate_image').pop().args.req;
      assert.equal(req.ref_image, 'data:image/png;base64,QkJC', model);
      assert.deepEqual([...req.ref_images], model.startsWith('qwen') ? ['data:image/png;base64,QUFB'] : [], model);
    }
  }, { canvasBoard: JSON.stringify(board) });
});

test('three uploads land in one row on the board and end up selected', async () => {
  const paths = ['/w/uploads/a.png', '/w/uploads/b.png', '/w/uploads/c.png'];
  await page({ pick_image_files: paths, read_image: 'data:image/png;base64,AAAA' }, async (p) => {
    p.run("S.img.mode = 'canvas'; go('image')");
    await p.flush();
    p.click(p.doc.querySelector('[data-act="cvUpload"]'));
    await p.flush(8);
    const cv = val(p, 'canvasState()');
    assert.equal(cv.items.length, 3);
    assert.deepEqual(cv.items.map((i) => i.x - cv.items[0].x), [0, 344, 688]);
    assert.ok(cv.items.every((i) => i.w === 320 && i.h === 160));
    assert.deepEqual(cv.sel, cv.items.map((i) => i.id));
    assert.equal(JSON.parse(p.win.localStorage.getItem('canvasBoard')).items.length, 3);
    assert.equal(p.doc.querySelectorAll('.cv-item.sel').length, 3);
  });
});

test('a picture from the Image page: progress in the status line, the new card first, stop', async () => {
  let finish;
  const rec = { path: '/w/Sarvenix_1_1.png', prompt: '<b>cat</b>', model: 'Z-Image Q4_0', width: 1024, height: 1024, steps: 8, cfg_scale: 1, seed: 5, time: 1, secs: 3, kind: 'image', frames: 0, fps: 0 };
  const commands = {
    image_status: { running: true, ready: true, model: 'z-image', quant: 'Q4_0' },
    start_image: { running: true, ready: true, model: 'z-image', quant: 'Q4_0' },
    generate_image: () => new Promise((r) => { finish = r; }),
    read_image: 'data:image/png;base64,AAAA',
    stop_image: null,
  };
  await page(commands, async (p) => {
    p.run("S.img.status = { running: true, ready: true, model: 'z-image', quant: 'Q4_0' }; go('image')");
    await p.flush();
    const ta = p.doc.querySelector('textarea[data-field="prompt"]');
    ta.value = '一只猫';
    ta.dispatchEvent(new p.win.Event('input', { bubbles: true }));
    assert.equal(p.doc.getElementById('genBtn').disabled, false);
    p.click(p.doc.getElementById('genBtn'));
    await p.flush();
    const req = p.calls.find((c) => c.name === 'generate_image').args.req;
    assert.equal(req.prompt, '一只猫');
    assert.equal(req.steps, 8);
    assert.equal(req.width, 1024);
    assert.ok(!p.calls.some((c) => c.name === 'start_image'));
    p.emit('image-progress', [7, 20]);
    assert.match(p.doc.querySelector('[data-img-status="image"]').textContent, /第 7\/20 步/);
    finish([rec]);
    await p.flush(6);
    const first = p.doc.querySelector('.gen-card');
    assert.ok(first);
    assert.equal(first.querySelector('.gen-prompt').textContent, '<b>cat</b>');
    assert.equal(first.querySelector('.gen-prompt b'), null);

    // Stop while generating: "已停止", not the engine's error.
    p.click(p.doc.getElementById('genBtn'));
    await p.flush();
    p.click(p.doc.querySelector('.img-form [data-act="stopImage"]'));
    await p.flush();
    finish(Promise.reject('画图引擎没有响应：connection refused'));
    await p.flush(6);
    assert.match(p.doc.querySelector('[data-img-status="image"]').textContent, /已停止/);
    assert.doesNotMatch(p.doc.querySelector('[data-img-status="image"]').textContent, /没有响应/);
  });
});

test('stop: the request failing before the stop answers still shows "已停止", with no toast of the engine\'s words', async () => {
  // Killing the engine ends the request in flight at once; the stop's own
  // answer may come later.
  for (const phase of ['loading', 'generating']) {
    const pending = {};
    const wait = (name) => () => new Promise((res, rej) => { pending[name] = { res, rej }; });
    const loaded = { running: true, ready: true, model: 'z-image', quant: 'Q4_0' };
    const commands = {
      image_status: {},
      start_image: phase === 'loading' ? wait('start_image') : loaded,
      generate_image: wait('generate_image'),
      stop_image: wait('stop_image'),
    };
    await page(commands, async (p) => {
      p.run("S.img.status = {}; go('image'); imgForm('image').prompt = '一只猫'; render()");
      await p.flush();
      p.click(p.doc.getElementById('genBtn'));
      await p.flush();
      assert.equal(p.get('S.img.busy'), phase);
      p.click(p.doc.querySelector('.img-form [data-act="stopImage"]'));
      await p.flush();
      pending[phase === 'loading' ? 'start_image' : 'generate_image'].rej(phase === 'loading'
        ? '画图引擎退出了。最后的日志：\n[INFO ] loading' : '画图引擎没有响应：Empty reply from server');
      await p.flush(6);
      pending.stop_image.res(null);
      await p.flush(6);
      const line = p.doc.querySelector('[data-img-status="image"]').textContent;
      assert.match(line, /^已停止/, phase);
      assert.equal(p.get('S.img.busy'), '');
      assert.doesNotMatch(p.doc.getElementById('toast').textContent, /画图引擎/, phase);
    });
  }
});

test('in English: the engine\'s failure names its reason in the notice, the block is English, the engine\'s lines as written', async () => {
  const failure = '画图引擎退出了：[ERROR] new_sd_ctx_t failed\n最后的日志：\n[Sarvenix] 画图引擎 master-1 · cpu\n' +
    '[Sarvenix] 参数：--steps 8\n[ERROR] new_sd_ctx_t failed';
  const commands = { ...START_COMMANDS, ...IMAGE_DATA, start_image: () => Promise.reject(failure) };
  await withPage({ commands, extra: [STATE], languages: ['en-US'] }, async (p) => {
    p.run("S.img.status = {}; S.img.mode = 'form'; go('image')");
    await p.flush();
    // Nothing made yet: a drawn icon (no emoji font needed) and the page's words.
    const empty = p.doc.querySelector('.gen-empty');
    assert.ok(empty.querySelector('.big svg'));
    assert.match(empty.textContent, /Generated pictures will appear here/);
    p.run("S.img.mode = 'canvas'; render()");
    await p.flush();
    assert.deepEqual([...p.doc.querySelectorAll('select[data-field="count"] option')].map((o) => o.textContent).slice(0, 2), ['1 picture', '2 pictures']);
    assert.ok(p.doc.querySelector('.cv-empty .big svg'));
    p.run("S.img.mode = 'form'; imgForm('image').prompt = 'a cat'; render()");
    await p.flush();
    p.click(p.doc.getElementById('genBtn'));
    await p.flush(10);
    assert.equal(p.toastText(), 'The image engine quit: [ERROR] new_sd_ctx_t failed');
    const block = p.doc.querySelector('[data-img-status="image"]');
    assert.equal(block.querySelector('.img-err-own').textContent, 'The image engine quit: [ERROR] new_sd_ctx_t failed\nLast log lines:');
    assert.equal(block.querySelector('pre').textContent,
      '[Sarvenix] Picture engine master-1 · cpu\n[Sarvenix] Arguments: --steps 8\n[ERROR] new_sd_ctx_t failed');
    // The link stands apart from the engine's last line.
    assert.equal(block.querySelector('a[data-act="showImgLog"]').parentElement.tagName, 'DIV');
    assert.equal(block.querySelector('a[data-act="showImgLog"]').textContent, 'View the full log');
    // The step line while generating.
    p.run("S.img.error = ''; S.img.busy = 'generating'; S.img.busyKind = 'image'; S.img.progress = [1, 8]; S.img.t0 = Date.now() - 2000; refreshImgStatus()");
    await p.flush();
    assert.equal(p.doc.querySelector('[data-img-status="image"]').textContent, 'Generating · step 1/8 · 2s');
    p.run("S.img.busy = ''; refreshImgStatus()");
  });
});

test('gallery shows the newest 120 of its kind', async () => {
  const hist = Array.from({ length: 130 }, (_, i) => ({ path: '/w/' + i + '.png', prompt: 'p' + i, model: 'M', width: 512, height: 512, steps: 1, cfg_scale: 1, seed: i, time: i, secs: 1 }));
  hist.push({ path: '/w/v.webm', prompt: 'v', model: 'W', width: 832, height: 480, steps: 1, cfg_scale: 1, seed: 1, time: 1, secs: 1, kind: 'video', frames: 49, fps: 24 });
  await page({ read_image: 'data:image/png;base64,AAAA' }, async (p) => {
    p.run(`S.img.history = ${JSON.stringify(hist)}; go('image')`);
    await p.flush();
    assert.equal(p.doc.querySelectorAll('.gen-card').length, 120);
    p.run("go('video')");
    await p.flush();
    assert.equal(p.doc.querySelectorAll('.gen-card video').length, 1);
    assert.match(p.doc.querySelector('.gen-meta').textContent, /2\.0 秒/);
  });
});

test('gallery cards load their small pictures by address, never their bytes inline; the viewer still shows the whole picture', async () => {
  const hist = Array.from({ length: 120 }, (_, i) => ({ path: '/w/' + i + ' #&?.png', prompt: 'p' + i, model: 'M', width: 512, height: 512, steps: 1, cfg_scale: 1, seed: i, time: i, secs: 1 }));
  const commands = {
    read_image: ({ path }) => 'data:image/png;base64,RlVMTA' + (path === '/w/5 #&?.png' ? 'AA' : ''),
    image_thumb: () => 'data:image/jpeg;base64,U01BTEw=',
  };
  await page(commands, async (p) => {
    const count = (name) => p.calls.filter((c) => c.name === name).length;
    const grid = () => p.doc.querySelector('.gen-grid');
    const addressed = () => [...p.doc.querySelectorAll('.gen-card img')].filter((img, i) =>
      img.getAttribute('src') === '/__card?p=' + encodeURIComponent('/w/' + i + ' #&?.png')).length;
    p.run(`S.img.history = ${JSON.stringify(hist)}; S.img.mode = 'form'; go('image')`);
    await p.flush(10);
    p.run('fillThumbs()');
    await p.flush(20);
    assert.equal(addressed(), 120);
    // The cards' markup carries addresses only: a redraw of 120 cards stays small.
    assert.ok(!grid().outerHTML.includes('data:'));
    assert.ok(grid().outerHTML.length < 120 * 1000, String(grid().outerHTML.length));
    assert.equal(count('image_thumb') + count('read_image'), 0);
    // A card whose address brings nothing (a picture outside the works
    // folder) falls back to its small picture, never the whole file.
    const fifth = p.doc.querySelectorAll('.gen-card img')[5];
    fifth.dispatchEvent(new p.win.Event('error'));
    await p.flush(10);
    assert.equal(fifth.getAttribute('src'), 'data:image/jpeg;base64,U01BTEw=');
    assert.deepEqual([count('image_thumb'), count('read_image')], [1, 0]);
    // Over to the board and back: the cards are addresses again.
    p.click(p.doc.querySelector('[data-act="imgMode"][data-mode="canvas"]'));
    await p.flush();
    p.click(p.doc.querySelector('[data-act="imgMode"][data-mode="form"]'));
    await p.flush(10);
    p.run('fillThumbs()');
    await p.flush(20);
    assert.equal(addressed(), 120);
    assert.ok(!grid().outerHTML.includes('data:'));
    // The viewer opens on the whole picture.
    let shown = null;
    p.win.openViewer = (pics, at) => (shown = pics[at]);
    p.run("viewGen('/w/7 #&?.png')");
    await p.flush(10);
    assert.equal(shown && shown.data, 'data:image/png;base64,RlVMTA');
  });
});

test('chat: "画一只猫" with the picture switch makes a picture, pausing and naming the chat model', async () => {
  const rec = { path: '/w/Sarvenix_2_1.png', prompt: '一只猫', model: 'Z-Image Q4_0', width: 1024, height: 1024, steps: 8, cfg_scale: 1, seed: 1, time: 2, secs: 4, kind: 'image', frames: 0, fps: 0 };
  const loaded = { running: true, ready: true, model: 'z-image', quant: 'Q4_0' };
  let started = false;
  const commands = {
    server_status: { running: true, ready: true, model_path: '/m/chat.gguf' },
    start_image: () => {
      started = true;
      return loaded;
    },
    image_status: () => (started ? loaded : {}),
    generate_image: [rec],
    read_image: 'data:image/png;base64,AAAA',
  };
  await page(commands, async (p) => {
    p.run("S.img.status = {}; S.server = { running: true, ready: true, model_path: '/m/chat.gguf' }; go('chat')");
    await p.flush();
    p.click(p.doc.querySelector('[data-act="toggleChatMedia"][data-mode="image"]'));
    await p.flush();
    assert.equal(p.get('S.chatMedia'), 'image');
    p.doc.getElementById('msgInput').value = '画一只猫';
    p.run('sendMessage()');
    await p.flush(10);
    const req = p.calls.find((c) => c.name === 'generate_image').args.req;
    // No model answered the rewrite here: the request words are dropped.
    assert.equal(req.prompt, '猫');
    assert.equal(req.count, 1);
    assert.ok(p.calls.some((c) => c.name === 'start_image'));
    assert.equal(p.get('S.pausedChat'), '/m/chat.gguf');
    const md = val(p, 'curChat().messages[1].media');
    assert.equal(md.status, 'done');
    assert.deepEqual(md.items, [rec.path]);
    assert.match(md.note, /对话模型已暂停/);
    assert.ok(p.doc.querySelector('.msg.ai .gen-card img'));
  });
});

test('chat: a media message redrawn on its own after the page filled it shows its picture again', async () => {
  const rec = { path: '/w/Sarvenix_3_1.png', prompt: '猫', model: 'Z-Image Q4_0', width: 1024, height: 1024, steps: 8, cfg_scale: 1, seed: 1, time: 3, secs: 2, kind: 'image', frames: 0, fps: 0 };
  await page({ read_image: 'data:image/png;base64,AAAA' }, async (p) => {
    p.run(`S.img.history = [${JSON.stringify(rec)}];
      S.chats = [{ id: 'c1', title: '猫', messages: [{ role: 'user', content: '画一只猫' },
        { role: 'assistant', content: '', done: true, media: { kind: 'image', mode: '', status: 'done', prompt: '猫', model: 'Z-Image · Q4_0', items: [${JSON.stringify(rec.path)}] } }] }];
      S.chatId = 'c1'; go('chat')`);
    await p.flush(10);
    const img = () => p.doc.querySelector('#msg-1 .gen-card img');
    assert.equal(img().getAttribute('src'), 'data:image/png;base64,AAAA');
    // The job's last progress step redraws the message a frame later.
    p.run('updateStreamingMessage(1)');
    await new Promise((r) => p.win.setTimeout(r, 40));
    await p.flush(10);
    assert.equal(img().getAttribute('src'), 'data:image/png;base64,AAAA');
    assert.equal(p.calls.filter((c) => c.name === 'read_image').length, 1, 'the picture is read once');
  });
});

test('chat video: models needing reference pictures are not chosen without them', async () => {
  await page({}, async (p) => {
    const inst = [
      { model: { id: 'refs', refs: 3 }, key: 'refs|Q' },
      { model: { id: 'i2v-only', edit_only: true, i2v: true }, key: 'i2v-only|Q' },
      { model: { id: 'plain' }, key: 'plain|Q' },
    ];
    assert.deepEqual(val(p, `chatVideoModels(${JSON.stringify(inst)}, false).map((x) => x.key)`), ['plain|Q']);
    assert.deepEqual(val(p, `chatVideoModels(${JSON.stringify(inst)}, true).map((x) => x.key)`), ['i2v-only|Q', 'plain|Q']);
  });
});

test('the Agent\'s picture tool: count, copies into save_to, the reference kept to the work folder', async () => {
  const recs = [1, 2].map((i) => ({ path: '/w/Sarvenix_3_' + i + '.png', prompt: 'p', model: 'Z', width: 1024, height: 1024, steps: 8, cfg_scale: 1, seed: i, time: 3, secs: 2, kind: 'image', frames: 0, fps: 0 }));
  const loaded = { running: true, ready: true, model: 'z-image', quant: 'Q4_0' };
  const commands = {
    start_image: loaded,
    image_status: loaded,
    generate_image: recs,
    read_image: 'data:image/png;base64,AAAA',
    agent_resolve: (a) => ({ inside: !a.path.startsWith('/'), path: a.path.startsWith('/') ? a.path : '/ws/' + a.path, exists: true }),
    agent_copy_file: (a) => a.dst,
  };
  await page(commands, async (p) => {
    p.run("S.server = { running: false, ready: false }; agPerm = () => 'ws'; makeThumb = async () => 'data:image/jpeg;base64,AAAA';");
    const out = await p.get("agentMakeMedia('image', { prompt: '海报', count: 9, aspect: '3:4', save_to: 'assets/hero.png' }, { ws: '/ws' }, () => {})");
    const req = p.calls.find((c) => c.name === 'generate_image').args.req;
    assert.equal(req.count, 4);
    assert.equal(req.width, 896);
    assert.deepEqual(p.calls.filter((c) => c.name === 'agent_copy_file').map((c) => c.args.dst), ['/ws/assets/hero-1.png', '/ws/assets/hero-2.png']);
    assert.match(out.text, /^已用 Z-Image 生成 2 个图片（1024×1024）：/);
    assert.match(out.text, /已复制到：\n- \/ws\/assets\/hero-1\.png/);
    assert.deepEqual([...out.files], recs.map((r) => r.path));

    // A reference outside the work folder is not read without full permission.
    const n = p.calls.filter((c) => c.name === 'read_image').length;
    await assert.rejects(p.get("agentMakeMedia('image', { prompt: '改', ref_image: '/etc/x.png' }, { ws: '/ws' }, () => {})"), /读不到参考图片 \/etc\/x\.png/);
    assert.equal(p.calls.filter((c) => c.name === 'read_image').length, n);

    // A reference inside it is read through the file tools' confinement.
    p.run('prepRef = async (d) => d;');
    await p.get("agentMakeMedia('image', { prompt: '改', ref_image: 'in.png' }, { ws: '/ws' }, () => {})");
    const refRead = p.calls.filter((c) => c.name === 'read_image').find((c) => c.args.path === '/ws/in.png');
    assert.deepEqual(JSON.parse(JSON.stringify(refRead.args)), { path: '/ws/in.png', ws: '/ws', level: 'ws' });

    p.run("agPerm = () => 'read';");
    const ro = await p.get("agentMakeMedia('image', { prompt: '图', save_to: 'assets/' }, { ws: '/ws' }, () => {})");
    assert.match(ro.text, /仅限查看/);
    p.run("S.img.busy = 'generating'; S.img.busyKind = 'video';");
    await assert.rejects(p.get("agentMakeMedia('image', { prompt: '图' }, { ws: '/ws' }, () => {})"), /页正在生成别的内容/);
  });
});

test('one job at a time: a refused or late job leaves the running job\'s state alone', async () => {
  const loaded = { running: true, ready: true, model: 'z-image', quant: 'Q4_0' };
  const pending = {};
  const wait = (name) => () => new Promise((res, rej) => { pending[name] = { res, rej }; });
  let up = true;
  const commands = {
    image_status: () => (up ? loaded : {}),
    start_image: wait('start_image'),
    generate_image: wait('generate_image'),
    stop_image: null,
    server_status: { running: false, ready: false },
  };
  await page(commands, async (p) => {
    const busy = () => p.get('S.img.busy');
    const gens = () => p.calls.filter((c) => c.name === 'generate_image').length;
    // Sends words from the chat page with the picture switch on.
    const chatSend = async (words) => {
      p.run("go('chat'); S.chatMedia = 'image'; render()");
      await p.flush();
      p.doc.getElementById('msgInput').value = words;
      p.run('sendMessage()');
      await p.flush(10);
    };
    p.run(`S.img.status = ${JSON.stringify(loaded)}; S.server = { running: false, ready: false }; go('image');
      imgForm('image').prompt = '一只猫'; render()`);
    await p.flush();
    p.click(p.doc.getElementById('genBtn'));
    await p.flush();
    assert.equal(busy(), 'generating');

    // A chat picture asked for meanwhile is refused, and the page's job runs on.
    await chatSend('画一只狗');
    assert.match(p.get('curChat().messages[1].media.error'), /页正在生成/);
    assert.equal(busy(), 'generating', 'refused chat job');
    assert.equal(gens(), 1);

    // A chat job whose prompt was being written when the page's job began
    // does not start a second generation.
    p.run("S.img.chatJob = null; S.streaming = false; S.abort = null; go('image')");
    pending.generate_image.res([]);
    await p.flush(10);
    assert.equal(busy(), '');
    p.run('rewriteMediaPrompt = () => new Promise((r) => { rewriteDone = r; })');
    await chatSend('画一只鸟');
    p.run("go('image')");
    await p.flush();
    p.click(p.doc.getElementById('genBtn'));
    await p.flush();
    assert.equal(gens(), 2);
    p.run("rewriteDone('鸟')");
    await p.flush(10);
    assert.equal(gens(), 2, 'the chat job waited for nothing');
    assert.equal(busy(), 'generating', 'late chat job');
    assert.match(p.get('curChat().messages[3].media.error'), /页正在生成/);

    // Nor does it pause the chat model for an engine it never starts.
    up = false;
    p.run(`S.img.chatJob = null; S.streaming = false; S.abort = null; S.img.status = {};
      S.server = { running: true, ready: true, model_path: '/m/chat.gguf' }; S.pausedChat = null;
      const held = [S.img.busy, S.img.busyKind, S.img.job];
      S.img.busy = ''; S.img.job = null;
      rewriteMediaPrompt = async () => { [S.img.busy, S.img.busyKind, S.img.job] = held; return '鱼'; }`);
    await chatSend('画一条鱼');
    assert.match(p.get('curChat().messages[5].media.error'), /页正在生成/);
    assert.doesNotMatch(p.get('curChat().messages[5].media.note'), /暂停/);
    assert.equal(p.get('S.pausedChat'), null);
    assert.ok(!p.calls.some((c) => c.name === 'start_image'));
    up = true;
    p.run(`S.img.chatJob = null; S.streaming = false; S.abort = null; S.server = { running: false, ready: false };
      S.img.status = ${JSON.stringify(loaded)}; go('image')`);
    await p.flush();
    assert.equal(busy(), 'generating');

    // A stopped job whose request fails after the next job began leaves the
    // next one loading.
    up = false;
    p.click(p.doc.querySelector('.img-form [data-act="stopImage"]'));
    await p.flush(6);
    const stale = pending.generate_image;
    p.click(p.doc.getElementById('genBtn'));
    await p.flush();
    assert.equal(busy(), 'loading');
    stale.rej('画图引擎没有响应：Empty reply from server');
    await p.flush(10);
    assert.equal(busy(), 'loading', 'stale job');
    assert.ok(p.doc.querySelector('.img-form [data-act="stopImage"]'));
    assert.doesNotMatch(p.doc.querySelector('[data-img-status="image"]').textContent, /没有响应/);
    assert.doesNotMatch(p.doc.getElementById('toast').textContent, /没有响应/);
    up = true;
    pending.start_image.res(loaded);
    await p.flush(6);
    assert.equal(busy(), 'generating');
    pending.generate_image.res([]);
    await p.flush(10);
    assert.equal(busy(), '');
  });
});

test('chat: stopping while the prompt is being rewritten ends the rewrite and the message at once', async () => {
  await page({ server_status: { running: true, ready: true, model_path: '/m/chat.gguf' } }, async (p) => {
    // The message redraws on the next frame; a frame of a busy machine can
    // outlast the flush rounds below.
    p.win.requestAnimationFrame = (f) => p.win.setTimeout(f, 0);
    // The chat model answers only when it is stopped.
    p.run(`S.server = { running: true, ready: true, model_path: '/m/chat.gguf' }; S.img.status = {};
      var rewrite = null;
      llmComplete = (msgs, opts) => new Promise((res, rej) => {
        rewrite = opts.signal;
        opts.signal.addEventListener('abort', () => rej(new DOMException('stopped', 'AbortError')));
      });
      go('chat'); S.chatMedia = 'image'; render()`);
    await p.flush();
    p.doc.getElementById('msgInput').value = '画一只猫';
    p.run('sendMessage()');
    await p.flush(10);
    assert.equal(p.get('curChat().messages[1].media.status'), 'prompt');
    assert.match(p.doc.querySelector('.msg.ai').textContent, /正在理解你的需求/);
    p.run('sendMessage()');
    await p.flush(10);
    assert.equal(p.get('rewrite.aborted'), true, 'the model call is stopped');
    assert.equal(p.get('curChat().messages[1].media.status'), 'cancelled');
    assert.equal(p.get('S.streaming'), false);
    assert.match(p.doc.querySelector('.msg.ai').textContent, /已停止/);
    assert.ok(!p.calls.some((c) => c.name === 'start_image' || c.name === 'generate_image'));
  });
});

test('the board starts one picture however fast its button is pressed again', async () => {
  const loaded = { running: true, ready: true, model: 'z-image', quant: 'Q4_0' };
  const commands = { pick_image_files: ['/w/uploads/a.png'], read_image: 'data:image/png;base64,AAAA', image_status: loaded, generate_image: [] };
  await page(commands, async (p) => {
    p.run(`S.img.status = ${JSON.stringify(loaded)}; S.server = { running: false }; S.img.mode = 'canvas'; go('image')`);
    await p.flush();
    p.click(p.doc.querySelector('[data-act="cvUpload"]'));
    await p.flush(8);
    // Reading the selected picture takes its time.
    p.run(`imgForm('image').prompt = '换成海边';
      const gate = new Promise((r) => { picLoaded = r; });
      loadPicture = () => gate.then(() => ({ naturalWidth: 200, naturalHeight: 100 }));
      fitImage = async () => 'data:image/jpeg;base64,AAAA'`);
    p.run('cvGenerate()');
    await p.flush();
    p.run('cvGenerate()');
    await p.flush();
    p.run('picLoaded()');
    await p.flush(10);
    assert.equal(p.calls.filter((c) => c.name === 'generate_image').length, 1);
    assert.equal(p.get('S.img.busy'), '');
  });
});

test('the loading\'s own progress bars are not shown as the picture\'s steps', async () => {
  // The engine draws bars while it loads its tensors; the picture's steps start afresh.
  let started;
  const loaded = { running: true, ready: true, model: 'z-image', quant: 'Q4_0' };
  const commands = { image_status: {}, start_image: () => new Promise((r) => { started = r; }), generate_image: () => new Promise(() => {}) };
  await page(commands, async (p) => {
    p.run("S.img.status = {}; S.server = { running: false }; go('image'); imgForm('image').prompt = '一只猫'; render()");
    await p.flush();
    p.click(p.doc.getElementById('genBtn'));
    await p.flush();
    p.emit('image-progress', [1234, 1234]);
    started(loaded);
    await p.flush(6);
    assert.equal(p.get('S.img.busy'), 'generating');
    assert.doesNotMatch(p.doc.querySelector('[data-img-status="image"]').textContent, /1234/);
  });
});

// WebKitGTK hands the page's paste an empty clipboard for a copied picture:
// the board then takes the picture from the system's clipboard, through the
// window; a paste that carries text leaves the system's clipboard alone.
test('a picture pasted onto the board comes from the system clipboard when the paste carries none', async () => {
  const saved = [];
  const commands = {
    save_upload_image: (a) => { saved.push(a.data); return '/w/pasted.png'; },
    read_image: () => 'data:image/png;base64,QUFB',
  };
  await page(commands, async (p) => {
    let asked = 0;
    p.win.clipboardPicture = async () => { asked++; return 'data:image/png;base64,UElD'; };
    p.run("S.img.mode = 'canvas'; go('image')");
    await p.flush();
    const paste = (data) => {
      const e = new p.win.Event('paste', { bubbles: true, cancelable: true });
      if (data) Object.defineProperty(e, 'clipboardData', { value: data });
      p.doc.body.dispatchEvent(e);
    };
    paste({ types: ['text/plain'], files: [] });
    await p.flush(8);
    assert.deepEqual([asked, saved.length], [0, 0]);
    paste(null);
    await p.flush(8);
    assert.deepEqual([asked, saved], [1, ['data:image/png;base64,UElD']]);
    assert.equal(p.get("JSON.stringify(canvasState().items.map((i) => i.path))"), '["/w/pasted.png"]');
    // Nothing on the system's clipboard either: nothing placed.
    p.win.clipboardPicture = async () => null;
    paste({ types: [], files: [] });
    await p.flush(8);
    assert.equal(saved.length, 1);
  });
});
