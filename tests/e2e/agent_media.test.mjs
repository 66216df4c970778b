// The Agent's media tools in the real window: a scripted stand-in model calls
// generate_image and then generate_video with the media switch on; the
// program's image engine (the stand-in sd-server) loads the picture model,
// then the video model, the works land in the works folder and the gallery,
// their copies in the work folder under save_to (the video's extension
// following the file made), and the steps show the results and the thumbnail.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { Session, writeProviders } from './harness.mjs';
import { startProvider, scriptedModel } from '../apis/standin_provider.mjs';
import { prepareMediaHome, galleryOf, enginesOf, IMAGE_MODEL, VIDEO_MODEL, STANDIN_PNG } from './media_home.mjs';

const TASK = '给首页做一张配图和一段片头';
const agent = scriptedModel({
  [TASK]: [
    { content: '先画配图。', calls: [['generate_image', JSON.stringify({ prompt: '海边的灯塔，黄昏，油画风格', aspect: '16:9', count: 2, save_to: 'assets/hero.png' })]] },
    { calls: [['generate_video', JSON.stringify({ prompt: '海浪拍打灯塔下的礁石', seconds: 1, save_to: 'media/intro.mp4' })]] },
    { content: '配图和片头都做好了。' },
  ],
});

let s;
let prov;
let ws;
let paths;

before(async () => {
  prov = await startProvider({ agent });
  ws = mkdtempSync(join(tmpdir(), 'sx-agent-media-'));
  s = await Session.start({
    width: 1366,
    height: 900,
    prepare: (h) => {
      paths = prepareMediaHome(h, { video: true });
      writeProviders(h, [{ id: 'agent', name: '替身', base_url: prov.url + '/agent/v1', key: 'k-agent', model: 'm' }]);
    },
  });
  await s.waitFor('typeof S === "object" && typeof go === "function" && S.ag');
});
after(async () => {
  try {
    if (s) await s.close();
  } finally {
    if (prov) await prov.close();
    if (ws) rmSync(ws, { recursive: true, force: true });
  }
});

test('generate_image and generate_video from the Agent: works, copies under save_to, results and thumbnail', async () => {
  await s.execAsync(`await loadApis(); setSrc({ type: 'api', id: 'agent', model: '' }); render(); return null;`);
  await s.exec(`S.ag.ws = arguments[0]; store.set('agentWs', arguments[0]); go('agent'); return null;`, [ws]);
  await s.click('[data-act="agMedia"]');
  await s.waitFor(`S.ag.media === true && /✓ 画图 \\/ 视频/.test(document.querySelector('[data-act="agMedia"]').textContent)`);
  await s.type('#msgInput', TASK);
  // The live line follows the tool while it runs (it comes and goes with each step).
  await s.record('live', `S.ag.running && /正在画图（1344×768 × 2）…|加载画图模型|加载视频模型|正在生成视频（832×480，1 秒）/.test(document.getElementById('msgs').textContent)`);
  await s.keys('\uE007');
  await s.waitFor(`!S.ag.running && S.ag.tasks.length > 0 && S.ag.tasks[0].status === 'done'`, 60000);
  assert.ok((await s.recorded('live')).includes(true), 'the live line named the tool while it ran');

  const m = await s.exec(`return JSON.parse(JSON.stringify(S.ag.tasks[0].messages[1]));`);
  assert.deepEqual(m.steps.map((x) => [x.name, x.status]), [['_note', 'done'], ['generate_image', 'done'], ['generate_video', 'done']]);
  assert.deepEqual(m.steps.slice(1).map((x) => x.label), ['画图「海边的灯塔，黄昏，油画风格」', '生成视频「海浪拍打灯塔下的礁石」']);
  assert.equal(m.content.trim().endsWith('配图和片头都做好了。'), true, m.content);

  // The works, newest first in the gallery, in the works folder.
  const [vid, pic, pic2] = galleryOf(paths);
  assert.equal(pic.prompt, '海边的灯塔，黄昏，油画风格');
  assert.match(pic.path, /_1\.png$/);
  assert.equal(pic2.path, pic.path.replace(/_1\.png$/, '_2.png'));
  assert.deepEqual([pic.kind, pic.width, pic.height, pic.model], ['image', 1344, 768, `${IMAGE_MODEL.name} ${IMAGE_MODEL.quant}`]);
  assert.equal(dirname(pic.path), paths.works);
  assert.deepEqual(readFileSync(pic.path), STANDIN_PNG);
  assert.deepEqual([vid.kind, vid.width, vid.height, vid.model], ['video', 832, 480, `${VIDEO_MODEL.name} ${VIDEO_MODEL.quant}`]);
  assert.match(vid.path, /\/Sarvenix_\d+\.webm$/);
  assert.equal(dirname(vid.path), paths.works);

  // Their copies in the work folder: numbered when there are several, the
  // video named for the kind of file it is.
  const hero = join(ws, 'assets', 'hero-1.png');
  const hero2 = join(ws, 'assets', 'hero-2.png');
  const intro = join(ws, 'media', 'intro.webm');
  assert.deepEqual(readFileSync(hero), STANDIN_PNG);
  assert.deepEqual(readFileSync(hero2), STANDIN_PNG);
  assert.equal(existsSync(join(ws, 'assets', 'hero.png')), false);
  assert.deepEqual(readFileSync(intro), readFileSync(vid.path));
  assert.equal(existsSync(join(ws, 'media', 'intro.mp4')), false);

  // What the model was told, as the steps show it.
  assert.equal(m.steps[1].result, `已用 ${IMAGE_MODEL.name} 生成 2 个图片（1344×768）：\n- ${pic.path}\n- ${pic2.path}\n已复制到：\n- ${hero}\n- ${hero2}`);
  assert.equal(m.steps[2].result, `已用 ${VIDEO_MODEL.name} 生成 1 个视频（832×480，约 1 秒）：\n- ${vid.path}\n已复制到：\n- ${intro}`);
  const sent = JSON.parse(prov.requests.filter((r) => r.method === 'POST' && r.url.includes('/agent/')).at(-1).body);
  assert.deepEqual(sent.messages.filter((x) => x.role === 'tool').map((x) => x.content), [m.steps[1].result, m.steps[2].result]);
  assert.ok(sent.messages[0].content.includes('用 generate_image / generate_video 在本机生成'));
  assert.deepEqual(sent.tools.map((t) => t.function.name).filter((n) => n.startsWith('generate_')), ['generate_image', 'generate_video']);

  // The picture's thumbnail with its step; the engine keeps the last model
  // loaded, as nothing waits to take the graphics memory back.
  assert.match(m.steps[1].thumb, /^data:image\/jpeg;base64,/);
  assert.equal(m.steps[2].thumb || '', '');
  await s.exec(`document.querySelectorAll('#msgs details.step')[0].open = true; return null;`);
  const shown = await s.exec(`const d = document.querySelectorAll('#msgs details.step')[0];
    return [d.querySelector('img.shot').src.slice(0, 23), d.querySelector('img.shot').naturalWidth > 0, d.querySelector('.step-out').textContent];`);
  assert.deepEqual(shown, ['data:image/jpeg;base64,', true, m.steps[1].result]);
  const st = (await s.invoke('image_status')).ok;
  assert.deepEqual([st.running, st.ready, st.model], [true, true, VIDEO_MODEL.id]);
  assert.equal(enginesOf(s.home).sd, 1);
  await s.shot('agent-media.png');
});
