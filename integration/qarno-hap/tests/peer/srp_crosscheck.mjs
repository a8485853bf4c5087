// Our SRP-6a server side against the client (and server) of fast-srp-hap:
// several hundred fresh exchanges (spread over worker threads, each with its
// own peer process), plus exchanges whose A, B or S start with a zero byte, a
// wrong password and illegal values of A. The searches for leading zero bytes
// use Node's native modular exponentiation; the exchanges themselves always
// go through fast-srp-hap.
import { createDiffieHellman, createHash, randomBytes, randomInt } from 'node:crypto';
import { availableParallelism } from 'node:os';
import { Worker, isMainThread, parentPort, workerData } from 'node:worker_threads';
import { SRP, SrpClient, SrpServer } from 'fast-srp-hap';
import { runChecks, startPeer, check, unhex } from './peer.mjs';

const params = SRP.params.hap;
const identity = Buffer.from('Pair-Setup');
const pinOf = () => {
  const d = () => String(randomInt(10));
  return `${d()}${d()}${d()}-${d()}${d()}-${d()}${d()}${d()}`;
};

async function exchange(call, { salt, b, pin, a, clientPin = pin, expectError }) {
  const started = (await call('srp_start', Buffer.from(pin), salt, b)).split(' ');
  check(started[0] === 'ok', `srp_start: ${started.join(' ')}`);
  const B = unhex(started[1]);
  const client = new SrpClient(params, salt, identity, Buffer.from(clientPin), a);
  client.setB(B);
  const A = client.computeA();
  const M1 = client.computeM1();
  const answer = (await call('srp_verify', A, M1)).split(' ');
  if (expectError) {
    check(answer.join(' ') === `err ${expectError}`, `expected err ${expectError}, got ${answer.join(' ')}`);
    return { B, A, client };
  }
  check(answer[0] === 'ok', `srp_verify: ${answer.join(' ')}`);
  client.checkM2(unhex(answer[1]));
  check(unhex(answer[2]).equals(client.computeK()), 'session keys differ');
  return { B, A, client };
}


const FRESH_EXCHANGES = 300;

// A client secret whose first byte is not zero (fast-srp-hap warns about shorter ones).
const clientSecret = () => {
  const a = randomBytes(32);
  a[0] |= 1;
  return a;
};
const fresh = () => ({ salt: randomBytes(16), b: randomBytes(64), pin: pinOf(), a: clientSecret() });

if (!isMainThread) {
  const peer = startPeer();
  const failures = [];
  let passed = 0;
  for (let i = 0; i < workerData.count; i += 1) {
    try {
      await exchange(peer.call, fresh());
      passed += 1;
    } catch (e) {
      failures.push(e.message);
    }
  }
  peer.close();
  parentPort.postMessage({ passed, failures });
} else {
  const N = params.N.toBuffer(true);
  const big = (buf) => BigInt(`0x${buf.length ? buf.toString('hex') : '0'}`);
  const bytesOf = (n) => {
    let h = n.toString(16);
    if (h.length % 2) h = `0${h}`;
    return Buffer.from(h, 'hex');
  };
  const pad = (buf) => Buffer.concat([Buffer.alloc(384 - buf.length), buf]);
  const sha512 = (...parts) => parts.reduce((h, p) => h.update(p), createHash('sha512')).digest();
  // base^exponent mod N through OpenSSL: a Diffie-Hellman secret.
  const dh = createDiffieHellman(N, Buffer.from([5]));
  const modpow = (base, exponent) => {
    dh.setPrivateKey(bytesOf(exponent));
    return big(dh.computeSecret(bytesOf(base)));
  };
  const Nn = big(N);
  const k = big(sha512(N, pad(Buffer.from([5]))));

  await runChecks('srp', async (call, t) => {
    const workers = Math.max(2, Math.min(4, availableParallelism()));
    const results = await Promise.all(
      Array.from({ length: workers }, (_, w) => new Promise((resolve, reject) => {
        const count = Math.floor(FRESH_EXCHANGES / workers) + (w < FRESH_EXCHANGES % workers ? 1 : 0);
        const worker = new Worker(new URL(import.meta.url), { workerData: { count }, argv: process.argv.slice(2) });
        worker.once('message', resolve);
        worker.once('error', reject);
      })));
    for (const r of results) {
      for (let i = 0; i < r.passed; i += 1) await t('fresh exchange', () => {});
      for (const f of r.failures) await t('fresh exchange', () => { throw new Error(f); });
    }

    await t('B agrees with the fast-srp-hap server', async () => {
      for (let i = 0; i < 5; i += 1) {
        const { salt, b, pin } = fresh();
        const ours = unhex((await call('srp_start', Buffer.from(pin), salt, b)).split(' ')[1]);
        const theirs = new SrpServer(params, salt, identity, Buffer.from(pin), b).computeB();
        check(theirs.equals(pad(ours)), 'B differs');
        check(ours[0] !== 0, 'B sent with a leading zero byte');
      }
    });

    await t('A with a leading zero byte', async () => {
      let a;
      do {
        a = clientSecret();
      } while (modpow(5n, big(a)) >= 1n << 3064n);
      const { A } = await exchange(call, { ...fresh(), a });
      check(A[0] === 0 && A.length === 384, 'A had no leading zero byte');
    });

    await t('B with a leading zero byte', async () => {
      const { salt, pin } = fresh();
      let b;
      for (;;) {
        b = randomBytes(64);
        const B = unhex((await call('srp_start', Buffer.from(pin), salt, b)).split(' ')[1]);
        if (B.length < 384) break;
      }
      const { B } = await exchange(call, { salt, b, pin, a: clientSecret() });
      check(B.length < 384, 'B was not short');
    });

    await t('S with a leading zero byte', async () => {
      const { salt, b, pin } = fresh();
      const B = unhex((await call('srp_start', Buffer.from(pin), salt, b)).split(' ')[1]);
      const x = big(sha512(salt, sha512(Buffer.from(`Pair-Setup:${pin}`))));
      const base = (((big(B) - k * modpow(5n, x)) % Nn) + Nn) % Nn;
      let a;
      for (;;) {
        a = clientSecret();
        const A = modpow(5n, big(a));
        const u = big(sha512(pad(bytesOf(A)), pad(B)));
        if (modpow(base, big(a) + u * x) < 1n << 3064n) break;
      }
      const { client } = await exchange(call, { salt, b, pin, a });
      check(client._S[0] === 0, 'S had no leading zero byte');
    });

    await t('wrong password', () =>
      exchange(call, { ...fresh(), pin: '111-11-111', clientPin: '111-11-112', expectError: 'SrpBadProof' }));

    await t('A = 0 and A = N are refused', async () => {
      await call('srp_start', Buffer.from('111-11-111'), randomBytes(16), randomBytes(64));
      for (const A of [Buffer.alloc(384), N]) {
        const answer = await call('srp_verify', A, randomBytes(64));
        check(answer === 'err SrpIllegalParameter', `A=${A.toString('hex').slice(0, 8)}: ${answer}`);
      }
    });
  });
}
