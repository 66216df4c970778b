// Pictures and videos in the chat: with the chat's media switch on, a message
// becomes a picture or a video job; the chat model is paused while the image
// engine runs and started again on the next message.
'use strict';

if (!('chatMedia' in S)) S.chatMedia = '';
if (!('pausedChat' in S)) S.pausedChat = null;

function lastChatImage(c) {
  const msgs = (c && c.messages) || [];
  for (let i = msgs.length - 1; i >= 0; i--) {
    const m = msgs[i];
    if (m.role !== 'assistant') continue;
    if (m.media) {
      const md = m.media;
      return md.kind === 'image' && md.status === 'done' && md.items && md.items.length ? md.items[0] : null;
    }
    if (m.content) return null;
  }
  return null;
}

function lastMediaPrompt(c, kind) {
  const msgs = (c && c.messages) || [];
  for (let i = msgs.length - 1; i >= 0; i--) {
    const md = msgs[i].media;
    if (md && md.prompt && (!kind || md.kind === kind)) return md.prompt;
  }
  return '';
}

function chatMediaSend(text) {
  const chat = curChat();
  if (S.chatMedia === 'video') return sendMediaMessage('video', text);
  const intent = detectMediaIntent(text, S.pending, !!lastChatImage(chat));
  return sendMediaMessage(S.pending.some(isPicture) || intent === 'edit' ? 'edit' : 'image', text);
}

function chatJobRefresh() {
  const job = S.img.chatJob;
  if (!job || S.page !== 'chat' || S.chatId !== job.chatId) return;
  updateStreamingMessage(job.mi);
}

// Models a video job can use: one needing a first frame only with a picture,
// one needing reference pictures never (chat sends none).
function chatVideoModels(inst, withPicture) {
  return inst.filter((it) => {
    const m = it.model || {};
    return !(m.refs > 0) && (!m.edit_only || withPicture);
  });
}

