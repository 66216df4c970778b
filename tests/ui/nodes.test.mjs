// The download-server card of the Settings page: its rows and texts, the
// latency test, picking a server and going back to automatic choice.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { START_COMMANDS, withPage } from './load.mjs';

const A = 'https://a.test';
const B = 'https://b.test';
const SETTINGS = { port: 8080, accel_lines: [A + '/', ' ' + B], preferred_line: '', preferred_ip: '', hf_mirror: '' };
const PINGS = [
  { line: A, line_name: '线路1', index: 1, ip: '10.0.0.2', ok: true, ms: 40 },
  { line: A, line_name: '线路1', index: 2, ip: '10.0.0.3', ok: false, ms: 0 },
  { line: B, line_name: '线路2', index: 0, ip: '', ok: false, ms: 0 },
  { line: B, line_name: '线路2', index: 1, ip: '10.0.1.1', ok: true, ms: 40 },
  { line: B, line_name: '线路2', index: 2, ip: '10.0.1.2', ok: true, ms: 75 },
];

// Values of the page's realm, comparable with ours.
const plain = (v) => JSON.parse(JSON.stringify(v));

function status(preferred = '', ip = '') {
  return { lines: [A, B], nodes: [{ name: '线路1', url: A }, { name: '线路2', url: B }], preferred, preferred_ip: ip };
}

// The card as a user reads it.
function card(p) {
  const box = p.doc.getElementById('nodeBox');
  if (!box) return null;
  const rows = [...box.querySelectorAll('.node-row')].map((r) => {
    const use = r.querySelector('button');
    return {
      text: r.textContent,
      use: use ? (use.disabled ? 'disabled' : 'enabled') : null,
    };
  });
  return {
    html: box.innerHTML,
    rows,
    hint: box.querySelector('.node-hint')?.textContent ?? null,
    foot: box.querySelector('.node-foot')?.textContent ?? null,
    buttons: [...box.querySelectorAll('.node-head button')].map((b) => b.textContent + (b.disabled ? ' (disabled)' : '')),
  };
}

async function openSettings(p) {
  p.click(p.doc.getElementById('nav-settings'));
  await p.flush(8);
}

