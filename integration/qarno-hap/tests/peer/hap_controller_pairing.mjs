// Pairing a loopback bridge with hap-controller: pair-setup, pair-verify,
// adding, listing and removing pairings, and the refusals a HomeKit
// accessory owes a controller, and a paired controller that gets in beside a
// full table of idle connections.
import { connect } from 'node:net';
import {
  HttpConnection,
  TLV,
  check,
  clientAs,
  eventually,
  newIdentity,
  pairController,
  pairingError,
  runChecks,
  within,
} from './bridge_host.mjs';

const kIdentifier = 1;
const kPublicKey = 3;
const kPermissions = 11;
const asList = (v) => (v === undefined ? [] : Array.isArray(v) ? v : [v]);

// A TCP connection to `port` that sends nothing, once connected.
const idleConnection = (port) =>
  new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1', () => resolve(socket));
    socket.once('error', reject);
  });

// The pairings a List Pairings reply names, as hap-controller reads them.
function listed(tlv) {
  const ids = asList(tlv.get(kIdentifier)).map((b) => b.toString());
  const keys = asList(tlv.get(kPublicKey)).map((b) => b.toString('hex'));
  const perms = asList(tlv.get(kPermissions)).map((b) => b[0]);
  check(ids.length === keys.length && keys.length === perms.length, `uneven list: ${ids.length}/${keys.length}/${perms.length}`);
  return ids.map((id, i) => ({ id, public_key: keys[i], permissions: perms[i] }));
}

const idOf = (data) => Buffer.from(data.iOSDevicePairingID, 'hex').toString();
const sameSet = (a, b) => JSON.stringify([...a].sort()) === JSON.stringify([...b].sort());

