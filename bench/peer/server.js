// The Node.js peer of tarny-server for the push benchmark: the same messages on the same
// schedule, written the usual Node way with the `ws` package. A time message at each whole
// second (one setTimeout re-armed to the next second), a full-state push every 5 s to every
// client, and on each arrival the full state to everybody (bounded per client address as
// tarny-server bounds it, ./arrival.js) or, with --arrival newcomer, to the newcomer alone.
//
//   node server.js --port 8090 --state state.json [--arrival everyone|newcomer]
//
// state.json: {"weather": [[slug, text], ...], "accuracy": "9901", "platform_os": "debian",
//              "platform_arch": "amd64", "platform_version": "2.2.0",
//              "external_data_method": "direct", "external_data_url": "",
//              "radar_png": "/path/to/radar.png"}
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const { WebSocketServer, WebSocket } = require('ws');
const { ArrivalPush } = require('./arrival.js');

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const port = Number(option('--port', '8090'));
const state = JSON.parse(fs.readFileSync(option('--state', 'state.json'), 'utf8'));
const arrivals = new ArrivalPush(option('--arrival', 'everyone'));

// The radar message is built once, as bytes, and the same buffer goes to every client.
const radarUri = 'data:image/png;base64,' + fs.readFileSync(state.radar_png).toString('base64');
const radarMessage = Buffer.from(`{"buienradar":"${radarUri}"}`);

const server = http.createServer((req, res) => {
  res.writeHead(404);
  res.end();
});
const wss = new WebSocketServer({ server, path: '/ws', perMessageDeflate: false });

function broadcast(message) {
  for (const client of wss.clients) {
    if (client.readyState === WebSocket.OPEN) client.send(message, { binary: false });
  }
}

function fullStatePush(send = broadcast) {
  for (const [slug, text] of state.weather) send(`{"${slug}":${text}}`);
  if (state.accuracy) send(`{"accuracy":${state.accuracy}}`);
  for (const name of ['platform_os', 'platform_arch', 'platform_version']) {
    if (state[name]) send(`{"${name}":"${state[name]}"}`);
  }
  send(`{"external_data_method":"${state.external_data_method}"}`);
  send(`{"external_data_url":"${state.external_data_url}"}`);
  send(radarMessage);
}

function timeMessage(seconds) {
  const local = new Date(seconds * 1000);
  if (local.getHours() === 0 && local.getMinutes() === 0 && local.getSeconds() === 0) {
    return `{"time":${seconds},"date":${seconds}}`;
  }
  return `{"time":${seconds}}`;
}

function scheduleNextSecond() {
  const now = Date.now();
  const next = Math.floor(now / 1000) * 1000 + 1000;
  setTimeout(() => {
    broadcast(timeMessage(next / 1000));
    scheduleNextSecond();
  }, next - now);
}

// The newcomer is among wss.clients already, so a broadcast reaches it too.
wss.on('connection', (ws, req) => {
  ws.on('error', () => {});
  ws.on('message', () => {});
  if (arrivals.reach(req.socket.remoteAddress, performance.now()) === 'everyone') {
    fullStatePush();
  } else {
    fullStatePush((message) => ws.send(message, { binary: false }));
  }
});

server.listen(port, () => {
  console.log(`# peer listening on :${port}`);
  scheduleNextSecond();
  setInterval(() => fullStatePush(), 5000);
});

function stop() {
  server.close();
  for (const client of wss.clients) client.terminate();
  process.exit(0);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
