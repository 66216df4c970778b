// Media in chat in the real window: with the local chat model running (the
// stand-in llama-server) and the picture switch on, "画一只猫" has the chat
// model rewrite the prompt, pauses it for the image engine (the stand-in
// sd-server), and answers with the picture; the next ordinary message starts
// the chat model again, which stops the image engine. The engines' states are
// read from the program and from the processes themselves. The Agent's
// picture tool, with that chat model as the Agent's brain, pauses it and
// starts it again itself. A chat picture stopped while its model loads ends
// as "已停止" with the image engine gone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { Session, freePort } from './harness.mjs';
import { prepareMediaHome, behaveSd, behaveLlama, galleryOf, enginesOf, enginesBecome, IMAGE_MODEL, STANDIN_PNG } from './media_home.mjs';

let s;
let paths;

before(async () => {
  const port = await freePort();
  s = await Session.start({
    width: 1366,
    height: 900,
    prepare: (h) => {
      paths = prepareMediaHome(h, { video: false, chat: true, port });
      behaveSd(h, { FAKE_SD_STEP_MS: 300 });
      // The rewrite answer comes with a label and quotes the page takes off.
      behaveLlama(h, { FAKE_LLAMA_LOAD_MS: 200, FAKE_LLAMA_ANSWER: '提示词：“一只橘猫坐在窗台上，午后阳光，水彩风格”' });
    },
  });
  await s.waitFor('typeof S === "object" && typeof go === "function" && S.settings != null');
});
after(async () => { if (s) await s.close(); });

const status = async (cmd) => (await s.invoke(cmd)).ok;
const lastMsg = () => s.exec(`const c = curChat(); return JSON.parse(JSON.stringify(c.messages[c.messages.length - 1]));`);

test('"画一只猫" with the picture switch on: the chat model pauses for the picture and comes back on the next message', async () => {
  await s.exec('go("run"); return null;');
  await s.waitFor('S.run.path != null', 30000);
  await s.exec('settle(startModel({})); return null;');
  await s.waitFor('S.server.ready && !S.run.starting', 30000);
  assert.deepEqual(enginesOf(s.home), { sd: 0, llama: 1 });

  await s.exec(`S.src = { type: 'local' }; S.chats = []; S.chatId = null; go('chat'); return null;`);
  await s.click('.composer [data-act="toggleChatMedia"]:not([data-mode="video"])');
  await s.waitFor(`S.chatMedia === 'image' && /画图模式/.test(document.querySelector('.composer').textContent)`);
  await s.type('#msgInput', '画一只猫');
  // While the picture is made: the send button and the steps shown, as
  // they come and go.
  await s.record('generating', `curChat() && curChat().messages.length === 2 && curChat().messages[1].media.status === 'generating' ? {
    send: document.querySelector('.composer .send').getAttribute('aria-label'),
    steps: !!S.img.progress && /第 \\d+\\/${IMAGE_MODEL.steps} 步/.test(document.getElementById('msg-1').textContent) } : null`);
  await s.click('.composer .send');
  await s.shot('chat-media-generating.png');
  await s.waitFor(`curChat().messages.length === 2 && curChat().messages[1].done`, 50000);
  const generating = (await s.recorded('generating')).filter(Boolean);
  assert.ok(generating.length > 0, 'the picture was being made');
  // The send button stops the job while it runs.
  assert.ok(generating.every((g) => g.send === '停止'), JSON.stringify(generating));
  assert.ok(generating.some((g) => g.steps), 'the steps shown: ' + JSON.stringify(generating));

  const m = await lastMsg();
  assert.equal(m.media.status, 'done', m.media.error);
  assert.equal(m.media.prompt, '一只橘猫坐在窗台上，午后阳光，水彩风格');
  assert.equal(m.media.model, 'Z-Image Turbo · Q4_K');
  assert.deepEqual([m.media.w, m.media.h, m.media.count], [1024, 1024, 1]);
  assert.equal(m.media.note, '对话模型已暂停，把显存让给画图模型；直接发下一条消息会自动重新启动。');
  assert.equal(m.media.items.length, 1);
  const [rec] = galleryOf(paths);
  assert.equal(rec.path, m.media.items[0]);
  assert.equal(dirname(rec.path), paths.works);
  assert.equal(rec.prompt, m.media.prompt);
  assert.deepEqual(readFileSync(rec.path), STANDIN_PNG);

  // The picture in the chat, drawn from its file, with its meta line.
  await s.waitFor(`document.querySelector('#msg-1 .media-grid img[data-filled]')`, 10000);
  const look = await s.exec(`const el = document.getElementById('msg-1');
    return { src: el.querySelector('.media-grid img').src.slice(0, 23), meta: el.querySelector('.meta').textContent,
      note: el.querySelector('.media-note').textContent, send: document.querySelector('.composer .send').getAttribute('aria-label') };`);
  // A small JPEG of the picture, as the gallery's cards.
  assert.equal(look.src, 'data:image/jpeg;base64,');
  assert.match(look.meta, /^Z-Image Turbo · Q4_K · 1024×1024 · 用时 \d+s 在画图页调整 复制提示词 打开文件夹$/);
  assert.match(look.note, /对话模型已暂停/);
  assert.equal(look.send, '发送');

  // Paused: the image engine holds the model, the chat engine is gone.
  assert.deepEqual(enginesOf(s.home), { sd: 1, llama: 0 });
  const img = await status('image_status');
  assert.deepEqual([img.running, img.ready, img.model, img.quant], [true, true, IMAGE_MODEL.id, IMAGE_MODEL.quant]);
  assert.equal((await status('server_status')).running, false);
  assert.equal(await s.exec('return S.pausedChat;'), paths.chatModel);
  await s.shot('chat-media-done.png');

  // The next ordinary message starts the chat model again first.
  behaveLlama(s.home, { FAKE_LLAMA_LOAD_MS: 200, FAKE_LLAMA_ANSWER: '我回来了。' });
  await s.click('.composer [data-act="toggleChatMedia"]:not([data-mode="video"])');
  await s.waitFor(`S.chatMedia === '' && /对话模型已暂停/.test(document.getElementById('msgInput').placeholder)`);
  await s.type('#msgInput', '你好');
  await s.click('.composer .send');
  await s.waitFor(`!S.streaming && curChat().messages.length === 4 && curChat().messages[3].done`, 30000);
  assert.equal((await lastMsg()).content, '我回来了。');
  const chat = await status('server_status');
  assert.deepEqual([chat.running, chat.ready, chat.model_path], [true, true, paths.chatModel]);
  assert.equal((await status('image_status')).running, false);
  assert.deepEqual(enginesOf(s.home), { sd: 0, llama: 1 });
  assert.equal(await s.exec('return S.pausedChat;'), null);
});

