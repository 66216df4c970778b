// The same figures in the real window (WebKitGTK under Xvfb):
// - the language switch with the Models page showing 200 catalog rows: from
//   choosing the language to every text of the page translated (and a frame
//   asked for), to English and back to Chinese; the first switch to English,
//   which loads the dictionary, is shown apart;
// - a streamed answer of 20,000 characters in 2,000 redraws of its box, with
//   English on versus Chinese (runs alternate between the two), and what the
//   translation observer itself took per redraw.
// Run: SARVENIX_BIN=build/sarvenix node bench/i18n/window.mjs
import { Session } from '../../tests/e2e/harness.mjs';

const RUNS = 7;
const median = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];

// Runs in the page: 200 catalog rows on the Models page.
const MODELS_200 = `
  const GIB = 1024 ** 3;
  const descs = ['MoE 模型，每次只激活 3B，速度非常快，编程强，能看图', '稠密模型，长文写作和复杂推理，能看图', '小巧全能，8G 显存流畅，能看图'];
  const tags = [['对话', '编程'], ['看图', '推理'], ['对话']];
  S.catalog = Array.from({ length: 200 }, (_, i) => ({ rec: { model: { id: 'm' + i, name: 'Model-' + i, org: 'Org', repo: 'o/m' + i,
    release: '2026-03', desc: descs[i % 3], tags: tags[i % 3], params_b: 8, vision: i % 3 === 1, quants: ['Q4_K_M', 'Q8_0'], size_gb: {} },
    quant: 'Q4_K_M', bytes: 5 * GIB, plan: { tier: 'fast', tier_label: '流畅', gpu_bytes: 5 * GIB, ram_bytes: 0, disk_bytes: 0, est_tps: 40 } },
    installed_path: null }));
  go('models');
  return document.querySelectorAll('.crow').length;`;

// Runs in the page: the switch, timed; then whether any page text is left in
// Chinese (English) or the page reads exactly as before (Chinese).
const SWITCH = `
  const t0 = performance.now();
  await setLang(arguments[0]);
  await new Promise((r) => requestAnimationFrame(() => r()));
  const ms = performance.now() - t0;
  const han = /[\\u3400-\\u9fff]/;
  let left = 0;
  const w = document.createTreeWalker(document.getElementById('main'), NodeFilter.SHOW_TEXT);
  for (let n = w.nextNode(); n; n = w.nextNode()) if (han.test(n.nodeValue) && !n.parentElement.closest('[data-noi18n]')) left++;
  return { ms, ok: LANG === 'zh' ? document.body.textContent === window.__zhText : left === 0 };`;

const STREAM = `
  go('chat');
  const holder = document.createElement('div');
  holder.className = 'msg ai';
  holder.innerHTML = '<div class="ai-box" id="msg-bench"></div>';
  (document.getElementById('msgs') || document.getElementById('main')).append(holder);
  const box = holder.firstChild;
  const para = '模型在本机运行，回答会一段一段地出现。这里有一些中文说明文字，也有 English words 和数字 12345。\\n\\n';
  const code = '\`\`\`python\\nfor i in range(10):\\n    print(i)  # 打印\\n\`\`\`\\n\\n';
  let text = '';
  while (text.length < 20000) text += para + (text.length % 3000 < 200 ? code : '');
  text = text.slice(0, 20000);
  const obs0 = __i18n.observerStats().ms;
  const t0 = performance.now();
  for (let k = 1; k <= 2000; k++) {
    box.innerHTML = renderAiMessage({ role: 'assistant', content: text.slice(0, Math.round(k * 10)), done: k === 2000 }, 0);
    await Promise.resolve();
  }
  const ms = performance.now() - t0;
  const bar = box.querySelector('.code-head').textContent;
  holder.remove();
  return { ms, obs: __i18n.observerStats().ms - obs0, bar };`;

const s = await Session.start({ width: 1280, height: 800 });
try {
  await s.exec('localStorage.setItem("lang", "zh"); window.__old = true; location.reload();');
  await s.waitFor('!window.__old && typeof S === "object" && document.readyState === "complete"', 15000);
  const rows = await s.exec(MODELS_200);
  await new Promise((r) => setTimeout(r, 500)); // the local list arrives and is drawn
  await s.exec('window.__zhText = document.body.textContent;');
  const first = await s.execAsync(SWITCH, ['en']);
  const sw = { en: [], zh: [] };
  let ok = first.ok;
  for (let i = 0; i < RUNS; i++) {
    for (const lang of ['zh', 'en']) {
      const r = await s.execAsync(SWITCH, [lang]);
      sw[lang].push(r.ms);
      ok = ok && r.ok;
    }
  }
  const f = (v) => v.toFixed(1);
  console.log(`language switch in place, Models page with ${rows} rows, choice to every text translated (median of ${RUNS}):`);
  console.log(`  to English ${f(median(sw.en))} ms (first switch, loading the dictionary, ${f(first.ms)} ms); back to Chinese ${f(median(sw.zh))} ms; texts right: ${ok}`);

  const st = { en: [], zh: [] };
  const obs = [];
  let bar = '';
  for (let i = 0; i < RUNS; i++) {
    for (const lang of ['zh', 'en']) {
      await s.execAsync(SWITCH, [lang]);
      const r = await s.execAsync(STREAM);
      st[lang].push(r.ms);
      if (lang === 'en') {
        obs.push(r.obs);
        bar = r.bar;
      }
    }
  }
  const en = median(st.en);
  const zh = median(st.zh);
  console.log(`streamed answer in the window, 20,000 characters in 2,000 redraws (median of ${RUNS}, runs alternating):`);
  console.log(`  Chinese ${f(zh)} ms, English ${f(en)} ms: ${(en / zh).toFixed(2)}x; the observer itself ${(median(obs) / 2000).toFixed(3)} ms per redraw (code toolbar: "${bar}")`);
} finally {
  await s.close();
}
