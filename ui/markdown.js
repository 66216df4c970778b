// Markdown renderer of model answers (MD). A model's text is untrusted: every
// character it wrote reaches the markup escaped, links are made only for
// http(s) addresses, and fenced code is handed to the caller so the chat can
// add its own buttons. It renders half-finished text too, since it runs on
// every streamed update.
const MD = (() => {
  const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  const ESC_RE = /[&<>"']/;
  const ESC_ALL = /[&<>"']/g;
  const escOne = (c) => ESC[c];
  const esc = (v) => {
    const s = String(v);
    return ESC_RE.test(s) ? s.replace(ESC_ALL, escOne) : s;
  };

  const FENCE = /^\s*(```|~~~)([A-Za-z0-9_+#.-]*)\s*$/;
  const BLANK = /^\s*$/;
  // The rest of a line is taken whole ([^] rather than "." and "$"): a lone
  // CR in it would make the engine retry the text after every space.
  const HEADING = /^(#{1,4})\s+([^]*)/;
  const RULE = /^\s*(?:-{3,}|\*{3,})\s*$/;
  const QUOTE = /^\s*>/;
  const TABLE_LINE = /^\s*\|.*\|\s*$/;
  const TABLE_SEP = /^\|?\s*:?-{2,}/;
  const LIST = /^\s*([-*+]|\d+[.)])\s+([^]*)/;

  // Placeholders for code spans and links: a character the input can no
  // longer hold, around the piece's number.
  const HOLD = '\u0000';

  // A label and an address end at the next "[" as well: otherwise every "["
  // reads on to a far "]" or ")" and back, which for 40,000 of them takes
  // most of a second. A bracketed host (IPv6) is read as one piece.
  const LINK = String.raw`\[([^[\]\n]*)\]\((https?:\/\/(?:\[[0-9a-fA-F:.]*\][^)\s[]*|[^)\s[]+))\)`;
  const CODE_OR_LINK = new RegExp('`([^`\\n]+)`|' + LINK, 'g');

  // Each rule runs only when its marker character is present: this is called
  // on every streamed update, and most lines carry none of them. The pieces
  // are gathered in arrays and joined once: tens of thousands of code spans
  // put back by a replace each made the collector's work grow with the
  // square of their number.
  function inline(text) {
    let s = String(text);
    let held = null;
    // Code spans and links are taken out first, whichever starts first: a
    // link's address is left exactly as written even when it holds a
    // backtick or an asterisk, and a code span shows a link as text.
    if (s.includes('`') || s.includes('](http')) {
      held = [];
      const out = [];
      let last = 0;
      let m;
      CODE_OR_LINK.lastIndex = 0;
      while ((m = CODE_OR_LINK.exec(s))) {
        out.push(s.slice(last, m.index), HOLD + held.length + HOLD);
        held.push(m[1] !== undefined ? '<code class="inl">' + esc(m[1]) + '</code>' : [m[2], m[3]]);
        last = m.index + m[0].length;
      }
      // Labels after the scan: they are read by this function again, with the same pattern.
      for (let i = 0; i < held.length; i++) {
        if (typeof held[i] !== 'string') {
          held[i] = '<a href="' + esc(held[i][1]) + '" target="_blank" rel="noopener noreferrer">' + inline(held[i][0]) + '</a>';
        }
      }
      if (held.length) {
        out.push(s.slice(last));
        s = out.join('');
      }
    }
    s = esc(s);
    if (s.includes('*')) {
      s = s.replace(/\*\*([^*\n]+)\*\*/g, '<strong>$1</strong>');
      // A lone asterisk with white space inside ("2 * 3 * 4") is arithmetic, not emphasis.
      s = s.replace(/(?<!\*)\*([^*\s](?:[^*\n]*[^*\s])?)\*(?!\*)/g, '<em>$1</em>');
    }
    if (held && held.length) {
      // Between two HOLDs stands a piece's number, everywhere else text.
      const bits = s.split(HOLD);
      for (let i = 1; i < bits.length; i += 2) bits[i] = held[+bits[i]];
      s = bits.join('');
    }
    return s;
  }

  function defaultCode(block) {
    const body = typeof HL !== 'undefined' ? HL.highlight(block.text, block.lang) : esc(block.text);
    return `<pre class="code"><code>${body}</code></pre>`;
  }

  function render(text, onCode) {
    const cb = typeof onCode === 'function' ? onCode : defaultCode;
    const lines = String(text ?? '').replace(/\u0000/g, '\uFFFD').replace(/\r\n/g, '\n').split('\n');
    const out = [];
    const codes = [];
    let para = [];
    const endPara = () => {
      // Inline rules never cross a line feed, so one pass over the joined lines gives the same markup.
      if (para.length) out.push('<p>' + inline(para.join('\n')).replace(/\n/g, '<br>') + '</p>');
      para = [];
    };

    for (let i = 0; i < lines.length; i++) {
      const line = lines[i];
      let m = FENCE.exec(line);
      if (m) {
        endPara();
        const mark = m[1];
        const body = [];
        let closed = false;
        for (i++; i < lines.length; i++) {
          if (lines[i].trim().startsWith(mark)) { closed = true; break; }
          body.push(lines[i]);
        }
        const block = { lang: m[2].toLowerCase(), text: body.join('\n'), index: codes.length, closed };
        codes.push(block);
        out.push(cb(block));
        continue;
      }
      if (BLANK.test(line)) { endPara(); continue; }
      if ((m = HEADING.exec(line))) {
        endPara();
        const n = m[1].length;
        out.push(`<h${n}>${inline(m[2])}</h${n}>`);
        continue;
      }
      if (RULE.test(line)) { endPara(); out.push('<hr>'); continue; }
      if (QUOTE.test(line)) {
        endPara();
        const q = [];
        for (; i < lines.length && QUOTE.test(lines[i]); i++) q.push(lines[i].replace(/^\s*> ?/, ''));
        i--;
        out.push(`<blockquote>${q.map(inline).join('<br>')}</blockquote>`);
        continue;
      }
      if (TABLE_LINE.test(line) && i + 1 < lines.length && TABLE_SEP.test(lines[i + 1].trim())) {
        endPara();
        const cells = (l) => {
          let t = l.trim();
          if (t.startsWith('|')) t = t.slice(1);
          if (t.endsWith('|')) t = t.slice(0, -1);
          return t.split('|').map((c) => inline(c.trim()));
        };
        const head = cells(line);
        const rows = [];
        for (i += 2; i < lines.length && TABLE_LINE.test(lines[i]); i++) rows.push(cells(lines[i]));
        i--;
        out.push('<table><thead><tr>' + head.map((c) => `<th>${c}</th>`).join('') + '</tr></thead><tbody>' +
          rows.map((r) => '<tr>' + r.map((c) => `<td>${c}</td>`).join('') + '</tr>').join('') + '</tbody></table>');
        continue;
      }
      if ((m = LIST.exec(line))) {
        endPara();
        const numbered = /\d/.test(m[1][0]);
        const items = [];
        for (; i < lines.length && (m = LIST.exec(lines[i])); i++) items.push(`<li>${inline(m[2])}</li>`);
        i--;
        const tag = numbered ? 'ol' : 'ul';
        out.push(`<${tag}>${items.join('')}</${tag}>`);
        continue;
      }
      para.push(line);
    }
    endPara();
    return { html: out.join(''), codes };
  }

  return { render, esc };
})();
