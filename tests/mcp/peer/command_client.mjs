// Runs run_ssh_command through the SDK's own client over streamable HTTP and prints what it
// saw as one JSON document on standard output.
// Usage: node command_client.mjs URL TOKEN SCENARIO SESSION COMMAND [TIMEOUT_MS | COUNT]
//   reset:  one call with the given time-out that asks for progress and resets on it
//   plain:  the same call asking for progress without resetting on it (it times out)
//   repeat: COUNT calls one after another with the SDK's own time-out; prints each one's
//           milliseconds and every text that was not the empty output of `true`
import { connectClient } from './connect_client.mjs';

const [url, token, scenario, session, command, number] = process.argv.slice(2);
const { client, cancellations } = await connectClient(url, token, 'halvaran-command-test');

const call = { name: 'run_ssh_command', arguments: { session, command } };
const out = { scenario };
if (scenario === 'reset' || scenario === 'plain') {
  const progress = [];
  const options = { timeout: Number(number), onprogress: (p) => progress.push(p.message ?? '') };
  if (scenario === 'reset') options.resetTimeoutOnProgress = true;
  try {
    out.result = await client.callTool(call, undefined, options);
  } catch (e) {
    out.error = { code: e.code, message: e.message };
  }
  out.cancellations = (await Promise.allSettled(cancellations)).map((r) => r.status);
  out.progress = progress;
} else if (scenario === 'repeat') {
  out.ms = [];
  out.unexpected = [];
  for (let i = 0; i < Number(number); ++i) {
    const t0 = process.hrtime.bigint();
    const r = await client.callTool(call);
    out.ms.push(Number(process.hrtime.bigint() - t0) / 1e6);
    const text = r.content?.[0]?.text;
    if (r.isError || text !== '') out.unexpected.push(r);
  }
} else {
  throw new Error(`unknown scenario ${scenario}`);
}
await client.close();
process.stdout.write(JSON.stringify(out) + '\n');
