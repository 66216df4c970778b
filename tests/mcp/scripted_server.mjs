// A small MCP server over standard streams whose behaviour the test picks
// with its first argument, for what the reference servers never do.
//   exit-in-handshake  exits when "initialize" arrives
//   noisy              prints a non-JSON line before every answer; 3000-byte
//                      and 250 short lines on standard error
//   list-changed       tool "grow" adds a tool and sends the change notice
//   slow               tool "slow" answers after args.ms; tool "seen" returns
//                      the cancellation notices received; tool "waiting"
//                      how many "slow" calls have not been answered (all
//                      listed)
//   pages              hands out tools over 21 pages (one nameless, one
//                      without a schema)
//   info-name-only     serverInfo without a version
//   slow-init          answers "initialize" after 600 ms
//   mute-init          never answers "initialize"
//   huge-info          a serverInfo name of 5 MB
//   deaf               stops reading its input once it has listed its tools
//   deaf-pings         the same, after sending more pings than the answers
//                      to them fit in its input
//   nap                tool "nap" stops reading for args.ms, then answers
//   huge-tools         lists a tool with a 5 MB description, one with a
//                      100 KB schema, one with a 2 KB name and 40 with
//                      60 KB schemas
//   storm              once initialized, sends the tools-changed notice
//                      without end; answers "tools/list" after 200 ms with
//                      one tool named for the lists answered before it; tool
//                      "stats" returns {most: lists in flight at once, lists}
//   many-tools N       lists N small tools in one answer
//   held-lists         tool "grow" adds a tool and sends the change notice;
//                      from then on "tools/list" answers (with the tools as
//                      they were when asked) wait until tool "release";
//                      tool "held" returns how many wait
//   busy-lists         every "tools/list" sends the change notice at once
//                      and answers after 200 ms: it is always listed again
//   saves FILE         notes "start <pid>" in FILE, then "eof" when its
//                      input ends or "term" on SIGTERM, and exits
//   holds-on FILE      the same, but ignores the end of its input
//   stubborn FILE      ignores both (noting "term-ignored" on SIGTERM)
// Every mode: tool "flood" writes args.mb MiB without a line end to
// args.stream ("out" or "err"), or with args.line, that line again and
// again; on "err", or with a line, it then answers "flooded".
//   gen STREAM MB [LINE]  writes that flood to STREAM ("out" or "err") and
//                         ends (for measuring readers on the same bytes)
import fs from 'node:fs';
import readline from 'node:readline';

const mode = process.argv[2] || 'plain';

// `mb` MiB in 1 MiB pieces: of `line` and its line end, or of one endless line.
function flood(stream, mb, line) {
  const unit = line == null ? 'x' : line + '\n';
  const piece = unit.repeat(Math.max(1, Math.floor((1 << 20) / Buffer.byteLength(unit))));
  for (let i = 0; i < mb; i++) stream.write(piece);
}
if (mode === 'gen') {
  const stream = process.argv[3] === 'err' ? process.stderr : process.stdout;
  flood(stream, Number(process.argv[4]), process.argv[5]);
  stream.once('finish', () => process.exit(0));
  stream.end();
}
const out = (m) => process.stdout.write(JSON.stringify(m) + '\n');
const cancelled = [];
let waiting = 0;
// Blocks the whole program: nothing more is read from the input meanwhile.
const block = (ms) => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, ms);
let tools = [{ name: 'echo', description: 'echoes', inputSchema: { type: 'object', properties: { message: { type: 'string' } } } }];

if (mode === 'noisy') {
  process.stderr.write('x'.repeat(3000) + '\n');
  for (let i = 0; i < 250; i++) process.stderr.write(`line ${i}\n`);
}

const marker = process.argv[3];
if (mode === 'saves' || mode === 'holds-on' || mode === 'stubborn') {
  fs.appendFileSync(marker, `start ${process.pid}\n`);
  process.on('SIGTERM', () => {
    if (mode === 'stubborn') return fs.appendFileSync(marker, 'term-ignored\n');
    fs.appendFileSync(marker, 'term\n');
    process.exit(0);
  });
  // Alive without its input, until it is told to end.
  if (mode !== 'saves') setInterval(() => {}, 1000);
}
if (mode === 'huge-tools') {
  const schema = (bytes) => ({ type: 'object', properties: { p: { type: 'string', description: 's'.repeat(bytes) } } });
  tools = [
    { name: 'wordy', description: '说'.repeat(Math.floor((5 << 20) / 3)), inputSchema: schema(10) },
    { name: 'fat', description: 'fat schema', inputSchema: schema(100 << 10) },
    { name: 'n'.repeat(2048), description: 'long name' },
  ];
  for (let i = 0; i < 40; i++) tools.push({ name: `t${i}`, description: 'many', inputSchema: schema(60 << 10) });
}

function answer(id, result) {
  if (mode === 'noisy') process.stdout.write('not json: about to answer\n');
  out({ jsonrpc: '2.0', id, result });
}

