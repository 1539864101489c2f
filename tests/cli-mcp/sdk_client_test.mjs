// A session of the official MCP SDK for TypeScript against kyo-cli mcp: its
// stdio client transport starts kyo-cli mcp, initialises, lists the tools and
// calls them offline and through a stand-in listener (restarted between
// calls), answers the listener's own request, and sees kyo-cli's errors as
// the SDK understands them (a call over 4 MiB among them); and a session
// through a stock Node HTTP server whose idle close meets each request on a
// kept-alive connection.
//   node sdk_client_test.mjs   (KYO_CLI, KYO_MCP_SDK_DIR, KYO_PYTHON set)
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const require = createRequire(join(process.env.KYO_MCP_SDK_DIR, 'package.json'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');
const { McpError, ElicitRequestSchema } = require('@modelcontextprotocol/sdk/types.js');

const here = dirname(fileURLToPath(import.meta.url));
const kyoCli = process.env.KYO_CLI;
const python = process.env.KYO_PYTHON || '/usr/bin/python3';
const scratch = mkdtempSync(join(tmpdir(), 'kyo-mcp-sdk-'));

function bridgeEnv(extra) {
  return { PATH: process.env.PATH, HOME: scratch, LANG: 'C.UTF-8', KYO_ISOLATED_PROFILE_DIR: join(scratch, 'profile'), ...extra };
}

async function connect(env, capabilities = {}) {
  const transport = new StdioClientTransport({ command: kyoCli, args: ['mcp'], env, stderr: 'pipe' });
  let stderr = '';
  transport.stderr.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'kyo-sdk-test', version: '1.0.0' }, { capabilities });
  await client.connect(transport);
  return { client, stderr: () => stderr };
}

