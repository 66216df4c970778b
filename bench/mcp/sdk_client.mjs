// The same calls through the official TypeScript SDK client: connect to
// server-everything over stdio, then N sequential echo calls.
//   node sdk_client.mjs <peers node_modules/@modelcontextprotocol> <calls>
import { performance } from 'node:perf_hooks';
import path from 'node:path';

const [peers, callsArg] = process.argv.slice(2);
const calls = Number(callsArg || 1000);
const sdk = path.join(peers, 'sdk', 'dist', 'esm', 'client');
const { Client } = await import(path.join(sdk, 'index.js'));
const { StdioClientTransport } = await import(path.join(sdk, 'stdio.js'));

const t0 = performance.now();
const transport = new StdioClientTransport({
  command: process.execPath,
  args: [path.join(peers, 'server-everything', 'dist', 'index.js'), 'stdio'],
  stderr: 'ignore',
});
const client = new Client({ name: 'bench', version: '1.0.0' });
await client.connect(transport);
await client.listTools();
const ready = performance.now() - t0;

const t1 = performance.now();
for (let i = 0; i < calls; i++) {
  const r = await client.callTool({ name: 'echo', arguments: { message: `m${i}` } });
  if (r.content[0].text !== `Echo: m${i}`) throw new Error('wrong answer ' + JSON.stringify(r));
}
const secs = (performance.now() - t1) / 1000;
await client.close();
console.log(JSON.stringify({ ready_ms: ready, calls_per_s: calls / secs }));
