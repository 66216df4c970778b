// Run-time translation and the colour theme: language detection, `tr` with
// its patterns, fragments, spacing and cache, the document observer with its
// skip list, the wrapped dialogs, and the theme preference.
import test from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { JSDOM } from 'jsdom';
import { readUi, withPage, flush } from './load.mjs';

// The translation script alone in an empty page, with a dictionary of the
// test's own (rows of [source, English, Japanese, Korean]).
function i18nAlone({ lang = 'en', rows = null, languages = ['zh-CN'], body = '' } = {}) {
  const dom = new JSDOM(`<!doctype html><html><head><title>下载</title></head><body>${body}</body></html>`, {
    url: 'http://localhost/index.html',
    runScripts: 'outside-only',
  });
  const win = dom.window;
  if (lang) win.localStorage.setItem('lang', lang);
  Object.defineProperty(win.navigator, 'languages', { get: () => languages });
  const shown = [];
  win.alert = (m) => shown.push(['alert', m]);
  win.confirm = async (m) => {
    shown.push(['confirm', m]);
    return true;
  };
  win.prompt = (m, d) => {
    shown.push(['prompt', m, d]);
    return 'answer';
  };
  win.document.write = () => {};
  const ctx = dom.getInternalVMContext();
  const setDict = (r) => {
    win.I18N_DICT = { k: r.map((x) => x[0]), en: r.map((x) => x[1]), ja: r.map((x) => x[2]), ko: r.map((x) => x[3]) };
  };
  if (rows) setDict(rows);
  new vm.Script(readUi('i18n.js')).runInContext(ctx);
  return { win, doc: win.document, shown, setDict, tr: (t) => win.tr(t), close: () => win.close() };
}

const ROWS = [
  ['计算 {0}', 'Calculate {0}', '{0} を計算', '{0} 계산'],
  ['共 {0}{1} 项', '{1}{0} items in all', '全 {0}{1} 件', '총 {0}{1}개'],
  ['层{0}', 'L({0})', 'L（{0}）', 'L({0})'],
  ['下载', 'Download', 'ダウンロード', '다운로드'],
  ['取消', 'Cancel', 'キャンセル', '취소'],
  ['按钮', 'button', 'ボタン', '버튼'],
  ['中文', 'Chinese', '中国語', '중국어'],
  ['下载', 'Second wins not', 'x', 'x'],
  ['', 'blank source', '', ''],
  ['复制', '', 'コピー', '복사'],
];

test('system language: the first preferred language that names one of ours decides', () => {
  const p = i18nAlone({ lang: null });
  const cases = [
    [['zh-HK'], 'zh-TW'],
    [['zh_TW'], 'zh-TW'],
    [['zh-Hant'], 'zh-TW'],
    [['zh-MO'], 'zh-TW'],
    [['ZH-hant-SG'], 'zh-TW'],
    [['zh-SG'], 'zh'],
    [['zh-CN'], 'zh'],
    [['zh'], 'zh'],
    [['pt-BR'], 'en'],
    [['en-US'], 'en'],
    [['ja-JP'], 'ja'],
    [['ko'], 'ko'],
    [['pt-BR', 'ko-KR', 'ja'], 'ko'],
    [[], 'en'],
  ];
  for (const [list, want] of cases) assert.equal(p.win.__i18n.detectLang(list), want, JSON.stringify(list));
  p.close();
});

test('the stored preference wins; an unknown code follows the system and shows "auto"', () => {
  const cases = [
    [{ lang: 'ja', languages: ['en-US'] }, 'ja', 'ja', 'ja'],
    [{ lang: 'xx', languages: ['zh-HK'] }, 'zh-TW', 'auto', 'zh-TW'],
    [{ lang: null, languages: ['pt-BR'] }, 'en', 'auto', 'en'],
    [{ lang: null, languages: ['zh-CN'] }, 'zh', 'auto', 'zh-CN'],
  ];
  for (const [opts, lang, pref, attr] of cases) {
    const p = i18nAlone(opts);
    assert.equal(p.win.LANG, lang);
    assert.equal(p.win.LANG_PREF, pref);
    assert.equal(p.doc.documentElement.getAttribute('lang'), attr);
    const sel = new JSDOM(p.win.langSelectHtml()).window.document.querySelector('select');
    assert.equal(sel.id, 'st-lang');
    assert.ok(sel.hasAttribute('data-noi18n'));
    assert.equal(sel.value, pref);
    assert.deepEqual([...sel.options].map((o) => o.value), ['auto', 'zh', 'zh-TW', 'en', 'ja', 'ko']);
    assert.deepEqual([...sel.options].slice(1).map((o) => o.textContent), ['简体中文', '繁體中文', 'English', '日本語', '한국어']);
    p.close();
  }
});

test('tr: exact entries, placeholders, nested patterns and line feeds', () => {
  const p = i18nAlone({ rows: ROWS });
  const cases = [
    ['下载', 'Download'], // the first of two equal sources wins
    ['  下载 ', '  Download '],
    ['计算 1 + 2 * x', 'Calculate 1 + 2 * x'],
    ['计算 下载', 'Calculate Download'], // the captured part is translated too
    ['计算\n下载', 'Calculate \nDownload'.replace(' \n', '\n').replace('Calculate', '计算')], // "计算" alone is unknown
    ['共 3 个 项', '3 个 items in all'], // adjacent placeholders: all in the first, none in the second
    ['层层层层层中文', 'L(L(L(L(层 Chinese))))'], // depth 4 falls back to fragments
    ['plain text', 'plain text'],
    ['复制', '复制'], // an empty translation is skipped
  ];
  for (const [src, want] of cases) assert.equal(p.tr(src), want, src);
  assert.equal(p.tr(null), null);
  assert.equal(p.tr(undefined), undefined);
  assert.equal(p.tr(12), '12');
  p.close();
});