await runChecks('hap_controller_pairing', async (host, t) => {
  const bridge = await host.newBridge();
  let alice;
  const bob = newIdentity();

  await t('pair-setup stores the controller as admin and the bridge advertises paired', async () => {
    check(await eventually(async () => (await host.bridge(bridge.bridge)).status_flag === 1), 'advertised unpaired at start');
    alice = await pairController(bridge);
    check(alice.data.AccessoryPairingID === Buffer.from(bridge.device_id).toString('hex'), 'accessory id');
    check(alice.data.AccessoryLTPK === bridge.public_key, 'accessory key');
    const state = await host.bridge(bridge.bridge);
    check(state.pairings.length === 1, JSON.stringify(state.pairings));
    check(state.pairings[0].id === idOf(alice.data), 'stored id');
    check(state.pairings[0].permissions === 1, 'admin');
    check(state.pairings[0].public_key === alice.data.iOSDeviceLTPK, 'stored key');
    check(state.stored_status_flag === 0, `stored status flag ${JSON.stringify(state)}`);
    check(await eventually(async () => (await host.bridge(bridge.bridge)).status_flag === 0), 'advertised paired');
  });

  await t('32 idle connections do not lock a paired controller out: the oldest makes room', async () => {
    const idle = [];
    try {
      for (let i = 0; i < 32; i += 1) {
        const socket = await within(5000, idleConnection(bridge.port), `idle connection ${i}`);
        socket.on('error', () => {});
        idle.push(socket);
      }
      check(await eventually(async () => (await host.bridge(bridge.bridge)).connections === 32), 'a full table');
      const closed = new Promise((resolve) => idle[0].once('close', resolve));
      const listing = await within(5000, alice.client.getAccessories(), 'pair-verify and GET /accessories');
      check(Array.isArray(listing.accessories), JSON.stringify(listing));
      await within(5000, closed, 'closing the oldest idle connection');
      check(idle.slice(1).every((socket) => !socket.destroyed), 'only the oldest was closed');
    } finally {
      for (const socket of idle) socket.destroy();
    }
  });

  await t('list pairings: the separator after every pairing reads as hap-controller expects', async () => {
    const one = listed(await alice.client.listPairings());
    check(one.length === 1 && one[0].id === idOf(alice.data) && one[0].permissions === 1, JSON.stringify(one));
  });

  await t('add pairing, then the list names both', async () => {
    await alice.client.addPairing(bob.id, bob.ltpk, false);
    const both = listed(await alice.client.listPairings());
    check(both.length === 2, JSON.stringify(both));
    check(both[1].id === bob.id && both[1].permissions === 0 && both[1].public_key === bob.ltpk.toString('hex'),
      JSON.stringify(both[1]));
  });

  await t('a user controller verifies but may not manage pairings', async () => {
    const asBob = clientAs(bridge, bob);
    check((await pairingError(asBob.listPairings())) === 2, 'list as user');
    check((await pairingError(asBob.addPairing(newIdentity().id, newIdentity().ltpk, true))) === 2, 'add as user');
    check((await pairingError(asBob.removePairing(alice.data.iOSDevicePairingID))) === 2, 'remove as user');
  });

  await t('add of a stored id with another key is refused; with its key it changes permissions', async () => {
    check((await pairingError(alice.client.addPairing(bob.id, newIdentity().ltpk, true))) === 1, 'other key');
    await alice.client.addPairing(bob.id, bob.ltpk, true);
    const state = await host.bridge(bridge.bridge);
    check(state.pairings.find((p) => p.id === bob.id).permissions === 1, 'bob is admin now');
  });

  await t('pairing a paired bridge answers Unavailable', async () => {
    const other = await pairingError(pairController(bridge));
    check(other === 6, `got ${other}`);
  });

  await t('an unverified GET /accessories answers 470', async () => {
    const connection = new HttpConnection('127.0.0.1', bridge.port);
    const response = await within(5000, connection.get('/accessories'), 'GET');
    connection.close();
    check(response.statusCode === 470, `status ${response.statusCode}`);
    check(response.body.toString() === '{"status":-70401}', response.body.toString());
  });

  await t("removing a controller closes its open session and it cannot verify again", async () => {
    const asBob = clientAs(bridge, bob, { usePersistentConnections: true });
    const accessories = await within(5000, asBob.getAccessories(), 'GET /accessories as bob');
    check(Array.isArray(accessories.accessories), JSON.stringify(accessories));
    const closed = new Promise((resolve) => asBob._defaultConnection.once('disconnect', resolve));
    await alice.client.removePairing(Buffer.from(bob.id).toString('hex'));
    await within(5000, closed, "closing bob's session");
    const again = clientAs(bridge, bob);
    check((await pairingError(within(5000, again.listPairings(), 'pair-verify of a removed controller'))) === 2,
      'removed controller verified');
    const state = await host.bridge(bridge.bridge);
    check(state.pairings.length === 1, JSON.stringify(state.pairings));
  });

  await t('removing the last admin clears the pairings; the bridge advertises unpaired and pairs again', async () => {
    const carol = newIdentity();
    await alice.client.addPairing(carol.id, carol.ltpk, false);
    await alice.client.removePairing(alice.data.iOSDevicePairingID);
    const state = await host.bridge(bridge.bridge);
    check(state.pairings.length === 0, JSON.stringify(state.pairings));
    check(state.stored_status_flag === 1, `stored status flag ${JSON.stringify(state)}`);
    check(await eventually(async () => (await host.bridge(bridge.bridge)).status_flag === 1), 'advertised unpaired');
    const lastRemovals = state.events.filter((e) => e.startsWith('removed') && e.endsWith(' 0'));
    check(sameSet(lastRemovals.map((e) => e.split(' ')[1]), [idOf(alice.data), carol.id]), JSON.stringify(state.events));
    const dave = await pairController(bridge);
    check((await host.bridge(bridge.bridge)).pairings[0].id === idOf(dave.data), 'paired again');
  });

  await t('a wrong setup code answers Authentication', async () => {
    const fresh = await host.newBridge();
    const wrong = fresh.pin === '123-45-679' ? '123-45-670' : '123-45-679';
    check((await pairingError(pairController({ ...fresh, pin: wrong }))) === 2, 'wrong pin');
    check((await host.bridge(fresh.bridge)).pairings.length === 0, 'nothing stored');
    await pairController(fresh);
  });

  await t('more than 100 wrong setup codes answer MaxTries', async () => {
    const fresh = await host.newBridge();
    const wrong = fresh.pin === '123-45-679' ? '123-45-670' : '123-45-679';
    for (let i = 0; i < 101; i += 1) {
      const code = await pairingError(pairController({ ...fresh, pin: wrong }));
      check(code === 2, `attempt ${i + 1}: ${code}`);
    }
    check((await host.bridge(fresh.bridge)).failed_proofs === 101, 'counted');
    const locked = await pairingError(pairController(fresh));
    check(locked === 5, `after 101 failures: ${locked}`);
  });
});
