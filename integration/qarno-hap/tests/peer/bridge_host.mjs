// Drives hap-bridge-host (the path is the first argument): loopback HomeKit
// bridges on 127.0.0.1 for hap-controller, the independently written
// controller. Never use hap-controller's IPDiscovery: it multicasts.
//
//   const host = startHost();
//   const bridge = await host.newBridge();           // { bridge, port, pin, device_id, public_key }
//   const alice = await pairController(bridge);      // { client, data } after a real pair-setup
//   await alice.client.listPairings();
//   await host.bridge(bridge.bridge);                // pairings, status flags, connections, events
//
// hap-controller has no request time-outs: run every script under an
// external `timeout`, and bound single waits with `within`.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import { generateKeyPairSync, randomUUID } from 'node:crypto';
import { check, runNamedChecks } from './peer.mjs';

export { check };

const require = createRequire(import.meta.url);
export const HttpClient = require('hap-controller/lib/transport/ip/http-client.js').default;
export const HttpConnection = require('hap-controller/lib/transport/ip/http-connection.js').default;
export const TLV = require('hap-controller/lib/model/tlv.js');

export function startHost(path = process.argv[2], env = {}) {
  if (!path) throw new Error('usage: node <script> <path of hap-bridge-host>');
  const child = spawn(path, [], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ...env } });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => {
    const next = waiting.shift();
    if (next) next(line);
  });
  child.on('exit', (code) => {
    for (const w of waiting.splice(0)) w(JSON.stringify({ ok: false, error: `host exited ${code}` }));
  });
  const call = (cmd) =>
    new Promise((resolve, reject) => {
      waiting.push((line) => {
        const answer = JSON.parse(line);
        if (answer.ok) resolve(answer);
        else reject(new Error(`${cmd.cmd}: ${answer.error}`));
      });
      child.stdin.write(`${JSON.stringify(cmd)}\n`);
    });
  return {
    call,
    pid: child.pid,
    newBridge: (options = {}) => call({ cmd: 'new_bridge', ...options }),
    bridge: (id) => call({ cmd: 'bridge', bridge: id }),
    stopBridge: (id) => call({ cmd: 'stop_bridge', bridge: id }),
    close: () => {
      child.stdin.end(`${JSON.stringify({ cmd: 'quit' })}\n`);
      setTimeout(() => child.kill(), 2000).unref();
    },
  };
}

// A controller paired with `bridge` through hap-controller's pair-setup.
export async function pairController(bridge, options = {}) {
  const client = new HttpClient(bridge.device_id, '127.0.0.1', bridge.port, undefined, options);
  await client.pairSetup(bridge.pin);
  return { client, data: client.getLongTermData() };
}

// A controller identity made here (not through pair-setup): its id as text
// and its keys in hap-controller's form.
export function newIdentity() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const pk = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  const seed = privateKey.export({ format: 'der', type: 'pkcs8' }).subarray(-32);
  const id = randomUUID();
  return { id, ltpk: Buffer.from(pk), ltsk: Buffer.concat([seed, pk]) };
}

// A client of `bridge` acting as `identity` (added by an admin).
export function clientAs(bridge, identity, options = {}) {
  return new HttpClient(
    bridge.device_id,
    '127.0.0.1',
    bridge.port,
    {
      AccessoryPairingID: Buffer.from(bridge.device_id).toString('hex'),
      AccessoryLTPK: bridge.public_key,
      iOSDevicePairingID: Buffer.from(identity.id).toString('hex'),
      iOSDeviceLTSK: identity.ltsk.toString('hex'),
      iOSDeviceLTPK: identity.ltpk.toString('hex'),
    },
    options,
  );
}

// The HAP error code a pairing call failed with (its statusCode).
export async function pairingError(promise) {
  try {
    await promise;
  } catch (e) {
    return e.statusCode ?? e.message;
  }
  return 'no error';
}

// `promise`, or a rejection after `ms`.
export function within(ms, promise, what = 'operation') {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not finish within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// Polls `probe` until it answers true (or `ms` pass); the last answer.
export async function eventually(probe, ms = 5000) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await probe()) return true;
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 10));
  }
}

// The checks of a script driving hap-bridge-host, one host for all.
export async function runChecks(name, body, env = {}) {
  const host = startHost(process.argv[2], env);
  try {
    await runNamedChecks(name, (t) => body(host, t), { verbose: true });
  } finally {
    host.close();
    // Sockets hap-controller leaves open must not keep the script alive.
    setTimeout(() => process.exit(), 100).unref();
  }
}
