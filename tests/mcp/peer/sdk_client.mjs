// Drives our MCP server through the SDK's own client over streamable HTTP and prints what it
// saw as one JSON document on standard output.
// Usage: node sdk_client.mjs URL TOKEN SCENARIO
//   basic:    initialize, tools/list, tools/call of list_ssh_sessions
//   progress: a slow tools/call whose progress keeps its 3 s time-out from running out
//   timeout:  the same call without that, which times out and is cancelled
import { connectClient } from './connect_client.mjs';

const [url, token, scenario] = process.argv.slice(2);
const { client, cancellations } = await connectClient(url, token, 'halvaran-test');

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
