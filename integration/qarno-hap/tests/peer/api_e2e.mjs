// The management API end to end, as the web front end and Apple Home meet
// it: a bridge added through /api/hap, a virtual light and a core device
// (a light behind a fake device) added to it, the bridge restarted, paired
// with hap-controller and both lights switched; an accessory deleted and
// gone from the listing after the restart that follows; the bridge reset
// and paired again.
//
// Either host speaks the same lines: hap-api-host (the integration and the
// hub's HTTP server over the real core, a fake device behind it) or
// hap-hub-device-host (build/bin/qarno itself, its light a Mi Home device
// behind mosquitto and a fake central gateway).
//
//   node api_e2e.mjs <hap-api-host | hap-hub-device-host>
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { HttpClient, check, within } from './bridge_host.mjs';
import { runNamedChecks } from './peer.mjs';

const kLightbulb = '00000043-0000-1000-8000-0026BB765291';
const kOn = '00000025-0000-1000-8000-0026BB765291';

// The host's first line gives the HTTP port and the core light's id and
// name; then command lines.
async function startApiHost(path) {
  if (!path) throw new Error('usage: node api_e2e.mjs <hap-api-host | hap-hub-device-host>');
  const child = spawn(path, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on('line', (line) => waiting.shift()?.(JSON.parse(line)));
  child.on('exit', (code) => {
    for (const w of waiting.splice(0)) w({ ok: false, error: `host exited ${code}` });
  });
  const next = () => new Promise((resolve) => waiting.push(resolve));
  const hello = await within(90000, next(), 'the host starting');
  if (!hello.ok) throw new Error(hello.error);
  return {
    ...hello,
    async call(cmd) {
      const answer = next();
      child.stdin.write(`${JSON.stringify(cmd)}\n`);
      const got = await within(10000, answer, cmd.cmd);
      if (!got.ok) throw new Error(got.error);
      return got;
    },
    close() {
      child.stdin.end(`${JSON.stringify({ cmd: 'quit' })}\n`);
      setTimeout(() => child.kill(), 2000).unref();
    },
  };
}

const host = await startApiHost(process.argv[2]);

// One management API call; ids go into bodies as the decimal texts the
// lists give them (they may exceed what a JavaScript number holds).
async function api(method, path, body) {
  const response = await fetch(`http://127.0.0.1:${host.http_port}/api/hap${path}`, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body,
    signal: AbortSignal.timeout(20000),
  });
  check(response.status === 200, `${method} ${path}: HTTP ${response.status}`);
  return response.json();
}

async function expectOk(method, path, body, msg) {
  const answer = await api(method, path, body);
  check(answer.code === 200 && answer.msg === msg, `${method} ${path}: ${JSON.stringify(answer)}`);
  return answer;
}

const setupCode = (pin) => `${pin.slice(0, 3)}-${pin.slice(3, 5)}-${pin.slice(5)}`;

async function pair(bridge) {
  const client = new HttpClient(bridge.mac, '127.0.0.1', bridge.listen_port);
  await within(20000, client.pairSetup(setupCode(bridge.pin_code)), 'pair-setup');
  return client;
}

// The `On` characteristic of every Lightbulb service, by accessory id.
function lights(listing) {
  const out = {};
  for (const accessory of listing.accessories) {
    const bulb = accessory.services.find((s) => s.type === kLightbulb);
    const on = bulb?.characteristics.find((c) => c.type === kOn);
    if (on) out[accessory.aid] = on.iid;
  }
  return out;
}

