// The Settings page's form: what "保存设置" sends, the switches, the works
// folder warning and the data-folder button.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { START_COMMANDS, withPage } from './load.mjs';

const plain = (v) => JSON.parse(JSON.stringify(v));

const SETTINGS = {
  port: 8686, models_dir: '/m', images_dir: '', hf_token: '', custom_mirror: '', github_mirror: '',
  accel_lines: ['https://a.test'], gpu_override: null, engine_cpu: false, tps_records: { '/x.gguf': [1, 2] },
};

function commands(extra = {}) {
  let saved = null;
  const c = {
    ...START_COMMANDS,
    get_settings: () => saved || SETTINGS,
    save_settings: (a) => {
      saved = a.settings;
      return null;
    },
    get_autostart: false,
    images_dir_path: '/home/u/Pictures/Sarvenix',
    website_url: '',
    ...extra,
  };
  return c;
}

async function openSettings(p) {
  p.click(p.doc.getElementById('nav-settings'));
  await p.flush(8);
}

function set(p, id, v) {
  p.doc.getElementById(id).value = v;
}

async function save(p) {
  p.click(p.doc.querySelector('[data-act="saveSettings"]'));
  await p.flush(10);
  const s = p.calls.filter((c) => c.name === 'save_settings');
  return s.length ? plain(s[s.length - 1].args.settings) : null;
}

test('the page shows the cards in order and the form holds the stored values', async () => {
  await withPage({ commands: commands() }, async (p) => {
    await openSettings(p);
    const heads = [...p.doc.querySelectorAll('.settings-page h3, .settings-page summary b')].map((h) => h.textContent);
    assert.deepEqual(heads.slice(0, 3), ['模型存放', '界面', '显卡']);
    assert.ok(heads.indexOf('推理引擎') > heads.indexOf('显卡'));
    assert.ok(heads.indexOf('高级设置') > heads.indexOf('推理引擎'));
    assert.equal(p.doc.getElementById('st-dir').value, '/m');
    assert.equal(p.doc.getElementById('st-lines').value, 'https://a.test');
    assert.equal(p.doc.getElementById('st-imgdir').placeholder, '默认：/home/u/Pictures/Sarvenix');
    assert.ok(p.doc.getElementById('engineSec').querySelector('#st-port'));
    assert.ok(!p.doc.querySelector('.settings-page details.adv-sec').open);
  });
});

test('save: the port rule, trimmed texts, node lines and the manual GPU', async () => {
  const ports = [['8080', 8080], ['', 8686], ['0', 8686], ['80', 1024], ['70000', 65535], ['-5', 1024], ['1.5', 1024]];
  for (const [typed, want] of ports) {
    await withPage({ commands: commands() }, async (p) => {
      await openSettings(p);
      set(p, 'st-port', typed);
      assert.equal((await save(p)).port, want, 'port ' + JSON.stringify(typed));
    });
  }
  await withPage({ commands: commands() }, async (p) => {
    await openSettings(p);
    set(p, 'st-dir', '  /data/models  ');
    set(p, 'st-hf', ' hf_x ');
    set(p, 'st-lines', 'https://a.test https://b.test\n\n  https://c.test  \n');
    set(p, 'st-gm', '0.5');
    set(p, 'st-gn', ' RX 1 ');
    const sent = await save(p);
    assert.equal(sent.models_dir, '/data/models');
    assert.equal(sent.hf_token, 'hf_x');
    assert.deepEqual(sent.accel_lines, ['https://a.test', 'https://b.test', 'https://c.test']);
    assert.deepEqual(sent.gpu_override, { vendor: 'amd', name: 'RX 1', vram_gb: 0.5 });
    // Keys the form does not show travel back unchanged.
    assert.deepEqual(sent.tps_records, SETTINGS.tps_records);
    assert.equal(p.toastText(), '设置已保存');
  });
  for (const v of ['0', '', '-3']) {
    await withPage({ commands: commands() }, async (p) => {
      await openSettings(p);
      set(p, 'st-gm', v);
      assert.equal((await save(p)).gpu_override, null, 'vram ' + JSON.stringify(v));
    });
  }
});

test('save: a failure keeps what was typed; an unwritable works folder warns', async () => {
  const failing = commands({ save_settings: () => Promise.reject('保存设置失败：只读\n详情') });
  await withPage({ commands: failing }, async (p) => {
    await openSettings(p);
    set(p, 'st-dir', '/typed');
    await save(p);
    assert.equal(p.toastText(), '保存设置失败：只读');
    assert.equal(p.doc.getElementById('st-dir').value, '/typed');
  });
  const fallback = commands({ images_dir_path: '/home/u/Pictures/Sarvenix' });
  await withPage({ commands: fallback }, async (p) => {
    await openSettings(p);
    set(p, 'st-imgdir', '/readonly/works/');
    await save(p);
    assert.equal(p.toastText(), '作品文件夹「/readonly/works」无法写入，暂时保存到：/home/u/Pictures/Sarvenix');
    assert.ok(p.state.timers.includes(6000));
  });
});

test('each switch is named by its whole label; the language list has no reload note', async () => {
  await withPage({ commands: commands({}) }, async (p) => {
    await openSettings(p);
    const cpu = p.doc.querySelector('[data-act="toggleEngineCpu"]');
    assert.equal(cpu.getAttribute('aria-label'), '使用 CPU 版引擎（不用显卡）');
    assert.equal(cpu.getAttribute('aria-label'), cpu.closest('.sec-row').querySelector('.sw-title').textContent);
    assert.equal(p.doc.querySelector('[data-act="toggleAutostart"]').getAttribute('aria-label'), '开机自动启动');
    assert.ok(!p.doc.body.textContent.includes('切换后界面会重新加载'));
  });
});

test('the start-at-login switch and the data-folder button', async () => {
  let on = false;
  const c = commands({ set_autostart: (a) => (on = a.on), open_path: null });
  await withPage({ commands: c }, async (p) => {
    await openSettings(p);
    const sw = () => p.doc.querySelector('[data-act="toggleAutostart"]');
    assert.equal(sw().getAttribute('aria-checked'), 'false');
    assert.equal(sw().disabled, false);
    p.click(sw());
    await p.flush(6);
    assert.equal(on, true);
    assert.equal(p.toastText(), '已开启开机自动启动');
    assert.equal(sw().getAttribute('aria-checked'), 'true');
    p.click(p.doc.querySelector('[data-act="openAppDir"]'));
    await p.flush(4);
    assert.equal(p.calls.filter((x) => x.name === 'open_path').pop().args.path, '/m');
    p.run("S.engine = { tag: 'b1', variant: 'vulkan', server_path: '/home/u/.local/share/Sarvenix/engines/b1-vulkan/llama-server' }");
    p.click(p.doc.querySelector('[data-act="openAppDir"]'));
    await p.flush(4);
    assert.equal(p.calls.filter((x) => x.name === 'open_path').pop().args.path, '/home/u/.local/share/Sarvenix');
  });
  const failing = commands({ set_autostart: () => Promise.reject('写入开机启动项失败：只读') });
  await withPage({ commands: failing }, async (p) => {
    await openSettings(p);
    p.click(p.doc.querySelector('[data-act="toggleAutostart"]'));
    await p.flush(6);
    assert.equal(p.toastText(), '写入开机启动项失败：只读');
    assert.equal(p.doc.querySelector('[data-act="toggleAutostart"]').getAttribute('aria-checked'), 'false');
  });
});
