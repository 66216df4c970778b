// The real window: a provider added through the Settings page against the
// stand-in provider, then one chat request through the native relay.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { statSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Session } from './harness.mjs';
import { startProvider } from '../apis/standin_provider.mjs';

test('add a provider in Settings and chat once through the relay', async () => {
  const key = 'sk-standin-0123456789';
  const prov = await startProvider({ key });
  const s = await Session.start();
  try {
    await s.exec(`go('settings'); return null;`);
    await s.click('[data-act="apiAdd"]');
    await s.waitFor('document.querySelector("#apiPreset")');
    // The custom preset: its own address, no key link.
    await s.exec(`const el = document.querySelector('#apiPreset'); el.value = '7';
      el.dispatchEvent(new Event('change', { bubbles: true })); return null;`);
    await s.waitFor('document.querySelector("#apiBase").value === ""');
    await s.type('#apiName', '替身');
    await s.type('#apiBase', prov.url + '/v1/');
    await s.type('#apiKey', '  ' + key + ' ');
    await s.click('[data-act="apiFetchModels"]');
    await s.waitFor('document.querySelector(".api-ok") && document.querySelector(".api-ok").textContent !== ""', 15000);
    assert.equal(await s.exec('return document.querySelector(".api-ok").textContent;'), '连接成功，获取到 2 个模型');
    assert.equal(await s.exec('return document.querySelector("#apiModel").value;'), 'standin-chat');
    if (process.env.SX_SHOT_DIR) writeFileSync(join(process.env.SX_SHOT_DIR, 'api-dialog.png'), Buffer.from(await s.screenshot(), 'base64'));
    await s.click('[data-act="apiSaveForm"]');
    await s.waitFor('S.modal === null && S.apis.length === 1');

    const file = join(s.home, 'data', 'Sarvenix', 'apis.json');
    assert.equal(statSync(file).mode & 0o777, 0o600);
    const saved = JSON.parse(readFileSync(file, 'utf8'));
    assert.equal(saved[0].key, key);
    assert.equal(saved[0].base_url, prov.url + '/v1/');
    assert.deepEqual(await s.exec('return S.src;'), { type: 'api', id: saved[0].id, model: '' });
    assert.match(await s.text('#apiSection'), /替身/);
    if (process.env.SX_SHOT_DIR) writeFileSync(join(process.env.SX_SHOT_DIR, 'api-settings.png'), Buffer.from(await s.screenshot(), 'base64'));

    // One chat request as the chat page makes it, local-only keys included.
    const answer = await s.execAsync(`
      const r = await llmFetch({ messages: [{ role: 'user', content: '你好' }], stream: true, top_k: 40, min_p: 0.05, temperature: 0.5 });
      if (!r.ok) return { err: await r.text() };
      const rd = r.body.getReader(); const dec = new TextDecoder(); let t = '';
      for (;;) { const { value, done } = await rd.read(); if (done) break; t += dec.decode(value, { stream: true }); }
      return { sse: t, complete: await llmComplete([{ role: 'user', content: '再说一次' }]) };`);
    assert.equal(answer.err, undefined, answer.err);
    assert.match(answer.sse, /你好！/);
    assert.match(answer.sse, /data: \[DONE\]/);
    assert.equal(answer.complete, '你好！我是替身服务。');

    const posts = prov.requests.filter((r) => r.method === 'POST');
    assert.equal(posts.length, 2);
    assert.equal(posts[0].url, '/v1/chat/completions');
    assert.equal(posts[0].headers.authorization, 'Bearer ' + key);
    assert.equal(posts[0].headers['user-agent'], 'Sarvenix');
    const body = JSON.parse(posts[0].body);
    assert.deepEqual(body, { messages: [{ role: 'user', content: '你好' }], model: 'standin-chat', stream: true, temperature: 0.5 });

    // A refusal comes back as a failed response with the explained text.
    await s.exec(`S.apis[0].key = 'wrong'; return null;`);
    await s.invoke('api_save', { list: [{ ...saved[0], key: 'wrong-key-value' }] });
    const refused = await s.execAsync(`const r = await llmFetch({ messages: [] }); return { ok: r.ok, text: await r.text() };`);
    assert.deepEqual(refused, { ok: false, text: 'API 返回错误 HTTP 401（Key 不对或没有权限，请检查 API Key）：invalid api key' });
  } finally {
    try {
      await s.close();
    } finally {
      await prov.close();
    }
  }
});