async function sendMediaMessage(kind, text) {
  let chat = curChat();
  if (!chat) chat = newChat();
  const atts = S.pending;
  S.pending = [];
  const edit = kind === 'edit';
  const mkind = kind === 'video' ? 'video' : 'image';
  const word = edit ? '改图' : KIND_WORD[mkind];
  const pic = atts.find(isPicture) || null;
  const first = !chat.messages.some((m) => m.role === 'user');
  chat.messages.push({ role: 'user', content: text, attachments: atts });
  if (first) chat.title = cutChars(stripCmd(text) || word, 24);
  const input = document.getElementById('msgInput');
  if (input) input.value = '';
  renderPending();
  const md = { kind: mkind, mode: edit ? 'edit' : '', status: 'prep', prompt: '', model: '', items: [], note: '', error: '' };
  const msg = { role: 'assistant', content: '', media: md, done: false };
  chat.messages.push(msg);
  const mi = chat.messages.length - 1;
  const notes = [];
  const ctl = new AbortController();
  const token = {};
  S.abort = ctl;
  S.streaming = true;
  S.img.chatJob = { chatId: chat.id, mi };
  render();
  scrollMsgsToBottom();
  const timer = setInterval(chatJobRefresh, 1000);
  const stopped = () => ctl.signal.aborted;
  try {
    if (typeof loadImageData === 'function') await loadImageData(true);
    const form = imgForm(mkind);
    const inst = installedOf(mkind);
    let it = null;
    let src = null;
    let srcPath = '';
    if (edit) {
      if (pic && (pic.data || pic.path)) src = pic.data || (await invoke('read_image', { path: pic.path }));
      else {
        srcPath = lastChatImage(chat) || '';
        if (srcPath) src = await invoke('read_image', { path: srcPath });
      }
      if (!src) throw '没找到要修改的图片：请把图片拖进输入框，再说怎么改';
      md.srcThumb = typeof makeThumb === 'function' ? await makeThumb(src, 240) : '';
      const editors = inst.filter((x) => (x.model || {}).edit);
      if (editors.length) {
        it = editors.find(engineHas) || editors.find((x) => x.key === form.model) ||
          editors.find((x) => x.model.id === 'qwen-image-edit') || editors[0];
      } else {
        const free = inst.filter((x) => !(x.model || {}).edit_only);
        it = free.find((x) => x.key === form.model) || free[0] || null;
        if (it) {
          md.mode = 'redraw';
          notes.push('还没有改图模型，这次是在原图基础上重画，细节会有变化。' + editModelHint() + '。');
        }
      }
    } else {
      const pool = mkind === 'video' ? chatVideoModels(inst, !!pic) : inst.filter((x) => !(x.model || {}).edit_only);
      it = pool.find((x) => x.key === form.model) || pool[0] || null;
    }
    if (!S.img.engine || !it) {
      md.status = 'nomodel';
      return;
    }
    const busyWords = () => '「' + KIND_WORD[S.img.busyKind || 'image'] + '」页正在生成，等它完成再试';
    if (S.img.busy) throw busyWords();
    if (mkind === 'video' && pic && !(it.model || {}).i2v) {
      const i2v = inst.find((x) => (x.model || {}).i2v);
      if (i2v) it = i2v;
      else notes.push('已下载的视频模型不支持参考图片，这次只按文字生成（Wan2.2、LTX-2.3、MiniMax-H3 都支持让图片动起来）。');
    }
    const m = it.model || {};
    md.model = (m.name || m.id) + ' · ' + qDisplay(quantLabel(it));
    const english = String(m.id || '').startsWith('flux');
    md.status = 'prompt';
    chatJobRefresh();
    let prev = lastMediaPrompt(chat, mkind);
    if (md.mode === 'redraw') prev = srcPath && recByPath(srcPath) ? recByPath(srcPath).prompt : lastMediaPrompt(chat, 'image');
    md.prompt = await rewriteMediaPrompt(mkind, text, prev, english, md.mode === 'edit', md.mode === 'redraw', ctl.signal);
    if (english && !(typeof srcReady === 'function' && srcReady()) && /[\u4e00-\u9fa5]/.test(md.prompt)) {
      notes.push((m.name || m.id) + ' 对英文' + (edit ? '指令' : '提示词') + '效果最好；先启动一个对话模型可以自动翻译。');
    }
    if (stopped()) throw '已停止';
    let ref = null;
    let opts;
    if (src) {
      const p = await prepRef(src);
      opts = { w: p.w, h: p.h, count: 1 };
      ref = p.data;
    } else {
      opts = mediaOptions(mkind, text, m);
    }
    md.w = opts.w;
    md.h = opts.h;
    md.count = opts.count;
    if (mkind === 'video') md.secs = opts.secs;
    if (!engineHas(it)) {
      claimJob(token, 'loading', mkind, busyWords());
      if (S.server && S.server.running) {
        S.pausedChat = S.server.model_path || S.run.path || null;
        const what = mkind === 'video' ? '视频模型' : '画图模型';
        notes.push(typeof usingApi === 'function' && usingApi()
          ? '本地对话模型已暂停，把显存让给' + what + '（现在对话用的是第三方 API，不受影响）。'
          : '对话模型已暂停，把显存让给' + what + '；直接发下一条消息会自动重新启动。');
      }
      md.status = 'loading';
      chatJobRefresh();
      S.img.status = await invoke('start_image', { id: m.id, quant: quantLabel(it) });
      try {
        S.server = await invoke('server_status', {});
      } catch (e) {
        // Refreshed on the next poll.
      }
      if (stopped()) throw '已停止';
    }
    if (stopped()) throw '已停止';
    claimJob(token, 'generating', mkind, busyWords());
    md.status = 'generating';
    S.img.progress = null;
    md.t0 = Date.now();
    S.img.t0 = md.t0;
    chatJobRefresh();
    let recs;
    if (mkind === 'video') {
      let init = null;
      if (pic && m.i2v) {
        try {
          init = await fitImage(pic.data || src || '', opts.w, opts.h);
        } catch (e) {
          init = null;
        }
      }
      recs = await invoke('generate_video', {
        req: {
          prompt: md.prompt, negative_prompt: String(imgForm('video').negative || '').trim(), width: opts.w, height: opts.h,
          steps: m.steps || 20, frames: opts.frames, seed: -1, init_image: init,
        },
      });
    } else {
      recs = await invoke('generate_image', {
        req: {
          prompt: md.prompt, negative_prompt: src ? '' : String(imgForm('image').negative || '').trim(), width: opts.w, height: opts.h,
          steps: m.steps || 20, cfg_scale: m.cfg || 7, seed: -1, count: opts.count, ref_image: ref, strength: 0.6,
        },
      });
    }
    S.img.history = (recs || []).concat(S.img.history || []);
    md.items = (recs || []).map((r) => r.path);
    md.secsUsed = recs && recs[0] ? recs[0].secs : undefined;
    md.status = 'done';
  } catch (e) {
    if (stopped()) md.status = 'cancelled';
    else {
      md.status = 'error';
      md.error = errText(e).split(/\r?\n/).slice(0, 6).join('\n');
    }
  } finally {
    clearInterval(timer);
    md.note = notes.join('\n');
    endJob(token);
    S.img.chatJob = null;
    await refreshImageStatus();
    try {
      S.server = await invoke('server_status', {});
    } catch (e) {
      // Refreshed on the next poll.
    }
    msg.done = true;
    S.streaming = false;
    S.abort = null;
    saveChats(chat);
    render();
    scrollMsgsToBottom();
    settle(fillThumbs());
  }
}

