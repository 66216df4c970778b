// The Settings page in the real window: the form saved into settings.json,
// the port rule, the works-folder warning, a failed save; and the update
// offer from a stand-in configuration service, downloaded, checked against
// its digest and handed to the file manager.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { createHash } from 'node:crypto';
import { mkdirSync, writeFileSync, readFileSync, existsSync, rmSync, chmodSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Session } from './harness.mjs';

let s;
let feed;
let served = [];
const PKG = Buffer.from('Sarvenix 3.3.0 package\n'.repeat(4000));
const DIGEST = createHash('sha256').update(PKG).digest('hex');
let offer = {};
// The stand-in xdg-open and the update folder live outside the session's
// home, whose path is known only once it starts.
const side = mkdtempSync(join(tmpdir(), 'sx-e2e-settings-'));

function startFeed() {
  return new Promise((res) => {
    const srv = http.createServer((req, resp) => {
      served.push(req.url);
      if (req.url.startsWith('/api.php')) {
        resp.setHeader('content-type', 'application/json');
        resp.end(JSON.stringify({ update: offer }));
      } else if (req.url === '/pkg/Sarvenix-3.3.0.AppImage') {
        resp.setHeader('content-length', PKG.length);
        resp.end(PKG);
      } else {
        resp.statusCode = 404;
        resp.end();
      }
    });
    srv.listen(0, '127.0.0.1', () => res(srv));
  });
}

const settingsFile = () => join(s.home, 'data', 'Sarvenix', 'settings.json');
const stored = () => JSON.parse(readFileSync(settingsFile(), 'utf8'));
// What the last toast said: it shows for a moment only, its words stay.
const toast = () => s.exec(`return $('#toast').textContent;`);

async function setField(id, value) {
  await s.exec('const f = document.getElementById(arguments[0]); f.value = arguments[1];', [id, value]);
}

async function saveAndWait(expect) {
  await s.exec(`$('#toast').classList.remove('show'); $('#toast').textContent = '';`);
  await s.click('[data-act="saveSettings"]');
  await s.waitFor(`$('#toast').textContent !== ''`, 10000);
  if (expect) assert.equal(await toast(), expect);
}