test('fragments: English spacing rules, Japanese and Korean without spaces', () => {
  const en = i18nAlone({ rows: ROWS });
  const enCases = [
    ['点下载按钮。', '点 Download button.'],
    ['（下载）', '(Download)'],
    ['[下载]', '[Download]'],
    ['下载,取消', 'Download, Cancel'],
    ['「下载」', '"Download"'],
    ['请下载 取消吧', '请 Download Cancel 吧'],
    // A dot that starts a word (a file ending) is no stop: its space stays.
    ['下载 .gguf 或取消', 'Download .gguf 或 Cancel'],
  ];
  for (const [src, want] of enCases) assert.equal(en.tr(src), want, src);
  en.close();
  const ja = i18nAlone({ lang: 'ja', rows: ROWS });
  assert.equal(ja.tr('点下载按钮。'), '点ダウンロードボタン。');
  ja.close();
  const ko = i18nAlone({ lang: 'ko', rows: ROWS });
  assert.equal(ko.tr('点下载按钮。'), '点다운로드버튼.');
  ko.close();
});

test('Chinese punctuation becomes the language\'s own, also where no Chinese word is left', () => {
  const rows = [...ROWS, ['已安装{0}', 'Installed{0}', 'インストール済み{0}', '설치됨{0}'], ['只对这个模型生效', 'Applies to this model only', 'このモデルだけ', '이 모델만']];
  const cases = {
    en: [
      ['已安装（3）', 'Installed (3)'],
      ['API Key：', 'API Key:'],
      ['只对这个模型生效。重启后', 'Applies to this model only. 重启后'],
      ['端口：8080，下载', 'Port: 8080, Download'.replace('Port', '端口')],
      ['点「下载」开始', '点 "Download" 开始'],
      ['【下载】（取消）', '[Download] (Cancel)'],
      ['下载、取消！', 'Download, Cancel!'],
      ['  （F11） ', '  (F11) '],
    ],
    ko: [['已安装（3）', '설치됨 (3)'], ['API Key：', 'API Key:']],
    ja: [['已安装（3）', 'インストール済み（3）'], ['下载，取消：', 'ダウンロード、キャンセル：'], ['API Key：', 'API Key：']],
  };
  for (const [lang, list] of Object.entries(cases)) {
    const p = i18nAlone({ lang, rows });
    for (const [src, want] of list) assert.equal(p.tr(src), want, `${lang}: ${src}`);
    p.close();
  }
  // On the page: a text node of punctuation only, and an attribute.
  const p = i18nAlone({ rows, body: '<span id="k">API Key：</span><input id="i" placeholder="例如：8080">' });
  assert.equal(p.doc.getElementById('k').textContent, 'API Key:');
  assert.match(p.doc.getElementById('i').getAttribute('placeholder'), /: 8080$/);
  p.close();
});

// The page's dictionary itself, loaded as the page loads it.
function realRows() {
  const ctx = vm.createContext({});
  vm.runInContext(readUi('i18n-dict.js'), ctx);
  const d = vm.runInContext('I18N_DICT', ctx);
  return d.k.map((k, i) => [k, d.en[i], d.ja[i], d.ko[i]]);
}

test('placeholders are filled by their number, wherever the translation puts them', () => {
  const rows = [
    ['{0} 专家选 {1}', '{1} of {0} experts', '{0} 中 {1}', '{0}개 중 {1}개'],
    ['从 {0} 到 {1}，共 {2} 个', '{2} in all, {1} back to {0}', '{2} 個：{0} から {1}', '{1}까지 {0}부터 {2}개'],
  ];
  const own = i18nAlone({ rows });
  assert.equal(own.tr('8 专家选 2'), '2 of 8 experts');
  assert.equal(own.tr('从 a 到 b，共 3 个'), '3 in all, b back to a');
  own.close();
  const ko = i18nAlone({ lang: 'ko', rows });
  assert.equal(ko.tr('从 a 到 b，共 3 个'), 'b까지 a부터 3개');
  ko.close();
  // The shipped rows that put {1} first.
  const real = realRows();
  const en = i18nAlone({ rows: real });
  const cases = [
    ['MoE · 8 专家选 2', 'MoE · 2 of 8 experts'],
    ['2024年5月发布', 'Released 5/2024'],
    ['已用 Flux 生成 2 个图片：', /^Made 2 .* with Flux:$/],
  ];
  for (const [src, want] of cases) {
    if (typeof want === 'string') assert.equal(en.tr(src), want, src);
    else assert.match(en.tr(src), want, src);
  }
  en.close();
});

