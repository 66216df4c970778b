// The pages a user meets first, in the real window: the Overview from its
// loading card to the verdict, an engine install from the engine card against
// a stand-in release site, importing and removing a model file, the Monitor
// with a moving processor figure, and Chinese text drawn with a CJK font.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync, readFileSync, existsSync, copyFileSync, chmodSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Session, utf8Env, ggufTensor } from './harness.mjs';

const ROOT = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const TAG = 'b7000';
const ASSET = `llama-${TAG}-bin-ubuntu-x64.tar.gz`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let s;
let site;
let pkg;
const seen = [];

// A small GGUF model header, laid out as the C++ test writer lays it out.
function gguf(arch, name, blocks) {
  const parts = [];
  const u32 = (v) => { const b = Buffer.alloc(4); b.writeUInt32LE(v); return b; };
  const u64 = (v) => { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(v)); return b; };
  const str = (t) => Buffer.concat([u64(Buffer.byteLength(t)), Buffer.from(t)]);
  const kv = [
    [str('general.architecture'), u32(8), str(arch)],
    [str('general.name'), u32(8), str(name)],
    [str(`${arch}.block_count`), u32(4), u32(blocks)],
    [str(`${arch}.context_length`), u32(4), u32(4096)],
    [str(`${arch}.embedding_length`), u32(4), u32(2048)],
    [str(`${arch}.attention.head_count`), u32(4), u32(16)],
    [str(`${arch}.attention.head_count_kv`), u32(4), u32(4)],
    [str('general.file_type'), u32(4), u32(15)],
  ];
  parts.push(Buffer.from('GGUF'), u32(3), u64(1), u64(kv.length));
  for (const e of kv) parts.push(...e);
  parts.push(ggufTensor('token_embd.weight', [2048, 32000]), Buffer.alloc(4096));
  return Buffer.concat(parts);
}

// The release site: GitHub's API and downloads; every other address of the
// hosts the program asks (HuggingFace, the mirror, ModelScope) answers 404.
function startSite() {
  return new Promise((res) => {
    const srv = http.createServer((req, resp) => {
      seen.push(req.url);
      const base = `http://127.0.0.1:${srv.address().port}`;
      if (req.url.startsWith('/repos/ggml-org/llama.cpp/releases')) {
        resp.setHeader('content-type', 'application/json');
        resp.end(JSON.stringify([{ tag_name: TAG, assets: [{ name: ASSET, browser_download_url: `${base}/ggml-org/llama.cpp/releases/download/${TAG}/${ASSET}`, size: pkg.length }] }]));
      } else if (req.url === `/ggml-org/llama.cpp/releases/download/${TAG}/${ASSET}`) {
        resp.setHeader('content-length', pkg.length);
        resp.end(pkg);
      } else {
        resp.statusCode = 404;
        resp.end('not here');
      }
    });
    srv.listen(0, '127.0.0.1', () => res(srv));
  });
}

// The program must offer the command a page test drives.
async function mustOffer(name, args) {
  const r = await s.invoke(name, args);
  assert.ok(!(r.err && String(r.err).startsWith(`Command ${name} not found`)), `the program offers ${name}`);
}

async function shot(name) {
  if (!process.env.SX_SHOT_DIR) return;
  await s.screenshot();
  writeFileSync(join(process.env.SX_SHOT_DIR, name), Buffer.from(await s.screenshot(), 'base64'));
}

before(async () => {
  // The release package is made in a folder of the test's own and kept in memory.
  const tmp = mkdtempSync(join(tmpdir(), 'sx-e2e-firstpages-'));
  try {
    mkdirSync(join(tmp, 'pkg', 'build', 'bin'), { recursive: true });
    const server = join(tmp, 'pkg', 'build', 'bin', 'llama-server');
    copyFileSync(join(ROOT, 'tests', 'engine', 'standins', 'llama-server'), server);
    chmodSync(server, 0o755);
    execFileSync('tar', ['-czf', join(tmp, ASSET), '-C', join(tmp, 'pkg'), 'build'], { timeout: 10000 });
    pkg = readFileSync(join(tmp, ASSET));
  } finally {
    rmSync(tmp, { recursive: true, force: true });
  }
  site = await startSite();
  const base = `http://127.0.0.1:${site.address().port}`;
  s = await Session.start({
    width: 1280,
    height: 860,
    env: {
      SARVENIX_GITHUB_API: base, SARVENIX_GITHUB: base, SARVENIX_MODELSCOPE: base,
      SARVENIX_HF_ENDPOINT: base, SARVENIX_HF_MIRROR: base,
    },
    prepare: (home) => {
      const dir = join(home, 'data', 'Sarvenix');
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, 'settings.json'), JSON.stringify({ models_dir: join(home, 'models') }));
      writeFileSync(join(home, 'Tiny-Q4_K_M.gguf'), gguf('llama', 'Tiny Test', 4));
    },
  });
});

