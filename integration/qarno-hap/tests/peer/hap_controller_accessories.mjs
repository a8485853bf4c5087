// A paired hap-controller lists a loopback bridge's accessories, reads,
// writes and subscribes; the devices behind the core are fakes that record
// writes and accept, refuse or ignore them on demand.
import {
  check,
  clientAs,
  eventually,
  newIdentity,
  pairController,
  runChecks,
  within,
} from './bridge_host.mjs';

// Devices that do not answer make a write time out after this long.
const kCommandTimeoutMs = 300;

const isSorted = (keys) => keys.every((k, i) => i === 0 || keys[i - 1] < k);

// Every object of a parsed JSON document, with its path.
function* objects(value, path = '$') {
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i += 1) yield* objects(value[i], `${path}[${i}]`);
  } else if (value !== null && typeof value === 'object') {
    yield [path, value];
    for (const [k, v] of Object.entries(value)) yield* objects(v, `${path}.${k}`);
  }
}

const short = (uuid) => uuid.split('-')[0].replace(/^0+/, '');
const characteristicsOf = (accessory) => accessory.services.flatMap((s) => s.characteristics);
const find = (listing, aid, type) =>
  characteristicsOf(listing.accessories.find((a) => a.aid === aid)).find((c) => short(c.type) === type);
const statusOf = (reply, aid, iid) =>
  reply.characteristics.find((c) => Number(c.aid) === aid && Number(c.iid) === iid)?.status;

// The events `client` receives, as "aid.iid=value" texts.
function collectEvents(client) {
  const seen = [];
  client.on('event', (ev) => {
    for (const c of ev.characteristics) seen.push(`${c.aid}.${c.iid}=${JSON.stringify(c.value)}`);
  });
  return seen;
}

// The raw body of GET `path` on a verified connection of `data`'s controller.
async function rawGet(bridge, data, path) {
  const client = clientAs(bridge, {
    id: Buffer.from(data.iOSDevicePairingID, 'hex').toString(),
    ltpk: Buffer.from(data.iOSDeviceLTPK, 'hex'),
    ltsk: Buffer.from(data.iOSDeviceLTSK, 'hex'),
  }, { usePersistentConnections: true });
  const connection = await client.getDefaultVerifiedConnection();
  try {
    return await within(10000, connection.get(path), `GET ${path}`);
  } finally {
    connection.close();
  }
}

