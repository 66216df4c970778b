// The update check: version comparison, when the side-bar button and the
// dialog appear, and the dialog's download flow.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { START_COMMANDS, withPage } from './load.mjs';

const OFFER = { version: '3.3.0', notes: '- 更快\n* 更稳\n\n', linux: 'https://dl.test/S.AppImage', linux_sha256: 'ab'.repeat(32), page: 'https://site.test/dl' };

function dialog(p) {
  const m = p.doc.querySelector('#modal-host .upd-dlg');
  if (!m) return null;
  return {
    text: m.textContent,
    buttons: [...m.querySelectorAll('button')].map((b) => b.textContent),
    notes: [...m.querySelectorAll('.upd-notes li')].map((l) => l.textContent),
  };
}

function sideButton(p) {
  const b = p.doc.getElementById('updSide');
  return b.hidden ? null : b.querySelector('.lbl').textContent;
}

test('cmpVer', async () => {
  await withPage({}, async (p) => {
    const cases = [['v1.2.10', '1.2.9', 1], ['1.2', '1.2.0', 0], ['1.2.0-beta', '1.2.0', 0], ['1.2.0-1', '1.2.0', 1], ['3.2.0', 'V3.3', -1]];
    for (const [a, b, sign] of cases) {
      assert.equal(Math.sign(p.get(`cmpVer(${JSON.stringify(a)}, ${JSON.stringify(b)})`)), sign, a + ' vs ' + b);
    }
  });
});

test('an offer: button, dialog after the feed, skipped versions, forced updates', async (t) => {
  await t.test('newer offer at start: button and dialog', async () => {
    await withPage({ commands: { ...START_COMMANDS, is_portable: false } }, async (p) => {
      await p.run('checkUpdate(' + JSON.stringify(OFFER) + ', false)');
      await p.flush(6);
      assert.equal(sideButton(p), '更新到 v3.3.0');
      const d = dialog(p);
      assert.match(d.text, /发现新版本 v3\.3\.0/);
      assert.match(d.text, /当前版本 v3\.2\.0/);
      assert.deepEqual(d.notes, ['更快', '更稳']);
      assert.deepEqual(d.buttons, ['跳过这个版本', '稍后', '立即更新']);
    });
  });
  await t.test('the same version: nothing; manual check says so', async () => {
    await withPage({ commands: { ...START_COMMANDS, is_portable: false } }, async (p) => {
      await p.run('checkUpdate({ version: "v3.2.0" }, false)');
      await p.flush(4);
      assert.equal(sideButton(p), null);
      assert.equal(dialog(p), null);
      await p.run('checkUpdate({ version: "v3.2.0" }, true)');
      assert.equal(p.toastText(), '已经是最新版本（v3.2.0）');
    });
  });
  await t.test('a skipped version: the button only, unless checked by hand', async () => {
    await withPage({ commands: { ...START_COMMANDS, is_portable: false }, storage: { skipVersion: '3.3.0' } }, async (p) => {
      await p.run('checkUpdate(' + JSON.stringify(OFFER) + ', false)');
      await p.flush(4);
      assert.equal(sideButton(p), '更新到 v3.3.0');
      assert.equal(dialog(p), null);
      await p.run('checkUpdate(' + JSON.stringify(OFFER) + ', true)');
      await p.flush(4);
      assert.ok(dialog(p));
    });
  });
  await t.test('force_below: no later, no skip, even when skipped', async () => {
    await withPage({ commands: { ...START_COMMANDS, is_portable: false }, storage: { skipVersion: '3.3.0' } }, async (p) => {
      await p.run('checkUpdate(' + JSON.stringify({ ...OFFER, force_below: '3.2.5' }) + ', false)');
      await p.flush(4);
      const d = dialog(p);
      assert.deepEqual(d.buttons, ['立即更新']);
      assert.match(d.text, /当前版本有严重问题/);
    });
  });
  await t.test('portable, or arm64 without a package: the download page', async () => {
    await withPage({ commands: { ...START_COMMANDS, is_portable: true, open_url: null } }, async (p) => {
      await p.run('checkUpdate(' + JSON.stringify({ ...OFFER, win_portable: 'https://site.test/portable' }) + ', false)');
      await p.flush(4);
      assert.deepEqual(dialog(p).buttons, ['跳过这个版本', '稍后', '去下载页']);
      p.click(p.doc.querySelector('[data-act="startUpdate"]'));
      await p.flush(4);
      assert.equal(p.calls.filter((c) => c.name === 'open_url').pop().args.url, 'https://site.test/portable');
      assert.equal(dialog(p), null);
    });
    await withPage({ commands: { ...START_COMMANDS, is_portable: false } }, async (p) => {
      Object.defineProperty(p.win.navigator, 'userAgent', { value: 'Mozilla/5.0 (X11; Linux aarch64)' });
      await p.run('checkUpdate(' + JSON.stringify(OFFER) + ', false)');
      await p.flush(4);
      assert.deepEqual(dialog(p).buttons, ['跳过这个版本', '稍后', '去下载页']);
    });
  });
  await t.test('another dialog open: the button only', async () => {
    await withPage({ commands: { ...START_COMMANDS, is_portable: false } }, async (p) => {
      p.run("openModal({ step: 'chatcfg' })");
      await p.run('checkUpdate(' + JSON.stringify(OFFER) + ', false)');
      await p.flush(4);
      assert.equal(sideButton(p), '更新到 v3.3.0');
      assert.equal(p.get('S.modal.step'), 'chatcfg');
    });
  });
});

