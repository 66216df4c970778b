// A stand-in OpenAI-compatible provider on 127.0.0.1 (ephemeral port) for
// the end-to-end tests and the relay benchmark: "models" lists a few ids,
// "chat/completions" streams server-sent events.
//
// The base address chooses the answer: <url>/v1 streams a short reply with
// a think block; <url>/bench/<n>/v1 streams n one-token chunks as fast as the
// socket takes them; <url>/slow/v1 streams a long answer, one piece every
// 100 ms, so a test can stop it half-way; <url>/agent/v1 asks `agent` (an
// option: request body -> { content, calls: [[name, argument text]], delay })
// what to answer, so a test can replay a model that calls tools;
// <url>/trickle/<kind>/v1 streams one of the answers of TRICKLE 50
// characters every 5 ms; <url>/tools/v1 calls the first offered tool whose name matches
// `toolCall.match` with `toolCall.arguments`, then answers with the tool's
// result after "工具结果："; <url>/big/<kind>/v1 streams one of the answers of
// BIG as fast as the socket takes it; <url>/prose/<n>/v1 streams prose(n) as
// fast. Every request is kept in `requests`.
import http from 'node:http';

export const REPLY = ['<think>想一想', '</think>', '你好！', '我是替身服务。'];

// <url>/long/v1: a long Markdown answer with a wide table of numbers and a
// link whose address holds a code span, in pieces of a few characters.
export const LONG_TEXT = [
  '## 三款显卡的对比', '',
  ...Array.from({ length: 6 }, (_, k) => '第' + (k + 1) + '点：本地运行大模型时，显存决定能装下多大的模型，带宽决定生成速度，' +
    '而上下文长度会额外占用显存。这一段只是为了让回答足够长，需要滚动才能看完。'),
  '',
  '| 型号 | 显存 (MiB) | 带宽 (GB/s) | 功耗 (W) | 7B Q4 速度 (tok/s) | 13B Q4 速度 (tok/s) | 价格 (元) |',
  '|---|---:|---:|---:|---:|---:|---:|',
  '| RTX 4060 Ti 16G | 16384 | 288 | 165 | 41.25 | 23.80 | 3899 |',
  '| RTX 4090 | 24576 | 1008 | 450 | 127.64 | 78.12 | 12999 |',
  '| RX 7900 XTX | 24576 | 960 | 355 | 98.31 | 61.07 | 7499 |',
  '',
  '详细的接口说明见 [文档](https://example.com/api/`v1`/chat)，其中 *流式* 输出的部分最常用。',
  '',
  '最后一行：以上数字只是示例。',
].join('\n');
export const LONG_REPLY = LONG_TEXT.match(/[\s\S]{1,12}/g);

// Answers that once held up the window: megabytes of prose, one code block
// of 100,000 lines, and one word of 5,000,000 characters.
export const BIG = {
  text: () => Array.from({ length: 43000 }, (_, i) => (i % 12 === 0 ? '\n## 第 ' + i + ' 节\n\n' : '') +
    '第' + i + '句：本地运行大模型时，显存决定能装下多大的模型，带宽决定生成速度，上下文长度会额外占用显存。' +
    'Plain words follow the Chinese so the line wraps as prose does. ' + (i % 4 === 3 ? '\n\n' : '')).join(''),
  code: () => '下面是代码：\n\n```js\n' + Array.from({ length: 100000 }, (_, i) => '  const value' + i + ' = compute(' + i + ', "text");').join('\n') + '\n```\n\n代码结束。',
  word: () => 'x'.repeat(5000000),
};

// Prose of exactly n bytes in UTF-8, Chinese and plain words in paragraphs,
// for answers of a given size.
export function prose(n) {
  const para = (i) => '第' + i + '段：本地运行大模型时，显存决定能装下多大的模型，带宽决定生成速度。' +
    'Plain words follow the Chinese so the line wraps as prose does.\n\n';
  const parts = [];
  let bytes = 0;
  for (let i = 0; bytes < n; i++) {
    const p = para(i);
    parts.push(p);
    bytes += Buffer.byteLength(p);
  }
  const all = Buffer.from(parts.join(''));
  // Cut on a character's first byte; what the cut leaves short is filled with dots.
  let end = n;
  while (end > 0 && (all[end] & 0xc0) === 0x80) end--;
  return all.subarray(0, end).toString() + '.'.repeat(n - end);
}

