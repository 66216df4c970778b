// The Agent's media tools (generate_image, generate_video): the model a call
// uses, the job, and where the produced files are copied in the work folder.
'use strict';

// Where the Agent copies the produced files: a folder target (ending in a
// separator, or without a 2–4 character extension) takes each file's own
// name; a file target gets "-i" with several files; the extension always
// follows the produced file.
function agentSaveTargets(saveTo, files) {
  const to = String(saveTo || '').trim();
  if (!to) return [];
  const isDir = /[\/\\]$/.test(to) || !/\.[A-Za-z0-9]{2,4}$/.test(to);
  return files.map((file, i) => {
    const own = String(file).split(/[\/\\]/).pop();
    const ext = (own.match(/\.[^.]*$/) || [''])[0];
    let target;
    if (isDir) target = to.replace(/[\/\\]+$/, '') + '/' + own;
    else target = files.length > 1 ? to.replace(/(\.[^.\/\\]*)?$/, '-' + (i + 1) + '$1') : to;
    return target.replace(/\.[^.\/\\]*$/, '') + ext;
  });
}

// Picks the model of a tool call; null when none fits.
function agentMediaModel(kind, hasRef, inst, form) {
  const byForm = (list) => list.find((x) => x.key === form.model) || null;
  const free = inst.filter((x) => !(x.model || {}).edit_only);
  if (kind === 'image' && hasRef) {
    const cur = byForm(inst);
    if (cur && cur.model.edit) return cur;
    return inst.find((x) => x.model.id === 'qwen-image-edit') || inst.find((x) => x.model.edit) || free[0] || null;
  }
  if (kind === 'video') {
    if (hasRef) {
      const cur = byForm(inst);
      if (cur && cur.model.i2v) return cur;
      const i2v = inst.find((x) => x.model.i2v);
      if (i2v) return i2v;
    }
    // Without a picture a model that needs one, or needs reference pictures, can never run.
    const plain = chatVideoModels(inst, false);
    return byForm(plain) || plain[0] || null;
  }
  return byForm(free) || free[0] || null;
}