test('the native start note, the loading card and the Run page\'s speed line come out whole in English', () => {
  const p = i18nAlone({ rows: realRows() });
  const cases = [
    ['[启动器] 已开启投机解码加速：n-gram 重复内容加速，回答内容和不加速时完全一样',
      '[Launcher] Speculative decoding is on: n-gram speedup for repeated text. Answers are exactly the same as without it'],
    // The toast shows the note without its prefix.
    ['已开启投机解码加速：MTP 多词预测（模型自带的预测头），回答内容和不加速时完全一样',
      'Speculative decoding is on: MTP multi-token prediction (the model\'s own prediction heads). Answers are exactly the same as without it'],
    ['Flash Attention 开 · 投机解码 开 · KV 缓存 Q8 · 崩溃自动重启 关'],
    ['预热模型（第一次计算） · 已用 0 s'],
    ['读取模型权重 · 已用 1 分 5 秒'],
    ['读取模型信息、准备启动参数 · 已用 3 s'],
    // Network failures: our words for libcurl's, the library's text only as a detail.
    ['连接失败：找不到这个网址的服务器（域名解析失败）', 'Connection failed: No server found at this address (the name could not be resolved)'],
    ['画图引擎没有响应：连接被拒绝：这个地址上没有服务在运行'],
    ['网络中断：连接中途断开了'],
    ['连不上 https://api.example.com：安全连接（HTTPS）失败：证书不受信任或握手出错'],
    ['打不开网页：连接超时', 'Could not open the page: Connection timed out'],
    ['连接中断：网络请求失败（错误码 43）：A libcurl function was given a bad argument'],
    ['[Sarvenix] 引擎 llama · 兼容级别 0', '[Sarvenix] Engine llama · compatibility level 0'],
    ['a.gguf：不是 GGUF 模型文件。请选择 .gguf 格式的模型文件', 'a.gguf: Not a GGUF model file. Choose a model file in .gguf format'],
    ['b.safetensors：文件开头全是空白，没下载完整或已损坏。请重新下载这个文件，下载完整后再导入'],
    // The Video page's help, with and without the sentence a Wan model adds.
    ['时长可以填 1–10 秒。视频生成比较慢：4090 上 2 秒视频大约需要 1–3 分钟，时长翻倍耗时和显存占用也会明显增加。Wan 模型按 5 秒左右训练，超过 5 秒画面可能变差。',
      'The length can be 1–10 seconds. Videos are slow: a 2-second video takes about 1–3 minutes on a 4090, and doubling the length clearly increases time and graphics memory. ' +
      'Wan models were trained on about 5 seconds; longer videos may look worse.'],
    ['时长可以填 1–10 秒。视频生成比较慢：4090 上 2 秒视频大约需要 1–3 分钟，时长翻倍耗时和显存占用也会明显增加。',
      'The length can be 1–10 seconds. Videos are slow: a 2-second video takes about 1–3 minutes on a 4090, and doubling the length clearly increases time and graphics memory.'],
  ];
  for (const [src, want] of cases) {
    const got = p.tr(src);
    if (want) assert.equal(got, want, src);
    assert.doesNotMatch(got, /[\u3400-\u9fff\u3000-\u3011\uff01-\uff1f]/, `${src} -> ${got}`);
  }
  p.close();
});

// The program's own lines inside engine and service logs (blocks the page
// never translates) and a route followed by the speed, in both languages.
test('own log lines on the loading card and in the MCP log, and a route with its speed, leave no Chinese', async () => {
  const han = /[\u3400-\u9fff]/;
  for (const languages of [['en-US'], ['ja-JP']]) {
    await withPage({ languages }, async (p) => {
      const lang = p.get('LANG');
      p.run(`S.server = { running: true }; S.run.load = { running: true, stage: '读取模型权重', fraction: -1,
        last_log: '[Sarvenix] 引擎 b10470 cuda-12.4 · 兼容级别 0' }`);
      const card = p.doc.createElement('div');
      card.innerHTML = p.get('loadHtml()');
      assert.equal(card.querySelector('.last-log').textContent,
        lang === 'en' ? '[Sarvenix] Engine b10470 cuda-12.4 · compatibility level 0' : '[Sarvenix] エンジン b10470 cuda-12.4 · 互換レベル 0');

      const log = ['[Sarvenix] 启动：npx -y @scope/server', '[Sarvenix] 找不到程序「uvz」，请确认已经安装，或者在 command 里写完整路径',
        '[Sarvenix] 握手失败：连不上 http://127.0.0.1:9：连接被拒绝：这个地址上没有服务在运行', 'server says 你好'];
      const box = p.doc.createElement('div');
      box.innerHTML = p.get('mcpServerHtml')({ name: 'x', kind: 'stdio', state: 'error', error: '', tools: [], log });
      const lines = box.querySelector('.mcp-log pre').textContent.split('\n');
      // Japanese writes kanji too: there the Chinese words are looked for.
      const chinese = lang === 'en' ? han : /启动|找不到|请确认|握手失败|连不上|连接被拒绝/;
      for (const l of lines.slice(0, 3)) assert.doesNotMatch(l, chinese, `${lang}: ${l}`);
      assert.equal(lines[0], lang === 'en' ? '[Sarvenix] Starting: npx -y @scope/server' : '[Sarvenix] 起動：npx -y @scope/server');
      assert.match(lines[1], lang === 'en' ? /^\[Sarvenix\] Program "uvz" not found/ : /^\[Sarvenix\] プログラム「uvz」が見つかりません/);
      // What the service itself wrote stays as written.
      assert.equal(lines[3], 'server says 你好');

      const slot = p.doc.createElement('div');
      p.doc.body.appendChild(slot);
      const rec = { id: 'd', status: 'downloading', done: 0, total: 1e9, speed: 0, file_index: 0, file_count: 1, message: '', route: '官方源 · 8 线程' };
      p.get('dlHtml')(rec);
      slot.innerHTML = p.get('dlHtml')({ ...rec, done: 5e8, speed: 7.1 * 1048576 });
      await p.flush();
      assert.equal(slot.querySelector('.dl-meta').textContent,
        lang === 'en' ? 'Official source · 8 threads · 7.1 MB/s' : '公式ソース · 8 スレッド · 7.1 MB/s');
      // The check of the finished file against its listed digest.
      slot.innerHTML = p.get('dlHtml')({ ...rec, done: 2.5e8, message: '校验文件…' });
      await p.flush();
      assert.equal(slot.querySelector('.dl-top b').textContent, lang === 'en' ? 'Checking the file…' : 'ファイルを検証中…');
    });
  }
});

test('the cache holds 8000 results and is emptied when a result comes while it holds more', () => {
  const p = i18nAlone({ rows: ROWS });
  for (let i = 0; p.win.__i18n.cacheSize() < 8001; i++) p.tr(`下载 ${i}`);
  p.tr('下载 8001');
  assert.equal(p.win.__i18n.cacheSize(), 1);
  assert.equal(p.tr('下载 8001'), 'Download 8001');
  p.close();
});

