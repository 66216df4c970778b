// The real window under Xvfb: its size on several screens, the autostart
// start, the page bridge both ways, and the access rules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { Session } from './harness.mjs';

const sizes = [
  { screen: [1920, 1080], want: [1240, 800] },
  { screen: [1366, 768], want: [1065, 630] },
  { screen: [1024, 600], want: [860, 560] },
];

for (const { screen, want } of sizes) {
  test(`window on a ${screen.join('x')} screen is ${want.join('x')} and centred`, async () => {
    const s = await Session.start({ width: screen[0], height: screen[1] });
    try {
      const w = s.xwin();
      assert.ok(Math.abs(w.width - want[0]) <= 1, `width ${w.width}`);
      assert.ok(Math.abs(w.height - want[1]) <= 1, `height ${w.height}`);
      assert.ok(Math.abs(w.x - Math.floor((screen[0] - w.width) / 2)) <= 1, `x ${w.x}`);
      assert.ok(Math.abs(w.y - Math.floor((screen[1] - w.height) / 2)) <= 1, `y ${w.y}`);
      assert.doesNotMatch(w.hints, /Iconic/);
    } finally {
      await s.close();
    }
  });
}

test('--autostart starts the window minimised', async () => {
  const s = await Session.start({ args: ['--autostart'] });
  try {
    assert.match(s.xwin().hints, /Initial state is Iconic/);
  } finally {
    await s.close();
  }
});

test('bridge: command round trip, events, errors and refusals', async () => {
  const s = await Session.start();
  try {
    // A command the dispatcher carries out itself.
    const cfg = await s.invoke('mcp_config');
    assert.ok(cfg.ok, JSON.stringify(cfg));
    assert.equal(cfg.ok[0], '{\n  "mcpServers": {\n  }\n}');
    assert.match(cfg.ok[1], /Sarvenix\/mcp\.json$/);

    // Unknown names and argument errors come back as plain texts.
    assert.deepEqual(await s.invoke('Mcp_config'), { err: 'Command Mcp_config not found' });
    assert.deepEqual(await s.invoke('set_window_theme', {}),
      { err: 'command set_window_theme missing required key theme' });
    assert.deepEqual(await s.invoke('set_window_theme', { theme: 'dark' }), { ok: null });

    // An event from native to page: the drag events the shell emits are
    // delivered through listen(); a theme call is harmless, so use version.
    const version = await s.execAsync('return await getVersion();');
    assert.equal(version, '3.2.0');

    // A message without our main frame's token is refused.
    const forged = await s.execAsync(`
      const r = JSON.parse(await window.webkit.messageHandlers.invoke.postMessage({ c: 'mcp_config', a: {} }));
      return r.err || 'accepted';`);
    assert.equal(forged, 'command refused: not from the Sarvenix page');

    // Neither a frame nor the window itself may load an address of another
    // origin, here one that would load: a server on this machine that
    // counts what reaches it.
    const hits = [];
    const other = http.createServer((req, res) => { hits.push(req.url); res.end('<p id="away">away</p>'); });
    await new Promise((r) => other.listen(0, '127.0.0.1', r));
    const away = `http://127.0.0.1:${other.address().port}`;
    try {
      const framed = await s.execAsync(`
        const f = document.createElement('iframe');
        const loaded = new Promise((r) => f.addEventListener('load', r, { once: true }));
        f.src = ${JSON.stringify(away + '/frame')};
        document.body.appendChild(f);
        await Promise.race([loaded, new Promise((r) => setTimeout(r, 5000))]);
        let href = null; try { href = f.contentWindow.location.href; } catch (e) { href = 'blocked'; }
        f.remove();
        return href;`);
      assert.ok(!String(framed).startsWith(away), framed);

      // A refused navigation leaves no trace to wait for: give a loading one
      // a bounded chance to show.
      await s.exec(`location.href = ${JSON.stringify(away + '/window')}; return null;`);
      const until = Date.now() + 1500;
      while (Date.now() < until && !hits.includes('/window')) await new Promise((r) => setTimeout(r, 50));
      assert.match(await s.exec('return location.href;'), /^sarvenix:\/\/localhost\//);
      assert.deepEqual(hits, []);
    } finally {
      other.close();
    }
  } finally {
    await s.close();
  }
});

test('native events reach listen() handlers', async () => {
  const s = await Session.start();
  try {
    // Stopping when no model runs still publishes the engine's state from
    // the native side; a handler that was removed hears nothing more.
    const got = await s.execAsync(`
      const seen = [], all = [];
      const off = listen('server-status', (e) => seen.push(e));
      const offAll = listen('server-status', (e) => all.push(e));
      const arrived = async (n) => {
        const until = Date.now() + 10000;
        while (all.length < n && Date.now() < until) await new Promise((r) => setTimeout(r, 20));
      };
      await invoke('stop_model', {});
      await arrived(1);
      off();
      await invoke('stop_model', {});
      await arrived(2);
      offAll();
      return { seen, all: all.length };`);
    assert.equal(got.all, 2);
    assert.equal(got.seen.length, 1);
    assert.equal(got.seen[0].event, 'server-status');
    assert.equal(got.seen[0].payload.running, false);
    assert.equal(got.seen[0].payload.ready, false);
  } finally {
    await s.close();
  }
});