if (mode === 'slow') {
  tools = [...tools, { name: 'slow', inputSchema: { type: 'object', properties: { ms: { type: 'number' } } } },
    { name: 'seen', inputSchema: { type: 'object' } }, { name: 'waiting', inputSchema: { type: 'object' } }];
}
if (mode === 'many-tools') {
  tools = [];
  for (let i = 0; i < Number(process.argv[3]); i++) tools.push({ name: `t${i}`, inputSchema: { type: 'object' } });
}
let listing = 0, most = 0, lists = 0;
let holding = false, held = [];
function storm() {
  // In batches, as fast as they are read, so the input is still read between them.
  const notice = JSON.stringify({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' }) + '\n';
  if (process.stdout.write(notice.repeat(2000))) setImmediate(storm);
  else process.stdout.once('drain', storm);
}

// A generator only writes its flood.
const rl = readline.createInterface({ input: mode === 'gen' ? fs.createReadStream('/dev/null') : process.stdin });
rl.on('close', () => {
  if (mode === 'saves') {
    fs.appendFileSync(marker, 'eof\n');
    process.exit(0);
  }
});
rl.on('line', (line) => {
  let m;
  try { m = JSON.parse(line); } catch { return; }
  if (m.method === 'notifications/cancelled') { cancelled.push(m.params); return; }
  if (m.method === 'notifications/initialized' && mode === 'storm') return storm();
  if (m.id === undefined) return;
  switch (m.method) {
    case 'initialize':
      if (mode === 'exit-in-handshake') process.exit(3);
      if (mode === 'mute-init') return;
      if (mode === 'huge-info') {
        return answer(m.id, { protocolVersion: '2025-06-18', capabilities: { tools: {} }, serverInfo: { name: '名'.repeat(Math.floor((5 << 20) / 3)), version: '1.0' } });
      }
      if (mode === 'slow-init') {
        setTimeout(() => answer(m.id, { protocolVersion: '2025-06-18', capabilities: { tools: {} }, serverInfo: { name: 'slow', version: '1' } }), 600);
        return;
      }
      return answer(m.id, {
        protocolVersion: '2025-06-18', capabilities: { tools: {} },
        serverInfo: mode === 'info-name-only' ? { name: 'demo' } : { name: 'scripted', version: '1.0' },
      });
    case 'tools/list': {
      if (mode === 'storm') {
        most = Math.max(most, ++listing);
        setTimeout(() => {
          listing--;
          answer(m.id, { tools: [{ name: `gen${lists++}`, inputSchema: { type: 'object' } }] });
        }, 200);
        return;
      }
      if (mode === 'held-lists' && holding) {
        const now = tools;
        held.push(() => answer(m.id, { tools: now }));
        return;
      }
      if (mode === 'busy-lists') {
        out({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' });
        setTimeout(() => answer(m.id, { tools }), 200);
        return;
      }
      if (mode === 'pages') {
        const page = m.params && m.params.cursor ? Number(m.params.cursor) : 0;
        const list = [{ name: `t${page}`, inputSchema: { type: 'object' } }];
        if (page === 0) list.push({ description: 'nameless' }, { name: 'bare' });
        return answer(m.id, { tools: list, nextCursor: String(page + 1) });
      }
      answer(m.id, { tools });
      if (mode === 'deaf') setTimeout(() => block(600000), 20);
      if (mode === 'deaf-pings') {
        for (let i = 0; i < 5000; i++) out({ jsonrpc: '2.0', id: `p${i}`, method: 'ping' });
        block(600000);
      }
      return;
    }
    case 'tools/call': {
      const a = m.params.arguments || {};
      if (m.params.name === 'grow') {
        holding = true;
        tools = [...tools, { name: tools.length > 1 ? `grown${tools.length}` : 'grown', inputSchema: { type: 'object' } }];
        out({ jsonrpc: '2.0', method: 'notifications/tools/list_changed' });
        return answer(m.id, { content: [{ type: 'text', text: 'grew' }] });
      }
      if (m.params.name === 'slow') {
        ++waiting;
        setTimeout(() => {
          --waiting;
          answer(m.id, { content: [{ type: 'text', text: 'late' }] });
        }, a.ms || 0);
        return;
      }
      if (m.params.name === 'waiting') return answer(m.id, { content: [{ type: 'text', text: String(waiting) }] });
      if (m.params.name === 'nap') {
        block(a.ms || 0);
        return answer(m.id, { content: [{ type: 'text', text: 'awake' }] });
      }
      if (m.params.name === 'flood') {
        flood(a.stream === 'err' ? process.stderr : process.stdout, a.mb || 1, a.line);
        if (a.stream === 'err' || a.line != null) answer(m.id, { content: [{ type: 'text', text: 'flooded' }] });
        return;
      }
      if (m.params.name === 'release') {
        holding = false;
        held.splice(0).forEach((f) => f());
        return answer(m.id, { content: [{ type: 'text', text: 'released' }] });
      }
      if (m.params.name === 'held') return answer(m.id, { content: [{ type: 'text', text: String(held.length) }] });
      if (m.params.name === 'stats') return answer(m.id, { content: [{ type: 'text', text: JSON.stringify({ most, lists }) }] });
      if (m.params.name === 'seen') return answer(m.id, { content: [{ type: 'text', text: JSON.stringify(cancelled) }] });
      if (m.params.name === 'args') return answer(m.id, { content: [{ type: 'text', text: JSON.stringify(m.params.arguments) }] });
      return answer(m.id, { content: [{ type: 'text', text: String(a.message ?? '') }] });
    }
    default:
      out({ jsonrpc: '2.0', id: m.id, error: { code: -32601, message: 'no such method' } });
  }
});
