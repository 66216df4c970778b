// The message box's attachments: picked, dropped and pasted files and
// pictures, their thumbnails, and the keys and actions of the box.

'use strict';

function makeThumb(dataUrl, edge = 240) {
  return new Promise((resolve) => {
    try {
      const img = new Image();
      img.onload = () => {
        try {
          const long = Math.max(img.naturalWidth, img.naturalHeight) || 1;
          const scale = Math.min(1, edge / long);
          const w = Math.max(1, Math.round(img.naturalWidth * scale));
          const h = Math.max(1, Math.round(img.naturalHeight * scale));
          const cv = document.createElement('canvas');
          cv.width = w;
          cv.height = h;
          cv.getContext('2d').drawImage(img, 0, 0, w, h);
          resolve(cv.toDataURL('image/jpeg', 0.75));
        } catch (e) {
          resolve('');
        }
      };
      img.onerror = () => resolve('');
      img.src = dataUrl;
    } catch (e) {
      resolve('');
    }
  });
}

// `owner`: the box they were added in (app.js), taken before they were read.
async function addAttachments(list, owner = unsentOwner) {
  // Every refused file is named, in one message: toasts replace each other.
  const refused = [];
  for (const a of Array.isArray(list) ? list : []) {
    if (!a) continue;
    if (a.error) {
      refused.push('没能添加 ' + isolated(a.name) + '：' + a.error);
      continue;
    }
    if (isPicture(a)) a.thumb = await makeThumb(a.data, 160);
    pendingOf(owner).push(a);
  }
  if (refused.length) toast(refused.join('\n'), 5000 + 1500 * (refused.length - 1));
  renderPending();
}

function renderPending() {
  const box = document.getElementById('pendingList');
  if (!box) return;
  box.hidden = !S.pending.length;
  box.innerHTML = typeof attachChips === 'function' ? attachChips(S.pending, true, 'pending') : '';
}

async function attachFiles() {
  const owner = unsentOwner;
  const list = await call('pick_attachments', {});
  // The chooser gave the focus back to the Attach button: typing goes to the
  // message box again, whether files were chosen or not.
  const input = document.getElementById('msgInput');
  const at = document.activeElement;
  if (input && (!at || at === document.body || (at.closest && at.closest('[data-act="attach"]')))) input.focus();
  if (list) await addAttachments(list, owner);
}

async function dropFiles(paths, position, owner) {
  if (!Array.isArray(paths) || !paths.length) return;
  if (paths.every((p) => /\.gguf$/i.test(p))) {
    toast('导入模型请在「模型」页点「导入本地 GGUF」');
    return;
  }
  if (S.page === 'image' && S.canvasMode && typeof canvasDrop === 'function') {
    const pics = paths.filter((p) => /\.(png|jpe?g|webp|bmp)$/i.test(p));
    if (pics.length) {
      const r = (typeof devicePixelRatio === 'number' && devicePixelRatio) || 1;
      canvasDrop(pics, { x: position.x / r, y: position.y / r });
      return;
    }
  }
  if (S.page !== 'chat' && S.page !== 'agent') go('chat');
  const into = owner || unsentOwner;
  try {
    await addAttachments(await invoke('load_attachments', { paths }), into);
  } catch (e) {
    toast(errText(e), 5000);
  }
}

// Files copied in a file manager are attached as dropped ones are.
async function pasteAttachments(e) {
  const owner = unsentOwner;
  const files = pastedFiles(e);
  if (files) return dropFiles(await files, { x: 0, y: 0 }, owner);
  for (const p of await pastedPictures(e)) {
    const small = (await makeThumb(p.data, 1568)) || p.data;
    await addAttachments([{ name: p.name, path: '', kind: 'image', data: small, bytes: p.bytes, chars: 0, truncated: false, error: '' }], owner);
  }
}

Object.assign(actions, {
  send: () => sendMessage(),
  attach: () => attachFiles(),
  removePending: (d) => {
    const i = Number(d.i);
    if (Number.isInteger(i) && i >= 0 && i < S.pending.length) S.pending.splice(i, 1);
    renderPending();
  },
});

document.addEventListener('paste', (e) => {
  if (e.target instanceof Element && e.target.id === 'msgInput') settle(pasteAttachments(e));
});

document.addEventListener('keydown', (e) => {
  if (e.key !== 'Enter' || e.shiftKey || e.isComposing) return;
  if (!(e.target instanceof Element) || e.target.id !== 'msgInput') return;
  e.preventDefault();
  settle(sendMessage());
});

if (typeof listen === 'function') {
  const mask = (on) => {
    const el = document.getElementById('dropMask');
    if (el) el.classList.toggle('show', on);
  };
  listen('drag-enter', () => mask(true));
  listen('drag-leave', () => mask(false));
  listen('drag-drop', (e) => {
    mask(false);
    const p = e.payload || {};
    settle(dropFiles(p.paths, p.position || { x: 0, y: 0 }));
  });
}
