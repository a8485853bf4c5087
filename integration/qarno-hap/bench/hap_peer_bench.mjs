// The hub's HomeKit bridge beside the npm hap-nodejs server, side by side in
// one run, with hap-controller as the client of both. For N = 1, 50 and 149
// Lightbulbs: the hub (build/bin/qarno, bridges of N virtual Lightbulbs made
// through /api/hap) and a hap-nodejs bridge of N Lightbulbs (On and
// Brightness, hap_nodejs_peer.mjs) are each measured in turn, `rounds` times:
//
//   - GET /characteristics of one On, and PUT of that On (no subscriber):
//     p50 and the server's CPU per request;
//   - one GET of all 2N characteristics (On and Brightness of every light);
//   - 8 controllers at once (one worker thread each), closed loop of GETs:
//     requests/s and the server's CPU per request;
//   - the server's RSS at the end.
//
//   ip netns exec <ns> node integration/qarno-hap/bench/hap_peer_bench.mjs build/bin/qarno [seconds] [rounds] [requests]
//
// A server's CPU is the sum over its threads of /proc/<pid>/task/*/schedstat
// (time on a CPU, nanoseconds). The hub logs as by default (info, console
// to a file). Run inside a network namespace of your own: the peer
// advertises over mDNS.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, mkdirSync, openSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { accepts, freePort, until } from '../tests/peer/hub.mjs';

const require = createRequire(import.meta.url);
const HttpClient = require('hap-controller/lib/transport/ip/http-client.js').default;
const here = dirname(fileURLToPath(import.meta.url));

const kLightbulb = '00000043-0000-1000-8000-0026BB765291';
const kOn = '00000025-0000-1000-8000-0026BB765291';
const kBrightness = '00000008-0000-1000-8000-0026BB765291';
const kControllers = 8;

// ---- one controller of the 8, in a worker thread ----------------------------

if (!isMainThread) {
  const { id, port, data, target, seconds } = workerData;
  const client = new HttpClient(id, '127.0.0.1', port, data, { usePersistentConnections: true });
  await client.getCharacteristics([target]);
  parentPort.postMessage('ready');
  const start = await new Promise((resolve) => parentPort.once('message', resolve));
  let count = 0;
  const end = start + seconds * 1000;
  while (Date.now() < end) {
    await client.getCharacteristics([target]);
    count += 1;
  }
  client.close();
  parentPort.postMessage(count);
  process.exit(0);
}

// ---- helpers -----------------------------------------------------------------

// Nanoseconds on a CPU of every thread of `pid`.
function cpuNs(pid) {
  let total = 0;
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      total += Number(readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]);
    } catch {
      // a thread that ended meanwhile
    }
  }
  return total;
}

function rssKiB(pid) {
  const line = readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith('VmRSS:'));
  return Number(line.split(/\s+/)[1]);
}

const p50 = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// `count` calls of `step`, timed one by one; the server's CPU per call.
async function timed(pid, count, step) {
  const walls = [];
  const cpu0 = cpuNs(pid);
  for (let i = 0; i < count; ++i) {
    const t0 = process.hrtime.bigint();
    await step(i);
    walls.push(Number(process.hrtime.bigint() - t0) / 1000);
  }
  return { p50: p50(walls), cpuUs: (cpuNs(pid) - cpu0) / 1000 / count };
}

// The On and Brightness iids of every Lightbulb, as "aid.iid".
function lightIds(listing) {
  const on = [];
  const brightness = [];
  for (const accessory of listing.accessories) {
    const bulb = accessory.services.find((s) => s.type === kLightbulb);
    if (!bulb) continue;
    const c = (type) => bulb.characteristics.find((x) => x.type === type);
    on.push(`${accessory.aid}.${c(kOn).iid}`);
    brightness.push(`${accessory.aid}.${c(kBrightness).iid}`);
  }
  return { on, brightness };
}

