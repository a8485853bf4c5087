// The whole hub as Apple Home meets it: build/bin/qarno starts a bridge from
// its store (a bridge row on a fixed loopback port, a virtual light with its
// model file), hap-controller pairs, lists, switches the light, a second
// controller receives the EVENT, and after restarts (of the bridge through
// the management API, of the whole process) the pairing still verifies and
// the value is still there.
//
//   node hub_homekit.mjs <build/bin/qarno> <hap-hub-fixture>
import { HttpClient, check, clientAs, eventually, newIdentity, pairController, within } from './bridge_host.mjs';
import { prepareHub } from './hub.mjs';
import { runNamedChecks } from './peer.mjs';
import { resolve } from 'node:path';

const [qarno, fixture] = process.argv.slice(2).map((p) => resolve(p));
if (!qarno || !fixture) throw new Error('usage: node hub_homekit.mjs <qarno> <hap-hub-fixture>');

const kLightbulb = '00000043-0000-1000-8000-0026BB765291';
const kOn = '00000025-0000-1000-8000-0026BB765291';
const kSerialNumber = '00000030-0000-1000-8000-0026BB765291';

const hub = await prepareHub({ qarno, fixture, accessories: ['virtual:Lightbulb'] });
const { bridge } = hub;
const light = bridge.accessories[0];

function serviceOf(accessory, type) {
  return accessory.services.find((s) => s.type === type);
}

async function onValue(client) {
  const read = await within(10000, client.getCharacteristics(['2.11']), 'reading the light');
  check(read.characteristics.length === 1, JSON.stringify(read));
  return read.characteristics[0].value;
}

try {
  await runNamedChecks(
    'hub_homekit',
    async (t) => {
      await within(90000, hub.start(), 'hub start');
      let alice;
      const bob = newIdentity();
      let bobClient;

      await t('pair-setup, then the gateway accessory and the light are listed', async () => {
        alice = await within(20000, pairController(bridge), 'pair-setup');
        const { accessories } = await within(10000, alice.client.getAccessories(), 'getAccessories');
        check(JSON.stringify(accessories.map((a) => a.aid)) === '[1,2]', JSON.stringify(accessories.map((a) => a.aid)));
        const info = accessories[0].services[0];
        const serial = info.characteristics.find((c) => c.type === kSerialNumber);
        check(serial && serial.value === bridge.bridge, `serial ${JSON.stringify(serial)}`);
        const bulb = serviceOf(accessories[1], kLightbulb);
        check(bulb, 'a Lightbulb service');
        const on = bulb.characteristics.find((c) => c.type === kOn);
        check(on && on.iid === 11 && on.value === false, `On ${JSON.stringify(on)}`);
      });

      await t('a switch by one controller reaches the other one as an EVENT', async () => {
        await within(10000, alice.client.addPairing(bob.id, bob.ltpk, false), 'addPairing');
        bobClient = clientAs(bridge, bob);
        const events = [];
        bobClient.on('event', (e) => events.push(...e.characteristics));
        await within(10000, bobClient.subscribeCharacteristics(['2.11']), 'subscribe');
        await within(10000, alice.client.setCharacteristics({ '2.11': true }), 'setCharacteristics');
        check(
          await eventually(() => events.some((e) => e.aid === 2 && e.iid === 11 && e.value === true), 5000),
          `events ${JSON.stringify(events)}`,
        );
        check((await onValue(alice.client)) === true, 'read back');
      });

      await t('the hub lists the virtual light as a core device', async () => {
        const { status, json } = await hub.api('GET', '/api/qarno/devices');
        check(status === 200 && json.code === 200, JSON.stringify(json));
        const device = json.data.find((d) => d.did === light.device_id);
        check(device, `no ${light.device_id} in ${JSON.stringify(json.data.map((d) => d.did))}`);
        check(device.device_type === 'Lightbulb', device.device_type);
        const ids = device.services.flatMap((s) => s.attributes.map((a) => a.iid));
        check(ids.includes(`${light.device_id}.11`), JSON.stringify(ids));
      });

      await t('a restart through the management API keeps pairing and value', async () => {
        await bobClient.close();
        const { json } = await hub.api('GET', `/api/hap/bridge/restart/${bridge.bridge}`);
        check(json.code === 200 && json.msg === '重启成功', JSON.stringify(json));
        await alice.client.close();
        const again = new HttpClient(bridge.device_id, '127.0.0.1', bridge.port, alice.data);
        check((await onValue(again)) === true, 'value after the bridge restart');
        await again.close();
      });

      await t('after a process restart the pairing still verifies and the value is still there', async () => {
        await hub.stop();
        await within(90000, hub.start(), 'hub restart');
        const again = new HttpClient(bridge.device_id, '127.0.0.1', bridge.port, alice.data);
        const { accessories } = await within(10000, again.getAccessories(), 'getAccessories');
        check(accessories.length === 2, `${accessories.length} accessories`);
        check((await onValue(again)) === true, 'value after the process restart');
        const bobAgain = clientAs(bridge, bob);
        check((await onValue(bobAgain)) === true, 'the second controller verifies too');
        await again.close();
        await bobAgain.close();
      });
    },
    { verbose: true },
  );
} catch (e) {
  console.error(e);
  process.exitCode = 1;
} finally {
  if (process.exitCode) console.error(`hub output:\n${hub.output()}`);
  await hub.remove();
  setTimeout(() => process.exit(), 100).unref();
}
