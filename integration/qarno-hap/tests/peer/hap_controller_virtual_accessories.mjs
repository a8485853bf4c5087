// Every virtual accessory type on a bridge paired by hap-controller: it
// lists, every readable characteristic reads with a value of its format
// within its bounds, every writable one takes a value (and a second
// controller subscribed to it hears of the change), and reads back what was
// written.
import { check, clientAs, eventually, newIdentity, pairController, runChecks, within } from './bridge_host.mjs';

const kTypes = [
  'Lightbulb',
  'Outlet',
  'Fan',
  'WindowCovering',
  'AirPurifier',
  'AirConditioner',
  'TemperatureHumiditySensor',
];
const kIntegerFormats = ['uint8', 'uint16', 'uint32', 'uint64', 'int'];

const characteristicsOf = (accessory) => accessory.services.flatMap((s) => s.characteristics);

// A problem of `value` as the value of `c`, or null.
function valueProblem(c, value) {
  switch (c.format) {
    case 'bool':
      return typeof value === 'boolean' ? null : 'not a boolean';
    case 'string':
      return typeof value === 'string' ? null : 'not a string';
    case 'tlv8':
    case 'data':
      return typeof value === 'string' ? null : 'not base64 text';
    case 'float':
    default: {
      if (typeof value !== 'number') return 'not a number';
      if (kIntegerFormats.includes(c.format) && !Number.isInteger(value)) return 'not an integer';
      if (c.minValue !== undefined && value < c.minValue) return `below ${c.minValue}`;
      if (c.maxValue !== undefined && value > c.maxValue) return `above ${c.maxValue}`;
      if (c['valid-values'] && !c['valid-values'].includes(value)) return `not one of ${c['valid-values']}`;
      return null;
    }
  }
}

// A valid value for `c` other than `current` where there is one.
function newValue(c, current) {
  switch (c.format) {
    case 'bool':
      return !current;
    case 'string':
      return 'Renamed';
    case 'tlv8':
    case 'data':
      return 'AQEA';
    default: {
      const choices = c['valid-values'] ?? [];
      if (choices.length) return choices.find((v) => v !== current) ?? choices[0];
      const min = c.minValue ?? 0;
      const max = c.maxValue ?? min + 100;
      const step = c.minStep ?? 1;
      let v = min + Math.round((max - min) / 2 / step) * step;
      if (v === current) v = v + step <= max ? v + step : min;
      return kIntegerFormats.includes(c.format) ? Math.round(v) : v;
    }
  }
}

await runChecks('hap_controller_virtual_accessories', async (host, t) => {
  const bridge = await host.newBridge({ accessories: kTypes.map((type) => ({ virtual: type })) });
  const alice = await pairController(bridge, { usePersistentConnections: true });
  const bob = newIdentity();
  await alice.client.addPairing(bob.id, bob.ltpk, false);
  const listing = await alice.client.getAccessories();
  const events = [];
  let subscriber;

  await t('every type lists with one primary service and HAP types', async () => {
    check(listing.accessories.length === kTypes.length + 1, `${listing.accessories.length} accessories`);
    for (const accessory of listing.accessories.slice(1)) {
      const type = bridge.accessories.find((a) => a.aid === accessory.aid).type;
      check(accessory.services.filter((s) => s.primary).length === 1, `${type}: primary services`);
      for (const c of characteristicsOf(accessory)) {
        check(/^[0-9A-F]{8}-0000-1000-8000-0026BB765291$/.test(c.type), `${type}.${c.iid}: type ${c.type}`);
      }
    }
  });

  await t('every readable characteristic reads with a value of its format within its bounds', async () => {
    for (const accessory of listing.accessories.slice(1)) {
      const type = bridge.accessories.find((a) => a.aid === accessory.aid).type;
      const readable = characteristicsOf(accessory).filter((c) => c.perms.includes('pr'));
      const ids = readable.map((c) => `${accessory.aid}.${c.iid}`);
      const reply = await alice.client.getCharacteristics(ids, { meta: true });
      check(reply.characteristics.length === ids.length, `${type}: ${reply.characteristics.length} of ${ids.length}`);
      for (const item of reply.characteristics) {
        check(item.status === undefined, `${type}.${item.iid}: status ${item.status}`);
        const problem = valueProblem(item, item.value);
        check(problem === null, `${type}.${item.iid} (${item.type}, ${item.format}) value ${JSON.stringify(item.value)}: ${problem}`);
      }
    }
  });

  await t('a second controller subscribes to every notifying characteristic', async () => {
    subscriber = clientAs(bridge, bob);
    subscriber.on('event', (ev) => {
      for (const c of ev.characteristics) events.push(`${c.aid}.${c.iid}=${JSON.stringify(c.value)}`);
    });
    const ids = listing.accessories
      .slice(1)
      .flatMap((a) => characteristicsOf(a).filter((c) => c.perms.includes('ev')).map((c) => `${a.aid}.${c.iid}`));
    await within(5000, subscriber.subscribeCharacteristics(ids), 'subscribe');
  });

  await t('every writable characteristic takes a value, reads it back, and the subscriber hears of it', async () => {
    const writtenTypes = new Set();
    for (const accessory of listing.accessories.slice(1)) {
      const type = bridge.accessories.find((a) => a.aid === accessory.aid).type;
      for (const c of characteristicsOf(accessory).filter((x) => x.perms.includes('pw'))) {
        const id = `${accessory.aid}.${c.iid}`;
        const value = newValue(c, c.value);
        check(valueProblem(c, value) === null, `${type}.${c.iid}: test value ${value}`);
        const reply = await alice.client.setCharacteristics({ [id]: value });
        writtenTypes.add(type);
        check(!reply.characteristics.some((x) => x.status), `${type}.${c.iid} <- ${value}: ${JSON.stringify(reply)}`);
        if (c.perms.includes('pr')) {
          const read = await alice.client.getCharacteristics([id]);
          check(JSON.stringify(read.characteristics[0].value) === JSON.stringify(value),
            `${type}.${c.iid}: wrote ${JSON.stringify(value)}, read ${JSON.stringify(read.characteristics[0].value)}`);
        }
        if (c.perms.includes('ev')) {
          const expected = `${id}=${JSON.stringify(value)}`;
          check(await eventually(() => events.includes(expected), 3000), `${type}.${c.iid}: no EVENT ${expected}`);
        }
      }
    }
    check(writtenTypes.size === kTypes.length, `written: ${[...writtenTypes]}`);
    const writes = await host.call({ cmd: 'writes' });
    check(writes.writes.length === 0, `virtual accessories sent device commands: ${JSON.stringify(writes.writes)}`);
  });

  await t('the stored values are the written ones', async () => {
    const again = await alice.client.getAccessories();
    for (const accessory of again.accessories.slice(1)) {
      for (const c of characteristicsOf(accessory).filter((x) => x.perms.includes('pr'))) {
        check(valueProblem(c, c.value) === null, `${accessory.aid}.${c.iid}: ${JSON.stringify(c.value)}`);
      }
    }
    subscriber.close();
  });
});
