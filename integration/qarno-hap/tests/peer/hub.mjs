// Runs the whole hub (build/bin/qarno) on a data directory of its own for
// controller tests and benchmarks: a configuration on port 0 of 127.0.0.1
// (hub.httpPort is the port the running hub logged as bound), a store
// created by a first start, then one HomeKit bridge with its accessories put
// in by hap-hub-fixture, the way the management API would have.
//
//   const hub = await prepareHub({ qarno, fixture, accessories: ['virtual:Lightbulb'] });
//   await hub.start();                // resolves once the bridge port accepts
//   await hub.bridgeAccepting();      // resolves once the bridge port accepts
//   hub.bridge                        // { bridge, port, pin, device_id, public_key, accessories }
//   await hub.api('GET', '/api/qarno/devices');
//   await hub.stop();
//
// Every wait is bounded; run scripts under an external `timeout` as well.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, writeFileSync, rmSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

function bindable(port) {
  return new Promise((resolve) => {
    const server = createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

// Lowest port the kernel hands out for outgoing connections and listen(0).
function ephemeralLow() {
  try {
    const low = Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
    return Number.isInteger(low) && low > 0 ? low : 32768;
  } catch {
    return 32768;
  }
}

// A port for a bridge row, which keeps its port across restarts. A port of
// the ephemeral range can be taken by an outgoing connection of a test
// running alongside (or of the hub itself) before the hub binds it, and the
// hub binds its ports again on every restart; so ports come from below that
// range, at random so that tests side by side rarely pick the same one.
export async function freePort() {
  const low = 10000;
  const high = ephemeralLow() - 1;
  if (high - low >= 1000) {
    for (let attempt = 0; attempt < 200; ++attempt) {
      const port = low + Math.floor(Math.random() * (high - low + 1));
      if (await bindable(port)) return port;
    }
  }
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function accepts(port) {
  return new Promise((resolve) => {
    const socket = connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

export async function until(probe, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await probe()) return;
    if (Date.now() > deadline) throw new Error(`${what} within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The sanitizer settings of a sanitizer run (scripts/sanitize), each with a
// log_path in `dir`: the runtime writes a report to <log_path>.<pid>.
function sanitizerSettings(dir) {
  const env = {};
  for (const name of ['ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS', 'TSAN_OPTIONS']) {
    if (process.env[name]) env[name] = `${process.env[name]}:log_path=${join(dir, 'sanitizer-report')}`;
  }
  return env;
}

// The sanitizer reports the hub wrote in `dir`, as one error.
function checkSanitizerReports(dir) {
  const reports = readdirSync(dir).filter((name) => name.startsWith('sanitizer-report'));
  if (reports.length === 0) return;
  const text = reports.map((name) => `--- ${name}\n${readFileSync(join(dir, name))}`).join('');
  throw new Error(`the hub wrote a sanitizer report:\n${text}`);
}

// One run of the hub process; its output is kept for failure messages. Its
// environment is PATH alone, and the sanitizer settings of a sanitizer run.
function runHub(qarno, dir) {
  const env = { PATH: '/usr/bin:/bin', ...sanitizerSettings(dir) };
  const child = spawn(qarno, [], { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  let exited = false;
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const ended = new Promise((resolve) => child.once('exit', (code, signal) => {
    exited = true;
    resolve({ code, signal });
  }));
  return {
    child,
    output: () => output,
    waitFor: (text, ms = 60000) =>
      until(async () => {
        if (exited) throw new Error(`hub exited before "${text}":\n${output}`);
        return output.includes(text);
      }, ms, `"${text}" in the hub's output`),
    // The HTTP port the hub logged as bound, once it has.
    boundPort: async (ms = 60000) => {
      let port = 0;
      await until(async () => {
        if (exited) throw new Error(`hub exited before binding its HTTP listener:\n${output}`);
        const m = output.match(/HTTP listener bound to 127\.0\.0\.1:(\d+)\n/);
        port = m ? Number(m[1]) : 0;
        return port !== 0;
      }, ms, "the hub's bound HTTP address in its output");
      return port;
    },
    // The hub installs no signal handler: it ends at once, as a power cut
    // would end it. Throws when the hub wrote a sanitizer report.
    kill: async () => {
      if (!exited) child.kill('SIGKILL');
      await ended;
      checkSanitizerReports(dir);
    },
  };
}

export async function prepareHub({ qarno, fixture, accessories, bridgePort }) {
  const dir = mkdtempSync(join(tmpdir(), 'qarno-hub-'));
  const port = bridgePort ?? (await freePort());
  mkdirSync(join(dir, 'data'), { recursive: true });
  writeFileSync(
    join(dir, 'data', 'config.toml'),
    `[server]\nlisten = "127.0.0.1:0"\ndata_path = "./data"\n` +
      `management_server_host = "http://127.0.0.1:9"\n\n[hap]\nhost = "127.0.0.1"\n`,
  );

  // The first start creates the store; it has no bridge yet.
  const first = runHub(qarno, dir);
  await first.boundPort();
  await first.kill();

  const bridge = JSON.parse(execFileSync(fixture, [join(dir, 'data'), String(port), ...accessories]).toString());
  let current = null;

  return {
    dir,
    bridge,
    httpPort: 0,
    output: () => current?.output() ?? '',
    pid: () => current?.child.pid,
    async start() {
      current = runHub(qarno, dir);
      this.httpPort = await current.boundPort();
      await this.bridgeAccepting();
    },
    // Resolves once the bridge accepts connections (a restart through the
    // API answers only then).
    async bridgeAccepting() {
      await until(() => accepts(bridge.port), 20000, `the bridge accepting on ${bridge.port}`);
    },
    async stop() {
      await current?.kill();
      current = null;
    },
    async api(method, path, body) {
      const response = await fetch(`http://127.0.0.1:${this.httpPort}${path}`, {
        method,
        headers: body === undefined ? {} : { 'content-type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(20000),
      });
      return { status: response.status, json: await response.json().catch(() => null) };
    },
    async remove() {
      try {
        await current?.kill();
      } finally {
        rmSync(dir, { recursive: true, force: true });
      }
    },
  };
}
