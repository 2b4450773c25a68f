'use strict';
// Starting the real agent inside a run's sandbox: its home, folders and hosts file are
// the sandbox's, and its HTTPS and WSS connections go to the local service's port.
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');

const serviceDir = path.join(__dirname, '..', 'service');
const serviceHosts = ['api.family.mopet.velmorhome.so', 'api.school.mopet.velmorhome.so'];

// Spawns the agent with its output in `<sandbox>/agent.out`.
function spawnSandboxedAgent(agentPath, sandbox, port, toolsFolder) {
  const home = path.join(sandbox, 'home');
  const connectTo = serviceHosts.map((h) => `${h}:443:127.0.0.1:${port}`).join(',');
  const out = fs.openSync(path.join(sandbox, 'agent.out'), 'w');
  return spawn(agentPath, [], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_DATA_HOME: path.join(home, '.local', 'share'), MOPET_HOSTS_FILE: path.join(sandbox, 'hosts'),
      SSL_CERT_FILE: path.join(sandbox, 'certs', 'ca.pem'), MOPET_CONNECT_TO: connectTo,
      MOPET_CHILD_PATH: `${path.join(sandbox, 'tools')}:${toolsFolder}` },
    stdio: ['ignore', out, out],
  });
}

// Starts the local service on the demo scenario without its schedule (the run pushes
// its own commands), reading commands from its standard input; its events come as JSON
// lines on its standard output.
function spawnUnscheduledService(sandbox) {
  const scenario = JSON.parse(fs.readFileSync(path.join(serviceDir, 'scenarios', 'demo.json'), 'utf8'));
  delete scenario.schedule;
  fs.writeFileSync(path.join(sandbox, 'scenario.json'), JSON.stringify(scenario));
  return spawn(process.execPath, [path.join(serviceDir, 'service.js'), path.join(sandbox, 'scenario.json'),
    '--dir', path.join(sandbox, 'certs'), '--stdin'], { stdio: ['pipe', 'pipe', 'inherit'] });
}

// Ends a run: says why, stops the agent and the service, removes the sandbox and exits.
function endRun({ agent, service, sandbox }, code, message) {
  if (message) console.log(message);
  if (agent) { agent.removeAllListeners('exit'); agent.kill('SIGTERM'); }
  service.kill('SIGTERM');
  fs.rmSync(sandbox, { recursive: true, force: true });
  process.exit(code);
}

module.exports = { endRun, spawnSandboxedAgent, spawnUnscheduledService };
