// Writes a request body on a stream of Node's HTTP/2 client as fast as the
// stream takes it, in pieces, as a stream of unknown length would be, then
// ends it as `end` says: "with" right after the last piece (the end may go
// with the last DATA frame), "apart" once the stream has handed every byte
// on (the end goes in a frame of its own), "never" not at all.
export function sendBody(req, body, end = 'with', piece = 64 * 1024) {
  let at = 0;
  (function more() {
    while (at < body.length) {
      const stop = Math.min(at + piece, body.length);
      const ok = req.write(body.subarray(at, stop));
      at = stop;
      if (!ok) { req.once('drain', more); return; }
    }
    if (end === 'with') {
      req.end();
    } else if (end === 'apart') {
      const ended = () => { if (req.bufferSize === 0) req.end(); else setTimeout(ended, 10); };
      setTimeout(ended, 10);
    }
  })();
}