test('before the pack has loaded texts pass unchanged and nothing is cached', () => {
  const p = i18nAlone({ rows: null });
  assert.equal(p.tr('下载'), '下载');
  assert.equal(p.win.__i18n.cacheSize(), 0);
  p.setDict(ROWS);
  assert.equal(p.tr('下载'), 'Download');
  p.close();
});

test('Chinese needs no pack: tr is the identity and dialogs are not wrapped', () => {
  const p = i18nAlone({ lang: 'zh', rows: ROWS });
  assert.equal(p.tr('下载'), '下载');
  p.win.alert('下载');
  assert.deepEqual(p.shown, [['alert', '下载']]);
  p.close();
});

test('alert, confirm and prompt show translated messages; answers and defaults pass unchanged', async () => {
  const p = i18nAlone({ rows: ROWS });
  p.win.alert('下载');
  assert.equal(await p.win.confirm('取消'), true);
  assert.equal(p.win.prompt('下载', '下载'), 'answer');
  assert.deepEqual(p.shown, [['alert', 'Download'], ['confirm', 'Cancel'], ['prompt', 'Download', '下载']]);
  p.close();
});

test('the document: texts and the four attributes are translated, user content stays as written', async () => {
  const body = `
    <p id="plain" title="下载">下载</p>
    <div class="m-user" id="user">下载<input id="uin" placeholder="下载"></div>
    <div class="md-body" id="md">取消<div class="code-head"><button title="下载">下载</button></div><pre><code>下载</code></pre></div>
    <textarea id="ta" placeholder="取消">下载</textarea>
    <div data-noi18n><input id="noin" placeholder="下载"><span id="nospan">下载</span></div>
    <div class="think"><div id="think">下载</div></div>
    <img id="img" alt="中文">`;
  const p = i18nAlone({ rows: ROWS, body });
  p.doc.dispatchEvent(new p.win.Event('DOMContentLoaded'));
  const $ = (id) => p.doc.getElementById(id);
  assert.equal($('plain').textContent, 'Download');
  assert.equal($('plain').title, 'Download');
  assert.equal(p.doc.title, 'Download');
  assert.equal($('user').firstChild.nodeValue, '下载');
  assert.equal($('uin').placeholder, '下载');
  assert.equal($('md').firstChild.nodeValue, '取消');
  assert.equal($('md').querySelector('.code-head button').textContent, 'Download');
  assert.equal($('md').querySelector('.code-head button').title, 'Download');
  assert.equal($('md').querySelector('code').textContent, '下载');
  assert.equal($('ta').value, '下载');
  assert.equal($('ta').placeholder, 'Cancel');
  assert.equal($('noin').placeholder, '下载');
  assert.equal($('nospan').textContent, '下载');
  assert.equal($('think').textContent, '下载');
  assert.equal($('img').alt, 'Chinese');

  // Later changes: added nodes, changed texts and attributes are translated
  // once; the observer does not react to its own writes.
  const added = p.doc.createElement('div');
  added.innerHTML = '<b title="取消">取消</b><span class="m-user">取消</span>';
  p.doc.body.append(added);
  $('plain').firstChild.nodeValue = '取消';
  $('plain').setAttribute('title', '取消');
  $('user').append(p.doc.createTextNode('取消'));
  $('md').querySelector('.code-head').append(p.doc.createTextNode('复制下载'));
  await flush(p.win);
  assert.equal(added.querySelector('b').textContent, 'Cancel');
  assert.equal(added.querySelector('b').title, 'Cancel');
  assert.equal(added.querySelector('.m-user').textContent, '取消');
  assert.equal($('plain').textContent, 'Cancel');
  assert.equal($('plain').title, 'Cancel');
  assert.equal($('user').lastChild.nodeValue, '取消');
  assert.equal($('md').querySelector('.code-head').lastChild.nodeValue, '复制 Download');
  p.close();
});

test('the whole page in English: the side bar and the first page are translated; Traditional Chinese converts', async () => {
  await withPage({ languages: ['en-US'] }, async (p) => {
    assert.equal(p.get('LANG'), 'en');
    assert.equal(p.doc.documentElement.lang, 'en');
    assert.equal(p.doc.querySelector('#nav-settings .lbl').textContent, 'Settings');
    assert.equal(p.doc.getElementById('fsToggle').getAttribute('aria-label'), 'Full screen (F11)');
    assert.equal(p.doc.querySelector('#dropMask .drop-box').textContent, 'Release to send the files to the model');
    p.run('go("settings")');
    await p.flush();
    const sel = p.doc.getElementById('st-lang');
    assert.equal(sel.options[0].textContent, 'Follow system (English)');
    assert.equal(p.doc.getElementById('st-theme').options[2].textContent, 'Dark');
  });
  await withPage({ languages: ['zh-TW'] }, async (p) => {
    assert.equal(p.doc.querySelector('#nav-settings .lbl').textContent, '設定');
    assert.equal(p.doc.querySelector('#dropMask .drop-box').textContent, '鬆開滑鼠，把檔案發給模型');
  });
});

// The page's own texts left in Chinese (outside user content), and
// everything the page shows: its texts and the four attributes.
function hanLeft(doc) {
  const out = [];
  const w = doc.createTreeWalker(doc.body, 4);
  for (let n = w.nextNode(); n; n = w.nextNode()) {
    if (/[\u3400-\u9fff]/.test(n.nodeValue) && !n.parentElement.closest('[data-noi18n],.md-body,.md,.m-user,script,pre,code,textarea')) out.push(n.nodeValue);
  }
  return out;
}
function shown(doc) {
  const attrs = [...doc.body.querySelectorAll('[placeholder],[title],[aria-label],[alt]')]
    .flatMap((el) => ['placeholder', 'title', 'aria-label', 'alt'].map((a) => el.getAttribute(a)));
  return [doc.title, doc.body.textContent, ...attrs];
}

