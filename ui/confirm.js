// The question a tool, the Agent or an MCP server asks before it acts: one
// dialog at a time (allow once, always, or refuse), and file names shown so
// that their direction controls cannot disguise them.
'use strict';

// A file name as shown: its own direction controls dropped and the name set
// apart from the text around it, so "\u202Egpj.exe.txt" can neither pass
// for "txt.exe.jpg" nor reorder what follows it.
const BIDI_CONTROLS = /[\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/g;
function shownName(name) {
  return String(name == null ? '' : name).replace(BIDI_CONTROLS, '');
}
function isolated(name) {
  return '\u2068' + shownName(name) + '\u2069';
}

// Questions are shown one at a time: a question asked while another is open
// waits for it instead of replacing it (which would leave the first unanswered).
let confirmQueue = Promise.resolve();

// Resolves to "once", "always" or "deny"; never rejects.
function askConfirm(opts) {
  const next = confirmQueue.then(() => showConfirm(opts || {}));
  confirmQueue = next;
  return next;
}

function confirmDetailHtml(detail, lang) {
  if (typeof HL !== 'undefined' && HL && typeof HL.highlight === 'function') return HL.highlight(detail, lang);
  return esc(detail);
}

function showConfirm({ title, body, detail, alwaysLabel, lang }) {
  return new Promise((resolve) => {
    let host = document.getElementById('confirm-host');
    if (!host) {
      host = document.createElement('div');
      host.id = 'confirm-host';
      document.body.appendChild(host);
    }
    let done = false;
    const answer = (v) => {
      if (done) return;
      done = true;
      host.innerHTML = '';
      document.removeEventListener('keydown', onKey, true);
      resolve(v);
    };
    // Captured ahead of the page's own keys: Escape here must neither close a
    // dialog below nor leave full screen.
    const onKey = (e) => {
      if (e.key !== 'Escape' || e.isComposing) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      answer('deny');
    };
    try {
      host.innerHTML =
        '<div class="modal-bg confirm-bg"><div class="modal confirm" role="alertdialog" aria-modal="true" aria-labelledby="confirm-title">' +
        '<h3 id="confirm-title" class="confirm-title">' + esc(title) + '</h3>' +
        (body ? '<p class="confirm-body">' + esc(body) + '</p>' : '') +
        (detail ? '<pre class="confirm-detail"><code>' + confirmDetailHtml(String(detail), lang || 'text') + '</code></pre>' : '') +
        (alwaysLabel
          ? '<label class="confirm-always"><input type="checkbox" id="confirm-always"> <span>' + esc(alwaysLabel) + '</span></label>'
          : '') +
        '<div class="modal-btns"><button type="button" class="btn" id="confirm-deny">拒绝</button>' +
        '<button type="button" class="btn primary" id="confirm-allow">允许</button></div>' +
        '</div></div>';
      document.addEventListener('keydown', onKey, true);
      const allow = document.getElementById('confirm-allow');
      document.getElementById('confirm-deny').addEventListener('click', () => answer('deny'));
      allow.addEventListener('click', () => {
        const box = document.getElementById('confirm-always');
        answer(box && box.checked ? 'always' : 'once');
      });
      allow.focus();
    } catch (e) {
      // A question that cannot be shown is a refusal, never a hang.
      console.error(e);
      answer('deny');
    }
  });
}