// Answers of many small blocks and long lines of markup, as a small model
// stuck in a loop writes them (the answer benchmark streams these).
export const HOSTILE = {
  emptyFences: () => '```\n'.repeat(10000),
  emptyFences200k: () => '```\n'.repeat(50000),
  jsBlocks: () => Array.from({ length: 3000 }, (_, i) => '```js\nconsole.log(' + i + ');\n```\n').join(''),
  list: () => '- a\n'.repeat(20000),
  ltA: () => '```\n' + '<a'.repeat(39000) + '\n```\n',
  attrs: () => '```html\n<div ' + Array.from({ length: 40000 }, (_, i) => 'a' + i + '=b' + i).join(' ') + '>\n```\n',
  brackets: () => '['.repeat(100000) + '](http',
  bracketTicks: () => '[`'.repeat(30000),
  ticks: () => '`a`'.repeat(20000),
};

// The same kind of answers as a model writes them: 50 characters every
// 5 ms (<url>/trickle/<kind>/v1).
export const TRICKLE = {
  bracketTicks: () => '[`'.repeat(45000),
  ticks: () => '`a`'.repeat(30000),
};

function chunk(content) {
  return 'data: ' + JSON.stringify({ choices: [{ index: 0, delta: { content } }] }) + '\n\n';
}

export function benchChunk(i) {
  return chunk('t' + (i % 10));
}

// The tool-calling answer of <url>/tools/v1: a call of the matching offered
// tool, or, once a tool result is in the conversation, that result.
function toolReply(res, body, toolCall) {
  let req = {};
  try {
    req = JSON.parse(body);
  } catch (e) {
    // An unreadable request gets the plain answer below.
  }
  const msgs = Array.isArray(req.messages) ? req.messages : [];
  const last = msgs[msgs.length - 1];
  if (last && last.role === 'tool') {
    res.write(chunk('工具结果：' + last.content));
  } else {
    const tool = (req.tools || []).find((t) => toolCall && toolCall.match.test(t.function.name));
    if (tool) {
      res.write('data: ' + JSON.stringify({ choices: [{ index: 0, delta: { tool_calls: [{ index: 0, id: 'call_1', type: 'function',
        function: { name: tool.function.name, arguments: JSON.stringify(toolCall.arguments) } }] } }] }) + '\n\n');
      res.write('data: ' + JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: 'tool_calls' }] }) + '\n\n');
    } else {
      res.write(chunk('没有可用的工具'));
    }
  }
  res.end('data: [DONE]\n\n');
}

export async function startProvider({ key = null, agent = null, toolCall = null } = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const rec = { method: req.method, url: req.url, headers: req.headers, body };
      requests.push(rec);
      if (key != null && req.headers.authorization !== 'Bearer ' + key) {
        res.writeHead(401, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ error: { message: 'invalid api key' } }));
        return;
      }
      if (req.method === 'GET' && req.url.endsWith('/models')) {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ object: 'list', data: [{ id: 'standin-chat' }, { id: 'standin-base' }] }));
        return;
      }
      if (req.method !== 'POST' || !req.url.endsWith('/chat/completions')) {
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ error: { message: 'no such endpoint' } }));
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
      const bench = /\/bench\/(\d+)\//.exec(req.url);
      if (bench) {
        streamBench(res, Number(bench[1]));
        return;
      }
      if (agent && req.url.includes('/agent/')) {
        streamAgent(res, agent(JSON.parse(body)));
        return;
      }
      if (req.url.includes('/tools/')) {
        toolReply(res, body, toolCall);
        return;
      }
      const trickle = /\/trickle\/(\w+)\//.exec(req.url);
      if (trickle && Object.hasOwn(TRICKLE, trickle[1])) {
        streamTrickle(res, TRICKLE[trickle[1]]());
        return;
      }
      const big = /\/big\/(\w+)\//.exec(req.url);
      if (big && (Object.hasOwn(BIG, big[1]) || Object.hasOwn(HOSTILE, big[1]))) {
        streamText(res, (Object.hasOwn(BIG, big[1]) ? BIG : HOSTILE)[big[1]]());
        return;
      }
      const sized = /\/prose\/(\d+)\//.exec(req.url);
      if (sized) {
        streamText(res, prose(Number(sized[1])));
        return;
      }
      const slow = req.url.includes('/slow/');
      const long = req.url.includes('/long/');
      const reply = slow ? Array.from({ length: 300 }, (_, k) => '第' + k + '段 ') : long ? LONG_REPLY : REPLY;
      let i = 0;
      const timer = setInterval(() => {
        if (i < reply.length) {
          res.write(chunk(reply[i++]));
        } else {
          clearInterval(timer);
          res.end('data: [DONE]\n\n');
        }
      }, slow ? 100 : 15);
      res.on('close', () => {
        clearInterval(timer);
        // When the client let go of the answer, and how much it had by then.
        rec.closed = { at: Date.now(), pieces: i, of: reply.length };
      });
    });
  });
  server.keepAliveTimeout = 1000;
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    requests,
    close: () => new Promise((r) => {
      server.closeAllConnections();
      server.close(() => r());
    }),
  };
}

