// 300 pair-setups in a row with hap-controller, each on a fresh bridge, each
// followed by a pair-verify and an encrypted List Pairings; every tenth
// bridge sends an SRP value B that starts with a zero byte (one byte short),
// so the controller's padding is exercised whatever the random draws. The
// controller's SRP runs in JavaScript, so the work is spread over worker
// threads.
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { check, pairController, runChecks } from './bridge_host.mjs';

const FRESH_PAIRINGS = 300;
const WORKERS = 3;

if (!isMainThread) {
  const failures = [];
  const paired = [];
  for (const bridge of workerData.bridges) {
    try {
      const controller = await pairController(bridge);
      const list = await controller.client.listPairings();
      check(list.get(1).toString() === Buffer.from(controller.data.iOSDevicePairingID, 'hex').toString(), 'listed id');
      paired.push({ bridge: bridge.bridge, id: Buffer.from(controller.data.iOSDevicePairingID, 'hex').toString() });
    } catch (e) {
      failures.push(`bridge ${bridge.bridge}: ${e.message}`);
    }
  }
  parentPort.postMessage({ failures, paired });
} else {
  await runChecks('hap_controller_fresh_pairings', async (host, t) => {
    await t(`${FRESH_PAIRINGS} fresh pair-setups all succeed`, async () => {
      const bridges = [];
      for (let i = 0; i < FRESH_PAIRINGS; i += 1) {
        bridges.push(await host.newBridge({ srp_b_leading_zero: i % 10 === 0 }));
      }
      const shares = Array.from({ length: WORKERS }, (_, w) => bridges.filter((_, i) => i % WORKERS === w));
      const results = await Promise.all(
        shares.map(
          (share) =>
            new Promise((resolve, reject) => {
              const worker = new Worker(new URL(import.meta.url), { workerData: { bridges: share } });
              worker.once('message', resolve);
              worker.once('error', reject);
            }),
        ),
      );
      const failures = results.flatMap((r) => r.failures);
      check(failures.length === 0, `${failures.length} failed: ${failures.slice(0, 5).join('; ')}`);
      const paired = results.flatMap((r) => r.paired);
      check(paired.length === FRESH_PAIRINGS, `${paired.length} paired`);
      for (const { bridge, id } of paired) {
        const state = await host.bridge(bridge);
        check(state.pairings.length === 1 && state.pairings[0].id === id && state.pairings[0].permissions === 1,
          `bridge ${bridge}: ${JSON.stringify(state.pairings)}`);
        await host.stopBridge(bridge);
      }
    });
  });
}