// A file dialog a failing test left up would take the input of the next.
afterEach(() => s && s.closeDialogs());

after(async () => {
  try {
    if (s) await s.close();
  } finally {
    if (site) site.close();
  }
});

test('the Overview goes from the loading card to the verdict', async () => {
  await mustOffer('get_overview', { refresh: false });
  // The first frame: a page with the loading card or, when detection was
  // quick, the verdict already.
  const first = await s.exec(`return document.querySelector('.loading-card, .verdict') ? document.querySelector('.loading-card, .verdict').className : '';`);
  assert.ok(first === 'card loading-card' || first === 'verdict', first);
  await s.exec(`S.overview = null; render(); return null;`);
  assert.equal(await s.text('.loading-card b'), '正在检测硬件');
  await shot('overview-loading.png');
  await s.exec(`loadOverview(false); return null;`);
  await s.waitFor(`document.querySelector('.verdict') && document.querySelector('.verdict').textContent.length > 0`, 20000);
  const facts = await s.exec(`return [...document.querySelectorAll('.fact dt')].map((d) => d.textContent);`);
  assert.deepEqual(facts.slice(0, 3), ['显卡', '处理器', '内存']);
  assert.ok(await s.exec(`return !!document.querySelector('.cruler .cr-ram');`));
  assert.ok(await s.exec(`return !!document.querySelector('.setup .step-cell.now [data-act="installEngine"]');`));
  await shot('overview.png');
});

test('Chinese labels are drawn with a CJK font, not as boxes', async () => {
  const w = await s.exec(`
    const probe = (text, font) => {
      const el = document.createElement('span');
      el.textContent = text;
      el.style.cssText = 'position:absolute;visibility:hidden;white-space:nowrap;font-size:20px;' + (font ? 'font-family:' + font : '');
      document.body.appendChild(el);
      const w = el.getBoundingClientRect().width;
      el.remove();
      return w;
    };
    return { page: probe('正在检测硬件'), cjk: probe('正在检测硬件', '"WenQuanYi Micro Hei"'), boxes: probe('\\uE000\\uE001\\uE002\\uE003\\uE004\\uE005'), latin: probe('正在检测硬件', 'monospace') };
  `);
  assert.equal(w.page, w.cjk, JSON.stringify(w));
  assert.ok(Math.abs(w.page - 120) < 2, `six CJK characters at 20px should be 120px wide: ${JSON.stringify(w)}`);
  const fc = execFileSync('fc-match', ['-f', '%{family}', ':lang=zh-cn'], { timeout: 5000 }).toString();
  assert.match(fc, /WenQuanYi|Noto Sans CJK/);
});

test('a stand-in engine install from the engine card ends installed', async () => {
  await s.click('#nav-settings');
  await s.waitFor(`document.querySelector('#engineSec')`);
  assert.equal(await s.text('#engineSec .eng-now b'), '未安装');
  await s.click('#engineSec [data-act="installEngine"]');
  await s.waitFor(`S.engine && S.engine.tag === '${TAG}'`, 30000);
  await s.waitFor(`document.querySelector('#engineSec .eng-now b').textContent === 'llama.cpp ${TAG} · cpu'`);
  const path = await s.text('#engineSec .eng-path');
  assert.match(path, new RegExp(`engines/${TAG}-cpu/build/bin/llama-server$`));
  assert.ok(existsSync(path));
  assert.equal(await s.exec(`return $('#toast').textContent;`), `推理引擎已安装：${TAG} · cpu`);
  assert.ok(seen.some((u) => u.endsWith(ASSET)));
  await shot('settings-engine.png');
});

// Answers the open-file dialog (a real GTK window) with a path.
async function answerOpenDialog(title, path) {
  const env = { ...utf8Env(), DISPLAY: s.x.display };
  for (let i = 0; i < 50; i++) {
    await sleep(200);
    const id = s.findWindow(title);
    if (!id) continue;
    try {
      // No window manager runs here: give the dialog the keyboard ourselves.
      execFileSync('xdotool', ['windowfocus', '--sync', id], { env, timeout: 5000 });
      // Open the location field first and let it appear: keys typed while it
      // is still coming up would be lost.
      execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+l'], { env, timeout: 5000 });
      await sleep(400);
      execFileSync('xdotool', ['type', '--delay', '20', path], { env, timeout: 20000 });
      await sleep(600);
      execFileSync('xdotool', ['key', 'Return'], { env, timeout: 5000 });
      return true;
    } catch (e) {
      // The dialog is not up yet.
    }
  }
  return false;
}

