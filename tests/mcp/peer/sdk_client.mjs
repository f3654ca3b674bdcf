// Drives our MCP server through the SDK's own client over streamable HTTP and prints what it
// saw as one JSON document on standard output.
// Usage: node sdk_client.mjs URL TOKEN SCENARIO
//   basic:    initialize, tools/list, tools/call of list_ssh_sessions
//   progress: a slow tools/call whose progress keeps its 3 s time-out from running out
//   timeout:  the same call without that, which times out and is cancelled
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token, scenario] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
// The client sends notifications/cancelled without waiting for it, and close() would abort
// it in flight: keep each one's promise, so the script can wait until the server took it.
const cancellations = [];
const send = transport.send.bind(transport);
transport.send = (message, options) => {
  const sent = send(message, options);
  if (message.method === 'notifications/cancelled') cancellations.push(sent);
  return sent;
};
const client = new Client({ name: 'halvaran-test', version: '1.0.0' });
await client.connect(transport);

const out = { scenario };
const slowCall = { name: 'run_ssh_command', arguments: { session: 'slow', command: 'true' } };
if (scenario === 'basic') {
  out.serverVersion = client.getServerVersion();
  out.capabilities = client.getServerCapabilities();
  out.instructions = client.getInstructions();
  out.tools = (await client.listTools()).tools;
  out.sessions = await client.callTool({ name: 'list_ssh_sessions', arguments: {} });
} else if (scenario === 'progress') {
  const progress = [];
  out.result = await client.callTool(slowCall, undefined, {
    onprogress: (p) => progress.push(p),
    resetTimeoutOnProgress: true,
    timeout: 3000,
  });
  out.progress = progress;
} else if (scenario === 'timeout') {
  const progress = [];
  try {
    out.result = await client.callTool(slowCall, undefined, { onprogress: (p) => progress.push(p), timeout: 3000 });
  } catch (e) {
    out.error = { code: e.code, message: e.message };
  }
  out.cancellations = (await Promise.allSettled(cancellations)).map((r) => r.status);
  out.progress = progress;
} else {
  throw new Error(`unknown scenario ${scenario}`);
}
await client.close();
process.stdout.write(JSON.stringify(out) + '\n');
