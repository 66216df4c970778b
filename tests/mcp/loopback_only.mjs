// Preloaded into the reference servers: whatever port they listen on, they
// listen on the loopback address only.
import net from 'node:net';

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...a) {
  if (typeof a[0] === 'number' || (typeof a[0] === 'string' && /^\d+$/.test(a[0]))) {
    const cb = a.find((x) => typeof x === 'function');
    return listen.call(this, { port: Number(a[0]), host: '127.0.0.1' }, cb);
  }
  return listen.apply(this, a);
};