test('choosing a language switches in place: the pack loads when first needed, and Chinese comes back exactly', async () => {
  await withPage({ languages: ['en-US'], storage: { lang: 'zh' } }, async (p) => {
    const choose = async (v) => {
      const sel = p.doc.getElementById('st-lang');
      sel.value = v;
      sel.dispatchEvent(new p.win.Event('change', { bubbles: true }));
      await p.flush();
    };
    p.run('go("settings")');
    await p.flush();
    const zh = shown(p.doc);
    assert.equal(p.get('typeof I18N_DICT'), 'undefined'); // Chinese needs no pack
    p.run('window.__samePage = true');

    await choose('en');
    assert.equal(p.get('LANG'), 'en');
    assert.equal(p.win.localStorage.getItem('lang'), 'en');
    assert.equal(p.doc.documentElement.lang, 'en');
    assert.deepEqual(hanLeft(p.doc), []);
    assert.equal(p.doc.querySelector('#nav-settings .lbl').textContent, 'Settings');
    assert.equal(p.doc.getElementById('st-lang').options[0].textContent, 'Follow system (English)');
    assert.equal(p.doc.getElementById('st-lang').value, 'en');

    await choose('ja');
    assert.equal(p.doc.querySelector('#nav-settings .lbl').textContent, '設定');
    p.run('go("models")'); // a redraw in the new language
    await p.flush();
    assert.equal(p.doc.querySelector('#nav-models').classList.contains('on'), true);
    p.run('go("settings")');
    await p.flush();

    await choose('zh');
    assert.equal(p.get('LANG'), 'zh');
    assert.equal(p.doc.documentElement.lang, 'zh-CN');
    assert.deepEqual(shown(p.doc), zh);
    assert.equal(p.doc.getElementById('st-lang').options[0].textContent, '跟随系统（English）');

    await choose('zh-TW');
    assert.equal(p.doc.querySelector('#nav-settings .lbl').textContent, '設定');
    assert.equal(p.doc.querySelector('#dropMask .drop-box').textContent, '鬆開滑鼠，把檔案發給模型');

    await choose('auto'); // the system's language, and nothing stored
    assert.equal(p.win.localStorage.getItem('lang'), null);
    assert.equal(p.get('LANG_PREF'), 'auto');
    assert.equal(p.get('LANG'), 'en');
    assert.deepEqual(hanLeft(p.doc), []);
    assert.equal(p.get('window.__samePage'), true); // never reloaded
  });
});

test('the folded side bar\'s tooltips follow a switch of language, whichever language folded it', async () => {
  const tips = (doc) => ['overview', 'models', 'settings'].map((id) => doc.getElementById('nav-' + id).title);
  await withPage({ languages: ['en-US'] }, async (p) => {
    p.run('toggleSide();'); // folded in English
    await p.flush();
    assert.deepEqual(tips(p.doc), ['Overview', 'Models', 'Settings']);
    await p.win.setLang('ja');
    assert.deepEqual(tips(p.doc), ['概要', 'モデル', '設定']);
    await p.win.setLang('ko');
    p.run('toggleSide(); toggleSide();'); // folded again in Korean
    await p.flush();
    await p.win.setLang('zh');
    for (const b of p.doc.querySelectorAll('.nav .nav-btn')) assert.equal(b.title, b.querySelector('.lbl').textContent);
    await p.win.setLang('en');
    assert.deepEqual(tips(p.doc), ['Overview', 'Models', 'Settings']);
  });
});

test('the observer looks only at what changed: added nodes, changed texts and attributes', async () => {
  const rows = [...ROWS, ['新对话', 'New chat', '新しいチャット', '새 대화']];
  const body = '<ul id="list">' + '<li title="下载">下载</li>'.repeat(300) + '</ul>' +
    '<div class="chat-items"><div class="chat-item"><span class="t" id="t1">新对话</span></div><div class="chat-item"><span class="t" id="t2">中文</span></div></div>' +
    '<div class="msg user"><div class="bubble" id="bubble">下载</div></div><div class="md" id="md"></div>';
  const p = i18nAlone({ rows, body });
  p.doc.dispatchEvent(new p.win.Event('DOMContentLoaded'));
  const $ = (id) => p.doc.getElementById(id);
  const visited = () => p.win.__i18n.observerStats().visited;
  assert.equal($('list').lastChild.textContent, 'Download');
  assert.equal($('t1').textContent, 'New chat'); // the default name of a new chat
  assert.equal($('t2').textContent, '中文'); // a user's title

  const v0 = visited();
  const li = p.doc.createElement('li');
  li.innerHTML = '<b>取消</b>';
  $('list').append(li);
  await flush(p.win);
  assert.equal(li.textContent, 'Cancel');
  assert.ok(visited() - v0 <= 4, `one added row, ${visited() - v0} nodes visited`);

  // Changes to what is there: a text, an attribute; not in user content.
  const first = $('list').firstChild;
  first.firstChild.nodeValue = '取消';
  first.setAttribute('title', '中文');
  $('bubble').setAttribute('title', '取消');
  $('bubble').firstChild.nodeValue = '取消';
  // Added and taken away again before the observer's turn.
  const gone = p.doc.createElement('p');
  gone.textContent = '下载';
  p.doc.body.append(gone);
  gone.remove();
  // In an answer only a code block's toolbar is the page's own.
  $('md').innerHTML = '<p>下载</p><div class="code-block"><div class="code-head"><button>复制下载</button><button title="下载">取消</button></div><pre><code>下载</code></pre></div>';
  await flush(p.win);
  assert.equal(first.textContent, 'Cancel');
  assert.equal(first.title, 'Chinese');
  assert.equal($('bubble').title, '取消');
  assert.equal($('bubble').textContent, '取消');
  assert.equal(gone.textContent, '下载');
  assert.equal($('md').querySelector('p').textContent, '下载');
  assert.equal($('md').querySelector('code').textContent, '下载');
  assert.deepEqual([...$('md').querySelectorAll('button')].map((b) => [b.textContent, b.title]), [['复制 Download', ''], ['Cancel', 'Download']]);

  // Back to Chinese: every translated text and attribute shows its source
  // again, including the new chat's name; then English once more.
  await p.win.setLang('zh');
  assert.equal(first.textContent, '取消');
  assert.equal(first.title, '中文');
  assert.equal($('list').lastChild.previousSibling.title, '下载');
  assert.equal($('t1').textContent, '新对话');
  assert.deepEqual([...$('md').querySelectorAll('button')].map((b) => [b.textContent, b.title]), [['复制下载', ''], ['取消', '下载']]);
  assert.equal(p.doc.title, '下载');
  p.win.alert('下载');
  await p.win.setLang('en');
  assert.equal($('t1').textContent, 'New chat');
  assert.equal(first.title, 'Chinese');
  assert.equal(p.doc.title, 'Download');
  p.win.alert('下载');
  assert.deepEqual(p.shown, [['alert', '下载'], ['alert', 'Download']]);
  // In Chinese nothing watches: a change stays as written.
  await p.win.setLang('zh');
  first.setAttribute('title', '下载');
  await flush(p.win);
  assert.equal(first.title, '下载');
  p.close();
});