before(async () => {
  feed = await startFeed();
  const base = `http://127.0.0.1:${feed.address().port}`;
  offer = { version: '3.3.0', notes: '更快\n更稳', linux: `${base}/pkg/Sarvenix-3.3.0.AppImage`, linux_sha256: DIGEST, page: `${base}/dl` };
  mkdirSync(join(side, 'bin'), { recursive: true });
  mkdirSync(join(side, 'tmp'), { recursive: true });
  writeFileSync(join(side, 'bin', 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${join(side, 'opened')}'\n`);
  chmodSync(join(side, 'bin', 'xdg-open'), 0o755);
  s = await Session.start({
    width: 1280, height: 800,
    env: { SARVENIX_CONFIG_SERVICE: base, PATH: join(side, 'bin') + ':' + process.env.PATH, TMPDIR: join(side, 'tmp') },
  });
});

after(async () => {
  try {
    if (s) await s.close();
  } finally {
    if (feed) feed.close();
    rmSync(side, { recursive: true, force: true });
  }
});

// First: the offer's dialog comes by itself a few seconds after the start,
// and would take the clicks of any test still running then.
test('the update offer: side button, dialog, download checked by digest, install reveals the package', async () => {
  // The feed was read at start; the offer comes 4 s later.
  await s.waitFor(`!document.getElementById('updSide').hidden`, 15000);
  assert.equal(await s.exec(`return $('#updSide .lbl').textContent;`), '更新到 v3.3.0');
  await s.waitFor(`document.querySelector('.upd-dlg')`, 10000);
  await s.click('[data-act="startUpdate"]');
  await s.waitFor(`document.querySelector('[data-act="installUpdate"]')`, 20000);
  const path = await s.exec('return S.update.path;');
  assert.equal(path, join(s.home, 'cache', 'Sarvenix', 'update', 'Sarvenix-3.3.0.AppImage'));
  assert.deepEqual(readFileSync(path), PKG);
  await s.click('[data-act="installUpdate"]');
  // No file manager on the bus: the package's folder is opened instead.
  const opened = join(side, 'opened');
  for (let i = 0; i < 100 && !existsSync(opened); i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(readFileSync(opened, 'utf8').trim(), path.slice(0, path.lastIndexOf('/')));
});

test('the form round-trips through 保存设置 into settings.json', async () => {
  await s.exec(`closeModal();`);
  await s.click('#nav-settings');
  await s.waitFor(`document.getElementById('st-dir')`);
  const models = join(s.home, 'my models');
  await setField('st-dir', '  ' + models + '  ');
  await setField('st-imgdir', join(s.home, 'works'));
  await setField('st-port', '8080');
  await setField('st-hf', 'hf_secret');
  await setField('st-mirror', 'https://mirror.test');
  await setField('st-gh', 'https://gh.test/');
  await setField('st-lines', 'https://l1.test https://l2.test\n\nhttps://l3.test');
  await s.exec(`document.querySelector('.gpu-manual').open = true;`);
  await setField('st-gv', 'nvidia');
  await setField('st-gn', 'RTX Test');
  await setField('st-gm', '12');
  await saveAndWait('设置已保存');
  const st = stored();
  assert.equal(st.models_dir, models);
  assert.equal(st.images_dir, join(s.home, 'works'));
  assert.equal(st.port, 8080);
  assert.equal(st.hf_token, 'hf_secret');
  assert.equal(st.custom_mirror, 'https://mirror.test');
  assert.equal(st.github_mirror, 'https://gh.test/');
  assert.deepEqual(st.accel_lines, ['https://l1.test', 'https://l2.test', 'https://l3.test']);
  assert.deepEqual(st.gpu_override, { vendor: 'nvidia', name: 'RTX Test', vram_gb: 12 });
  // What was saved is what the page shows once it is drawn again.
  await s.click('#nav-overview');
  await s.click('#nav-settings');
  await s.waitFor(`document.getElementById('st-dir')`);
  assert.equal(await s.exec(`return document.getElementById('st-dir').value;`), models);
});

test('the port rule', async () => {
  for (const [typed, want] of [['8080', 8080], ['', 8686], ['0', 8686], ['80', 1024], ['70000', 65535], ['-5', 1024]]) {
    await setField('st-port', typed);
    await saveAndWait('设置已保存');
    assert.equal(stored().port, want, `port ${JSON.stringify(typed)}`);
  }
});

test('a works folder that cannot be written warns; a failed save keeps what was typed', async () => {
  // A plain file where the folder should be: nothing can be written below it.
  const blocked = join(s.home, 'not-a-folder');
  writeFileSync(blocked, 'x');
  await setField('st-imgdir', blocked);
  await saveAndWait();
  const t = await toast();
  assert.match(t, new RegExp('^作品文件夹「' + blocked + '」无法写入，暂时保存到：'));
  assert.equal(stored().images_dir, blocked);
  await setField('st-imgdir', '');

  // settings.json replaced by a folder: the next save cannot be written.
  rmSync(settingsFile());
  mkdirSync(settingsFile());
  await setField('st-dir', '/typed/by/user');
  await saveAndWait();
  assert.ok((await toast()).length > 0);
  assert.doesNotMatch(await toast(), /\n/);
  assert.notEqual(await toast(), '设置已保存');
  assert.equal(await s.exec(`return document.getElementById('st-dir').value;`), '/typed/by/user');
  rmSync(settingsFile(), { recursive: true });
});

test('a package that does not match its digest never reaches ready', async () => {
  offer.linux_sha256 = '0'.repeat(64);
  offer.version = '3.4.0';
  await s.exec(`closeModal();`);
  await s.click('#nav-settings');
  await s.click('[data-act="checkUpdateNow"]');
  await s.waitFor(`document.querySelector('.upd-dlg') && S.update && S.update.version === '3.4.0'`, 10000);
  await s.click('[data-act="startUpdate"]');
  await s.waitFor(`document.querySelector('.upd-err')`, 20000);
  assert.match(await s.exec(`return document.querySelector('.upd-err').textContent;`), /校验不通过/);
  assert.equal(await s.exec(`return !!document.querySelector('[data-act="installUpdate"]');`), false);
  assert.equal(await s.exec(`return S.update.state;`), 'ask');
});