await runChecks(
  'hap_controller_accessories',
  async (host, t) => {
    // aid 2: virtual light (State); 3: light device read and written with
    // waits (Sync); 4: outlet device (SyncWrite); 5: outlet that refuses;
    // 6: outlet that never answers; 7..: lights, to subscribe to 60
    // characteristics at once.
    const bridge = await host.newBridge({
      accessories: [
        { virtual: 'Lightbulb' },
        { device: 'Lightbulb', mode: 'Sync' },
        { device: 'Outlet' },
        { device: 'Outlet' },
        { device: 'Outlet' },
        { device: 'Lightbulb', count: 20 },
      ],
    });
    const did = (aid) => bridge.accessories.find((a) => a.aid === aid).did;
    await host.call({ cmd: 'device', did: did(5), write: 'refuse' });
    await host.call({ cmd: 'device', did: did(6), write: 'silent' });

    const alice = await pairController(bridge, { usePersistentConnections: true });
    const bob = newIdentity();
    await alice.client.addPairing(bob.id, bob.ltpk, false);
    let listing;

    await t('getAccessories: every object in key order, values only where readable, ev false before subscribing', async () => {
      const raw = await rawGet(bridge, alice.data, '/accessories');
      check(raw.statusCode === 200, `status ${raw.statusCode}`);
      check(raw.headers['Content-Type'] === 'application/hap+json', JSON.stringify(raw.headers));
      const parsed = JSON.parse(raw.body.toString());
      for (const [path, object] of objects(parsed)) check(isSorted(Object.keys(object)), `${path}: ${Object.keys(object)}`);
      listing = await alice.client.getAccessories();
      check(listing.accessories.length === 26, `${listing.accessories.length} accessories`);
      check(JSON.stringify(listing.accessories.map((a) => a.aid).slice(0, 3)) === '[1,2,3]', 'aids');
      for (const accessory of listing.accessories) {
        for (const c of characteristicsOf(accessory)) {
          const label = `${accessory.aid}.${c.iid} ${c.perms}`;
          check(('value' in c) === c.perms.includes('pr'), `value of ${label}`);
          if (c.perms.includes('ev')) check(c.ev === false, `ev of ${label}`);
        }
      }
      // Formatted for their formats: the device's values, or defaults.
      check(find(listing, 4, '25').value === false, JSON.stringify(find(listing, 4, '25')));
      check(find(listing, 2, '8').value === 0, JSON.stringify(find(listing, 2, '8')));
    });

    await t('getCharacteristics: metadata, perms, type and ev in declared key order', async () => {
      const brightness = find(listing, 3, '8');
      const meta = await alice.client.getCharacteristics([`3.${brightness.iid}`], { meta: true, ev: true });
      const item = meta.characteristics[0];
      check(
        JSON.stringify(Object.keys(item)) === '["iid","aid","type","format","perms","ev","value","maxValue","minValue","minStep"]',
        JSON.stringify(item),
      );
      check(item.type === '8' && item.format === 'int', JSON.stringify(item));
      check(item.minValue === 1 && item.maxValue === 100 && item.ev === false, JSON.stringify(item));
      const some = await alice.client.getCharacteristics([`3.${brightness.iid}`], { perms: true, type: true });
      check(JSON.stringify(Object.keys(some.characteristics[0])) === '["iid","aid","type","perms","value"]',
        JSON.stringify(some));
      const plain = await alice.client.getCharacteristics([`3.${brightness.iid}`, `2.${find(listing, 2, '25').iid}`]);
      check(JSON.stringify(plain.characteristics.map((c) => Object.keys(c))) === '[["iid","aid","value"],["iid","aid","value"]]',
        JSON.stringify(plain));
    });

    await t('getCharacteristics: unknown and write-only characteristics answer 207 with a status per item', async () => {
      const on = find(listing, 2, '25');
      const reply = await alice.client.getCharacteristics([`2.${on.iid}`, '2.99', '99.1', '1.2']);
      check(statusOf(reply, 2, on.iid) === 0 && reply.characteristics[0].value === false, JSON.stringify(reply));
      check(statusOf(reply, 2, 99) === -70409, JSON.stringify(reply));
      check(statusOf(reply, 99, 1) === -70409, JSON.stringify(reply));
      check(statusOf(reply, 1, 2) === -70405, JSON.stringify(reply));  // Identify: "pw" only
      check(!('value' in reply.characteristics[1]), JSON.stringify(reply));
    });

    await t('setCharacteristics: a State write changes the stored value only; a device write is a command tagged hap', async () => {
      const light = find(listing, 2, '25');
      const outlet = find(listing, 4, '25');
      const before = (await host.call({ cmd: 'writes' })).writes.length;
      const reply = await alice.client.setCharacteristics({ [`2.${light.iid}`]: 1, [`4.${outlet.iid}`]: 1 });
      check(Array.isArray(reply.characteristics) && !reply.characteristics.some((c) => c.status), JSON.stringify(reply));
      const state = await host.call({ cmd: 'state', attr_ids: [`${did(2)}.${light.iid}`] });
      check(state.values[`${did(2)}.${light.iid}`] === true, JSON.stringify(state));  // 1 shaped for "bool"
      const writes = (await host.call({ cmd: 'writes' })).writes.slice(before);
      check(writes.length === 1, JSON.stringify(writes));
      check(writes[0].attr_id.startsWith(`${did(4)}.`) && writes[0].value === true && writes[0].form === 'hap',
        JSON.stringify(writes));
      const read = await alice.client.getCharacteristics([`2.${light.iid}`, `4.${outlet.iid}`]);
      check(read.characteristics.every((c) => c.value === true), JSON.stringify(read));
    });

    await t('setCharacteristics: 207 with the status of every failed item; nothing sent for refused items', async () => {
      const on = (aid) => find(listing, aid, '25').iid;
      const name = find(listing, 2, '23');  // "pr" only, no "ev"
      const before = (await host.call({ cmd: 'writes' })).writes.length;
      const started = Date.now();
      const reply = await alice.client.setCharacteristics({
        [`3.${on(3)}`]: true,                    // 0
        '2.99': true,                            // -70409
        '99.1': true,                            // -70409
        [`2.${on(2)}`]: null,                    // -70410: neither ev nor value
        [`2.${name.iid}`]: 'renamed',            // -70404: no "pw"
        [`5.${on(5)}`]: true,                    // -70402 refused
        [`6.${on(6)}`]: true,                    // -70408 never answered
      });
      const elapsed = Date.now() - started;
      const statuses = Object.fromEntries(reply.characteristics.map((c) => [`${c.aid}.${c.iid}`, c.status]));
      check(statuses[`3.${on(3)}`] === 0, JSON.stringify(statuses));
      check(statuses['2.99'] === -70409 && statuses['99.1'] === -70409, JSON.stringify(statuses));
      check(statuses[`2.${name.iid}`] === -70404, JSON.stringify(statuses));
      check(statuses[`2.${on(2)}`] === -70410, JSON.stringify(statuses));
      check(statuses[`5.${on(5)}`] === -70402, JSON.stringify(statuses));
      check(statuses[`6.${on(6)}`] === -70408, JSON.stringify(statuses));
      check(elapsed >= kCommandTimeoutMs, `timed out after ${elapsed} ms`);
      const writes = (await host.call({ cmd: 'writes' })).writes.slice(before).map((w) => w.attr_id.split('.attr.')[0]);
      check(JSON.stringify(writes) === JSON.stringify([did(3), did(5), did(6)]), JSON.stringify(writes));

      const ev = await alice.client.setCharacteristics({ [`2.${name.iid}`]: { value: null, ev: true } });
      check(ev.characteristics[0].status === -70406, JSON.stringify(ev));
    });

    await t('subscribe to 60 characteristics in one request; EVENTs follow core changes in Sync, SyncWrite and State', async () => {
      const subscriber = clientAs(bridge, bob);
      const events = collectEvents(subscriber);
      const notifying = listing.accessories
        .filter((a) => a.aid >= 2)
        .flatMap((a) => characteristicsOf(a).filter((c) => c.perms.includes('ev')).map((c) => `${a.aid}.${c.iid}`));
      const first = [2, 3, 4].map((aid) => `${aid}.${find(listing, aid, '25').iid}`);
      const wanted = [...first, ...notifying.filter((id) => !first.includes(id))].slice(0, 60);
      check(new Set(wanted).size === 60, `${new Set(wanted).size} distinct`);
      const body = JSON.stringify({ characteristics: wanted.map((id) => ({ aid: +id.split('.')[0], iid: +id.split('.')[1], ev: true })) });
      check(body.length > 1024, `request of ${body.length} bytes fits one frame`);
      const reply = await within(5000, subscriber.subscribeCharacteristics(wanted), 'subscribe');
      check(reply && Object.keys(reply).length === 0, `subscribe answered ${JSON.stringify(reply)}`);

      const on = (aid) => find(listing, aid, '25').iid;
      const attr = (aid) => `${did(aid)}.attr.1`;
      // Sync and SyncWrite: the devices report new values.
      await host.call({ cmd: 'report', attr_id: attr(3), value: false });
      await host.call({ cmd: 'report', attr_id: attr(4), value: false });
      // State: the virtual light's value changes in the core.
      await host.call({ cmd: 'report', attr_id: `${did(2)}.${on(2)}`, value: false });
      const expected = [`3.${on(3)}=false`, `4.${on(4)}=false`, `2.${on(2)}=false`];
      check(await eventually(() => expected.every((e) => events.includes(e)), 5000), JSON.stringify(events));

      // The ev flags of the subscribing connection.
      const flags = await subscriber.getCharacteristics([`2.${on(2)}`, `3.${on(3)}`], { ev: true });
      check(flags.characteristics.every((c) => c.ev === false), 'another connection of bob is not subscribed');
      subscriber.close();
    });

    await t("a write from one controller reaches a second one's subscription as an EVENT", async () => {
      const subscriber = clientAs(bridge, bob);
      const events = collectEvents(subscriber);
      const on = (aid) => find(listing, aid, '25').iid;
      await within(5000, subscriber.subscribeCharacteristics([`2.${on(2)}`, `4.${on(4)}`]), 'subscribe');
      await alice.client.setCharacteristics({ [`2.${on(2)}`]: true });  // State: stored and announced
      await alice.client.setCharacteristics({ [`4.${on(4)}`]: true });  // SyncWrite: the device reports back
      check(await eventually(() => events.includes(`2.${on(2)}=true`) && events.includes(`4.${on(4)}=true`), 5000),
        JSON.stringify(events));
      subscriber.close();

      // Events of one characteristic keep their order. (A second subscribe
      // on one hap-controller connection makes it decode every later frame
      // twice, so a fresh client subscribes.)
      const ordered = clientAs(bridge, bob);
      const seen = collectEvents(ordered);
      await within(5000, ordered.subscribeCharacteristics([`3.${on(3)}`]), 'subscribe');
      for (const value of [true, false, true, false, true]) {
        await host.call({ cmd: 'report', attr_id: `${did(3)}.attr.1`, value });
      }
      check(await eventually(() => seen.length === 5, 5000), JSON.stringify(seen));
      check(JSON.stringify(seen.map((e) => e.split('=')[1])) === '["true","false","true","false","true"]',
        JSON.stringify(seen));
      ordered.close();
    });

    await t('the ev flags of a connection are its own', async () => {
      const mine = clientAs(bridge, bob, { usePersistentConnections: true, subscriptionsUseSameConnection: true });
      const on = find(listing, 4, '25').iid;
      await within(5000, mine.subscribeCharacteristics([`4.${on}`]), 'subscribe');
      const own = await mine.getAccessories();
      check(find(own, 4, '25').ev === true, 'subscribed on this connection');
      check(find(own, 2, '25').ev === false, 'not subscribed');
      const other = await alice.client.getAccessories();
      check(find(other, 4, '25').ev === false, "alice's connection");
      const flags = await mine.getCharacteristics([`4.${on}`, `2.${find(own, 2, '25').iid}`, '1.3'], { ev: true });
      check(JSON.stringify(flags.characteristics.map((c) => c.ev)) === '[true,false,false]', JSON.stringify(flags));
      // "ev": false on the same connection (hap-controller's own unsubscribe
      // skips subscribed characteristics).
      const connection = await mine.getDefaultVerifiedConnection();
      const off = await connection.put('/characteristics', Buffer.from(JSON.stringify({ characteristics: [{ aid: 4, iid: on, ev: false }] })));
      check(off.statusCode === 204, `unsubscribe: ${off.statusCode}`);
      check(find(await mine.getAccessories(), 4, '25').ev === false, 'unsubscribed');
      await mine.close();
    });

    await t('a listing larger than 64 KiB goes out in frames and lists', async () => {
      const big = await host.newBridge({ accessories: [{ device: 'AirPurifier', count: 149 }] });
      const admin = await pairController(big);
      const raw = await rawGet(big, admin.data, '/accessories');
      check(raw.statusCode === 200 && raw.body.length > 65536, `${raw.statusCode}, ${raw.body.length} bytes`);
      const parsed = await admin.client.getAccessories();
      check(parsed.accessories.length === 150, `${parsed.accessories.length} accessories`);
    });

    await t('one GET reads On and Brightness of 149 lights: a head of 2.4 KB across three frames', async () => {
      // The hub's aids need not be small: with four-digit ones the request
      // is as long as a real bridge's of this size.
      const lights = await host.newBridge({ accessories: [{ device: 'Lightbulb', count: 149 }], first_aid: 1000 });
      const admin = await pairController(lights, { usePersistentConnections: true });
      const listed = await admin.client.getAccessories();
      // Every light reports its own values first, so an answer given to the
      // wrong id shows.
      const expected = new Map();
      for (const [i, light] of lights.accessories.filter((a) => a.aid >= 1000).entries()) {
        const on = find(listed, light.aid, '25');
        const brightness = find(listed, light.aid, '8');
        await host.call({ cmd: 'report', attr_id: `${light.did}.attr.1`, value: i % 2 === 0 });
        await host.call({ cmd: 'report', attr_id: `${light.did}.attr.2`, value: 1 + (i % 100) });
        expected.set(`${light.aid}.${on.iid}`, i % 2 === 0);
        expected.set(`${light.aid}.${brightness.iid}`, 1 + (i % 100));
      }
      check(expected.size === 298, `${expected.size} characteristics`);
      const ids = [...expected.keys()];
      // hap-controller cuts a request into frames of 1024 bytes.
      const path = `/characteristics?id=${ids.join(',')}`;
      check(path.length > 2048 && path.length < 3000, `a path of ${path.length} bytes`);
      const last = ids[ids.length - 1];
      const lastValue = expected.get(last);
      const reply = await within(10000, admin.client.getCharacteristics(ids), 'GET of 298 ids');
      check(reply.characteristics.length === 298, `${reply.characteristics.length} items`);
      for (const c of reply.characteristics) {
        const id = `${c.aid}.${c.iid}`;
        check(expected.has(id) && !('status' in c), JSON.stringify(c));
        check(c.value === expected.get(id), `${id}: ${JSON.stringify(c)}, wanted ${expected.get(id)}`);
        expected.delete(id);
      }
      check(expected.size === 0, `not answered: ${[...expected.keys()]}`);
      // The same connection serves the next request.
      const again = await within(5000, admin.client.getCharacteristics([last]), 'GET after');
      const [aid, iid] = last.split('.');
      check(JSON.stringify(again.characteristics) === `[{"iid":${iid},"aid":${aid},"value":${lastValue}}]`,
        JSON.stringify(again));
      await admin.client.close();
    });

    await t('requests that cannot be read get an answer', async () => {
      const client = clientAs(bridge, bob);
      const verified = await client.getDefaultVerifiedConnection();
      for (const [what, request] of [
        ['no id', () => verified.get('/characteristics?meta=1')],
        ['bad id', () => verified.get('/characteristics?id=1.x')],
        ['bad body', () => verified.put('/characteristics', Buffer.from('{"characteristics":[{"aid":1}]}'))],
        ['not JSON', () => verified.put('/characteristics', Buffer.from('{'))],
      ]) {
        const reply = await within(5000, request(), what);
        check(reply.statusCode === 400, `${what}: ${reply.statusCode}`);
      }
      verified.close();
    });
  },
  { HAP_HOST_COMMAND_TIMEOUT_MS: String(kCommandTimeoutMs) },
);