test('download with progress, ready, install; failures', async (t) => {
  await t.test('progress then ready; the digest goes along', async () => {
    let release;
    const commands = {
      ...START_COMMANDS, is_portable: false, install_update: null,
      download_update: () => new Promise((r) => (release = r)),
    };
    await withPage({ commands }, async (p) => {
      await p.run('checkUpdate(' + JSON.stringify(OFFER) + ', false)');
      await p.flush(4);
      p.click(p.doc.querySelector('[data-act="startUpdate"]'));
      await p.flush(4);
      const sent = p.calls.find((c) => c.name === 'download_update').args;
      assert.equal(sent.url, OFFER.linux);
      assert.equal(sent.sha256, OFFER.linux_sha256);
      p.emit('download-progress', { id: 'update', status: 'downloading', done: 50 * 1048576, total: 100 * 1048576, speed: 2 * 1048576 });
      await p.flush(2);
      assert.match(dialog(p).text, /正在下载新版本… 50% · 50 MB \/ 100 MB · 2\.0 MB\/s/);
      assert.deepEqual(dialog(p).buttons, ['取消']);
      release('/tmp/Sarvenix-update/S.AppImage');
      await p.flush(4);
      assert.deepEqual(dialog(p).buttons, ['稍后', '安装']);
      // Before "安装" nothing has been shown in the file manager yet.
      assert.doesNotMatch(dialog(p).text, /已在文件管理器/);
      assert.match(dialog(p).text, /点「安装」会在文件管理器里显示安装包/);
      p.click(p.doc.querySelector('[data-act="installUpdate"]'));
      await p.flush(4);
      assert.equal(p.calls.find((c) => c.name === 'install_update').args.path, '/tmp/Sarvenix-update/S.AppImage');
      assert.match(dialog(p).text, /已在文件管理器里显示安装包/);
      assert.deepEqual(dialog(p).buttons, ['稍后', '安装']);
    });
  });
  await t.test('a failure shows its first line and turns to the download page; a cancel stays quiet', async () => {
    let n = 0;
    const commands = {
      ...START_COMMANDS, is_portable: false,
      download_update: () => Promise.reject(++n === 1 ? '下载新版本失败：已取消' : '下载的安装包校验不通过\n详情'),
    };
    await withPage({ commands }, async (p) => {
      await p.run('checkUpdate(' + JSON.stringify(OFFER) + ', false)');
      await p.flush(4);
      p.click(p.doc.querySelector('[data-act="startUpdate"]'));
      await p.flush(4);
      assert.doesNotMatch(dialog(p).text, /校验/);
      assert.deepEqual(dialog(p).buttons, ['跳过这个版本', '稍后', '立即更新']);
      p.click(p.doc.querySelector('[data-act="startUpdate"]'));
      await p.flush(4);
      assert.match(dialog(p).text, /下载的安装包校验不通过。也可以去官网下载页手动下载。/);
      assert.deepEqual(dialog(p).buttons, ['跳过这个版本', '稍后', '去下载页']);
    });
  });
  await t.test('the manual check: failure text and the Settings button', async () => {
    await withPage({ commands: { ...START_COMMANDS, client_config: () => Promise.reject('没有配置服务') } }, async (p) => {
      await p.run('actions.checkUpdateNow()');
      await p.flush(4);
      assert.equal(p.toastText(), '检查更新失败，请稍后再试');
    });
  });
});

test('the feed at start applies routes and offers after 4 s', async () => {
  const commands = {
    ...START_COMMANDS, is_portable: false,
    client_config: { hf_mirror: 'off', nodes: [{ name: 'n', url: 'https://n.test' }], update: OFFER },
    set_hf_mirror: null,
    set_accel_nodes: { lines: [], nodes: [], preferred: '', preferred_ip: '' },
  };
  await withPage({ commands }, async (p) => {
    await p.flush(6);
    assert.ok(p.calls.some((c) => c.name === 'set_hf_mirror' && c.args.mode === 'off'));
    assert.ok(p.calls.some((c) => c.name === 'set_accel_nodes'));
    assert.ok(p.state.timers.includes(4000));
  });
});

test('a look at the feed while the package downloads keeps that download', async () => {
  const commands = { ...START_COMMANDS, is_portable: false, download_update: () => new Promise(() => {}) };
  await withPage({ commands }, async (p) => {
    await p.run('checkUpdate(' + JSON.stringify(OFFER) + ', false)');
    await p.flush(4);
    p.click(p.doc.querySelector('[data-act="startUpdate"]'));
    await p.flush(4);
    await p.run('checkUpdate(' + JSON.stringify({ ...OFFER, version: '3.4.0' }) + ', true)');
    await p.flush(4);
    assert.equal(p.get('S.update.version'), '3.3.0');
    assert.equal(p.get('S.update.state'), 'downloading');
    assert.equal(p.calls.filter((c) => c.name === 'download_update').length, 1);
  });
});
