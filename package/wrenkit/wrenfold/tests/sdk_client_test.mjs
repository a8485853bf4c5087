// Drives the sample stdio server with the official MCP TypeScript SDK client:
//   node sdk_client_test.mjs <path to wrenfold-stdio-sample>
// Exits 0 when every check passes.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const serverPath = process.argv[2];
if (!serverPath) {
  console.error("usage: node sdk_client_test.mjs <server executable>");
  process.exit(2);
}

const transport = new StdioClientTransport({ command: serverPath, args: [], stderr: "inherit" });
const client = new Client({ name: "qarno-sdk-check", version: "0.0.1" });

async function main() {
  await client.connect(transport);
  assert.deepEqual(client.getServerVersion(), { name: "wrenfold-sample", version: "1.2.3" });
  const caps = client.getServerCapabilities();
  assert.deepEqual(caps.tools, { listChanged: false });
  assert.deepEqual(caps.resources, { listChanged: false, subscribe: true });

  await client.ping();

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((t) => t.name).sort(), ["add", "echo", "explode", "fail_softly"]);
  const echo = tools.find((t) => t.name === "echo");
  assert.equal(echo.inputSchema.type, "object");
  assert.deepEqual(echo.inputSchema.required, ["text"]);

  const echoed = await client.callTool({ name: "echo", arguments: { text: "Lampe an — 开灯" } });
  assert.deepEqual(echoed.content, [{ type: "text", text: "Lampe an — 开灯" }]);
  assert.equal(echoed.isError, false);

  const sum = await client.callTool({ name: "add", arguments: { a: 2, b: 40 } });
  assert.deepEqual(sum.content, [{ type: "text", text: "42" }]);

  const soft = await client.callTool({ name: "fail_softly", arguments: {} });
  assert.equal(soft.isError, true, "a failing tool reaches the client as isError");
  assert.equal(soft.content[0].text, "the lamp is unreachable");

  await assert.rejects(client.callTool({ name: "explode", arguments: {} }), (e) => {
    assert.equal(e.code, -32001);
    assert.match(e.message, /Tool execution error: the tool exploded/);
    return true;
  });
  await assert.rejects(client.callTool({ name: "missing", arguments: {} }), (e) => e.code === -32601);

  const { prompts } = await client.listPrompts();
  assert.deepEqual(prompts, [
    {
      name: "greeting",
      description: "Greets a person by name",
      arguments: [{ name: "name", description: "Who to greet", required: true }],
    },
  ]);
  const prompt = await client.getPrompt({ name: "greeting", arguments: { name: "Ada" } });
  assert.equal(prompt.description, "A greeting");
  assert.deepEqual(prompt.messages, [{ role: "user", content: { type: "text", text: "Say hello to Ada" } }]);

  const { resources } = await client.listResources();
  assert.deepEqual(resources, [
    { uri: "memo://notes/{id}", name: "notes", description: "Notes by id", mimeType: "text/plain" },
  ]);
  const read = await client.readResource({ uri: "memo://notes/a%20b" });
  assert.deepEqual(read.contents, [
    { uri: "memo://notes/a%20b", mimeType: "text/plain", text: "Note a b for qarno-sdk-check" },
  ]);
  await assert.rejects(client.readResource({ uri: "other://x" }), (e) => e.code === -32601);

  await client.close();
}

main().then(
  () => {
    console.log("MCP SDK client: all checks passed");
    process.exit(0);
  },
  async (e) => {
    console.error(e);
    try {
      await client.close();
    } catch {}
    process.exit(1);
  },
);
