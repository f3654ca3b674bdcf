// The reference of bench_mcp_tool_latency: the MCP SDK's own server (McpServer on its
// StreamableHTTPServerTransport, one transport per session, as the SDK's examples keep them)
// behind the same bearer check, with list_ssh_sessions answering a fixed text.
// Usage: node reference_server.mjs PORT TOKEN TEXT_FILE
import fs from 'node:fs';
import http from 'node:http';
import { randomUUID } from 'node:crypto';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';

const [port, token, textFile] = process.argv.slice(2);
const text = fs.readFileSync(textFile, 'utf8');
const transports = new Map();

function newServer() {
  const server = new McpServer({ name: 'reference', version: '1.0.0' });
  server.registerTool('list_ssh_sessions', { description: 'The shared sessions.' }, async () => ({
    content: [{ type: 'text', text }],
    isError: false,
  }));
  return server;
}

async function readBody(req) {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  return chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : undefined;
}

http
  .createServer({ noDelay: true }, async (req, res) => {
    try {
      if (req.headers.authorization !== `Bearer ${token}`) {
        res.writeHead(401, { 'WWW-Authenticate': 'Bearer' }).end();
        return;
      }
      const body = req.method === 'POST' ? await readBody(req) : undefined;
      const sid = req.headers['mcp-session-id'];
      let transport = sid ? transports.get(sid) : undefined;
      if (!transport) {
        if (req.method !== 'POST' || !isInitializeRequest(body)) {
          res.writeHead(sid ? 404 : 400).end();
          return;
        }
        transport = new StreamableHTTPServerTransport({
          sessionIdGenerator: () => randomUUID(),
          onsessioninitialized: (id) => transports.set(id, transport),
        });
        transport.onclose = () => {
          if (transport.sessionId) transports.delete(transport.sessionId);
        };
        await newServer().connect(transport);
      }
      await transport.handleRequest(req, res, body);
    } catch (e) {
      if (!res.headersSent) res.writeHead(500).end(String(e));
    }
  })
  .listen(Number(port), '127.0.0.1');
