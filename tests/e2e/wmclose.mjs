// Closes a window the way a window manager's close button does: a
// WM_DELETE_WINDOW client message (ICCCM) sent to it over the X11 protocol,
// so the program goes through its own close path. Xvfb runs without a window
// manager and without access control, so a plain local connection will do.
import net from 'node:net';

// Frames replies of the X11 protocol as they arrive on the socket: the
// set-up answer first, then 32-byte replies, errors and events.
function xConnection(display) {
  const n = /^:(\d+)/.exec(display)[1];
  const sock = net.createConnection(`/tmp/.X11-unix/X${n}`);
  let buf = Buffer.alloc(0);
  let setupDone = false;
  const waiting = [];
  const errors = [];
  const pump = () => {
    for (;;) {
      if (!setupDone) {
        if (buf.length < 8) return;
        const len = 8 + buf.readUInt16LE(6) * 4;
        if (buf.length < len) return;
        const ok = buf[0] === 1;
        buf = buf.subarray(len);
        setupDone = true;
        const w = waiting.shift();
        if (w) (ok ? w.resolve : w.reject)(ok ? null : new Error('X server refused the connection'));
        continue;
      }
      if (buf.length < 32) return;
      const kind = buf[0];
      const len = kind === 1 ? 32 + buf.readUInt32LE(4) * 4 : 32;
      if (buf.length < len) return;
      const msg = buf.subarray(0, len);
      buf = buf.subarray(len);
      if (kind === 1) {
        const w = waiting.shift();
        if (w) w.resolve(msg);
      } else if (kind === 0) {
        errors.push(msg[1]);
        const w = waiting.shift();
        if (w) w.reject(new Error(`X error ${msg[1]}`));
      }
    }
  };
  sock.on('data', (d) => {
    buf = Buffer.concat([buf, d]);
    pump();
  });
  const expect = () => new Promise((resolve, reject) => waiting.push({ resolve, reject }));
  return { sock, expect, errors };
}

function pad4(b) {
  return Buffer.concat([b, Buffer.alloc((4 - (b.length % 4)) % 4)]);
}

function internAtom(name) {
  const n = Buffer.from(name, 'latin1');
  const head = Buffer.alloc(8);
  head[0] = 16; // InternAtom
  head[1] = 0; // create when missing
  head.writeUInt16LE(2 + Math.ceil(n.length / 4), 2);
  head.writeUInt16LE(n.length, 4);
  return Buffer.concat([head, pad4(n)]);
}

// Sends WM_DELETE_WINDOW to the window (a numeric X id) on the display.
export async function sendDeleteWindow(display, windowId, ms = 5000) {
  const x = xConnection(display);
  const timer = setTimeout(() => x.sock.destroy(new Error('X server did not answer in time')), ms);
  try {
    await new Promise((resolve, reject) => {
      x.sock.once('connect', resolve);
      x.sock.once('error', reject);
    });
    const setup = Buffer.alloc(12);
    setup[0] = 0x6c; // little-endian
    setup.writeUInt16LE(11, 2);
    setup.writeUInt16LE(0, 4);
    const ready = x.expect();
    x.sock.write(setup);
    await ready;
    const protocols = x.expect();
    const del = x.expect();
    x.sock.write(Buffer.concat([internAtom('WM_PROTOCOLS'), internAtom('WM_DELETE_WINDOW')]));
    const wmProtocols = (await protocols).readUInt32LE(8);
    const wmDelete = (await del).readUInt32LE(8);
    const req = Buffer.alloc(44);
    req[0] = 25; // SendEvent
    req[1] = 0; // no propagation
    req.writeUInt16LE(11, 2);
    req.writeUInt32LE(windowId >>> 0, 4);
    req.writeUInt32LE(0, 8); // event mask: to the window's owner
    const ev = req.subarray(12);
    ev[0] = 33; // ClientMessage
    ev[1] = 32; // format
    ev.writeUInt32LE(windowId >>> 0, 4);
    ev.writeUInt32LE(wmProtocols, 8);
    ev.writeUInt32LE(wmDelete, 12);
    ev.writeUInt32LE(0, 16); // CurrentTime
    // GetInputFocus after it: its reply says the server has handled the event.
    const sync = Buffer.from([43, 0, 1, 0]);
    const synced = x.expect();
    x.sock.write(Buffer.concat([req, sync]));
    await synced;
    if (x.errors.length) throw new Error(`X error ${x.errors[0]} while sending WM_DELETE_WINDOW`);
  } finally {
    clearTimeout(timer);
    x.sock.destroy();
  }
}