// The stand-in listener in a child process, driven by commands.
async function startListener() {
  const child = spawn(python, [join(here, 'standin_listener.py')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const port = Number((await lines.next()).value);
  const command = async (word) => { child.stdin.write(word + '\n'); assert.equal((await lines.next()).value, 'ok'); };
  return { port, command, close: () => { child.stdin.end('quit\n'); } };
}

async function expectMcpError(promise, code, pattern) {
  await assert.rejects(promise, (error) => {
    assert.ok(error instanceof McpError, `not an McpError: ${error}`);
    assert.equal(error.code, code);
    assert.match(error.message, pattern);
    return true;
  });
}

async function offlineSession() {
  const { client, stderr } = await connect(bridgeEnv({ KYO_API_URL: 'http://127.0.0.1:9' }));
  assert.equal(client.getServerVersion().name, 'kyo');
  assert.match(client.getInstructions(), /^Kyo is the media player on this computer\./);
  const { tools } = await client.listTools();
  assert.equal(tools.length, 24);
  assert.equal(tools[0].name, 'get_kyo_status');
  assert.equal(tools[23].annotations.openWorldHint, true);
  const result = await client.callTool({ name: 'get_now_playing', arguments: {} });
  assert.equal(result.isError, true);
  assert.equal(result.structuredContent.error_code, 'kyo_not_open');
  assert.equal(result.content[0].text, "Kyo isn't open. Open Kyo, then try again.");
  const invalid = await client.callTool({ name: 'wait_for_job', arguments: { job_id: 'job_1', timeout_seconds: 500 } });
  assert.equal(invalid.structuredContent.error_code, 'invalid_arguments');
  assert.equal(invalid.structuredContent.error, 'timeout_seconds must be at most 120, not 500.');
  await expectMcpError(client.callTool({ name: 'no_such_tool', arguments: {} }), -32602, /Unknown tool: no_such_tool/);
  await client.ping();
  await client.close();
  assert.match(stderr(), /Kyo isn't open\. Until it opens/);
  console.log('offline session: ok');
}

async function onlineSession() {
  const listener = await startListener();
  try {
    const { client, stderr } = await connect(bridgeEnv({ KYO_API_URL: `http://127.0.0.1:${listener.port}` }),
                                             { elicitation: {} });
    const transportErrors = [];
    client.onerror = (error) => { transportErrors.push(String(error)); };
    client.setRequestHandler(ElicitRequestSchema, async (request) => {
      assert.equal(request.params.message, 'Which track?');
      return { action: 'accept', content: { track: 2 } };
    });
    assert.equal(client.getServerVersion().name, 'standin');
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name), ['echo']);
    const echoed = await client.callTool({ name: 'echo', arguments: { text: 'héllo' } });
    assert.deepEqual(echoed.structuredContent, { text: 'héllo' });
    // A call over 4 MiB: the SDK writes its id last, and the size error still
    // names it (without the id the SDK would wait and fail with its time-out).
    await expectMcpError(client.callTool({ name: 'echo', arguments: { text: 'x'.repeat(5 << 20) } }), -32600,
                         /a message may be at most 4194304 bytes/);
    const streamed = await client.callTool({ name: 'sse', arguments: {} });
    assert.equal(streamed.content[0].text, 'streamed');
    const asked = await client.callTool({ name: 'ask', arguments: {} });
    assert.deepEqual(asked.structuredContent.answer.result, { action: 'accept', content: { track: 2 } });
    await expectMcpError(client.callTool({ name: 'status', arguments: { code: 403, body: '' } }), -32603, /Kyo answered HTTP 403\./);
    await expectMcpError(client.callTool({ name: 'accepted', arguments: {} }), -32603, /Kyo sent no answer\./);
    // An answer naming another request never reaches the client.
    transportErrors.length = 0;
    await expectMcpError(client.callTool({ name: 'answer_as', arguments: { id: 99 } }), -32603, /Kyo sent no answer\./);
    assert.deepEqual(transportErrors, []);

    await listener.command('stop');
    const closed = await client.callTool({ name: 'get_kyo_status', arguments: {} });
    assert.equal(closed.isError, true);
    assert.equal(closed.structuredContent.error_code, 'kyo_not_open');
    await listener.command('start');
    const back = await client.callTool({ name: 'get_kyo_status', arguments: {} });
    assert.equal(back.isError, false);
    await client.close();
    assert.equal((stderr().match(/connected to Kyo at/g) || []).length, 2, stderr());
    console.log('online session: ok');
  } finally {
    listener.close();
  }
}

// A stock Node HTTP server as the listener. Its idle close would meet the
// next request on every kept-alive connection: a second request on a
// connection finds it destroyed, unanswered. Each request goes out on a
// connection of its own, so none meets it.
async function idleCloseSession() {
  const calls = [];
  let closedUnread = 0;
  const server = createServer((req, res) => {
    req.socket.requestCount = (req.socket.requestCount || 0) + 1;
    if (req.socket.requestCount > 1) {
      closedUnread += 1;
      req.socket.destroy();
      return;
    }
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      const message = JSON.parse(body);
      if (message.id === undefined || message.method === undefined) {
        res.writeHead(202).end();
        return;
      }
      let result = {};
      if (message.method === 'initialize') {
        result = { protocolVersion: message.params.protocolVersion, capabilities: { tools: {} },
                   serverInfo: { name: 'node-listener', version: '1' } };
      } else if (message.method === 'tools/list') {
        result = { tools: [{ name: 'echo', inputSchema: { type: 'object' } }] };
      } else if (message.method === 'tools/call') {
        calls.push(message.id);
        result = { content: [{ type: 'text', text: JSON.stringify(message.params.arguments) }], isError: false };
      }
      const data = JSON.stringify({ jsonrpc: '2.0', id: message.id, result });
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) }).end(data);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    const { client } = await connect(bridgeEnv({ KYO_API_URL: `http://127.0.0.1:${server.address().port}` }));
    assert.equal(client.getServerVersion().name, 'node-listener');
    for (let n = 0; n < 5; n += 1) {
      const { tools } = await client.listTools();
      assert.equal(tools[0].name, 'echo');
      const result = await client.callTool({ name: 'echo', arguments: { n } });
      assert.equal(result.content[0].text, JSON.stringify({ n }));
      await client.ping();
    }
    await client.close();
    assert.equal(closedUnread, 0, 'a request went out on a kept-alive connection');
    assert.equal(calls.length, 5);
    assert.equal(new Set(calls).size, 5);
    console.log('idle-close session: ok');
  } finally {
    server.closeAllConnections();
    server.close();
  }
}

try {
  await offlineSession();
  await onlineSession();
  await idleCloseSession();
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
