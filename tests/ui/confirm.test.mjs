// The shared confirmation dialog (askConfirm).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { withPage } from './load.mjs';

function ask(p, opts) {
  return p.get('askConfirm')(opts);
}

test('askConfirm answers by its buttons', async () => {
  await withPage({}, async (p) => {
    const cases = [
      { name: 'allow without a box', opts: { title: 't' }, act: () => {}, button: 'confirm-allow', want: 'once' },
      { name: 'allow, box unticked', opts: { title: 't', alwaysLabel: '总是允许' }, act: () => {}, button: 'confirm-allow', want: 'once' },
      {
        name: 'allow, box ticked',
        opts: { title: 't', alwaysLabel: '总是允许' },
        act: () => {
          p.doc.getElementById('confirm-always').checked = true;
        },
        button: 'confirm-allow',
        want: 'always',
      },
      {
        name: 'deny, box ticked',
        opts: { title: 't', alwaysLabel: '总是允许' },
        act: () => {
          p.doc.getElementById('confirm-always').checked = true;
        },
        button: 'confirm-deny',
        want: 'deny',
      },
    ];
    for (const c of cases) {
      const answer = ask(p, c.opts);
      await p.flush();
      assert.equal(p.doc.activeElement.id, 'confirm-allow', c.name);
      c.act();
      p.click(p.doc.getElementById(c.button));
      assert.equal(await answer, c.want, c.name);
      assert.equal(p.doc.getElementById('confirm-host').innerHTML, '', c.name);
    }
  });
});

test('askConfirm shows title, body, highlighted detail and the always box, escaped', async () => {
  await withPage({}, async (p) => {
    const answer = ask(p, { title: '运行 <rm>?', body: '第一行\n第二行', detail: 'rm -rf "$HOME"', alwaysLabel: '这次不再询问', lang: 'bash' });
    await p.flush();
    const box = p.doc.querySelector('#confirm-host [role="alertdialog"]');
    assert.equal(box.getAttribute('aria-modal'), 'true');
    const title = p.doc.getElementById(box.getAttribute('aria-labelledby'));
    assert.equal(title.textContent, '运行 <rm>?');
    assert.equal(box.querySelector('.confirm-body').textContent, '第一行\n第二行');
    const detail = box.querySelector('.confirm-detail');
    assert.equal(detail.textContent, 'rm -rf "$HOME"');
    assert.deepEqual([...detail.querySelectorAll('span')].map((s) => [s.className, s.textContent]),
      [['t-kw', 'rm'], ['t-attr', '-rf'], ['t-str', '"$HOME"']]);
    assert.match(box.textContent, /这次不再询问/);
    assert.deepEqual([...box.querySelectorAll('button')].map((b) => b.textContent), ['拒绝', '允许']);
    p.click(p.doc.getElementById('confirm-deny'));
    assert.equal(await answer, 'deny');

    const plain = ask(p, { title: 'x', detail: '{"a":1}' });
    await p.flush();
    const plainDetail = p.doc.querySelector('.confirm-detail');
    assert.equal(plainDetail.textContent, '{"a":1}');
    assert.equal(plainDetail.querySelector('span'), null);
    assert.equal(p.doc.querySelector('.confirm-body'), null);
    assert.equal(p.doc.getElementById('confirm-always'), null);
    p.click(p.doc.getElementById('confirm-allow'));
    assert.equal(await plain, 'once');
  });
});

test('Escape answers deny and touches neither the dialog below nor full screen', async () => {
  await withPage({ fullscreen: true }, async (p) => {
    p.run('openModal({ step: "custom", html: () => "<p>below</p>" })');
    const answer = ask(p, { title: '允许吗？' });
    await p.flush();
    p.key('Escape');
    assert.equal(await answer, 'deny');
    await p.flush();
    assert.notEqual(p.get('S.modal'), null, 'the dialog below stays open');
    assert.ok(p.doc.querySelector('#modal-host .modal'));
    assert.equal(p.state.fullscreen, true);
    assert.equal(p.doc.getElementById('confirm-host').innerHTML, '');
    // The next Escape is the page's again.
    p.key('Escape');
    await p.flush();
    assert.equal(p.get('S.modal'), null);
    assert.equal(p.state.fullscreen, true);
  });
});

test('a second question waits until the first is answered', async () => {
  await withPage({}, async (p) => {
    const first = ask(p, { title: '第一个' });
    const second = ask(p, { title: '第二个' });
    await p.flush();
    assert.equal(p.doc.getElementById('confirm-title').textContent, '第一个');
    assert.equal(p.doc.querySelectorAll('#confirm-host [role="alertdialog"]').length, 1);
    p.click(p.doc.getElementById('confirm-allow'));
    assert.equal(await first, 'once');
    await p.flush();
    assert.equal(p.doc.getElementById('confirm-title').textContent, '第二个');
    p.key('Escape');
    assert.equal(await second, 'deny');
  });
});

test('a long detail is shown a piece at a time, and every piece can be read', async () => {
  await withPage({}, async (p) => {
    const piece = p.get('CONFIRM_PIECE');
    // A character of two halves on the first boundary stays whole.
    const straddle = 'a'.repeat(piece - 1) + '😀' + 'b'.repeat(piece) + 'c'.repeat(piece / 2);
    // [detail, pieces shown]
    const cases = [
      ['rm -rf build', 1],
      ['x'.repeat(piece), 1],
      ['x'.repeat(piece + 1), 2],
      [straddle, 3],
      ['y'.repeat(5 * 1024 * 1024), Math.ceil((5 * 1024 * 1024) / piece)],
    ];
    for (const [detail, n] of cases) {
      const what = detail.length + ' characters';
      const answer = ask(p, { title: '模型想在你电脑上执行命令', detail, lang: 'powershell' });
      await p.flush();
      const pre = p.doc.querySelector('.confirm-detail');
      const at = p.doc.getElementById('confirm-at');
      if (n === 1) {
        assert.equal(pre.textContent, detail, what);
        assert.equal(at, null, what);
      } else {
        assert.equal(at.textContent, `内容很长，分段显示：第 1 / ${n} 段（共 ${detail.length} 字）`, what);
        assert.ok(p.doc.getElementById('confirm-prev').disabled, what);
        let seen = '';
        const next = p.doc.getElementById('confirm-next');
        for (let k = 0; k < n; k++) {
          assert.ok(pre.textContent.length <= piece + 1, what);
          seen += pre.textContent;
          if (k < n - 1) p.click(next);
        }
        assert.equal(at.textContent, `内容很长，分段显示：第 ${n} / ${n} 段（共 ${detail.length} 字）`, what);
        assert.ok(next.disabled, what);
        assert.ok(seen === detail, what);
        p.click(p.doc.getElementById('confirm-prev'));
        assert.equal(at.textContent, `内容很长，分段显示：第 ${n - 1} / ${n} 段（共 ${detail.length} 字）`, what);
        assert.ok(!next.disabled, what);
      }
      p.click(p.doc.getElementById('confirm-deny'));
      assert.equal(await answer, 'deny');
    }
  });
});
