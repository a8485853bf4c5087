// HKDF-SHA-512, ChaCha20-Poly1305 and the session frames against Node's own
// crypto: Node plays the controller of an encrypted session.
import { createCipheriv, createDecipheriv, hkdfSync, randomBytes, randomInt } from 'node:crypto';
import { runChecks, check, unhex } from './peer.mjs';

const hkdf = (salt, ikm, info) => Buffer.from(hkdfSync('sha512', ikm, salt, info, 32));

function seal(key, nonce, aad, plain) {
  const c = createCipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
  c.setAAD(aad, { plaintextLength: plain.length });
  return Buffer.concat([c.update(plain), c.final(), c.getAuthTag()]);
}

function open(key, nonce, aad, sealed) {
  const d = createDecipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
  d.setAAD(aad, { plaintextLength: sealed.length - 16 });
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([d.update(sealed.subarray(0, sealed.length - 16)), d.final()]);
}

const counterNonce = (n) => {
  const b = Buffer.alloc(12);
  b.writeBigUInt64LE(BigInt(n), 4);
  return b;
};

await runChecks('crypto', async (call, t) => {
  for (let i = 0; i < 200; i += 1) {
    await t(`hkdf ${i}`, async () => {
      const salt = randomBytes(randomInt(0, 40));
      const ikm = randomBytes(randomInt(1, 100));
      const info = randomBytes(randomInt(0, 40));
      const answer = (await call('hkdf', salt, ikm, info)).split(' ');
      check(answer[0] === 'ok' && unhex(answer[1]).equals(hkdf(salt, ikm, info)), `hkdf differs: ${answer}`);
    });
  }
  await t('hkdf of the session labels', async () => {
    const secret = randomBytes(32);
    for (const info of ['Control-Read-Encryption-Key', 'Control-Write-Encryption-Key']) {
      const answer = (await call('hkdf', Buffer.from('Control-Salt'), secret, Buffer.from(info))).split(' ');
      check(unhex(answer[1]).equals(hkdf(Buffer.from('Control-Salt'), secret, Buffer.from(info))), info);
    }
  });

  for (let i = 0; i < 200; i += 1) {
    await t(`aead ${i}`, async () => {
      const key = randomBytes(32);
      const nonce = i % 2 ? counterNonce(randomInt(0, 2 ** 40)) : Buffer.concat([Buffer.alloc(4), Buffer.from('PS-Msg05')]);
      const aad = randomBytes(randomInt(0, 3));
      const plain = randomBytes(randomInt(0, 3000));
      const sealed = seal(key, nonce, aad, plain);
      const ours = (await call('seal', key, nonce, aad, plain)).split(' ');
      check(ours[0] === 'ok' && unhex(ours[1]).equals(sealed), 'seal differs');
      const opened = (await call('open', key, nonce, aad, sealed)).split(' ');
      check(opened[0] === 'ok' && unhex(opened[1]).equals(plain), 'open differs');
      const bad = Buffer.from(sealed);
      bad[randomInt(0, bad.length)] ^= 1 << randomInt(0, 8);
      check((await call('open', key, nonce, aad, bad)) === 'err Aead', 'tampered input accepted');
    });
  }

  await t('session frames both ways', async () => {
    for (let s = 0; s < 20; s += 1) {
      const secret = randomBytes(32);
      const salt = Buffer.from('Control-Salt');
      const toBridge = hkdf(salt, secret, Buffer.from('Control-Write-Encryption-Key'));
      const fromBridge = hkdf(salt, secret, Buffer.from('Control-Read-Encryption-Key'));
      check((await call('session', secret)) === 'ok', 'session');
      let sent = 0;
      let received = 0;
      for (let r = 0; r < 5; r += 1) {
        const body = randomBytes(randomInt(0, 2500));
        const request = Buffer.concat([
          Buffer.from(`PUT /characteristics HTTP/1.1\r\nHost: bridge\r\nContent-Length: ${body.length}\r\n\r\n`),
          body,
        ]);
        // Cut the request into frames of random sizes up to the limit.
        const frames = [];
        for (let pos = 0; pos < request.length;) {
          const n = Math.min(request.length - pos, randomInt(1, 1025));
          const len = Buffer.alloc(2);
          len.writeUInt16LE(n);
          frames.push(len, seal(toBridge, counterNonce(sent++), len, request.subarray(pos, pos + n)));
          pos += n;
        }
        const decoded = (await call('decode', Buffer.concat(frames))).split(' ');
        check(decoded[0] === 'ok' && decoded[1] === '1', `decode: ${decoded.slice(0, 2)}`);
        const [path, bodyHex] = decoded[2].split(':');
        check(path === '/characteristics' && unhex(bodyHex).equals(body), 'request differs');

        const replyBody = randomBytes(randomInt(0, 5000));
        const wire = unhex((await call('encode', replyBody)).split(' ')[1]);
        const parts = [];
        for (let pos = 0; pos < wire.length;) {
          const n = wire.readUInt16LE(pos);
          check(n <= 1024, `frame of ${n} bytes`);
          const aad = wire.subarray(pos, pos + 2);
          parts.push(open(fromBridge, counterNonce(received++), aad, wire.subarray(pos + 2, pos + 2 + n + 16)));
          pos += 2 + n + 16;
        }
        const reply = Buffer.concat(parts);
        const head = `HTTP/1.1 200 OK\r\nContent-Type: application/hap+json\r\nContent-Length: ${replyBody.length}\r\n\r\n`;
        check(reply.equals(Buffer.concat([Buffer.from(head), replyBody])), 'reply differs');
      }
    }
  });
});
