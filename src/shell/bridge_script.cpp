// The script put into our page's main frame before any page script runs: the
// page interface (invoke, listen, the window's full screen, the version), the
// native alert and confirm, and the system opener for outside links.
#include <string>

namespace sx::shell {

// Fills a token and a page address into a fixed script and returns the text. In the page, short
// calls go through WebKit's message handler with the token and the document's address, both
// checked by on_script_message, while invokeText posts its bytes to __invoke, where serve_invoke
// checks the token from a header. Either way the reply is JSON with an ok or err member, which
// answer() turns into a value or a throw. Events run the other way: Shell::emit evaluates a call
// of __sxEmit, which hands the payload to the handlers that listen registered under that name.
std::string bridge_script(const std::string& token, const std::string& page) {
  // A raw string, so the script's quotes and backslashes stand unescaped; the sequence that closes
  // it must not occur inside. A text of 1,300,000 bytes makes three parts: 0/3 and 1/3 of 524,288
  // bytes go together, then 2/3 with the other 251,424 runs the command; an empty text still sends
  // 0/1. __sxEmit walks a copy of the handler set, so a handler may unlisten while it runs, and
  // one that throws does not stop the rest. The replaced confirm gives a promise, so callers have
  // to await it: the promise itself is truthy whatever the user picks.
  std::string s = R"JS((() => {
  'use strict';
  const TOKEN = "@TOKEN@";
  const PAGE = "@PAGE@";
  // Only the page's own document gets the interface, whatever else the
  // main frame might be made to show.
  if (location.href.split(/[?#]/)[0] !== PAGE) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.invoke;
  if (!handler) return;
  const has = (m, k) => Object.prototype.hasOwnProperty.call(m, k);
  const answer = (m) => {
    if (has(m, 'err')) throw m.err;
    return m.ok;
  };
  // An answer given at once is the reply's value; one that comes later is
  // the reply's text, which WebKit hands over as an error's message. Both
  // hold the same JSON; any other failure is WebKit's own.
  const send = (c, a) => handler.postMessage({ t: TOKEN, d: location.href, c, a: a === undefined ? {} : a }).then(
    (r) => answer(JSON.parse(r)),
    (e) => {
      let m = null;
      try { m = JSON.parse(e && e.message); } catch (_) { throw e; }
      if (!m || typeof m !== 'object' || !(has(m, 'ok') || has(m, 'err'))) throw e;
      return answer(m);
    });
  const listeners = new Map();
  const def = (name, value) => Object.defineProperty(window, name, { value, writable: false, configurable: false });
  def('__sxEmit', (name, payload) => {
    for (const h of [...(listeners.get(name) || [])]) {
      try { h({ event: name, payload }); } catch (e) { console.error(e); }
    }
  });
  def('invoke', (name, args) => send(String(name), args == null ? {} : args));
  // A command with one long text (a chat to save), given as text or as its
  // UTF-8 bytes: the text goes as the bodies of POSTs on our scheme, which
  // the window reads without escaping it. It goes in parts: the window takes
  // a body in one go, and megabytes at once would hold up every other call as
  // long. The parts go all at once, numbered, and the last, which runs the
  // command, once the others are in: one after another, the round trips of
  // a long answer's parts kept it from the disk for a good part of a second.
  const BASE = PAGE.slice(0, PAGE.lastIndexOf('/'));
  const PART = 512 * 1024;
  // Numbered apart from a load of the page before this one, whose parts may
  // still be held after a reload mid-upload.
  const RUN = Math.random().toString(36).slice(2);
  let uploads = 0;
  def('invokeText', async (name, args, text) => {
    const body = text instanceof Uint8Array ? text : new TextEncoder().encode(String(text == null ? '' : text));
    const upload = RUN + '.' + (++uploads);
    const count = Math.max(1, Math.ceil(body.length / PART));
    const post = (i) => fetch(BASE + '/__invoke', {
      method: 'POST',
      headers: {
        'X-Sarvenix-Token': TOKEN,
        'X-Sarvenix-Command': String(name),
        'X-Sarvenix-Args': encodeURIComponent(JSON.stringify(args == null ? {} : args)),
        'X-Sarvenix-Upload': upload,
        'X-Sarvenix-Part': i + '/' + count,
      },
      body: body.subarray(i * PART, Math.min(body.length, (i + 1) * PART)),
    }).then((res) => res.text()).then((r) => answer(JSON.parse(r)));
    await Promise.all(Array.from({ length: count - 1 }, (_, i) => post(i)));
    return post(count - 1);
  });
  def('listen', (name, handler) => {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return () => listeners.get(name).delete(handler);
  });
  def('appWindow', Object.freeze({
    isFullscreen: () => send('__shell:isFullscreen'),
    setFullscreen: (v) => send('__shell:setFullscreen', { value: !!v }),
  }));
  def('getVersion', () => send('__shell:version'));
  // The picture on the system's clipboard as a data: URL, or null.
  def('clipboardPicture', () => send('__shell:clipboardImage'));
  // The local files a file manager's copy on the system's clipboard names, as paths.
  def('clipboardFiles', () => send('__shell:clipboardFiles'));
  // The code preview runs in a view of its own, laid over the page's panel
  // at the rectangle given (the page's pixels; hidden: something covers it).
  def('previewShow', (html, rect) => send('__shell:previewShow', { html: String(html == null ? '' : html), rect }));
  def('previewPlace', (rect) => send('__shell:previewPlace', { rect }));
  def('previewClose', () => send('__shell:previewClose'));
  // The page's language goes along: the dialog's buttons are the shell's words.
  const lang = () => String(window.LANG || '');
  window.alert = (msg) => { send('__shell:alert', { message: String(msg == null ? '' : msg), lang: lang() }).catch(() => {}); };
  window.confirm = (msg) => send('__shell:confirm', { message: String(msg == null ? '' : msg), lang: lang() });
  // Links meant for a new window go to the system, unless the page already
  // handled the click.
  window.addEventListener('click', (e) => {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    const a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
    if (!a) return;
    if (a.target !== '_blank' && !e.ctrlKey && !e.shiftKey) return;
    let url;
    try { url = new URL(a.href, location.href); } catch (_) { return; }
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    e.preventDefault();
    send('__shell:openLink', { url: url.href }).catch(() => {});
  }, false);
})();)JS";
  // Each placeholder stands once in the script and must stay there: if find() came back with npos,
  // replace() would throw std::out_of_range.
  auto at = s.find("@TOKEN@");
  // 7 is the length of the placeholder with both its @ signs. The quotes around it stay, and the
  // token goes in unescaped as the inside of a JavaScript string, so it must hold no double quote,
  // backslash or line break.
  s.replace(at, 7, token);
  // Searched for only now, as the first replacement moves what follows it: a token of 32
  // characters shifts this placeholder by 25.
  at = s.find("@PAGE@");
  // The script compares this text with location.href cut at the first ? or #, so it must be the
  // full address without query or fragment; otherwise the script returns early and defines
  // nothing. It also cuts the text at its last slash to build the upload address: from
  // kOrigin/index.html comes kOrigin/__invoke, the path Shell::serve passes to serve_invoke.
  s.replace(at, 6, page);
  return s;
}

}  // namespace sx::shell
