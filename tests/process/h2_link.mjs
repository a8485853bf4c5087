// A slow link: a local proxy that carries a client's bytes to the server at
// a fixed rate (the server's bytes come back at once). Imported by the
// scripts that upload through it, or run a client program through it:
//
//   node h2_link.mjs <url> <bytes per second> <program> [args...]
//
// runs <program> with each argument "{url}" replaced by <url> through the
// link, prints what it wrote and exits with its status.
import { spawn } from 'node:child_process';
import net from 'node:net';
import { fileURLToPath } from 'node:url';

const tick = 50;  // ms between the link's sends
const queueLimit = 64 * 1024;  // what the link buffers before the client waits

// Resolves with the listening proxy to `target` (a URL).
export function slowLink(target, rate) {
  return new Promise((resolve) => {
    const server = net.createServer((client) => {
      const upstream = net.connect(Number(target.port), target.hostname);
      const queue = [];
      let queued = 0;
      // Timers run late: what may go is counted from the clock, not the ticks.
      let sentTo = performance.now();
      let carried = 0;
      const timer = setInterval(() => {
        const now = performance.now();
        carried += (rate * (now - sentTo)) / 1000;
        sentTo = now;
        let allowance = Math.floor(carried);
        carried -= allowance;
        if (queue.length === 0) carried = 0;  // an idle link saves nothing up
        while (allowance > 0 && queue.length > 0) {
          const head = queue[0];
          const part = head.subarray(0, allowance);
          upstream.write(part);
          allowance -= part.length;
          queued -= part.length;
          if (part.length === head.length) queue.shift();
          else queue[0] = head.subarray(part.length);
        }
        if (queued < queueLimit && client.isPaused()) client.resume();
      }, tick);
      client.on('data', (chunk) => {
        queue.push(chunk);
        queued += chunk.length;
        if (queued >= queueLimit) client.pause();
      });
      upstream.on('data', (chunk) => client.write(chunk));
      const end = () => { clearInterval(timer); client.destroy(); upstream.destroy(); };
      client.on('close', end);
      upstream.on('close', end);
      client.on('error', end);
      upstream.on('error', end);
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [url, rate, program, ...args] = process.argv.slice(2);
  const target = new URL(url);
  const link = await slowLink(target, Number(rate));
  const through = new URL(target);
  through.host = `127.0.0.1:${link.address().port}`;
  const child = spawn(program, args.map((a) => (a === '{url}' ? through.href : a)),
                      { stdio: ['ignore', 'inherit', 'inherit'] });
  child.on('exit', (code) => {
    link.close();
    process.exit(code ?? 128);
  });
}