test('opening Settings seeds the status from the settings and tests once', async () => {
  let pings = 0;
  const commands = { ...START_COMMANDS, get_settings: SETTINGS, ping_servers: () => { pings++; return PINGS; } };
  await withPage({ commands }, async (p) => {
    await openSettings(p);
    assert.equal(pings, 1);
    assert.deepEqual(plain(p.get('S.accel.lines')), [A, B]);
    const c = card(p);
    assert.deepEqual(c.rows.map((r) => [r.text, r.use]), [
      ['下载服务器 140 ms最快使用', 'enabled'],
      ['下载服务器 2超时使用', 'disabled'],
      ['下载服务器 340 ms最快使用', 'enabled'],
      ['下载服务器 475 ms使用', 'enabled'],
    ]);
    assert.deepEqual(c.buttons, ['测试延迟']);
    assert.equal(c.foot, '当前：自动分配服务器。ping 值越低意味着网络越稳定，但不代表下载速度越快，建议切换不同的服务器试试。');
    assert.match(c.html, /color:#2E7D4F|node-time/);

    // Saved settings with other lines change the seeded status.
    p.run(`S.settings = Object.assign({}, S.settings, { accel_lines: ['https://c.test'], preferred_line: 'https://c.test', preferred_ip: '1.2.3.4' });`);
    p.run('refreshNodes();');
    assert.deepEqual(plain(p.get('S.accel')), { lines: ['https://c.test'], nodes: [{ name: '线路1', url: 'https://c.test' }], preferred: 'https://c.test', preferred_ip: '1.2.3.4' });

    // A second visit keeps the result and starts nothing.
    p.click(p.doc.getElementById('nav-overview'));
    await openSettings(p);
    assert.equal(pings, 1);
    assert.equal(card(p).rows.length, 4);
    assert.equal(card(p).foot.startsWith('当前：已指定服务器'), true);
  });
});

test('no nodes: an empty card and no test', async () => {
  let pings = 0;
  const commands = { ...START_COMMANDS, get_settings: { ...SETTINGS, accel_lines: [' ', '/'] }, ping_servers: () => { pings++; return []; } };
  await withPage({ commands }, async (p) => {
    await openSettings(p);
    assert.equal(pings, 0);
    assert.equal(card(p).html, '');
  });
});

test('texts before, during and after a test', async () => {
  let release;
  const commands = {
    ...START_COMMANDS,
    get_settings: SETTINGS,
    ping_servers: () => new Promise((r) => { release = r; }),
  };
  await withPage({ commands }, async (p) => {
    p.run(`S.serverPings = undefined; S.accel = ${JSON.stringify(status())};`);
    p.run("S.page = 'settings'; render();");
    assert.equal(card(p).hint, '点「测试延迟」查看每台下载服务器的延迟');

    // Two quick clicks start one test.
    p.click(p.doc.querySelector('[data-act="testLines"]'));
    p.click(p.doc.querySelector('[data-act="testLines"]'));
    p.get('runPingTest')();
    await p.flush();
    assert.equal(p.calls.filter((c) => c.name === 'ping_servers').length, 1);
    let c = card(p);
    assert.equal(c.hint, '正在解析下载服务器并测试延迟…');
    assert.deepEqual(c.buttons, ['正在测试… (disabled)']);

    release(PINGS.filter((x) => !x.ip));
    await p.flush();
    c = card(p);
    assert.equal(c.hint, '没有解析到下载服务器，请检查网络后重试');
    assert.ok(p.doc.querySelector('#nodeBox .node-hint.node-bad'));
  });
});

test('every server failed: no row is the fastest', async () => {
  await withPage({ commands: { ...START_COMMANDS, get_settings: SETTINGS } }, async (p) => {
    p.run(`S.accel = ${JSON.stringify(status())}; S.serverPings = ${JSON.stringify(PINGS.map((x) => ({ ...x, ok: false, ms: 0 })))};`);
    p.run("S.page = 'settings'; render();");
    const c = card(p);
    assert.equal(c.rows.length, 4);
    assert.ok(c.rows.every((r) => r.text.includes('超时') && !r.text.includes('最快') && r.use === 'disabled'));
  });
});

test('picking a server, a failed pick, and back to automatic', async () => {
  let fail = false;
  const commands = {
    ...START_COMMANDS,
    get_settings: SETTINGS,
    ping_servers: PINGS,
    set_preferred_line: (a) => {
      if (fail) throw '保存设置失败：磁盘已满';
      return status(a.url, a.ip);
    },
  };
  await withPage({ commands }, async (p) => {
    await openSettings(p);
    const use = p.doc.querySelectorAll('#nodeBox [data-act="useServer"]')[3];
    assert.equal(use.dataset.url, B);
    assert.equal(use.dataset.ip, '10.0.1.2');
    p.click(use);
    await p.flush();
    assert.deepEqual(plain(p.calls.at(-1)), { name: 'set_preferred_line', args: { url: B, ip: '10.0.1.2' } });
    assert.equal(p.toastText(), '已切换，之后的下载走这台服务器');
    let c = card(p);
    assert.equal(c.rows[3].text, '下载服务器 475 ms使用中');
    assert.deepEqual(c.buttons, ['改回自动', '测试延迟']);
    assert.equal(c.foot, '当前：下载服务器 4（连不上时自动换其他服务器）。ping 值越低意味着网络越稳定，但不代表下载速度越快，建议切换不同的服务器试试。');

    fail = true;
    p.click(p.doc.querySelectorAll('#nodeBox [data-act="useServer"]')[0]);
    await p.flush();
    assert.equal(p.toastText(), '保存设置失败：磁盘已满');
    assert.equal(p.get('S.accel.preferred_ip'), '10.0.1.2');

    // The pick is not among the rows of a later test.
    p.run(`S.serverPings = ${JSON.stringify(PINGS.slice(0, 2))}; refreshNodes();`);
    assert.equal(card(p).foot, '当前：已指定服务器（连不上时自动换其他服务器）。ping 值越低意味着网络越稳定，但不代表下载速度越快，建议切换不同的服务器试试。');

    fail = false;
    p.click(p.doc.querySelector('#nodeBox [data-act="autoServer"]'));
    await p.flush();
    assert.deepEqual(plain(p.calls.at(-1)), { name: 'set_preferred_line', args: { url: '', ip: '' } });
    c = card(p);
    assert.deepEqual(c.buttons, ['测试延迟']);
    assert.ok(c.foot.startsWith('当前：自动分配服务器'));
  });
});

test('the domestic row shows only after a check found HuggingFace unreachable', async () => {
  const cases = [
    [{ hf_ok: false, gh_ok: true, checked: false }, '', false],
    [{ hf_ok: false, gh_ok: true, mirror_ok: true, checked: true }, '', true],
    [{ hf_ok: false, gh_ok: true, mirror_ok: true, checked: true }, 'off', false],
    [{ hf_ok: true, gh_ok: true, mirror_ok: true, checked: true }, '', false],
  ];
  for (const [net, mirror, shown] of cases) {
    await withPage({ commands: { ...START_COMMANDS, get_settings: { ...SETTINGS, hf_mirror: mirror }, ping_servers: PINGS } }, async (p) => {
      p.emit('net-status', net);
      await openSettings(p);
      const c = card(p);
      const first = c.rows[0].text;
      assert.equal(first === '最快加速 国内网络专用，用本地网络直接下载推荐优先使用', shown, JSON.stringify(net) + mirror);
      assert.equal(c.foot.startsWith('检测到国内网络：下载时总是先用「最快加速」，速度不够时才换下面的下载服务器（下面选的服务器只影响备用顺序）。当前：'), shown);
    });
  }
});

test('the configuration answer passes on the mirror mode and the nodes', async () => {
  const commands = {
    ...START_COMMANDS,
    get_settings: SETTINGS,
    set_hf_mirror: () => { throw 'x'; },
    set_accel_nodes: (a) => ({ lines: a.nodes.map((n) => n.url), nodes: a.nodes, preferred: '', preferred_ip: '' }),
  };
  await withPage({ commands }, async (p) => {
    p.run("S.page = 'settings'; render();");
    p.get('applyClientRoutes')({ hf_mirror: 'off', nodes: [{ name: 'N', url: 'https://n.test' }] });
    await p.flush();
    assert.deepEqual(p.calls.slice(-2).map((c) => c.name), ['set_hf_mirror', 'set_accel_nodes']);
    assert.deepEqual(plain(p.get('S.accel.lines')), ['https://n.test']);
    assert.equal(p.toastText(), null);
    p.get('applyClientRoutes')({ hf_mirror: '', nodes: 'x' });
    await p.flush();
    assert.equal(p.calls.filter((c) => c.name === 'set_hf_mirror').length, 1);
  });
});

test('outside texts reach the card escaped', async () => {
  await withPage({ commands: { ...START_COMMANDS, get_settings: SETTINGS } }, async (p) => {
    p.run(`S.accel = ${JSON.stringify(status())}; S.serverPings = [{ line: '"><img src=x onerror=alert(1)>', line_name: 'x', index: 1, ip: '1.1.1.1"x', ok: true, ms: 5 }];`);
    p.run("S.page = 'settings'; render();");
    assert.equal(p.doc.querySelector('#nodeBox img'), null);
    assert.equal(p.doc.querySelector('#nodeBox [data-act="useServer"]').dataset.ip, '1.1.1.1"x');
  });
});