test('theme: the preference sets data-theme and the window frame; "auto" follows the desktop', async () => {
  const themeCalls = (p) => p.calls.filter((c) => c.name === 'set_window_theme').map((c) => c.args.theme);
  await withPage({ prefersDark: true }, async (p) => {
    const root = p.doc.documentElement;
    assert.equal(root.dataset.theme, 'dark'); // auto with a dark desktop, before the body
    assert.deepEqual(themeCalls(p), ['auto']);
    p.setSystemDark(false);
    assert.equal(root.dataset.theme, 'light');
    p.run('go("settings")');
    await p.flush();
    const sel = p.doc.getElementById('st-theme');
    assert.equal(sel.value, 'auto');
    assert.deepEqual([...sel.options].map((o) => [o.value, o.textContent]), [['auto', '跟随系统'], ['light', '浅色'], ['dark', '深色']]);
    sel.value = 'dark';
    sel.dispatchEvent(new p.win.Event('change', { bubbles: true }));
    assert.equal(root.dataset.theme, 'dark');
    assert.equal(p.win.localStorage.getItem('theme'), 'dark');
    assert.equal(themeCalls(p).at(-1), 'dark');
    p.setSystemDark(false); // a fixed choice ignores the desktop
    assert.equal(root.dataset.theme, 'dark');
    p.run('setTheme("auto")');
    assert.equal(p.win.localStorage.getItem('theme'), null);
    assert.equal(root.dataset.theme, 'light');
    assert.equal(themeCalls(p).at(-1), 'auto');
  });
  // A failing or missing frame command is ignored.
  await withPage({ storage: { theme: 'light' }, prefersDark: true, commands: {} , start: false }, async (p) => {
    assert.equal(p.doc.documentElement.dataset.theme, 'light');
  });
});

test('a sentence that another element continues keeps a space after its stop in English, none in Japanese', async () => {
  const rows = [
    ['只对这个模型生效。', 'Applies to this model only.', 'このモデルにだけ適用されます。', '이 모델에만 적용됩니다.'],
    ['重新启动模型后生效。', 'Takes effect after restarting the model.', 'モデルを再起動すると反映されます。', '모델을 다시 시작하면 적용됩니다.'],
  ];
  const body = '<div id="a">只对这个模型生效。<b>重新启动模型后生效。</b></div>' +
    '<div id="b"><b>只对这个模型生效。</b>重新启动模型后生效。</div><p id="c">只对这个模型生效。</p>' +
    '<div id="d">只对这个模型生效。<br>重新启动模型后生效。</div>';
  const cases = [
    ['en', 'Applies to this model only. Takes effect after restarting the model.'],
    ['ja', 'このモデルにだけ適用されます。モデルを再起動すると反映されます。'],
  ];
  for (const [lang, joined] of cases) {
    const p = i18nAlone({ lang, rows, body });
    p.doc.dispatchEvent(new p.win.Event('DOMContentLoaded'));
    const $ = (id) => p.doc.getElementById(id);
    assert.equal($('a').textContent, joined, lang);
    assert.equal($('b').textContent, joined, lang);
    // Nothing follows: no space added; a line break needs none.
    assert.equal($('c').textContent, rows[0][lang === 'en' ? 1 : 2], lang);
    assert.equal($('d').firstChild.nodeValue, rows[0][lang === 'en' ? 1 : 2], lang);
    // Back in Chinese every text is its source again.
    await p.win.setLang('zh');
    assert.equal($('a').textContent, '只对这个模型生效。重新启动模型后生效。', lang);
    assert.equal($('b').textContent, '只对这个模型生效。重新启动模型后生效。', lang);
    p.close();
  }
});

