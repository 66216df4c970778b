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

// What a question shows of its detail at once. The browser lays out a long
// unbroken line in a time that grows with the square of its length (300 KB
// held the window for two seconds, a megabyte for minutes), so a longer
// detail is shown a piece at a time, and every piece can be reached.
const CONFIRM_PIECE = 16000;

// Where piece k of a text begins: never between the halves of a character.
function confirmPieceStart(text, k) {
  const i = Math.min(text.length, k * CONFIRM_PIECE);
  return i > 0 && i < text.length ? safeCut(text, i) : i;
}

function confirmPiece(text, k) {
  return text.slice(confirmPieceStart(text, k), confirmPieceStart(text, k + 1));
}

function confirmPagesText(k, n, chars) {
  return '内容很长，分段显示：第 ' + (k + 1) + ' / ' + n + ' 段（共 ' + chars + ' 字）';
}

function showConfirm({ title, body, detail, alwaysLabel, lang }) {
  const text = detail ? String(detail) : '';
  const pieces = Math.ceil(text.length / CONFIRM_PIECE);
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
        (text ? '<pre class="confirm-detail"><code>' + confirmDetailHtml(confirmPiece(text, 0), lang || 'text') + '</code></pre>' : '') +
        (pieces > 1
          ? '<div class="confirm-pages"><button type="button" class="btn small" id="confirm-prev" disabled>上一段</button>' +
            '<span class="muted" id="confirm-at">' + esc(confirmPagesText(0, pieces, text.length)) + '</span>' +
            '<button type="button" class="btn small" id="confirm-next">下一段</button></div>'
          : '') +
        (alwaysLabel
          ? '<label class="confirm-always"><input type="checkbox" id="confirm-always"> <span>' + esc(alwaysLabel) + '</span></label>'
          : '') +
        '<div class="modal-btns"><button type="button" class="btn" id="confirm-deny">拒绝</button>' +
        '<button type="button" class="btn primary" id="confirm-allow">允许</button></div>' +
        '</div></div>';
      document.addEventListener('keydown', onKey, true);
      const allow = document.getElementById('confirm-allow');
      document.getElementById('confirm-deny').addEventListener('click', () => answer('deny'));
      if (pieces > 1) {
        let at = 0;
        const prev = document.getElementById('confirm-prev');
        const next = document.getElementById('confirm-next');
        const turn = (by) => {
          at = Math.max(0, Math.min(pieces - 1, at + by));
          const pre = host.querySelector('.confirm-detail');
          pre.firstChild.innerHTML = confirmDetailHtml(confirmPiece(text, at), lang || 'text');
          pre.scrollTop = 0;
          document.getElementById('confirm-at').textContent = confirmPagesText(at, pieces, text.length);
          prev.disabled = at === 0;
          next.disabled = at === pieces - 1;
        };
        prev.addEventListener('click', () => turn(-1));
        next.addEventListener('click', () => turn(1));
      }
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