// Stops the running chat media job; false when there is none.
function stopChatMedia() {
  const job = S.img.chatJob;
  if (!job || !S.abort) return false;
  S.abort.abort();
  const chat = (S.chats || []).find((c) => c.id === job.chatId);
  const md = chat && chat.messages[job.mi] && chat.messages[job.mi].media;
  if (md && md.kind === 'video' && md.status === 'generating') settle(invoke('cancel_video', {}).catch(() => {}));
  else if (md && (md.status === 'loading' || md.status === 'generating')) {
    settle(invoke('stop_image', {}).catch(() => {}));
    S.img.status = {};
  }
  return true;
}

async function resumePausedChat() {
  if ((S.server && S.server.ready) || !S.pausedChat) return !!(S.server && S.server.ready);
  toast('正在重新启动对话模型…', 8000);
  S.run.path = S.pausedChat;
  S.run.resuming = true;
  try {
    if (typeof startModel === 'function') await startModel({});
  } finally {
    S.run.resuming = false;
  }
  const ready = !!(S.server && S.server.ready);
  if (ready) S.pausedChat = null;
  if (S.page !== 'chat' && S.page !== 'agent') go('chat');
  else render();
  return ready;
}

function chatMediaCardHtml(path) {
  const r = recByPath(path);
  if (!r) return '<div class="gen-card gone">' + (isWebm(path) ? '视频' : '图片') + ' 已删除</div>';
  return '<div class="gen-card">' + mediaBoxHtml(r) + '</div>';
}

