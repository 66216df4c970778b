// Files become attachments in the real program: the PDF helper is found
// beside the executable, one bad file never spoils the others, and the
// records reach the page with their keys in order.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Session } from './harness.mjs';

// A one-page PDF showing `text` in Helvetica.
function pdf(text) {
  const content = `BT /F1 12 Tf 72 720 Td (${text}) Tj ET`;
  const objs = [
    '<< /Type /Catalog /Pages 2 0 R >>',
    '<< /Type /Pages /Kids [4 0 R] /Count 1 >>',
    '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>',
    '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R >>',
    `<< /Length ${content.length} >>\nstream\n${content}\nendstream`,
  ];
  let out = '%PDF-1.4\n';
  const offsets = [];
  objs.forEach((o, i) => { offsets.push(out.length); out += `${i + 1} 0 obj\n${o}\nendobj\n`; });
  const xref = out.length;
  out += `xref\n0 ${objs.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) out += `${String(off).padStart(10, '0')} 00000 n \n`;
  out += `trailer\n<< /Size ${objs.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return out;
}

test('load_attachments in the real window', async () => {
  const s = await Session.start();
  try {
    const doc = join(s.home, 'report.pdf');
    const note = join(s.home, 'note.txt');
    writeFileSync(doc, pdf('Quarterly numbers'));
    writeFileSync(note, '  你好，附件  \n');
    const r = await s.execAsync(`return JSON.stringify(await invoke('load_attachments', { paths: ${JSON.stringify([doc, join(s.home, 'gone.txt'), note])} }));`);
    const list = JSON.parse(r);
    assert.equal(list.length, 3);
    assert.deepEqual(Object.keys(list[0]), ['name', 'path', 'kind', 'data', 'bytes', 'chars', 'truncated', 'error']);
    assert.equal(list[0].error, '');
    assert.equal(list[0].kind, 'text');
    assert.equal(list[0].data, 'Quarterly numbers');
    assert.equal(list[1].error, '找不到这个文件，它可能已被移动、改名或删除');
    assert.equal(list[2].data, '你好，附件');
    assert.equal(list[2].chars, 5);
  } finally {
    await s.close();
  }
});