// The system's own words for a failed call ("Permission denied (os error
// 13)") read in the page's language; the number stays.
test('system errors read in plain words in every language of the page', async () => {
  const errors = [
    '对话没能保存：Permission denied (os error 13)',
    '对话没能保存：No space left on device (os error 28)',
    '握手失败：发不出去（程序可能已经退出）：Broken pipe (os error 32)',
    // A number without plain words of its own stays as the system said it.
    '对话没能保存：Exchange full (os error 54)',
  ];
  const want = {
    zh: ['对话没能保存：没有权限（os error 13）', '对话没能保存：磁盘空间不足（os error 28）',
      '握手失败：发不出去（程序可能已经退出）：对方已经关闭了连接（os error 32）', '对话没能保存：Exchange full (os error 54)'],
    en: ['Could not save the chat: Permission denied (os error 13)', 'Could not save the chat: No space left on device (os error 28)',
      'Handshake failed: Could not send (the program may have exited): Broken pipe (os error 32)', 'Could not save the chat: Exchange full (os error 54)'],
    ja: ['チャットを保存できませんでした：権限がありません（os error 13）', 'チャットを保存できませんでした：ディスクの空き容量が足りません（os error 28）',
      'ハンドシェイクに失敗しました：送信できません（プログラムが終了した可能性があります）：相手側が接続を閉じました（os error 32）',
      'チャットを保存できませんでした：Exchange full (os error 54)'],
    ko: ['대화를 저장하지 못했습니다: 권한이 없습니다 (os error 13)', '대화를 저장하지 못했습니다: 디스크 공간이 부족합니다 (os error 28)',
      '핸드셰이크 실패: 보낼 수 없습니다(프로그램이 종료되었을 수 있습니다): 상대방이 연결을 닫았습니다 (os error 32)',
      '대화를 저장하지 못했습니다: Exchange full (os error 54)'],
    'zh-TW': ['對話沒能儲存：沒有許可權（os error 13）', null, null, null],
  };
  for (const [lang, texts] of Object.entries(want)) {
    await withPage({ languages: [lang === 'zh' ? 'zh-CN' : lang === 'zh-TW' ? 'zh-TW' : lang] }, async (p) => {
      for (let i = 0; i < errors.length; i++) {
        // As a command's error reaches a notice, and as an MCP server's error.
        p.run(`toast(errText(${JSON.stringify(errors[i])}))`);
        const box = p.doc.createElement('div');
        p.doc.body.appendChild(box);
        box.innerHTML = p.get('mcpServerHtml')({ name: 'x', kind: 'stdio', state: 'error', error: errors[i], tools: [], log: ['[Sarvenix] ' + errors[i]] });
        await p.flush();
        const logLine = box.querySelector('.mcp-log pre').textContent.replace(/^\[Sarvenix\] /, '');
        for (const shown of [p.doc.getElementById('toast').textContent, box.querySelector('.mcp-err').textContent, logLine]) {
          if (texts[i]) assert.equal(shown, texts[i], `${lang}: ${errors[i]}`);
          if (i < 3 && lang !== 'en') assert.doesNotMatch(shown, /Permission denied|No space|Broken pipe/, `${lang}: ${shown}`);
        }
        box.remove();
      }
      // A download that failed on a full disk.
      if (lang === 'zh') {
        const card = p.get('dlHtml')({ status: 'error', message: '写入文件失败：No space left on device (os error 28)' });
        assert.match(card, /写入文件失败：磁盘空间不足（os error 28）/);
      }
      // One that keeps the part says so.
      const kept = {
        zh: '写入失败：磁盘空间不足（os error 28）（硬盘空间够吗？）。已下载的部分会保留，稍后再点下载会接着下',
        en: 'Write failed: No space left on device (os error 28) (is there enough disk space?). What was downloaded is kept; click Download again later to resume',
        ja: '書き込みに失敗しました：ディスクの空き容量が足りません（os error 28）（ディスクの空き容量は足りていますか？）。ダウンロード済みの部分は保持されるので、後でもう一度ダウンロードを押すと続きから再開します',
        ko: '쓰기 실패: 디스크 공간이 부족합니다 (os error 28)(디스크 공간이 충분한가요?). 이미 받은 부분은 남겨 두므로 나중에 다운로드를 다시 누르면 이어서 받습니다',
      }[lang];
      if (kept) {
        const card = p.doc.createElement('div');
        p.doc.body.appendChild(card);
        card.innerHTML = p.get('dlHtml')({ status: 'error', message: '写入失败：No space left on device (os error 28)（硬盘空间够吗？）。已下载的部分会保留，稍后再点下载会接着下' });
        await p.flush();
        assert.equal(card.querySelector('.dl-msg').textContent, kept, lang);
        card.remove();
      }
    });
  }
});

// Traditional Chinese comes from a converter whose tables take "是只" for a
// measure word ("是隻") and have no Taiwan word for read-only: the page's
// own fixes, with only those phrases changed.
test('Traditional Chinese says 唯讀 for read-only, and leaves "only reads" and the words around it as converted', async () => {
  await withPage({ languages: ['zh-TW'] }, async (p) => {
    p.run(`toast(errText('对话没能保存：Read-only file system (os error 30)'))`);
    await p.flush();
    assert.equal(p.toastText(), '對話沒能儲存：磁碟是唯讀的（os error 30）');
    const tr = (t) => p.get('tr')(t);
    assert.equal(tr('每 2 秒刷新一次，曲线是最近 2 分钟。只读取系统信息，不会改动任何设置。'), '每 2 秒重新整理一次，曲線是最近 2 分鐘。只讀取系統資訊，不會改動任何設定。');
    assert.equal(tr('认出 3 个主体模型、2 个配套文件、1 个 LoRA（只读，不会改动）。'), '認出 3 個主體模型、2 個配套檔案、1 個 LoRA（唯讀，不會改動）。');
    assert.equal(tr('设置'), '設定');
  });
});

