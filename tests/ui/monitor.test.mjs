// The Monitor page: polling, history, cards, sparklines, warnings and the
// process table.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage, START_COMMANDS } from './load.mjs';

const GIB = 1024 ** 3;
const plain = (v) => JSON.parse(JSON.stringify(v));

const SAMPLE = {
  cpu: 37.4, cpu_name: 'AMD <Ryzen>', cores: 16, mem_used: 24 * GIB, mem_total: 64 * GIB,
  gpus: [{ name: 'NVIDIA GeForce RTX 4090', util: 63, vram_used: 12 * GIB, vram_total: 24 * GIB, temp: 77.6, power: 301.4, power_limit: 450 }],
  procs: [{ name: '对话模型', cpu: 25, mem: 3 * GIB }],
};

test('sparkline coordinates', async () => {
  await withPage({}, async (p) => {
    const path = (vals) => {
      p.win.__v = vals;
      return p.get('sparkPath(window.__v)');
    };
    assert.equal(path([0, 100]), 'M0.0 58.0 L5.1 2.0');
    assert.equal(path([50, null, 150, -5]), 'M0.0 30.0 M10.2 2.0 L15.3 58.0');
    assert.equal(path([null, null]), '');
    const full = Array.from({ length: 60 }, () => 25);
    assert.match(path(full), / L300\.0 44\.0$/);
  });
});

test('the warnings of a sample, in order', async () => {
  await withPage({}, async (p) => {
    const warn = (sample, server, streaming) => {
      p.win.__d = sample;
      p.win.__s = server;
      p.run(`S.server = window.__s; S.streaming = ${streaming};`);
      return plain(p.get('monWarnings(window.__d)'));
    };
    const g = (x) => ({ ...SAMPLE, gpus: [{ ...SAMPLE.gpus[0], ...x }] });
    const VRAM = '显存快满了：模型可能变慢或出错，可以在「运行」页把上下文调小，或者换小一号的量化。';
    const MEM = '内存快满了：关掉不用的程序，或者换小一点的模型。';
    const HOT = '显卡温度偏高：注意机箱散热，长时间满载可能降频。';
    const IDLE = '正在回答但显卡几乎没在算：模型可能大部分跑在内存里，速度会慢。';
    const ready = { running: true, ready: true };
    assert.deepEqual(warn(SAMPLE, ready, true), []);
    assert.deepEqual(warn({ ...g({ vram_used: 23.5 * GIB, temp: 85, util: 2 }), mem_used: 62 * GIB }, ready, true), [VRAM, MEM, HOT, IDLE]);
    assert.deepEqual(warn(g({ util: 2 }), { running: true, ready: false }, true), []);
    assert.deepEqual(warn(g({ util: 2 }), ready, false), []);
    assert.deepEqual(warn(g({ util: null }), ready, true), []);
    assert.deepEqual(warn(g({ vram_total: 0, vram_used: 5 }), ready, true), []);
    assert.deepEqual(warn({ ...g({ vram_used: 97, vram_total: 100 }), mem_used: 95, mem_total: 100 }, ready, true), []);
    assert.deepEqual(warn({ ...SAMPLE, gpus: [], mem_used: 96, mem_total: 100 }, ready, true), [MEM]);
  });
});

