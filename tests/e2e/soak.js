'use strict';
// A run of the agent against the local service with a command every second, sampling
// the agent's resident memory and CPU time once a second. Not part of the test suite:
// scripts/bench runs it for one minute, and for ten with --soak.
//
//   node soak.js <VelmorMopetAgent> <tools folder of the build> [seconds, default 600] [--json FILE]
//                [--entries big|tiny [--entries-cache DIR]]
//
// The clock starts when the agent's command channel connects, so its start-up is not
// counted; the commands start then too. Prints one line per 30 s (per 10 s in runs of
// two minutes or less): elapsed, resident memory (KiB), CPU seconds used since the
// start, and the acknowledgements so far; then a summary, also written to FILE as JSON,
// with the peak resident memory (VmHWM) the agent reached. With --entries the child's
// application folder holds, before the agent starts, 4,000 desktop entries of 60 KiB
// each (big: one long fixed argument each) or 300,000 tiny ones (tiny); with
// --entries-cache they are written into DIR once (DIR/.complete marks it done) and the
// folder is a link to it, so that runs after the first do not write them again.
// Exits 1 when the agent ends early, never connects or leaves a command unacknowledged.

const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { execFileSync } = require('child_process');
const { endRun, spawnSandboxedAgent, spawnUnscheduledService } = require('./sandboxed_agent');

const positional = [];
let jsonFile = null;
let entries = null;
let entriesCache = null;
for (let i = 2; i < process.argv.length; i++) {
  if (process.argv[i] === '--json') jsonFile = process.argv[++i];
  else if (process.argv[i] === '--entries') entries = process.argv[++i];
  else if (process.argv[i] === '--entries-cache') entriesCache = process.argv[++i];
  else positional.push(process.argv[i]);
}
const [agentPath, toolsFolder, secondsText = '600'] = positional;
const seconds = Number(secondsText);
if (!agentPath || !toolsFolder || !Number.isInteger(seconds) || seconds < 1 || (jsonFile === undefined) ||
  (entries !== null && entries !== 'big' && entries !== 'tiny') || entriesCache === undefined ||
  (entriesCache !== null && entries === null)) {
  console.error('usage: node soak.js <VelmorMopetAgent> <tools folder> [seconds] [--json FILE] ' +
    '[--entries big|tiny [--entries-cache DIR]]');
  process.exit(2);
}
const printEvery = seconds <= 120 ? 10 : 30;
const connectLimitMs = 60000;
const ackWaitMs = 7000; // the service gives up on an acknowledgement after 5 s

const serviceDir = path.join(__dirname, '..', 'service');
const sandbox = fs.mkdtempSync(path.join(os.tmpdir(), 'mopet-soak-'));
const token = 'soak-token';
execFileSync('bash', [path.join(serviceDir, 'prepare-sandbox'), sandbox, token, 'pw'], { stdio: 'inherit' });
if (entries) {
  const applications = path.join(sandbox, 'home', '.local', 'share', 'applications');
  if (entriesCache) {
    if (!fs.existsSync(path.join(entriesCache, '.complete'))) {
      fs.rmSync(entriesCache, { recursive: true, force: true });
      writeEntries(entriesCache, entries);
      fs.writeFileSync(path.join(entriesCache, '.complete'), '');
    }
    fs.mkdirSync(path.dirname(applications), { recursive: true });
    fs.rmSync(applications, { recursive: true, force: true });
    fs.symlinkSync(path.resolve(entriesCache), applications);
  } else {
    writeEntries(applications, entries);
  }
}
const service = spawnUnscheduledService(sandbox);
let agent = null;
let acks = 0;
let noAcks = 0;
let started = false;
readline.createInterface({ input: service.stdout }).on('line', (line) => {
  const r = JSON.parse(line);
  if (r.event === 'listening' && !agent) startAgent(r.port);
  if (r.event === 'connection' && !started) { started = true; startRun(); }
  if (r.event === 'ack') acks++;
  if (r.event === 'no-ack') noAcks++;
});

