// The benchmark's peer: a HomeKit bridge of N Lightbulbs (On, Brightness)
// served by the npm hap-nodejs library, in a process of its own so that its
// CPU can be read from /proc beside the hub's.
//
//   node hap_nodejs_peer.mjs <port> <lights> <storage directory>
//
// Prints one JSON line once the bridge accepts: {"port", "pin", "id"}. Run it
// inside a network namespace of your own: hap-nodejs advertises the bridge
// over mDNS.
import hap from 'hap-nodejs';

const { Accessory, Bridge, Categories, Characteristic, HAPStorage, MDNSAdvertiser, Service, uuid } = hap;

const port = Number(process.argv[2]);
const lights = Number(process.argv[3]);
const storage = process.argv[4];
if (!port || !lights || !storage) {
  console.error('usage: node hap_nodejs_peer.mjs <port> <lights> <storage directory>');
  process.exit(2);
}
HAPStorage.setCustomStoragePath(storage);

const pin = '031-45-154';
// A fresh identity per run, so that no pairing of an earlier run is found.
const hex = () => Math.floor(Math.random() * 256).toString(16).padStart(2, '0').toUpperCase();
const id = Array.from({ length: 6 }, hex).join(':');

const bridge = new Bridge(`Peer ${lights}`, uuid.generate(`qarno-bench-peer-${id}`));
for (let i = 0; i < lights; ++i) {
  const light = new Accessory(`Light ${i + 1}`, uuid.generate(`qarno-bench-peer-${id}-light-${i}`));
  const bulb = light.addService(Service.Lightbulb, `Light ${i + 1}`);
  let on = false;
  let brightness = 100;
  bulb.getCharacteristic(Characteristic.On).onGet(() => on).onSet((v) => {
    on = v;
  });
  bulb.getCharacteristic(Characteristic.Brightness).onGet(() => brightness).onSet((v) => {
    brightness = v;
  });
  bridge.addBridgedAccessory(light);
}

await bridge.publish({
  username: id,
  pincode: pin,
  port,
  bind: '127.0.0.1',
  category: Categories.BRIDGE,
  advertiser: MDNSAdvertiser.CIAO,
});
console.log(JSON.stringify({ port, pin, id }));
