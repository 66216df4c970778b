// PNG pictures written from pixels, for tests and benchmarks that need real
// picture files (8-bit RGB, no filter).
import zlib from 'node:zlib';

function crc32(buf) {
  let c = ~0;
  for (const b of buf) {
    c ^= b;
    for (let k = 0; k < 8; k++) c = (c >>> 1) ^ (0xedb88320 & -(c & 1));
  }
  return ~c >>> 0;
}

function pngFile(w, h, idat) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(td));
    return Buffer.concat([len, td, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', idat), chunk('IEND', Buffer.alloc(0))]);
}

// pixel(x, y) gives [r, g, b].
export function png(w, h, pixel, level = 6) {
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    const row = y * (w * 3 + 1);
    for (let x = 0; x < w; x++) raw.set(pixel(x, y), row + 1 + x * 3);
  }
  return pngFile(w, h, zlib.deflateSync(raw, { level }));
}

// A black picture of any size, its rows compressed as they stream by: the
// whole raster of a huge one never exists here.
export async function blackPng(w, h) {
  const z = zlib.createDeflate({ level: 1, chunkSize: 1 << 20 });
  const parts = [];
  z.on('data', (d) => parts.push(d));
  const done = new Promise((resolve, reject) => { z.on('end', resolve); z.on('error', reject); });
  const rows = Buffer.alloc((w * 3 + 1) * Math.max(1, Math.floor((8 << 20) / (w * 3 + 1))));
  const per = rows.length / (w * 3 + 1);
  for (let y = 0; y < h; y += per) {
    if (!z.write(rows.subarray(0, Math.min(per, h - y) * (w * 3 + 1)))) await new Promise((r) => z.once('drain', r));
  }
  z.end();
  await done;
  return pngFile(w, h, Buffer.concat(parts));
}
