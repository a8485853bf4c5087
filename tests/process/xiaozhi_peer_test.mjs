// The hub as the voice assistant sees it. A `ws` WebSocketServer on
// 127.0.0.1 plays the assistant's MCP endpoint; the hub (the fixture hub:
// the real server plus two stand-in devices) is started with
// mcp_url=ws://127.0.0.1:<port>/mcp?token=secret-...; the MCP TypeScript
// SDK's Client runs over each accepted socket.
//   node xiaozhi_peer_test.mjs <path to qarno-fixture-hub>
// Exits 0 when every check passes. Run it under `timeout`: the hub is
// killed on every way out, but a hang inside Node is only ended from outside.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { WebSocketServer } from "ws";

const hubPath = process.argv[2] && path.resolve(process.argv[2]);
if (!hubPath) {
  console.error("usage: node xiaozhi_peer_test.mjs <fixture hub executable>");
  process.exit(2);
}

const token = `secret-${randomBytes(8).toString("hex")}`;
const children = new Set();
const scratch = [];

function bindable(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once("error", () => resolve(false));
    s.listen(port, "127.0.0.1", () => s.close(() => resolve(true)));
  });
}

// A port on 127.0.0.1 that was free a moment ago, for the assistant's
// endpoint, which must come back on the same port after a restart. Taken
// from below the kernel's ephemeral range, at random: a port from bind(0)
// could be taken by an outgoing connection of a parallel test (or of the hub,
// which keeps dialling the endpoint's port while it is down) before it is
// bound again.
async function freePort() {
  let low = 32768;
  try {
    low = Number(readFileSync("/proc/sys/net/ipv4/ip_local_port_range", "utf8").trim().split(/\s+/)[0]) || low;
  } catch {}
  for (let attempt = 0; low - 10000 > 1000 && attempt < 200; ++attempt) {
    const port = 10000 + Math.floor(Math.random() * (low - 10000));
    if (await bindable(port)) return port;
  }
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

async function until(what, check, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// Starts the hub in a scratch directory on port 0 of 127.0.0.1 and reads the
// port it bound from its log; its console output is collected.
async function startHub(env) {
  const dir = mkdtempSync(path.join(tmpdir(), "qarno-xiaozhi-"));
  scratch.push(dir);
  mkdirSync(path.join(dir, "data"));
  writeFileSync(
    path.join(dir, "data", "config.toml"),
    `[server]\nlisten = "127.0.0.1:0"\ndata_path = "./data"\nmanagement_server_host = "http://127.0.0.1:9"\n`,
  );
  const child = spawn(hubPath, [], { cwd: dir, env: { PATH: "/usr/bin:/bin", ...env } });
  children.add(child);
  const hub = { child, listen: 0, output: "" };
  child.stdout.on("data", (d) => (hub.output += d));
  child.stderr.on("data", (d) => (hub.output += d));
  child.on("exit", () => children.delete(child));
  child.on("error", (e) => (hub.output += `spawn failed: ${e.message}\n`));
  const bound = await until("the hub's HTTP listener", () =>
    hub.output.match(/HTTP listener bound to 127\.0\.0\.1:(\d+)\n/),
  );
  hub.listen = Number(bound[1]);
  return hub;
}

function stopHub(hub) {
  hub.child.kill("SIGKILL");
}

// Lines of the hub's console output that contain `text`.
function linesWith(hub, text) {
  return hub.output.split("\n").filter((l) => l.includes(text));
}

// The SDK's Transport over a socket the endpoint accepted.
class AcceptedSocketTransport {
  constructor(socket) {
    this.socket = socket;
  }
  async start() {
    this.socket.on("message", (data, isBinary) => {
      if (isBinary) return;
      let message;
      try {
        message = JSON.parse(data.toString());
      } catch (e) {
        this.onerror?.(e);
        return;
      }
      this.onmessage?.(message);
    });
    this.socket.on("close", () => this.onclose?.());
    this.socket.on("error", (e) => this.onerror?.(e));
  }
  async send(message) {
    this.socket.send(JSON.stringify(message));
  }
  async close() {
    this.socket.close();
  }
}

// The assistant's endpoint: hands out accepted sockets in order.
class Endpoint {
  constructor(port) {
    this.port = port;
    this.waiting = [];
    this.accepted = [];
    this.targets = [];
  }
  async listen() {
    this.server = new WebSocketServer({ host: "127.0.0.1", port: this.port });
    await new Promise((resolve, reject) => {
      this.server.once("listening", resolve);
      this.server.once("error", reject);
    });
    this.port = this.server.address().port;
    this.server.on("connection", (socket, request) => {
      socket.acceptedAt = Date.now();
      this.targets.push(request.url);
      const waiter = this.waiting.shift();
      if (waiter) waiter(socket);
      else this.accepted.push(socket);
    });
  }
  next(timeoutMs = 15000) {
    if (this.accepted.length) return Promise.resolve(this.accepted.shift());
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("no connection from the hub")), timeoutMs);
      this.waiting.push((s) => {
        clearTimeout(timer);
        resolve(s);
      });
    });
  }
  async stop() {
    for (const client of this.server.clients) client.terminate();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

// Plain JSON-RPC on a socket, for what the SDK client cannot show: answers
// matched by id, in the order they arrive.
function rawPeer(socket) {
  const answers = [];
  const frames = [];
  socket.on("message", (data, isBinary) => {
    if (isBinary) return;
    const message = JSON.parse(data.toString());
    frames.push(message);
    if ("id" in message) answers.push(message);
  });
  return {
    answers,
    frames,
    send: (message) => socket.send(JSON.stringify(message)),
    answerTo: (id) => until(`the answer to ${id}`, () => answers.find((a) => a.id === id)),
  };
}

function devicesApi(hub) {
  return fetch(`http://127.0.0.1:${hub.listen}/api/qarno/devices`).then((r) => r.json());
}

function heldValue(devices, attrId) {
  for (const d of devices.data)
    for (const s of d.services)
      for (const a of s.attributes) if (a.iid === attrId) return a.extra_data.value;
  return undefined;
}

const toolText = (result) => {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
};

async function assistantSession() {
  const endpoint = new Endpoint(await freePort());
  await endpoint.listen();
  const hub = await startHub({ mcp_url: `ws://127.0.0.1:${endpoint.port}/mcp?token=${token}` });
  try {
    // --- The SDK client over the hub's connection.
    const socket = await endpoint.next();
    assert.equal(endpoint.targets[0], `/mcp?token=${token}`, "the handshake asks for path and query as given");
    const client = new Client({ name: "xiaozhi-peer", version: "0.0.1" });
    await client.connect(new AcceptedSocketTransport(socket));
    assert.deepEqual(client.getServerVersion(), { name: "websocket-example", version: "0.1.0" });

    const { tools } = await client.listTools();
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.deepEqual(Object.keys(byName).sort(), ["QarnoLightControl", "QarnoListDevices", "QarnoTurnOff", "QarnoTurnOn"]);
    assert.deepEqual(byName.QarnoListDevices.inputSchema, { properties: {}, type: "object" });
    assert.equal(byName.QarnoTurnOn.inputSchema.type, "object");
    assert.deepEqual(Object.keys(byName.QarnoTurnOn.inputSchema.properties).sort(), ["area", "device_type", "did", "name"]);
    assert.ok(Array.isArray(byName.QarnoLightControl.inputSchema.allOf));
    for (const t of tools) assert.ok(t.description.length > 0, t.name);

    const listed = await client.callTool({ name: "QarnoListDevices", arguments: {} });
    assert.equal(listed.isError, false);
    const inventory = JSON.parse(toolText(listed));
    assert.deepEqual(
      inventory.map((d) => d.did).sort(),
      ["fixture.lamp", "fixture.plug"],
      "the fixture's two devices",
    );
    assert.ok(toolText(listed).includes('\n  {\n    "device_type": '), "indented, keys in order");

    let devices = await devicesApi(hub);
    assert.equal(heldValue(devices, "fixture.plug.attr.1"), false);

    const on = await client.callTool({ name: "QarnoTurnOn", arguments: { name: "Coffee Plug" } });
    assert.equal(on.isError, false);
    assert.deepEqual(JSON.parse(toolText(on)), { dids: ["fixture.plug"], power: true, skipped: [] });

    const light = await client.callTool({
      name: "QarnoLightControl",
      arguments: { dids: "fixture.lamp", brightness: 40, temperature: 2700 },
    });
    assert.equal(light.isError, false, toolText(light));
    assert.deepEqual(JSON.parse(toolText(light)), { brightness_set: true, dids: ["fixture.lamp"], temperature_set: true });

    const off = await client.callTool({ name: "QarnoTurnOff", arguments: { did: "fixture.lamp" } });
    assert.equal(off.isError, false, toolText(off));
    assert.deepEqual(JSON.parse(toolText(off)), { dids: ["fixture.lamp"], power: false, skipped: [] });

    const miss = await client.callTool({ name: "QarnoTurnOn", arguments: { name: "Kettle" } });
    assert.equal(miss.isError, true, "a failing intent is a result the client reads as isError");
    assert.match(toolText(miss), /^invalid slots for intent QarnoTurnOn: /);

    devices = await devicesApi(hub);
    assert.equal(heldValue(devices, "fixture.plug.attr.1"), true, "the plug was switched on");
    assert.equal(heldValue(devices, "fixture.lamp.attr.1"), false);
    assert.equal(heldValue(devices, "fixture.lamp.attr.2"), 40);
    assert.equal(heldValue(devices, "fixture.lamp.attr.3"), 370, "2700 K as mired");

    // --- Ping, binary and non-JSON frames; back-to-back requests.
    const pong = new Promise((resolve) => socket.once("pong", (data) => resolve(data.toString())));
    socket.ping(Buffer.from("are you there"));
    assert.equal(await pong, "are you there");
    const raw = rawPeer(socket);
    socket.send(Buffer.from('{"jsonrpc":"2.0","id":90,"method":"ping"}'), { binary: true });
    socket.send("this is not JSON");
    raw.send({ jsonrpc: "2.0", id: 91, method: "ping" });
    raw.send({ jsonrpc: "2.0", id: 92, method: "tools/list" });
    raw.send({ jsonrpc: "2.0", id: 93, method: "tools/call", params: { name: "QarnoListDevices", arguments: {} } });
    await raw.answerTo(93);
    assert.deepEqual(
      raw.answers.map((a) => a.id),
      [91, 92, 93],
      "answered in order; the binary frame was not",
    );
    await until("the binary-frame line", () => linesWith(hub, "ignoring WebSocket binary frame").length === 1);
    await until("the parse line", () => linesWith(hub, "parse inbound JSON-RPC: ").length === 1);

    // --- The endpoint closes the socket: the hub is back after about 1 s and
    // the session needs no new initialize.
    const closedAt = Date.now();
    socket.close();
    const second = await endpoint.next();
    const gap = second.acceptedAt - closedAt;
    assert.ok(gap >= 900 && gap < 3000, `reconnected after ${gap} ms`);
    const raw2 = rawPeer(second);
    raw2.send({ jsonrpc: "2.0", id: 1, method: "tools/list" });
    const relisted = await raw2.answerTo(1);
    assert.equal(relisted.result?.tools?.length, 4, JSON.stringify(relisted));
    assert.equal(linesWith(hub, "MCP WebSocket connecting ").length, 1, "the transport repaired it, not the bridge");

    // --- The endpoint stops: back-off 1 s, 2 s, 4 s; then it comes back.
    const port = endpoint.port;
    await endpoint.stop();
    const shown = `ws://127.0.0.1:${port}/mcp?***`;
    await until("the 2s retry", () => linesWith(hub, `WebSocket connect to ${shown} failed: `).length >= 1);
    const restarted = new Endpoint(port);
    await until("the 4s retry", () => linesWith(hub, "retry in 4s").length >= 1, 20000);
    assert.equal(linesWith(hub, `waiting 1s before reconnect to ${shown}`).length >= 1, true);
    const retries = linesWith(hub, `WebSocket connect to ${shown} failed: `).map((l) => l.slice(l.lastIndexOf("retry in ")));
    assert.deepEqual(retries.slice(0, 2), ["retry in 2s", "retry in 4s"]);
    await restarted.listen();
    const third = await restarted.next(20000);
    const raw3 = rawPeer(third);
    raw3.send({ jsonrpc: "2.0", id: 1, method: "tools/call", params: { name: "QarnoListDevices", arguments: {} } });
    const again = await raw3.answerTo(1);
    assert.equal(again.result.isError, false);
    await restarted.stop();

    // --- The token never reached the hub's output.
    assert.ok(hub.output.includes("/mcp?***"), "URLs are shown without their query");
    assert.equal(hub.output.includes(token), false, "the token reached the hub's output");
    assert.equal(hub.output.includes("secret-"), false);
  } catch (e) {
    console.error("--- hub output ---\n" + hub.output);
    throw e;
  } finally {
    stopHub(hub);
  }
}

async function withoutMcpUrl() {
  const hub = await startHub({});
  try {
    await sleep(300);
    assert.deepEqual(
      linesWith(hub, "mcp_url").map((l) => l.slice(l.indexOf(" - ") + 3)),
      ["mcp_url not set, skip xiaozhi MCP server"],
    );
    assert.equal(linesWith(hub, "qarno_mcp_for_xiaozhi").length, 1, "nothing else of the bridge");
    assert.equal(linesWith(hub, "wrenfold").length, 0);
  } catch (e) {
    console.error("--- hub output ---\n" + hub.output);
    throw e;
  } finally {
    stopHub(hub);
  }
}

async function main() {
  await withoutMcpUrl();
  await assistantSession();
}

main().then(
  () => {
    console.log("xiaozhi peer: all checks passed");
    for (const d of scratch) rmSync(d, { recursive: true, force: true });
    process.exit(0);
  },
  (e) => {
    console.error(e);
    for (const c of children) c.kill("SIGKILL");
    process.exit(1);
  },
);
