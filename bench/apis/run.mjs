// Relay throughput: 20,000 server-sent-event chunks from the stand-in
// provider, read by `curl -N` and relayed through api_stream to a listener in
// the real window's page. Prints chunks per second for both and the ratio.
// Usage: SARVENIX_BIN=build/sarvenix node bench/apis/run.mjs
import { spawn } from 'node:child_process';
import { Session } from '../../tests/e2e/harness.mjs';
import { startProvider } from '../../tests/apis/standin_provider.mjs';

const N = 20000;
const ROUNDS = 3;
const KEY = 'sk-bench-0123456789';

const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];

function curlRun(url) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const c = spawn('curl', ['-sN', '--max-time', '120', '-X', 'POST', '-H', 'Authorization: Bearer ' + KEY,
      '-H', 'Content-Type: application/json', '-d', '{"stream":true}', url], { stdio: ['ignore', 'pipe', 'inherit'] });
    let tail = '';
    let chunks = 0;
    c.stdout.setEncoding('utf8');
    c.stdout.on('data', (d) => {
      const t = tail + d;
      const parts = t.split('\n\n');
      tail = parts.pop();
      chunks += parts.length;
    });
    c.on('error', reject);
    c.on('close', (code) => {
      if (code !== 0) return reject(new Error('curl exited with ' + code));
      const secs = Number(process.hrtime.bigint() - t0) / 1e9;
      resolve({ chunks: chunks - 1, secs }); // the last one is [DONE]
    });
  });
}

const prov = await startProvider({ key: KEY });
const base = `${prov.url}/bench/${N}/v1`;
try {
  const curl = [];
  for (let i = 0; i < ROUNDS; i++) {
    const r = await curlRun(base + '/chat/completions');
    if (r.chunks !== N) throw new Error(`curl saw ${r.chunks} chunks`);
    curl.push(N / r.secs);
  }

  const s = await Session.start();
  const relay = [];
  try {
    const saved = await s.invoke('api_save', { list: [{ id: 'bench', name: 'bench', base_url: base, key: KEY, models: [], model: 'm' }] });
    if (!saved || saved.err) throw new Error('api_save: ' + JSON.stringify(saved));
    for (let i = 0; i < ROUNDS; i++) {
      const r = await s.execAsync(`
        const id = 'bench' + ${i};
        let text = '', events = 0;
        const t0 = performance.now();
        const end = new Promise((res, rej) => {
          const off = listen('api-stream', (e) => {
            const p = e.payload;
            if (p.id !== id) return;
            if (p.kind === 'data') { events++; text += p.text; return; }
            off();
            if (p.kind === 'end') res(); else rej(new Error(p.text));
          });
        });
        await invoke('api_stream', { reqId: id, provider: 'bench', model: '', body: { messages: [] } });
        await end;
        const secs = (performance.now() - t0) / 1000;
        return { chunks: text.split('\\n\\n').length - 2, events, secs };`);
      if (!r || r.__error) throw new Error('relay: ' + JSON.stringify(r));
      if (r.chunks !== N) throw new Error(`the page saw ${r.chunks} chunks`);
      relay.push({ rate: N / r.secs, events: r.events });
    }
  } finally {
    await s.close();
  }

  const c = med(curl);
  const rr = med(relay.map((x) => x.rate));
  const ev = relay.map((x) => x.events).join('/');
  console.log(`${N} SSE chunks, median of ${ROUNDS} rounds`);
  console.log(`curl -N:                      ${c.toFixed(0)} chunks/s`);
  console.log(`api_stream -> page listener:  ${rr.toFixed(0)} chunks/s (${ev} events)`);
  console.log(`ratio relay/curl: ${(rr / c).toFixed(2)}  (target: at least 0.5, and never below 2000 chunks/s)`);
} finally {
  await prov.close();
}