// ---- the two servers ---------------------------------------------------------

// The hub in a directory of its own, its console log in hub.log there.
async function startHub(qarno) {
  const dir = mkdtempSync(join(tmpdir(), 'qarno-peer-bench-'));
  const httpPort = await freePort();
  mkdirSync(join(dir, 'data'), { recursive: true });
  writeFileSync(
    join(dir, 'data', 'config.toml'),
    `[server]\nlisten = "127.0.0.1:${httpPort}"\ndata_path = "./data"\n` +
      `management_server_host = "http://127.0.0.1:9"\n\n[hap]\nhost = "127.0.0.1"\n`,
  );
  const log = openSync(join(dir, 'hub.log'), 'a');
  const child = spawn(qarno, [], { cwd: dir, env: { PATH: '/usr/bin:/bin' }, stdio: ['ignore', log, log] });
  const api = async (method, path, body) => {
    const response = await fetch(`http://127.0.0.1:${httpPort}/api/hap${path}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body,
      signal: AbortSignal.timeout(60000),
    });
    const answer = await response.json();
    if (answer.code !== 200) throw new Error(`${method} ${path}: ${JSON.stringify(answer)}`);
    return answer;
  };
  await until(
    async () => readFileSync(join(dir, 'hub.log'), 'utf8').includes('binding HTTP listener on '),
    60000,
    'the hub listening',
  );
  return {
    pid: child.pid,
    // A bridge of `lights` virtual Lightbulbs made through the management
    // API and restarted so that it serves them.
    async bridge(lights) {
      const name = `bench ${lights}`;
      // Port 0: the hub picks one from 21064 up.
      await api('POST', '/add_bridge', JSON.stringify({ name, pin: '13572468', port: 0, category: 'Bridge' }));
      const row = (await api('GET', '/list_bridge')).data.find((b) => b.name === name);
      for (let i = 0; i < lights; ++i)
        await api('POST', '/add_accessory', `{"did":"0","bridge_id":${row.bridge_id},"virtual_device_type":"Lightbulb"}`);
      await api('GET', `/bridge/restart/${row.bridge_id}`);
      let serving;
      await until(async () => (serving = (await api('GET', '/list_bridge')).data.find((b) => b.name === name)).server_running,
                  20000, 'the bridge serving');
      return { id: serving.mac, port: serving.listen_port, pin: '135-72-468' };
    },
    stop() {
      child.kill('SIGKILL');
      if (process.env.KEEP_HUB_DIR) console.error(`hub directory: ${dir}`);
      else rmSync(dir, { recursive: true, force: true });
    },
  };
}

async function startPeer(lights) {
  const dir = mkdtempSync(join(tmpdir(), 'qarno-peer-storage-'));
  const port = await freePort();
  const child = spawn(process.execPath, [join(here, 'hap_nodejs_peer.mjs'), String(port), String(lights), dir], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const line = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve(out.split('\n')[0]);
    });
    child.once('exit', (code) => reject(new Error(`the peer exited ${code}`)));
  });
  const info = JSON.parse(line);
  await until(() => accepts(port), 20000, 'the peer accepting');
  return {
    pid: child.pid,
    bridge: { id: info.id, port, pin: info.pin },
    stop() {
      child.kill('SIGKILL');
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// ---- one measurement ---------------------------------------------------------

async function measure(pid, bridge, data, lights, { seconds, requests }) {
  const client = new HttpClient(bridge.id, '127.0.0.1', bridge.port, data, { usePersistentConnections: true });
  const { on, brightness } = lightIds(await client.getAccessories());
  if (on.length !== lights) throw new Error(`${on.length} lights listed, ${lights} expected`);
  const target = on[0];
  // Warm-up: the peer's JIT compiles its request path within the first
  // few hundred requests.
  for (let i = 0; i < 1000; ++i) await client.getCharacteristics([target]);

  const get = await timed(pid, requests, () => client.getCharacteristics([target]));
  const put = await timed(pid, requests, (i) => client.setCharacteristics({ [target]: i % 2 === 0 }));
  const all = [...on, ...brightness];
  const getAll = await timed(pid, Math.max(50, Math.min(requests, Math.floor(20000 / lights))), () =>
    client.getCharacteristics(all),
  );
  client.close();

  const workers = [];
  for (let i = 0; i < kControllers; ++i) {
    const worker = new Worker(fileURLToPath(import.meta.url), {
      workerData: { id: bridge.id, port: bridge.port, data, target, seconds },
    });
    workers.push({ worker, next: () => new Promise((resolve) => worker.once('message', resolve)) });
  }
  await Promise.all(workers.map((w) => w.next()));
  const counts = workers.map((w) => w.next());
  const cpu0 = cpuNs(pid);
  const t0 = Date.now() + 20;
  for (const w of workers) w.worker.postMessage(t0);
  const total = (await Promise.all(counts)).reduce((a, b) => a + b, 0);
  const elapsed = (Date.now() - t0) / 1000;
  const loadCpuUs = (cpuNs(pid) - cpu0) / 1000 / total;
  return { get, put, getAll, rps: total / elapsed, loadCpuUs, rss: rssKiB(pid) };
}

// ---- main --------------------------------------------------------------------

const qarno = process.argv[2] && resolve(process.argv[2]);
if (!qarno) {
  console.error('usage: node hap_peer_bench.mjs <qarno> [seconds] [rounds] [requests]');
  process.exit(2);
}
const options = { seconds: Number(process.argv[3] ?? 5), requests: Number(process.argv[5] ?? 2000) };
const rounds = Number(process.argv[4] ?? 2);
const sizes = [1, 50, 149];

const hub = await startHub(qarno);
const rows = [];
try {
  for (const lights of sizes) {
    const hubBridge = await hub.bridge(lights);
    const hubAdmin = new HttpClient(hubBridge.id, '127.0.0.1', hubBridge.port);
    await hubAdmin.pairSetup(hubBridge.pin);
    const hubData = hubAdmin.getLongTermData();
    const peer = await startPeer(lights);
    try {
      const peerAdmin = new HttpClient(peer.bridge.id, '127.0.0.1', peer.bridge.port);
      await peerAdmin.pairSetup(peer.bridge.pin);
      const peerData = peerAdmin.getLongTermData();
      for (let round = 0; round < rounds; ++round) {
        const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
        const h = await measure(hub.pid, hubBridge, hubData, lights, options);
        const p = await measure(peer.pid, peer.bridge, peerData, lights, options);
        rows.push({ lights, round, load, hub: h, peer: p });
        console.error(`N=${lights} round ${round + 1}: done (load ${load})`);
      }
    } finally {
      peer.stop();
    }
  }
} finally {
  hub.stop();
}

const f = (x, d = 1) => x.toFixed(d);
console.log('| N | round | load | server | GET p50 | CPU/GET | PUT p50 | CPU/PUT | GET of 2N p50 | CPU/GET of 2N | 8 controllers req/s | CPU/req (8) | RSS |');
console.log('|---|---|---|---|---|---|---|---|---|---|---|---|---|');
for (const r of rows) {
  for (const [name, m] of [['hub', r.hub], ['hap-nodejs', r.peer]]) {
    console.log(
      `| ${r.lights} | ${r.round + 1} | ${r.load} | ${name} | ${f(m.get.p50)} µs | ${f(m.get.cpuUs)} µs | ${f(m.put.p50)} µs | ` +
        `${f(m.put.cpuUs)} µs | ${f(m.getAll.p50 / 1000, 2)} ms | ${f(m.getAll.cpuUs / 1000, 2)} ms | ${f(m.rps, 0)} | ` +
        `${f(m.loadCpuUs)} µs | ${f(m.rss / 1024)} MiB |`,
    );
  }
}
process.exit(0);