// The child's own desktop entries, each a program that is there (so listed and indexed).
function writeEntries(folder, shape) {
  fs.mkdirSync(folder, { recursive: true });
  const count = shape === 'big' ? 4000 : 300000;
  for (let i = 0; i < count; i++) {
    const head = `[Desktop Entry]\nType=Application\nName=Game ${i}\nExec=/bin/true `;
    const text = shape === 'big' ? head + `${i}-`.padEnd(60 * 1024 - head.length - 1, 'x') + '\n' : head + `${i}\n`;
    fs.writeFileSync(path.join(folder, `game-${i}.desktop`), text);
  }
}

function peakKiB() {
  const status = fs.readFileSync(`/proc/${agent.pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+)/.exec(status)[1]);
}

function finish(code, message) {
  endRun({ agent, service, sandbox }, code, message);
}

const ticks = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim()); // clock ticks per second

function sample() {
  const status = fs.readFileSync(`/proc/${agent.pid}/status`, 'utf8');
  const rss = Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
  const stat = fs.readFileSync(`/proc/${agent.pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const cpu = (Number(fields[11]) + Number(fields[12])) / ticks; // utime + stime
  return { rss, cpu };
}

function startAgent(port) {
  agent = spawnSandboxedAgent(agentPath, sandbox, port, toolsFolder);
  agent.on('exit', (code, signal) => finish(1, `agent ended early: ${code} ${signal}`));
  agent.on('error', (error) => finish(1, `the agent did not start: ${error.message}`));
  setTimeout(() => { if (!started) finish(1, `the agent did not connect within ${connectLimitMs / 1000} s`); },
    connectLimitMs).unref();
}

function startRun() {
  const names = ['web_content_rule', 'app_blocker_rule', 'instant_block_activation', 'live_location', 'safe_search_rule'];
  const data = { instant_block_activation: { isInstantBlockActivated: true },
    live_location: { distance: 50, duration: 60000, interval: 5000 } };
  let n = 0;
  const t0 = Date.now();
  const first = { t: 0, ...sample() };
  const samples = [first];
  const send = () => {
    const name = names[n++ % names.length];
    service.stdin.write(JSON.stringify({ emit: name, id: `${name}#${n}`, data: data[name] || { changed: true } }) + '\n');
  };
  send();
  const commands = setInterval(send, 1000);
  const sampler = setInterval(() => {
    const t = Math.round((Date.now() - t0) / 1000);
    const s = { t, ...sample() };
    samples.push(s);
    if (t % printEvery === 0 || t >= seconds) {
      console.log(`${t} s  rss ${s.rss} KiB  cpu ${(s.cpu - first.cpu).toFixed(2)} s  acks ${acks}  no-acks ${noAcks}`);
    }
    if (t < seconds) return;
    clearInterval(commands);
    clearInterval(sampler);
    const elapsed = (Date.now() - t0) / 1000;
    const summary = {
      seconds: elapsed,
      commands: n,
      rssStartKiB: first.rss,
      rssEndKiB: s.rss,
      rssMaxKiB: Math.max(...samples.map((x) => x.rss)),
      rssPeakKiB: peakKiB(),
      cpuSeconds: s.cpu - first.cpu,
      cpuPercentOfOneCore: (100 * (s.cpu - first.cpu)) / elapsed,
    };
    // The figures are taken; wait for the last commands' acknowledgements.
    const deadline = Date.now() + ackWaitMs;
    const settle = setInterval(() => {
      if (acks + noAcks < n && Date.now() < deadline) return;
      clearInterval(settle);
      Object.assign(summary, { acks, noAcks });
      console.log(`summary: ${n} commands, ${acks} acknowledged, ${noAcks} not; rss ${summary.rssStartKiB} KiB at 0 s -> ` +
        `${summary.rssEndKiB} KiB at ${s.t} s (max ${summary.rssMaxKiB}); ` +
        `cpu ${summary.cpuPercentOfOneCore.toFixed(2)} % of one core on average`);
      if (jsonFile) fs.writeFileSync(jsonFile, JSON.stringify(summary, null, 2) + '\n');
      finish(acks === n ? 0 : 1);
    }, 100);
  }, 1000);
}