try {
  await runNamedChecks(
    'api_e2e',
    async (t) => {
      let bridge;
      let client;
      let virtualAid;

      const listBridge = async () => {
        const { data } = await api('GET', '/list_bridge');
        return data.find((b) => b.bridge_id === bridge.bridge_id);
      };
      // A start answers once the bridge listens.
      const serving = async () => {
        const item = await listBridge();
        check(item.server_running, `not serving: ${JSON.stringify(item)}`);
        return item;
      };

      await t('a bridge, a virtual light and the core light are added and the bridge restarted', async () => {
        await expectOk('POST', '/add_bridge', JSON.stringify({ name: '端到端桥', port: 0, category: 'Bridge' }), '添加成功');
        [bridge] = (await api('GET', '/list_bridge')).data;
        check(bridge && bridge.server_running === false, JSON.stringify(bridge));
        const id = bridge.bridge_id;
        await expectOk('POST', '/add_accessory', `{"did":"0","bridge_id":${id},"virtual_device_type":"Lightbulb"}`, '');
        await expectOk('POST', '/add_accessory', `{"did":${JSON.stringify(host.device)},"bridge_id":${id}}`, '');
        const { data: accessories } = await api('GET', `/list_accessory?bridge_id=${id}`);
        check(accessories.length === 2, JSON.stringify(accessories));
        virtualAid = accessories.find((a) => a.device_id === '0').aid;
        const core = accessories.find((a) => a.device_id === host.device);
        check(core.memo === host.device_name && core.config.value_mode === 'SyncWrite', JSON.stringify(core));
        await expectOk('POST', '/refresh_accessory_mapping', `{"aid":${core.aid}}`, '已从模板更新映射');
        // The preview of the core device's model: plain TOML text.
        const preview = await fetch(
          `http://127.0.0.1:${host.http_port}/api/hap/try_convert?did=${encodeURIComponent(host.device)}`,
          { signal: AbortSignal.timeout(20000) },
        );
        check(preview.headers.get('content-type') === 'text/plain; charset=utf-8', preview.headers.get('content-type'));
        const toml = await preview.text();
        check(toml.startsWith('value_mode = "SyncWrite"\n') && toml.includes('hap_type = "Lightbulb"'), toml);
        const { data: config } = await api('GET', `/accessory_config/${core.aid}`);
        check(config.config.includes('value_mode = "SyncWrite"'), JSON.stringify(config));
        await expectOk('GET', `/bridge/restart/${id}`, undefined, '重启成功');
        bridge = await serving();
        check(bridge.listen_port >= 21064, JSON.stringify(bridge));
      });

      await t('hap-controller pairs and switches both lights', async () => {
        client = await pair(bridge);
        const listing = await within(10000, client.getAccessories(), 'getAccessories');
        const on = lights(listing);
        check(JSON.stringify(Object.keys(on)) === '["2","3"]', JSON.stringify(on));
        const reply = await within(10000, client.setCharacteristics({ [`2.${on[2]}`]: true, [`3.${on[3]}`]: true }),
          'switching both');
        check(reply.characteristics === undefined || reply.characteristics.every((c) => !c.status),
          JSON.stringify(reply));
        // The virtual light keeps the value; the core light's device got
        // the command and reported it back. Behind the core the write is
        // tagged "hap"; a Mi Home gateway gets the value only (no form).
        const { writes } = await host.call({ cmd: 'writes' });
        check(writes.length === 1 && writes[0].value === true && [undefined, 'hap'].includes(writes[0].form),
          JSON.stringify(writes));
        const read = await within(10000, client.getCharacteristics([`2.${on[2]}`, `3.${on[3]}`]), 'reading back');
        check(read.characteristics.every((c) => c.value === true || c.value === 1), JSON.stringify(read));
        const paired = await listBridge();
        check(paired.status_flag === 0 && JSON.parse(paired.pairings).length === 1, JSON.stringify(paired));
      });

      await t('a deleted accessory is gone from the listing after the restart', async () => {
        await expectOk('DELETE', `/accessory/${virtualAid}`, undefined, '删除成功');
        bridge = await serving();
        const again = new HttpClient(bridge.mac, '127.0.0.1', bridge.listen_port, client.getLongTermData());
        const listing = await within(10000, again.getAccessories(), 'getAccessories after the deletion');
        const on = lights(listing);
        check(JSON.stringify(listing.accessories.map((a) => a.aid)) === '[1,2]', JSON.stringify(on));
        // The core light moved up to aid 2 and still switches its device.
        await within(10000, again.setCharacteristics({ [`2.${on[2]}`]: false }), 'switching off');
        const { writes } = await host.call({ cmd: 'writes' });
        check(writes.length === 2 && writes[1].value === false, JSON.stringify(writes));
        client = again;
      });

      await t('a reset forgets the controller; a new one pairs', async () => {
        const old = client.getLongTermData();
        await expectOk('POST', `/bridge/reset/${bridge.bridge_id}`, undefined, '重置成功');
        const reset = await serving();
        check(reset.pairings === '[]' && reset.status_flag === 1, JSON.stringify(reset));
        bridge = reset;
        const forgotten = new HttpClient(bridge.mac, '127.0.0.1', bridge.listen_port, old);
        let refused = false;
        try {
          await within(10000, forgotten.getAccessories(), 'the forgotten controller');
        } catch (e) {
          refused = true;
        }
        check(refused, 'the old pairing still verifies');
        const fresh = await pair(bridge);
        const listing = await within(10000, fresh.getAccessories(), 'getAccessories after pairing again');
        check(listing.accessories.length === 2, JSON.stringify(listing.accessories.map((a) => a.aid)));
      });
    },
    { verbose: true },
  );
} finally {
  // The hub's own account of a failure, where the host has one.
  if (process.exitCode) {
    const log = await host.call({ cmd: 'log' }).catch(() => null);
    if (log) console.error(`--- hub output ---\n${log.log}`);
  }
  host.close();
  // Sockets hap-controller leaves open must not keep the script alive.
  setTimeout(() => process.exit(), 100).unref();
}
