// The SDK's client connected to our server over streamable HTTP with the bearer, for the
// scripts beside this one.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

// Returns the connected client and the promises of the notifications/cancelled it sends.
// The client sends those without waiting, and close() would abort one in flight: a script
// waits for them (Promise.allSettled) before it closes, so that the server took each one.
export async function connectClient(url, token, name) {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const cancellations = [];
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    const sent = send(message, options);
    if (message.method === 'notifications/cancelled') cancellations.push(sent);
    return sent;
  };
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(transport);
  return { client, cancellations };
}
