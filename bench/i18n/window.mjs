// The same figures in the real window (WebKitGTK under Xvfb):
// - the language switch: from choosing English in Settings (which stores the
//   choice and reloads the page) to the Models page with 200 catalog rows
//   drawn and every text translated, beside the same switch to Chinese;
// - a streamed answer of 20,000 characters in 2,000 redraws of its box, with
//   English on versus Chinese.
// Run: SARVENIX_BIN=build/sarvenix node bench/i18n/window.mjs
import { Session } from '../../tests/e2e/harness.mjs';

const RUNS = 5;
const median = (a) => a.slice().sort((x, y) => x - y)[Math.floor(a.length / 2)];

// Runs in the page: 200 catalog rows, then the Models page; resolves when no
// page text is left in Chinese (or at once for Chinese), with the time since
// the choice was made (kept across the reload in sessionStorage).
const MODELS_200 = `
  const GIB = 1024 ** 3;
  const descs = ['MoE 模型，每次只激活 3B，速度非常快，编程强，能看图', '稠密模型，长文写作和复杂推理，能看图', '小巧全能，8G 显存流畅，能看图'];
  const tags = [['对话', '编程'], ['看图', '推理'], ['对话']];
  S.catalog = Array.from({ length: 200 }, (_, i) => ({ rec: { model: { id: 'm' + i, name: 'Model-' + i, org: 'Org', repo: 'o/m' + i,
    release: '2026-03', desc: descs[i % 3], tags: tags[i % 3], params_b: 8, vision: i % 3 === 1, quants: ['Q4_K_M', 'Q8_0'], size_gb: {} },
    quant: 'Q4_K_M', bytes: 5 * GIB, plan: { tier: 'fast', tier_label: '流畅', gpu_bytes: 5 * GIB, ram_bytes: 0, disk_bytes: 0, est_tps: 40 } },
    installed_path: null }));
  go('models');
  const han = /[\\u3400-\\u9fff]/;
  const left = () => { const w = document.createTreeWalker(document.getElementById('main'), NodeFilter.SHOW_TEXT);
    for (let n = w.nextNode(); n; n = w.nextNode()) if (han.test(n.nodeValue) && !n.parentElement.closest('[data-noi18n]')) return true; return false; };
  if (LANG !== 'zh') while (left()) await new Promise((r) => setTimeout(r, 0));
  await new Promise((r) => requestAnimationFrame(() => r()));
  return { ms: Date.now() - Number(sessionStorage.getItem('chosen')), rows: document.querySelectorAll('.crow').length };`;

async function switchTo(s, lang) {
  await s.exec('go("settings")');
  await s.exec(`sessionStorage.setItem("chosen", String(Date.now())); window.__old = true;
    const sel = document.getElementById("st-lang"); sel.value = arguments[0]; sel.dispatchEvent(new Event("change", { bubbles: true }));`, [lang]);
  await s.waitFor('!window.__old && typeof S === "object" && document.readyState === "complete"', 15000);
  return s.execAsync(MODELS_200);
}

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
  const t0 = performance.now();
  for (let k = 1; k <= 2000; k++) {
    box.innerHTML = renderAiMessage({ role: 'assistant', content: text.slice(0, Math.round(k * 10)), done: k === 2000 }, 0);
    await Promise.resolve();
  }
  const ms = performance.now() - t0;
  holder.remove();
  return ms;`;

const s = await Session.start({ width: 1280, height: 800 });
try {
  const sw = { en: [], zh: [] };
  let rows = 0;
  for (let i = 0; i < RUNS; i++) {
    for (const lang of ['en', 'zh']) {
      const r = await switchTo(s, lang);
      sw[lang].push(r.ms);
      rows = r.rows;
    }
  }
  console.log(`language switch in the window, choice to Models page with ${rows} rows translated (median of ${RUNS}):`);
  console.log(`  to English ${median(sw.en)} ms; to Chinese (no translation) ${median(sw.zh)} ms`);
  const st = { en: [], zh: [] };
  for (const lang of ['zh', 'en']) {
    await switchTo(s, lang);
    for (let i = 0; i < RUNS; i++) st[lang].push(await s.execAsync(STREAM));
  }
  const en = median(st.en);
  const zh = median(st.zh);
  console.log(`streamed answer in the window, 20,000 characters in 2,000 redraws (median of ${RUNS}):`);
  console.log(`  Chinese ${zh.toFixed(1)} ms, English ${en.toFixed(1)} ms: ${(en / zh).toFixed(2)}x`);
} finally {
  await s.close();
}
