// Pairing on loopback with hap-controller as the controller: wall time and
// the bridge process's CPU per pair-setup (each on a fresh bridge), and per
// pair-verify plus the first encrypted GET on a new connection. The
// controller's own CPU (SRP in JavaScript) is reported beside the wall time.
//
//   ip netns exec <ns> node integration/qarno-hap/bench/hap_pairing_bench.mjs build/bin/hap-bridge-host [setups] [verifies]
//
// The bridge's CPU comes from /proc/<pid>/stat of hap-bridge-host (clock
// ticks, so only totals over many runs are meaningful).
import { readFileSync } from 'node:fs';
import { HttpClient, pairController, startHost } from '../tests/peer/bridge_host.mjs';

const SETUPS = Number(process.argv[3] ?? 50);
const VERIFIES = Number(process.argv[4] ?? 300);

function processCpuMs(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  const ticks = Number(fields[11]) + Number(fields[12]);  // utime + stime
  return (ticks * 1000) / 100;  // USER_HZ is 100 on Linux
}

const ownCpuMs = () => {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1000;
};

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function summary(label, walls, serverMs, controllerMs, n) {
  const sorted = [...walls].sort((a, b) => a - b);
  const mean = walls.reduce((a, b) => a + b, 0) / walls.length;
  console.log(
    `| ${label} | ${n} | ${mean.toFixed(2)} ms | ${percentile(sorted, 50).toFixed(2)} ms | ${percentile(sorted, 99).toFixed(2)} ms | ` +
      `${(serverMs / n).toFixed(2)} ms | ${(controllerMs / n).toFixed(2)} ms |`,
  );
}

const host = startHost(process.argv[2], { HAP_HOST_LOG: 'off' });
try {
  // Warm-up: one pairing, so that code and the store are paged in.
  await pairController(await host.newBridge());

  const walls = [];
  let server = 0;
  let controller = 0;
  for (let i = 0; i < SETUPS; i += 1) {
    const bridge = await host.newBridge();
    const s0 = processCpuMs(host.pid);
    const c0 = ownCpuMs();
    const t0 = process.hrtime.bigint();
    await pairController(bridge);
    walls.push(Number(process.hrtime.bigint() - t0) / 1e6);
    controller += ownCpuMs() - c0;
    server += processCpuMs(host.pid) - s0;
    await host.stopBridge(bridge.bridge);
  }
  console.log('| exchange | runs | wall mean | wall p50 | wall p99 | bridge CPU per run | controller CPU per run |');
  console.log('|---|---|---|---|---|---|---|');
  summary('pair-setup (M1-M6)', walls, server, controller, SETUPS);

  const bridge = await host.newBridge();
  const { data } = await pairController(bridge);
  const verifyWalls = [];
  server = 0;
  controller = 0;
  for (let i = 0; i < VERIFIES; i += 1) {
    const client = new HttpClient(bridge.device_id, '127.0.0.1', bridge.port, data);
    const s0 = processCpuMs(host.pid);
    const c0 = ownCpuMs();
    const t0 = process.hrtime.bigint();
    await client.getAccessories();
    verifyWalls.push(Number(process.hrtime.bigint() - t0) / 1e6);
    controller += ownCpuMs() - c0;
    server += processCpuMs(host.pid) - s0;
  }
  summary('pair-verify + first encrypted GET /accessories (new connection)', verifyWalls, server, controller, VERIFIES);
} finally {
  host.close();
  setTimeout(() => process.exit(), 100).unref();
}
