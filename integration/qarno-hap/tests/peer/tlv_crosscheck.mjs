// TLV8 round trips against hap-controller's own TLV code, both directions.
import { createRequire } from 'node:module';
import { randomBytes, randomInt } from 'node:crypto';
import { runChecks, check, hex } from './peer.mjs';

const require = createRequire(import.meta.url);
const { encodeObject, decodeBuffer } = require('hap-controller/lib/model/tlv.js');

// A random body: distinct types (not the separator), non-empty values, some
// long enough to be fragmented.
function randomItems() {
  const types = new Set();
  const count = randomInt(1, 8);
  while (types.size < count) types.add(randomInt(0, 255));
  const items = new Map();
  for (const type of types) {
    const long = randomInt(0, 3) === 0;
    items.set(type, randomBytes(long ? randomInt(200, 1200) : randomInt(1, 40)));
  }
  return items;
}

const render = (items) =>
  [...items.entries()].sort((a, b) => a[0] - b[0]).map(([t, v]) => `${t}=${hex(v)}`).join(' ');

await runChecks('tlv', async (call, t) => {
  for (let i = 0; i < 300; i += 1) {
    await t(`round trip ${i}`, async () => {
      const items = randomItems();
      // Theirs -> ours.
      const decoded = await call('tlv_decode', encodeObject(items));
      check(decoded === `ok ${render(items)}`, `decode of their body: ${decoded.slice(0, 80)}`);
      // Ours -> theirs.
      const list = [...items.entries()].map(([tp, v]) => `${tp}=${hex(v)}`).join(',');
      const encoded = (await call('tlv_encode', list)).split(' ');
      check(encoded[0] === 'ok', encoded.join(' '));
      const body = Buffer.from(encoded[1], 'hex');
      check(body.equals(encodeObject(items)), 'encodings differ');
      const back = decodeBuffer(body);
      check(render(back) === render(items), 'their decode of our body differs');
    });
  }
  await t('truncated bodies are refused', async () => {
    check((await call('tlv_decode', Buffer.from([6]))) === 'err TruncatedHeader', 'one byte');
    check((await call('tlv_decode', Buffer.from([6, 3, 1]))) === 'err TruncatedValue', 'short value');
  });
});