// A file that could not be attached is named with what is wrong with it and
// what to do, all in the page's language: the loader's words reach the
// dictionary though the name stands before them.
test('files that could not be attached say why in the page\'s language', async () => {
  const errors = [
    '找不到这个文件，它可能已被移动、改名或删除',
    '这是一个文件夹，不是文件；请打开文件夹，选其中的文件',
    '图片已损坏或不完整，打不开；请用看图软件重新保存一份后再试',
    '这不是能打开的图片，只支持 PNG、JPEG、WebP、GIF 和 BMP；请另存为其中一种后再试',
    '打不开：Input/output error (os error 5)',
  ];
  const want = {
    en: [
      'Could not attach \u2068nope.txt\u2069: The file is not there; it may have been moved, renamed or deleted',
      'Could not attach \u2068nope.txt\u2069: This is a folder, not a file; open the folder and choose the files in it',
      'Could not attach \u2068nope.txt\u2069: The picture is damaged or incomplete and cannot be opened; save it again in a picture viewer and try again',
      'Could not attach \u2068nope.txt\u2069: This is not a picture that can be opened; only PNG, JPEG, WebP, GIF and BMP are supported. Save it in one of these formats and try again',
      'Could not attach \u2068nope.txt\u2069: Cannot open: Input/output error (os error 5)',
    ],
    ja: [
      '\u2068nope.txt\u2069 を添付できませんでした：ファイルが見つかりません。移動、名前の変更、または削除された可能性があります',
      '\u2068nope.txt\u2069 を添付できませんでした：これはファイルではなくフォルダーです。フォルダーを開いて中のファイルを選んでください',
      '\u2068nope.txt\u2069 を添付できませんでした：画像が壊れているか不完全なため開けません。画像ビューアーで保存し直してからもう一度お試しください',
      '\u2068nope.txt\u2069 を添付できませんでした：開ける画像ではありません。対応しているのは PNG、JPEG、WebP、GIF、BMP だけです。いずれかの形式で保存してからもう一度お試しください',
      '\u2068nope.txt\u2069 を添付できませんでした：開けません：ディスクの読み書き中にエラーが起きました（os error 5）',
    ],
  };
  for (const [lang, texts] of Object.entries(want)) {
    await withPage({ languages: [lang] }, async (p) => {
      for (let i = 0; i < errors.length; i++) {
        await p.run(`addAttachments([{ name: 'nope.txt', path: '/h/nope.txt', kind: '', data: '', error: ${JSON.stringify(errors[i])} }])`);
        await p.flush();
        assert.equal(p.doc.getElementById('toast').textContent, texts[i], `${lang}: ${errors[i]}`);
      }
    });
  }
});

// A download that failed on every line names each line and what it answered:
// in the box where the download was and in its toast, every line's name is in
// the page's language as the progress line shows it.
test('a failure on every line reads whole in the page\'s language, names of the lines included', async () => {
  const msg = '所有线路都下载失败：官方源：服务器响应超时（HTTP 408）；高速下载 · 线路1 · 指定服务器：连接超时；' +
    '高速下载 · 线路1：没有找到这个文件（HTTP 404）；高速下载 · 线路2：这条线路现在给不了这个文件（HTTP 400）。已下载的部分会保留，稍后再点下载会接着下';
  const want = {
    en: 'The download failed on every line: Official source: The server timed out (HTTP 408); ' +
      'Fast download · Line1 · chosen server: Connection timed out; Fast download · Line1: File not found (HTTP 404); ' +
      'Fast download · Line2: This line cannot give the file right now (HTTP 400). What was downloaded is kept; click Download again later to resume',
    ja: 'すべての回線でダウンロードに失敗しました：公式ソース：サーバーの応答がタイムアウトしました（HTTP 408）；' +
      '高速ダウンロード · 回線1 · 指定サーバー：接続がタイムアウトしました；高速ダウンロード · 回線1：ファイルが見つかりません（HTTP 404）；' +
      '高速ダウンロード · 回線2：この回線は今このファイルを提供できません（HTTP 400）。ダウンロード済みの部分は保持されるので、後でもう一度ダウンロードを押すと続きから再開します',
  };
  for (const languages of [['en-US'], ['ja-JP']]) {
    await withPage({ languages, commands: { download_model: () => Promise.reject(msg) } }, async (p) => {
      const lang = p.get('LANG');
      const slot = p.doc.createElement('div');
      p.doc.body.appendChild(slot);
      slot.innerHTML = p.get('dlHtml')({ id: 'd', status: 'error', message: msg });
      await p.flush();
      assert.equal(slot.querySelector('.dl-msg').textContent, want[lang]);
      // The toast shows the same words.
      await p.get('startModelDownload')('org/m', 'Q4_K_M', false);
      await p.flush();
      assert.equal(p.doc.querySelector('#toast').textContent, want[lang]);
      assert.doesNotMatch(p.doc.querySelector('#toast').textContent, /线路/);
    });
  }
});

// Clauses in a row, each a sentence of the page's own, are translated each on
// its own; a "；" inside what fills a placeholder (a folder's or a tool's name)
// is no such row, and the sentence around it stays whole.
test('a "；" splits a text only where each clause is a sentence of the page', () => {
  const p = i18nAlone({
    rows: [
      ['找不到仓库 {0}', 'Repository {0} not found', 'リポジトリ {0} が見つかりません', '저장소 {0}을(를) 찾을 수 없습니다'],
      ['暂时保存到：{0}', 'Saved to {0} for now', '一時的に {0} に保存しました', '임시로 {0}에 저장했습니다'],
      ['官方源：{0}', 'Official source: {0}', '公式ソース：{0}', '공식 소스: {0}'],
      ['高速下载 · {0}：{1}', 'Fast download · {0}: {1}', '高速ダウンロード · {0}：{1}', '고속 다운로드 · {0}: {1}'],
      ['没有找到这个文件（HTTP {0}）', 'File not found (HTTP {0})', 'ファイルが見つかりません（HTTP {0}）', '파일을 찾을 수 없습니다(HTTP {0})'],
    ],
  });
  try {
    const cases = [
      ['找不到仓库 资料；备份', 'Repository 资料; 备份 not found'],
      ['暂时保存到：/home/u/作品；旧', 'Saved to /home/u/作品; 旧 for now'],
      ['官方源：没有找到这个文件（HTTP 404）；高速下载 · 线路1：没有找到这个文件（HTTP 404）',
        'Official source: File not found (HTTP 404); Fast download · 线路1: File not found (HTTP 404)'],
    ];
    assert.deepEqual(cases.map(([text]) => p.tr(text)), cases.map(([, want]) => want));
  } finally {
    p.close();
  }
});