// An `agent` answerer from scripts keyed by the text of the latest user
// message of the user's own: a list of answers taken by the number of tool rounds since that
// message (the last one repeats), or a function of that number.
export function scriptedModel(scripts) {
  return (body) => {
    const msgs = body.messages;
    // A user message right after tool results carries their pictures; the
    // user's own words are the latest user message before the tools.
    let at = msgs.length - 1;
    while (at >= 0 && (msgs[at].role !== 'user' || (at > 0 && msgs[at - 1].role === 'tool'))) at--;
    const u = at >= 0 ? msgs[at].content : '';
    const text = typeof u === 'string' ? u : u[0].text;
    const round = msgs.slice(at).filter((m) => m.role === 'assistant' && m.tool_calls).length;
    const script = Object.hasOwn(scripts, text) ? scripts[text] : null;
    if (!script) return { content: '不认识：' + text };
    return typeof script === 'function' ? script(round) : script[Math.min(round, script.length - 1)];
  };
}

// One scripted answer: its words, then its tool calls, after an optional delay.
function streamAgent(res, step) {
  const { content = '', calls = [], delay = 0 } = step || {};
  const timer = setTimeout(() => {
    if (content) res.write(chunk(content));
    calls.forEach(([name, args], index) => {
      const tc = { index, id: 'call' + index, type: 'function', function: { name, arguments: args } };
      res.write('data: ' + JSON.stringify({ choices: [{ index: 0, delta: { tool_calls: [tc] } }] }) + '\n\n');
    });
    res.end('data: [DONE]\n\n');
  }, delay);
  res.on('close', () => clearTimeout(timer));
}

// n chunks, each written on its own, waiting for the socket when it is full.
function streamBench(res, n) {
  let i = 0;
  const pump = () => {
    while (i < n) {
      const ok = res.write(benchChunk(i++));
      if (!ok) {
        res.once('drain', pump);
        return;
      }
    }
    res.end('data: [DONE]\n\n');
  };
  pump();
}

// A text in pieces of 16 KiB, each its own event, waiting for the socket when it is full.
function streamText(res, text) {
  let at = 0;
  const pump = () => {
    while (at < text.length) {
      const ok = res.write(chunk(text.slice(at, at + 16384)));
      at += 16384;
      if (!ok) {
        res.once('drain', pump);
        return;
      }
    }
    res.end('data: [DONE]\n\n');
  };
  pump();
}

function streamTrickle(res, text) {
  let at = 0;
  const timer = setInterval(() => {
    if (at < text.length) {
      res.write(chunk(text.slice(at, at + 50)));
      at += 50;
    } else {
      clearInterval(timer);
      res.end('data: [DONE]\n\n');
    }
  }, 5);
  res.on('close', () => clearInterval(timer));
}

// Run alone: node standin_provider.mjs prints its address and serves until killed.
if (import.meta.url === `file://${process.argv[1]}`) {
  const p = await startProvider();
  console.log(p.url);
}