test('import a GGUF into the library, then remove it', async () => {
  await mustOffer('import_path', { path: '' });
  const file = join(s.home, 'Tiny-Q4_K_M.gguf');
  await s.click('#nav-models');
  await s.click('.page-head [data-act="importGguf"]');
  assert.ok(await answerOpenDialog('选择 GGUF 模型文件', file), 'the open dialog appeared');
  try {
    await s.waitFor(`document.querySelector('.lrow.just')`, 20000);
  } catch (e) {
    await shot('import-failed.png');
    throw new Error(e.message + ' / toast: ' + (await s.exec(`return $('#toast').textContent;`)));
  }
  assert.equal(await s.exec(`return S.modelsTab;`), 'local');
  assert.equal(await s.exec(`return document.querySelector('.lrow.just').dataset.path;`), file);
  assert.match(await s.exec(`return document.querySelector('.lrow.just .c-name').textContent;`), /^Tiny Test刚导入导入$/);
  assert.equal(await s.exec(`return document.querySelector('.lrow.just .mono').textContent;`), 'llama · 4 层 · 稠密 · 单文件');
  assert.equal(await s.exec(`return $('#toast').textContent;`), '已导入：Tiny Test');
  await shot('models-imported.png');
  const stored = JSON.parse(readFileSync(join(s.home, 'data', 'Sarvenix', 'settings.json'), 'utf8'));
  assert.deepEqual(stored.imported, [file]);

  // The confirmation is the native one; answer it in the page.
  await s.exec(`window.confirm = async () => true; return null;`);
  await s.click('.lrow.just [data-act="removeLocal"]');
  await s.waitFor(`Array.isArray(S.local) && S.local.length === 0 && document.querySelector('.lib .pad')`, 20000);
  assert.equal(await s.text('.lib .pad'), '还没有模型。去「推荐模型」下载一个，或者导入你已有的 .gguf 文件。');
  assert.ok(existsSync(file), 'an imported file is only taken off the list');
  assert.deepEqual(JSON.parse(readFileSync(join(s.home, 'data', 'Sarvenix', 'settings.json'), 'utf8')).imported, []);
});

test('the Monitor shows the figures the native side reads from /proc', async () => {
  await s.click('#nav-monitor');
  // Every reading adds to the history; how busy the machine is decides the
  // values, so they are only checked for range.
  await s.waitFor(`S.mon.hist.cpu.length >= 3`, 15000);
  const hist = await s.exec(`return S.mon.hist.cpu;`);
  assert.ok(hist.every((v) => typeof v === 'number' && v >= 0 && v <= 100), `${hist}`);
  const d = await s.exec(`return S.mon.data;`);
  // What /proc says of the machine is what the page was told.
  const cpuinfo = readFileSync('/proc/cpuinfo', 'utf8');
  assert.equal(d.cores, (cpuinfo.match(/^processor\s*:/gm) || []).length);
  assert.equal(d.cpu_name, (/^model name\s*:\s*(.*)$/m.exec(cpuinfo) || [null, ''])[1].trim());
  assert.equal(d.mem_total, Number(/^MemTotal:\s+(\d+) kB$/m.exec(readFileSync('/proc/meminfo', 'utf8'))[1]) * 1024);
  const cards = await s.exec(`return [...document.querySelectorAll('.mon-grid .mon-title')].map((t) => t.textContent);`);
  assert.deepEqual(cards.slice(0, 2), ['CPU', '内存']);
  // The card shows the latest reading (the page redraws with each one).
  const shown = await s.exec(`return { big: document.querySelector('.mon-grid .mon-card .mon-big').textContent, want: monPctText(monNum(S.mon.data.cpu)) };`);
  assert.match(shown.big, /^\d+%$/);
  assert.equal(shown.big, shown.want);
  assert.match(await s.exec(`return document.querySelector('.spark path').getAttribute('d');`), /^M0\.0 [\d.]+ L5\.1 [\d.]+ L10\.2 /);
  await shot('monitor.png');
  // Leaving the page stops the polling.
  await s.click('#nav-overview');
  await s.waitFor(`S.mon.timer === null`, 6000);
});
