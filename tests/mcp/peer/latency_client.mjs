// Times tools/call of list_ssh_sessions through the SDK's client against two servers, ours
// and the SDK's own, in alternating batches, and prints each call's milliseconds as JSON.
// Usage: node latency_client.mjs CALLS BATCH URL_A TOKEN_A URL_B TOKEN_B
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [calls, batch, urlA, tokenA, urlB, tokenB] = process.argv.slice(2);
const total = Number(calls);
const size = Number(batch);

async function connect(url, token) {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name: 'halvaran-bench', version: '1.0.0' });
  await client.connect(transport);
  return client;
}

const sides = [
  { client: await connect(urlA, tokenA), times: [], text: null },
  { client: await connect(urlB, tokenB), times: [], text: null },
];
const call = { name: 'list_ssh_sessions', arguments: {} };
// A few calls each before the clock, so that neither side pays for the first connection.
for (const side of sides) for (let i = 0; i < 5; ++i) await side.client.callTool(call);
for (let done = 0; done < total; done += size) {
  const n = Math.min(size, total - done);
  for (const side of sides) {
    for (let i = 0; i < n; ++i) {
      const t0 = process.hrtime.bigint();
      const r = await side.client.callTool(call);
      side.times.push(Number(process.hrtime.bigint() - t0) / 1e6);
      side.text = r.content[0].text;
    }
  }
}
for (const side of sides) await side.client.close();
process.stdout.write(JSON.stringify({ a: sides[0].times, b: sides[1].times, textA: sides[0].text, textB: sides[1].text }) + '\n');
