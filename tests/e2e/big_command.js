'use strict';
// The agent's tick while a pushed command of almost 16 MiB (one JSON object of about a
// million members) is read: the agent runs against the local service, the command is
// pushed 16 s after its channel connected, and the gaps between the tick's requests to
// the service, from 5 s before the push to 25 s after it, must stay within 6 s (the
// tick's 5 s and 1 s to spare); the command must be decoded and acknowledged. Not part of the test
// suite (it takes about a minute): scripts/bench runs it.
//
//   node big_command.js <VelmorMopetAgent> <tools folder of the build> [--json FILE]
//
// Prints the largest gap and the path it was measured on; exits 1 when a gap is
// longer, the command is not acknowledged or the agent ends or never connects.

const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { execFileSync } = require('child_process');
const { endRun, spawnSandboxedAgent, spawnUnscheduledService } = require('./sandboxed_agent');

const positional = [];
let jsonFile = null;
for (let i = 2; i < process.argv.length; i++) {
  if (process.argv[i] === '--json') jsonFile = process.argv[++i];
  else positional.push(process.argv[i]);
}
const [agentPath, toolsFolder] = positional;
if (!agentPath || !toolsFolder || jsonFile === undefined) {
  console.error('usage: node big_command.js <VelmorMopetAgent> <tools folder> [--json FILE]');
  process.exit(2);
}
const connectLimitMs = 60000;
const beforePushMs = 16000;
const afterPushMs = 25000;
const gapLimitMs = 6000;
const payloadBytes = 16 * 1024 * 1024 - 4096; // within the client's 16 MiB message limit

const serviceDir = path.join(__dirname, '..', 'service');
const sandbox = fs.mkdtempSync(path.join(os.tmpdir(), 'mopet-big-command-'));
const token = 'big-command-token';
execFileSync('bash', [path.join(serviceDir, 'prepare-sandbox'), sandbox, token, 'pw'], { stdio: 'inherit' });
const service = spawnUnscheduledService(sandbox);
let agent = null;
let connectedAt = null;
let pushedAt = null;
let acked = false;
const requests = []; // [{ path, time }]
readline.createInterface({ input: service.stdout }).on('line', (line) => {
  const r = JSON.parse(line);
  if (r.event === 'listening' && !agent) startAgent(r.port);
  if (r.event === 'connection' && connectedAt === null) { connectedAt = r.time; setTimeout(push, beforePushMs); }
  if (r.event === 'request') requests.push({ path: r.path, time: r.time });
  if (r.event === 'emit' && r.id === 'big') pushedAt = r.time;
  if (r.event === 'ack' && r.id === 'big') acked = true;
});

function finish(code, message) {
  endRun({ agent, service, sandbox }, code, message);
}

function startAgent(port) {
  agent = spawnSandboxedAgent(agentPath, sandbox, port, toolsFolder);
  agent.on('exit', (code, signal) => finish(1, `agent ended early: ${code} ${signal}`));
  agent.on('error', (error) => finish(1, `the agent did not start: ${error.message}`));
  setTimeout(() => { if (connectedAt === null) finish(1, `the agent did not connect within ${connectLimitMs / 1000} s`); },
    connectLimitMs).unref();
}

// {"member_0":0,...,"is_instant_block_activated":true} of about payloadBytes.
function bigPayload() {
  const data = {};
  let size = 2;
  for (let i = 0; size < payloadBytes - 64; i++) {
    const key = `member_${i}`;
    data[key] = i;
    size += key.length + String(i).length + 4;
  }
  data.is_instant_block_activated = true;
  return data;
}

function push() {
  service.stdin.write(JSON.stringify({ emit: 'instant_block_activation', id: 'big', data: bigPayload(), ack_ms: 30000 }) + '\n');
  setTimeout(report, afterPushMs);
}

// The largest gap between two requests of one tick path, over the window around the
// push; the path requested most often before the push is the tick's.
function report() {
  if (pushedAt === null) finish(1, 'the command was not pushed');
  const counts = new Map();
  for (const r of requests) if (r.time < pushedAt) counts.set(r.path, (counts.get(r.path) || 0) + 1);
  const tickPath = [...counts.entries()].sort((a, b) => b[1] - a[1])[0]?.[0];
  if (!tickPath) finish(1, 'no request of the tick came before the push');
  const times = requests.filter((r) => r.path === tickPath && r.time >= pushedAt - 5000).map((r) => r.time);
  times.push(Date.now()); // a tick still missing at the end counts as a gap up to now
  let gap = 0;
  for (let i = 1; i < times.length; i++) gap = Math.max(gap, times[i] - times[i - 1]);
  const printed = fs.readFileSync(path.join(sandbox, 'agent.out'), 'utf8');
  const decoded = !printed.includes('JSONSerialization failed');
  const summary = { tickPath, largestGapMs: gap, gapLimitMs, acked, decoded, payloadBytes };
  console.log(`largest gap between the tick's requests (${tickPath}): ${gap} ms (limit ${gapLimitMs} ms); ` +
    `the ${(payloadBytes / 1048576).toFixed(1)} MiB command ${acked ? 'acknowledged' : 'NOT acknowledged'}` +
    `${decoded ? '' : ', its payload NOT decoded'}`);
  if (jsonFile) fs.writeFileSync(jsonFile, JSON.stringify(summary, null, 2) + '\n');
  finish(gap <= gapLimitMs && acked && decoded ? 0 : 1);
}
