// What translation costs the page. Prints:
// - the language switch with the Models page showing 200 catalog rows: the
//   switch in place from Chinese to English (the dictionary already loaded)
//   and back, from choosing to the last text translated; and a fresh page
//   in English to the last text translated, beside the same in Chinese;
// - a streamed chat answer of 20,000 characters in 2,000 updates, each update
//   redrawing the answer's box as the chat does, with English on versus
//   Chinese (the observer looks at every redraw; the answer itself stays as
//   written).
// Run: node bench/i18n/run.mjs  (uses the page-test tools: cd tests/ui && npm ci)
import { performance } from 'node:perf_hooks';
import { loadPage, START_COMMANDS } from '../../tests/ui/load.mjs';

const GIB = 1024 ** 3;
const DESCS = [
  'MoE 模型，每次只激活 3B，速度非常快，编程强，能看图',
  '稠密模型，长文写作和复杂推理，能看图',
  'Google 的 MoE 模型，每次激活 4B，看图和多语言都不错',
  '小巧全能，8G 显存流畅，能看图',
  '低配电脑和纯 CPU 也能流畅对话',
];
const TAGS = [['对话', '编程'], ['看图', '推理'], ['对话']];

function catalog(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const model = {
      id: `m${i}`, name: `Model-${i} ${8 + (i % 40)}B`, org: 'Org · unsloth', repo: `org/m${i}-GGUF`, release: '2026-0' + (1 + (i % 9)),
      desc: DESCS[i % DESCS.length], tags: TAGS[i % TAGS.length], params_b: 8, vision: i % 3 === 1,
      quants: ['Q4_K_M', 'Q8_0', 'UD-Q4_K_XL'], size_gb: {},
    };
    const plan = { tier: 'fast', tier_label: '流畅', gpu_bytes: 5 * GIB, ram_bytes: 0, disk_bytes: 0, est_tps: 40 + (i % 20) };
    out.push({ rec: { model, quant: 'Q4_K_M', bytes: 5 * GIB, plan }, installed_path: null });
  }
  return out;
}

const HAN = /[\u3400-\u9fff]/;
// Chinese left in the page's own texts (outside user content).
function hanLeft(doc) {
  const w = doc.createTreeWalker(doc.getElementById('main'), 4);
  let n = 0;
  for (let t = w.nextNode(); t; t = w.nextNode()) if (HAN.test(t.nodeValue) && !t.parentElement.closest('[data-noi18n],.md-body,.m-user')) n++;
  return n;
}

const median = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];

async function switchOnce(lang) {
  const commands = { ...START_COMMANDS, get_catalog: catalog(200), list_local: [] };
  const t0 = performance.now();
  const p = await loadPage({ commands, storage: { lang } });
  p.run('go("models")');
  await p.flush(2);
  const rows = p.doc.querySelectorAll('.crow').length;
  const t1 = performance.now();
  const left = hanLeft(p.doc);
  p.close();
  return { ms: t1 - t0, rows, left };
}

async function streamOnce(lang) {
  const p = await loadPage({ commands: { ...START_COMMANDS }, storage: { lang } });
  p.run('go("chat")');
  await p.flush(2);
  // The answer's box, as the chat page draws it.
  const holder = p.doc.createElement('div');
  holder.className = 'msg ai';
  holder.innerHTML = '<div class="ai-box" id="msg-bench"></div>';
  (p.doc.getElementById('msgs') || p.doc.getElementById('main')).append(holder);
  const box = holder.firstChild;
  const para = '模型在本机运行，回答会一段一段地出现。这里有一些中文说明文字，也有 English words 和数字 12345。\n\n';
  const code = '```python\nfor i in range(10):\n    print(i)  # 打印\n```\n\n';
  let text = '';
  while (text.length < 20000) text += para + (text.length % 3000 < 200 ? code : '');
  text = text.slice(0, 20000);
  const step = text.length / 2000;
  const t0 = performance.now();
  for (let k = 1; k <= 2000; k++) {
    p.win.__m = { role: 'assistant', content: text.slice(0, Math.round(k * step)), done: k === 2000 };
    box.innerHTML = p.get('renderAiMessage(window.__m, 0)');
    await Promise.resolve(); // the observer's turn, as after each frame
  }
  const ms = performance.now() - t0;
  const bar = box.querySelector('.code-head');
  const barText = bar ? bar.textContent : '';
  const answerKept = box.querySelector('.md').textContent.includes('这里有一些中文说明文字');
  p.close();
  return { ms, barText, answerKept };
}

async function switchInPlace() {
  const commands = { ...START_COMMANDS, get_catalog: catalog(200), list_local: [] };
  const p = await loadPage({ commands, storage: { lang: 'zh' } });
  p.run('go("models")');
  await p.flush(2);
  await p.win.setLang('en'); // loads the dictionary
  await p.win.setLang('zh');
  const ms = { en: [], zh: [] };
  for (let i = 0; i < RUNS; i++) {
    for (const lang of ['en', 'zh']) {
      const t0 = performance.now();
      await p.win.setLang(lang);
      ms[lang].push(performance.now() - t0);
    }
  }
  await p.win.setLang('en');
  const left = hanLeft(p.doc);
  const rows = p.doc.querySelectorAll('.crow').length;
  p.close();
  return { en: median(ms.en), zh: median(ms.zh), left, rows };
}

const RUNS = 5;
const inPlace = await switchInPlace();
console.log(`language switch in place, Models page with ${inPlace.rows} rows, choice to last text translated (median of ${RUNS}, jsdom):`);
console.log(`  to English ${inPlace.en.toFixed(1)} ms (Chinese texts left: ${inPlace.left}); back to Chinese ${inPlace.zh.toFixed(1)} ms`);

const sw = {};
for (const lang of ['zh', 'en']) {
  const r = [];
  let last;
  for (let i = 0; i < RUNS; i++) r.push((last = await switchOnce(lang)).ms);
  sw[lang] = { ms: median(r), rows: last.rows, left: last.left };
}
console.log(`start-up, Models page with ${sw.en.rows} rows, fresh page to last text translated (median of ${RUNS}, jsdom):`);
console.log(`  English ${sw.en.ms.toFixed(1)} ms (Chinese texts left: ${sw.en.left}); Chinese, no translation, ${sw.zh.ms.toFixed(1)} ms; translation adds ${(sw.en.ms - sw.zh.ms).toFixed(1)} ms`);

const st = {};
for (const lang of ['zh', 'en']) {
  const r = [];
  let last;
  for (let i = 0; i < RUNS; i++) r.push((last = await streamOnce(lang)).ms);
  st[lang] = { ms: median(r), bar: last.barText, kept: last.answerKept };
}
console.log(`streamed answer, 20,000 characters in 2,000 redraws (median of ${RUNS}, jsdom):`);
console.log(`  Chinese ${st.zh.ms.toFixed(1)} ms, English ${st.en.ms.toFixed(1)} ms: ${(st.en.ms / st.zh.ms).toFixed(2)}x (code toolbar in English: "${st.en.bar.trim()}", answer kept as written: ${st.en.kept})`);