test('polling: cards from the first sample, history capped at 60, stop after leaving the page', async () => {
  let n = 0;
  let sample = SAMPLE;
  const commands = { ...START_COMMANDS, sys_monitor: () => { n++; return typeof sample === 'string' ? Promise.reject(sample) : sample; } };
  await withPage({ commands }, async (p) => {
    sample = 'no sampler';
    p.click(p.doc.querySelector('#nav-monitor'));
    assert.equal(p.doc.querySelector('#monBody').textContent, '正在读取…');
    await p.flush();
    assert.equal(p.doc.querySelector('#monBody').textContent, 'no sampler');
    assert.equal(p.toastText(), null);
    sample = SAMPLE;
    await p.get('monTick')();
    const cards = [...p.doc.querySelectorAll('.mon-grid .mon-card')];
    assert.deepEqual(cards.map((c) => c.querySelector('.mon-title').textContent), ['CPU', '内存', '显卡', '显存']);
    assert.deepEqual(cards.map((c) => c.querySelector('.mon-big').textContent), ['37%', '38%', '63%', '50%']);
    assert.equal(cards[0].querySelector('.mon-sub').textContent, 'AMD <Ryzen> · 16 线程');
    assert.equal(cards[1].querySelector('.mon-sub').textContent, '24 GB / 64 GB');
    assert.equal(cards[2].querySelector('.mon-sub').textContent, 'RTX 4090');
    assert.deepEqual([...cards[2].querySelectorAll('.mon-chip')].map((c) => [c.textContent, c.className]),
      [['78 ℃', 'mon-chip warn'], ['301 / 450 W', 'mon-chip']]);
    assert.equal(/width:([^;"]+)/.exec(cards[0].querySelector('.mon-bar i').getAttribute('style'))[1], '37.4%');
    assert.equal(cards.filter((c) => c.querySelector('.spark')).length, 4);
    assert.deepEqual([...p.doc.querySelectorAll('.mon-procs td')].map((t) => t.textContent), ['对话模型', '25%', '3.0 GB']);
    assert.deepEqual([...p.doc.querySelectorAll('.mon-procs th')].map((t) => t.textContent), ['进程', 'CPU', '内存']);

    for (let i = 0; i < 61; i++) await p.get('monTick')();
    const hist = plain(p.get('S.mon.hist'));
    for (const k of ['cpu', 'gpu', 'vram', 'mem']) assert.equal(hist[k].length, 60, k);
    assert.equal(hist.mem[0], 37.5);
    assert.equal(hist.vram[0], 50);

    // Another page: the next tick stops polling and draws nothing.
    p.click(p.doc.querySelector('#nav-overview'));
    const before = n;
    await p.get('monTick')();
    assert.equal(p.get('S.mon.timer'), null);
    assert.equal(n, before + 1);
    assert.equal(p.doc.getElementById('monBody'), null);
    // Back again: the old curves continue.
    p.click(p.doc.querySelector('#nav-monitor'));
    await p.flush();
    assert.equal(p.get('S.mon.hist.cpu.length'), 60);
    assert.ok(p.get('S.mon.timer'));
    p.run('monStop()');
  });
});

test('GPU cards: numbered, without a load, and a failure after a sample keeps it', async () => {
  let sample;
  const commands = { ...START_COMMANDS, sys_monitor: () => (typeof sample === 'string' ? Promise.reject(sample) : sample) };
  await withPage({ commands }, async (p) => {
    sample = {
      ...SAMPLE,
      gpus: [
        { name: 'NVIDIA GeForce RTX 4090', util: 10, vram_used: 1 * GIB, vram_total: 24 * GIB, temp: 90, power: null, power_limit: null },
        { name: 'AMD Radeon RX 7800 XT', util: null, vram_used: 0, vram_total: 16 * GIB, temp: null, power: null, power_limit: null },
      ],
      procs: [],
    };
    p.run("S.page = 'monitor'; render();");
    await p.flush();
    p.run('monStop()');
    const cards = [...p.doc.querySelectorAll('.mon-grid .mon-card')];
    assert.deepEqual(cards.map((c) => c.querySelector('.mon-title').textContent), ['CPU', '内存', '显卡 1', '显存 1', '显卡 2', '显存 2']);
    assert.deepEqual(cards.map((c) => !!c.querySelector('.spark')), [true, true, true, true, false, false]);
    assert.equal(cards[2].querySelector('.mon-big').className, 'mon-big bad');
    assert.deepEqual([...cards[2].querySelectorAll('.mon-chip')].map((c) => c.textContent), ['90 ℃']);
    assert.equal(cards[4].querySelector('.mon-big').textContent, '—');
    assert.equal(cards[4].querySelector('.mon-sub').innerHTML, 'Radeon RX 7800 XT<br>这块显卡读不到使用率');
    assert.equal(cards[4].querySelector('.mon-bar'), null);
    assert.equal(p.doc.querySelector('.mon-proc .muted').textContent,
      '现在没有运行模型。启动对话模型或画图 / 视频引擎后，这里会显示它们占用的资源。');
    assert.equal(p.doc.querySelector('.mon-warn').textContent, '显卡温度偏高：注意机箱散热，长时间满载可能降频。');
    sample = 'gone';
    await p.get('monTick')();
    assert.equal(p.doc.querySelectorAll('.mon-grid .mon-card').length, 6);
    assert.equal(p.get('S.mon.err'), 'gone');
    // No GPU at all: only the processor and memory cards.
    sample = { ...SAMPLE, gpus: [] };
    await p.get('monTick')();
    assert.equal(p.doc.querySelectorAll('.mon-grid .mon-card').length, 2);
    assert.equal(p.get('S.mon.hist.gpu').at(-1), null);
  });
});
