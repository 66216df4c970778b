// Every Chinese text of the page code and of the native side's messages has a
// row in the dictionary, with all three translations keeping its placeholders;
// and the generator finds texts the way the page shows them.
import test from 'node:test';
import assert from 'node:assert/strict';
import vm from 'node:vm';
import { readUi } from './load.mjs';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { collect, jsLiterals, textsOfLiteral, cppTexts } from '../../scripts/i18n/extract.mjs';

function dictionary() {
  const ctx = vm.createContext({});
  vm.runInContext(readUi('i18n-dict.js'), ctx);
  return vm.runInContext('I18N_DICT', ctx);
}

const placeholders = (s) => (String(s).match(/\{\d+\}/g) || []).sort().join(' ');
const HAN = /[\u3400-\u9fff]/;

test('every Chinese text of the page and of the native messages has a translated dictionary row', () => {
  const d = dictionary();
  assert.ok(d.k.length === d.en.length && d.k.length === d.ja.length && d.k.length === d.ko.length);
  const rows = new Map();
  d.k.forEach((k, i) => {
    if (!rows.has(k)) rows.set(k, [d.en[i], d.ja[i], d.ko[i]]);
  });
  const missing = [];
  const broken = [];
  for (const [text, files] of collect()) {
    const r = rows.get(text);
    if (!r || r.some((t) => !String(t || '').trim())) {
      missing.push(`    ${JSON.stringify([text, ...(r || ['', '', ''])])}, // ${[...files].join(' ')}`);
      continue;
    }
    const want = placeholders(text);
    if (r.some((t) => placeholders(t) !== want) || HAN.test(r[0])) broken.push(JSON.stringify([text, ...r]));
  }
  assert.equal(missing.length, 0,
    `${missing.length} texts have no translation; add these rows to ui/i18n-dict.js and fill them in:\n${missing.join('\n')}`);
  assert.equal(broken.length, 0, `rows whose translations lose placeholders or keep Chinese in English:\n${broken.join('\n')}`);
});

// Chinese needs no space after a stop; English and Korean do. A row whose
// source runs a stop straight into a placeholder reads "memory.Wan models"
// unless its translation puts the space there.
test('a stop that a placeholder follows keeps its space in English and Korean', () => {
  const d = dictionary();
  const glued = [];
  d.k.forEach((k, i) => {
    for (const m of String(k).matchAll(/[。！？；：](\{\d+\})/g)) {
      for (const v of [d.en[i], d.ko[i]]) {
        const at = String(v).indexOf(m[1]);
        if (at > 0 && /[.!?;:]/.test(v[at - 1])) glued.push(JSON.stringify(v));
      }
    }
  });
  assert.deepEqual(glued, []);
  // A Chinese verb and noun written alike in English ("建模" next to "模型").
  assert.deepEqual(Array.from(d.en).filter((v) => /\b([A-Za-z]+) \1\b/i.test(v)), [], 'a word written twice in a row');
});

test('the generator: literals become the texts the document will hold', () => {
  const texts = (src) => jsLiterals(src).flatMap((l) => textsOfLiteral(l.text));
  const cases = [
    ["toast('已保存')", ['已保存']],
    ['const a = `已导入：${esc(name)}`;', ['已导入：{0}']],
    ["x = '删除「' + esc(n) + '」？';", ['删除「{0}」？']],
    ["x = '错误：' + e;", ['错误：{0}']],
    ["x = '已保存' + '，重新启动后生效';", ['已保存，重新启动后生效']],
    ['h = `<div class="a" title="全屏（F11）"><b>${n} 个</b> 文件</div>`;', ['全屏（F11）', '{0} 个', '文件']],
    ["h = '<label' + (on ? ' checked' : '') + '> 思考模式</label>';", ['思考模式']],
    ['h = `${ok ? `<span>完成</span>` : "出错"}`;', ['完成', '出错']],
    ["// 注释里的文字\nconst re = /[\\u4e00-\\u9fff]/; /* 也不算 */ x = '算'", ['算']],
    ["t = '第一行\\n第二行'", ['第一行', '第二行']],
    ["fill('将自动下载 {} 版本。', tag)", ['将自动下载 {0} 版本。']],
    ['no = "English only"', []],
    // Pieces joined at run time are checked as the one text the page shows:
    // a chosen word is a value in its place (and a text of its own).
    ["s = 'Flash Attention ' + (fa ? '开' : '关') + ' · 投机解码 ' + (sp ? '开' : '关');",
      ['Flash Attention {0} · 投机解码 {1}', '开', '关', '开', '关']],
    ["h = '<div>' + esc(stage) + (running ? ' · 已用 ' + esc(fmtDur(t)) : '') + '</div>';", ['{0} · 已用 {1}']],
    ["t = d.getFullYear() + '（星期' + '日一二三四五六'[d.getDay()] + '）';", ['{0}（星期{1}）']],
    ["h = '生效。' + (run ? '<b>重启后生效。</b>' : '') + '</div>';", ['生效。', '重启后生效。']],
  ];
  for (const [src, want] of cases) assert.deepEqual(texts(src), want, src);
  const cpp = [
    ['return std::unexpected("读取失败：" + e.what());', ['读取失败：{0}']],
    ['fill("显存放不下，{} GB 放显卡、{} GB 放内存", a, b); // 注释', ['显存放不下，{0} GB 放显卡、{1} GB 放内存']],
    ['const char* k = R"({"desc": "能看图", "n": 1})";', ['能看图']],
    ["char c = '\"'; auto s = \"下载\";", ['下载']],
    ['note(std::string("[启动器] 已开启：") + (k == "mtp" ? "多词预测" : "重复内容") + "，一样");',
      ['[启动器] 已开启：{0}，一样', '多词预测', '重复内容']],
  ];
  for (const [src, want] of cpp) assert.deepEqual(cppTexts(src), want, src);
});

test('the launcher\'s notes are page texts, whole and without their prefix, whatever the not-shown list says', () => {
  const root = mkdtempSync(join(tmpdir(), 'sx-i18n-collect-'));
  try {
    mkdirSync(join(root, 'ui'));
    mkdirSync(join(root, 'src', 'launch'), { recursive: true });
    mkdirSync(join(root, 'scripts', 'i18n'), { recursive: true });
    writeFileSync(join(root, 'ui', 'a.js'), "toast('已保存');\n");
    writeFileSync(join(root, 'src', 'launch', 'start.cpp'),
      'note(ev, std::string("[启动器] 已开启：") + (k ? "甲" : "乙") + "，一样");\nlog("只进日志");\n');
    writeFileSync(join(root, 'scripts', 'i18n', 'not-shown.txt'), '"[启动器] 已开启：{0}，一样"\n"只进日志"\n');
    assert.deepEqual([...collect(root).keys()].sort(),
      ['[启动器] 已开启：{0}，一样', '已开启：{0}，一样', '已保存', '甲', '乙'].sort());
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
});