test('the Agent\'s picture tool with the local chat model as its brain: paused for the picture, then running again', async () => {
  const ws = join(s.home, 'project');
  mkdirSync(ws);
  assert.equal((await status('server_status')).ready, true);
  const r = JSON.parse(await s.execAsync(`S.src = { type: 'local' }; window.__said = [];
    const r = await agentMakeMedia('image', { prompt: '一只猫', aspect: '9:16', save_to: 'art/cat.png' }, { ws: arguments[0] }, (t) => window.__said.push(t));
    return JSON.stringify(r);`, [ws]));
  assert.deepEqual(await s.exec('return window.__said;'), [
    `暂停对话模型，加载画图模型 ${IMAGE_MODEL.name}…`, '正在画图（768×1344）…', '生成完成，重新启动对话模型…']);
  const [rec] = galleryOf(paths);
  assert.equal(r.text, `已用 ${IMAGE_MODEL.name} 生成 1 个图片（768×1344）：\n- ${rec.path}\n已复制到：\n- ${join(ws, 'art', 'cat.png')}\n（对话模型已重新启动）`);
  assert.deepEqual(r.files, [rec.path]);
  assert.deepEqual(readFileSync(join(ws, 'art', 'cat.png')), STANDIN_PNG);
  // The brain is back and the image engine has given the memory up.
  const chat = await status('server_status');
  assert.deepEqual([chat.running, chat.ready, chat.model_path], [true, true, paths.chatModel]);
  assert.equal((await status('image_status')).running, false);
  assert.deepEqual(enginesOf(s.home), { sd: 0, llama: 1 });
});

test('a chat picture stopped while its model loads: "已停止", the engine gone, the chat model still paused', async () => {
  // The image engine takes its time loading from its next start on.
  behaveSd(s.home, { FAKE_SD_LOAD_MS: 20000 });
  await s.exec(`go('chat'); return null;`);
  await s.click('.composer [data-act="toggleChatMedia"]:not([data-mode="video"])');
  await s.waitFor(`S.chatMedia === 'image'`);
  await s.type('#msgInput', '画一只狗');
  await s.click('.composer .send');
  await s.waitFor(`curChat().messages.length === 6 && curChat().messages[5].media.status === 'loading' && S.img.busy === 'loading'`, 20000);
  assert.match(await s.text('#msg-5'), /正在加载Z-Image Turbo · Q4_K…（第一次要几十秒）/);
  assert.deepEqual(await enginesBecome(s.home, { sd: 1, llama: 0 }), { sd: 1, llama: 0 });
  await s.click('.composer .send');
  await s.waitFor(`!S.streaming && curChat().messages[5].done`, 15000);
  const m = await lastMsg();
  assert.equal(m.media.status, 'cancelled');
  assert.match(await s.text('#msg-5'), /已停止/);
  assert.equal((await status('image_status')).running, false);
  assert.deepEqual(enginesOf(s.home), { sd: 0, llama: 0 });
  assert.equal(await s.exec('return [S.img.busy, S.pausedChat].join("|");'), '|' + paths.chatModel);
  assert.equal(galleryOf(paths).length, 2);
});