function chatMediaHtml(msg) {
  const md = msg.media;
  const word = md.mode === 'edit' ? '改图' : KIND_WORD[md.kind] || '画图';
  let out = '';
  if (md.prompt) out += '<details class="media-prompt"><summary>' + (md.mode === 'edit' ? '修改指令' : '提示词') + '</summary><div translate="no">' + esc(md.prompt) + '</div></details>';
  if (md.srcThumb && md.status !== 'nomodel') out += '<div class="media-src"><img src="' + esc(safeMediaSrc(md.srcThumb)) + '" alt=""><span class="muted">原图</span></div>';
  switch (md.status) {
    case 'nomodel':
      out += '<div>还没有' + word + '模型' + (S.img.engine ? '' : '，也还没装画图引擎') + '。下载一个就能直接在对话里' +
        (md.kind === 'video' ? '生成视频' : md.mode === 'edit' ? '改图' : '画图') + '了（按你的显卡推荐）：</div>';
      if (!S.img.engine && typeof imgEngineNotice === 'function') out += imgEngineNotice();
      if (S.img.catalog && typeof imgNoModel === 'function') out += imgNoModel(md.kind, md.mode === 'edit');
      break;
    case 'prep': out += '<div class="muted">准备中…</div>'; break;
    case 'prompt': out += '<div class="muted">' + (md.mode ? '正在理解你要怎么改…' : '正在理解你的需求，整理提示词…') + '</div>'; break;
    case 'loading': out += '<div class="muted">正在加载' + esc(md.model || word + '模型') + '…（第一次要几十秒）</div>'; break;
    case 'generating': {
      const p = S.img.progress;
      const what = md.kind === 'video' ? '正在生成视频' : md.mode === 'edit' ? '正在修改图片' : md.mode === 'redraw' ? '正在按原图重画'
        : '正在画' + (md.count > 1 ? ' ' + md.count + ' 张' : '');
      const ratio = md.w && md.h ? md.w / md.h : 1;
      out += '<div class="media-gen' + (ratio < 1 ? ' narrow' : '') + '" style="aspect-ratio:' + ratio + '"><div>' + what + '… ' +
        (p ? '第 ' + p[0] + '/' + p[1] + ' 步 · ' : '') + fmtSecs((Date.now() - (md.t0 || Date.now())) / 1000) + '</div>' +
        (p && p[1] ? '<div class="bar thin"><i style="width:' + Math.round((p[0] / p[1]) * 100) + '%"></i></div>' : '') +
        (md.kind === 'video' ? '<div class="muted">视频比较慢，一般要几分钟</div>' : '') + '</div>';
      break;
    }
    case 'done':
      if (S.img.history == null) {
        out += '<div class="muted">读取中…</div>';
        if (!S.img.histLoading && typeof loadImageData === 'function') {
          S.img.histLoading = true;
          settle(Promise.resolve(loadImageData(false)).finally(() => {
            S.img.histLoading = false;
            render();
          }));
        }
      } else {
        out += '<div class="media-grid' + ((md.items || []).length > 1 ? ' two' : '') + (md.h > md.w ? ' narrow' : '') + '">' +
          (md.items || []).map(chatMediaCardHtml).join('') + '</div>';
      }
      break;
    case 'cancelled': out += '<div class="muted">已停止</div>'; break;
    case 'error': out += '<pre class="media-err">' + esc(md.error) + '</pre>'; break;
    default: break;
  }
  if (msg.done && md.note) out += '<div class="media-note">' + esc(md.note).replace(/\n/g, '<br>') + '</div>';
  if (md.model && md.status !== 'nomodel') {
    let meta = esc(md.model);
    if (md.w && md.h) meta += ' · ' + md.w + '×' + md.h;
    if (md.kind === 'video' && md.secs) meta += ' · ' + md.secs + ' 秒';
    if (md.secsUsed != null) meta += ' · 用时 ' + fmtSecs(md.secsUsed);
    const firstRec = md.status === 'done' && md.items && md.items[0] && recByPath(md.items[0]);
    if (firstRec) {
      meta += ' <a href="#" data-act="reuseGen" data-open="1" data-path="' + esc(firstRec.path) + '">在' + (md.kind === 'video' ? '视频' : '画图') + '页调整</a>' +
        ' <a href="#" data-act="copyGenPrompt" data-path="' + esc(firstRec.path) + '">复制提示词</a>' +
        ' <a href="#" data-act="openImagesDir">打开文件夹</a>';
    }
    out += '<div class="meta">' + meta + '</div>';
  }
  return out;
}

Object.assign(actions, {
  toggleChatMedia: (d) => {
    const mode = d.mode === 'video' ? 'video' : 'image';
    S.chatMedia = S.chatMedia === mode ? '' : mode;
    if (S.chatMedia && typeof loadImageData === 'function') settle(loadImageData(false));
    render();
    const input = document.getElementById('msgInput');
    if (input) input.focus();
  },
});