async function agentMakeMedia(kind, a, t, onStatus) {
  const word = KIND_WORD[kind];
  const status = typeof onStatus === 'function' ? onStatus : () => {};
  if (typeof loadImageData === 'function') await loadImageData(true);
  if (!S.img.engine) throw '还没有安装画图引擎，没法' + word + '。请告诉用户先打开「' + word + '」页，按提示安装引擎并下载一个' + word + '模型。';
  if (S.img.busy) throw '「' + word + '」页正在生成别的内容，等它完成后再试。';
  const prompt = String(a.prompt == null ? '' : a.prompt).trim();
  if (!prompt) throw 'prompt 不能为空：请写清楚要画的内容';
  const level = typeof agPerm === 'function' ? agPerm() : 'ws';
  const refArg = String((kind === 'video' ? a.first_frame : a.ref_image) || '').trim();
  let ref = '';
  if (refArg) {
    let path = refArg;
    if (t && t.ws) {
      const res = await invoke('agent_resolve', { ws: t.ws, path: refArg });
      // A reference is read like any file the Agent reads: inside the work
      // folder unless the user gave full permission.
      if (!(res && res.inside) && level !== 'full') throw '读不到参考图片 ' + refArg + '（在工作文件夹以外）';
      path = res && res.path ? res.path : refArg;
    }
    try {
      // The native side keeps to the work folder too, so a link swapped in
      // after the check above cannot lead the read outside it.
      ref = safeMediaSrc(await invoke('read_image', t && t.ws ? { path, ws: t.ws, level } : { path }));
    } catch (e) {
      ref = '';
    }
    if (!ref) throw '读不到参考图片 ' + refArg;
  }
  const form = imgForm(kind);
  const it = agentMediaModel(kind, !!ref, installedOf(kind), form);
  if (!it) throw '还没有下载' + (kind === 'video' && ref ? '能用图片生成视频的' : '') + word + '模型。请告诉用户到「模型 → 画图 / 视频模型」按显卡推荐下载一个，下完再让你继续。';
  const m = it.model || {};
  const hint = [];
  if (kind === 'image') {
    if (a.aspect) hint.push(String(a.aspect));
    if (a.count != null) hint.push(Math.min(4, Math.max(1, Math.round(Number(a.count)) || 1)) + '张');
  } else {
    hint.push(a.orientation === 'portrait' ? '竖屏' : '横屏');
    if (a.hd) hint.push('720');
    if (a.seconds != null) hint.push(a.seconds + '秒');
  }
  const opts = mediaOptions(kind, hint.join(' '), m);
  const restore = !(typeof usingApi === 'function' && usingApi()) && S.server && S.server.running ? S.server.model_path || S.run.path || null : null;
  const name = m.name || m.id;
  let recs = [];
  let failure = null;
  const token = {};
  const refusal = '「' + word + '」页正在生成别的内容，等它完成后再试。';
  claimJob(token, 'generating', kind, refusal);
  try {
    if (!engineHas(it)) {
      status(restore ? '暂停对话模型，加载' + word + '模型 ' + name + '…' : '加载' + word + '模型 ' + name + '…');
      S.img.busy = 'loading';
      S.img.status = await invoke('start_image', { id: m.id, quant: quantLabel(it) });
      try {
        S.server = await invoke('server_status', {});
      } catch (e) {
        // Refreshed on the next poll.
      }
    }
    status(kind === 'video'
      ? '正在生成视频（' + opts.w + '×' + opts.h + '，' + opts.secs + ' 秒），通常要几分钟…'
      : '正在画图（' + opts.w + '×' + opts.h + (opts.count > 1 ? ' × ' + opts.count : '') + '）…');
    S.img.busy = 'generating';
    S.img.progress = null;
    const neg = String(a.negative_prompt != null && a.negative_prompt !== '' ? a.negative_prompt : form.negative || '').trim();
    if (kind === 'video') {
      let init = null;
      if (ref && m.i2v) {
        try {
          init = await fitImage(ref, opts.w, opts.h);
        } catch (e) {
          init = null;
        }
      }
      recs = await invoke('generate_video', {
        req: { prompt, negative_prompt: neg, width: opts.w, height: opts.h, steps: m.steps || 20, frames: opts.frames, seed: -1, init_image: init },
      });
    } else {
      let w = opts.w;
      let h = opts.h;
      let refData = null;
      if (ref) {
        const p = await prepRef(ref);
        w = p.w;
        h = p.h;
        refData = p.data;
      }
      recs = await invoke('generate_image', {
        req: {
          prompt, negative_prompt: ref && m.edit ? '' : neg, width: w, height: h, steps: m.steps || 20, cfg_scale: m.cfg || 7,
          seed: -1, count: ref ? 1 : opts.count, ref_image: refData, strength: 0.6,
        },
      });
    }
    S.img.history = (recs || []).concat(S.img.history || []);
  } catch (e) {
    failure = e;
  } finally {
    endJob(token);
  }
  if (restore) {
    status('生成完成，重新启动对话模型…');
    try {
      await invoke('stop_image', {});
    } catch (e) {
      // The chat model's start stops it anyway.
    }
    S.img.status = {};
    S.run.path = restore;
    if (typeof startModel === 'function') await startModel({});
    if (!(S.server && S.server.ready)) throw '图片 / 视频已生成，但对话模型重新启动失败，Agent 无法继续。请到「运行」页查看原因。';
  } else {
    await refreshImageStatus();
  }
  if (failure) throw failure;
  const files = (recs || []).map((r) => r.path);
  const copies = [];
  const saveTo = String(a.save_to || '').trim();
  if (saveTo && t && t.ws) {
    if (level === 'read') copies.push('（当前是「仅限查看」权限，没有复制到工作文件夹）');
    else {
      const targets = agentSaveTargets(saveTo, files);
      for (let i = 0; i < files.length; i++) {
        const res = await invoke('agent_resolve', { ws: t.ws, path: targets[i] });
        if (!(res && res.inside) && level !== 'full') {
          copies.push('（' + targets[i] + ' 在工作文件夹以外，没有复制）');
          continue;
        }
        copies.push(String(await invoke('agent_copy_file', { src: files[i], dst: res.path || targets[i], ws: t.ws, level })));
      }
    }
  }
  let thumb = '';
  if (kind === 'image' && files[0]) {
    try {
      thumb = (await makeThumb(await invoke('read_image', { path: files[0] }), 320)) || '';
    } catch (e) {
      thumb = '';
    }
  }
  const first = (recs || [])[0] || {};
  const lines = ['已用 ' + name + ' 生成 ' + files.length + ' 个' + (kind === 'video'
    ? '视频（' + opts.w + '×' + opts.h + '，约 ' + opts.secs + ' 秒）'
    : '图片（' + first.width + '×' + first.height + '）') + '：'];
  for (const f of files) lines.push('- ' + f);
  if (copies.length) {
    lines.push('已复制到：');
    for (const c of copies) lines.push('- ' + c);
  }
  if (restore) lines.push('（对话模型已重新启动）');
  return { text: lines.join('\n'), thumb, files };
}
