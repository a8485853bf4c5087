// Drives hap-wire-peer (the path is the first argument) line by line.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

export function startPeer() {
  const path = process.argv[2];
  if (!path) throw new Error('usage: node <script> <path of hap-wire-peer>');
  const child = spawn(path, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => {
    const next = waiting.shift();
    if (next) next(line);
  });
  child.on('exit', (code) => {
    for (const w of waiting.splice(0)) w(`err exited ${code}`);
  });
  const call = (...words) =>
    new Promise((resolve) => {
      waiting.push(resolve);
      child.stdin.write(words.map((w) => (Buffer.isBuffer(w) ? hex(w) : String(w))).join(' ') + '\n');
    });
  const close = () => {
    child.stdin.end();
    child.kill();
  };
  return { call, close };
}

export const hex = (b) => (b.length === 0 ? '-' : b.toString('hex'));
export const unhex = (s) => (s === '-' ? Buffer.alloc(0) : Buffer.from(s, 'hex'));

export function check(cond, message) {
  if (!cond) throw new Error(message);
}

// Runs `body(t)`, where `t(label, fn)` runs one named check; reports like
// the plain closing line of test runners and sets the exit code. `verbose`
// also prints each passed check with its time.
export async function runNamedChecks(name, body, { verbose = false } = {}) {
  let passed = 0;
  let failed = 0;
  const t = async (label, fn) => {
    const started = Date.now();
    try {
      await fn();
      passed += 1;
      if (verbose) console.log(`ok ${label} (${Date.now() - started} ms)`);
    } catch (e) {
      failed += 1;
      console.error(`FAIL ${name}: ${label}: ${e.stack ?? e.message}`);
    }
  };
  try {
    await body(t);
  } catch (e) {
    failed += 1;
    console.error(`FAIL ${name}: ${e.stack}`);
  }
  console.log(`${name}: ${passed} passed, ${failed} failed`);
  process.exitCode = failed === 0 && passed > 0 ? 0 : 1;
}

// The checks of a script driving hap-wire-peer.
export async function runChecks(name, body) {
  const peer = startPeer();
  try {
    await runNamedChecks(name, (t) => body(peer.call, t));
  } finally {
    peer.close();
  }
}
