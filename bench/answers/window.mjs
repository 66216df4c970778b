// Answers that held up the window, streamed from a loopback provider into
// the real window (WebKitGTK under Xvfb): megabytes of prose, a code block of
// 100,000 lines, one word of 5,000,000 characters, and the answers of many
// small blocks or long lines of markup a small model stuck in a loop writes.
// For each it prints the longest and the 95th-percentile round trip of a
// command through the page while the answer streams, the same while the chat
// is opened again, how many elements the answer laid out, and for the code
// block the time of each 显示更多: right after the stream ended (with the
// frames the window drew in the 4 s after and how often the button was
// replaced meanwhile), and once the chat is opened again.
// Run: SARVENIX_BIN=build/sarvenix node bench/answers/window.mjs [kind ...]
import { Session, writeProviders } from '../../tests/e2e/harness.mjs';
import { startProvider, BIG, HOSTILE, TRICKLE } from '../../tests/apis/standin_provider.mjs';

// "trickle-<kind>": one of TRICKLE, 50 characters every 5 ms.
const KINDS = process.argv.slice(2).length ? process.argv.slice(2)
  : [...Object.keys(BIG), ...Object.keys(HOSTILE), ...Object.keys(TRICKLE).map((k) => 'trickle-' + k)];
const prov = await startProvider();
const s = await Session.start({
  width: 1280,
  height: 800,
  prepare: (home) => writeProviders(home, KINDS.map((k) => ({ id: k, name: k, key: 'k', model: 'm',
    base_url: prov.url + (k.startsWith('trickle-') ? '/trickle/' + k.slice(8) : '/big/' + k) + '/v1' }))),
});

const START = `window.__rt = { running: true, all: [] };
  (async () => {
    while (window.__rt.running) {
      const t0 = performance.now();
      await invoke('server_status', {});
      window.__rt.all.push(performance.now() - t0);
      await new Promise((r) => setTimeout(r, 5));
    }
  })();
  return null;`;
const STOP = `window.__rt.running = false; return window.__rt.all;`;
const figs = (all) => {
  const a = all.slice().sort((x, y) => x - y);
  return `longest ${Math.round(a[a.length - 1] || 0)} ms, 95th percentile ${Math.round(a[Math.floor(a.length * 0.95)] || 0)} ms (${a.length} round trips)`;
};

try {
  await s.waitFor('typeof S === "object" && typeof go === "function" && S.chatStore === "ready"', 15000);
  for (const kind of KINDS) {
    await s.execAsync(`await loadApis(); S.src = { type: 'api', id: ${JSON.stringify(kind)}, model: '' };
      S.chatId = null; newChat(); go('chat'); return null;`);
    await s.type('#msgInput', '给我 ' + kind);
    await s.exec(START);
    await s.click('.composer .send');
    // A short answer may be over before the first look.
    await s.waitFor('!S.streaming && curChat().messages.length > 1 && curChat().messages[1].done', 300000);
    let streamed;
    if (kind === 'code') {
      streamed = await s.exec(STOP);
      // A user who clicks as soon as the answer is in.
      const [first, frames, replaced] = await s.execAsync(`let b = document.querySelector('#msg-1 [data-act="codeMore"]');
        if (!b) return [-1, 0, 0];
        const t0 = performance.now(); b.click(); await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        const first = Math.round(performance.now() - t0);
        let frames = 0, replaced = 0;
        const end = performance.now() + 4000;
        await new Promise((done) => { const f = () => { frames++;
          const now = document.querySelector('#msg-1 [data-act="codeMore"]');
          if (now !== b) { replaced++; b = now; }
          if (performance.now() < end) requestAnimationFrame(f); else done(); }; requestAnimationFrame(f); });
        return [first, frames, replaced];`);
      console.log(`${kind}: right after the stream, first 显示更多 ${first} ms, then ${frames} frames in 4 s, the button replaced ${replaced} times`);
    } else {
      await new Promise((r) => setTimeout(r, 1500));
      streamed = await s.exec(STOP);
    }
    const nodes = await s.exec(`return document.querySelectorAll('#msg-1 .md *').length;`);
    // Opened again: the page drawn anew with the answer in it.
    await s.exec(`go('overview'); return null;`);
    await s.exec(START);
    await s.exec(`go('chat'); return null;`);
    await new Promise((r) => setTimeout(r, 1500));
    const reopened = await s.exec(STOP);
    console.log(`${kind}: streaming ${figs(streamed)}; opened again ${figs(reopened)}; ${nodes} elements laid out`);
    if (kind === 'code') {
      // Once the block is laid out to its end (the frames after the stream).
      await s.waitFor(`!!document.querySelector('#msg-1 [data-act="codeMore"][data-at]')`, 60000);
      const clicks = [];
      for (let k = 0; k < 6; k++) {
        clicks.push(await s.execAsync(`const b = document.querySelector('#msg-1 [data-act="codeMore"]'); if (!b) return -1;
          const t0 = performance.now(); b.click(); await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
          return Math.round(performance.now() - t0);`));
      }
      console.log(`${kind}: 显示更多, each click to the next frame: ${clicks.join(', ')} ms`);
    }
  }
} finally {
  await s.close();
  await prov.close();
}
