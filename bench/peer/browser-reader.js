// The browser-like reader of the push benchmark: N WebSocket clients in one Node.js process
// (the peer's `ws` package), each message turned into a string and parsed with JSON.parse as
// the page does, all on one event loop, as a browser's page runs. It prints what tarny-load
// prints, in the same shape: "window-start" and "window-end" lines, then one JSON object.
//
//   node browser-reader.js --port P [--host 127.0.0.1] [--clients N] [--seconds S]
//        [--stall K] [--settle S] [--concurrency C] [--connect-limit S]
//   node browser-reader.js --port P --clients N --restart-storm [--storm-limit S]
//
// A message's receive time is taken once it is parsed: the page has the value then.
// With --stall K, the last K clients stop reading (the socket is paused) when the window
// starts, and 20 s after the window read again to find out whether the server closed them.
// Node cannot set a socket's receive buffer (SO_RCVBUF), so a stalled client here keeps the
// kernel's own, which has grown while it read: the server's bounds reach it much later than
// tarny-load's stalled clients with their 64 KB.
//
// --restart-storm: the clients reconnect 3 s after every close, as the page does. Once every
// client holds the full state, "storm-ready" is printed; the runner then kills the server
// and starts it again. From the first close on, the reader measures how long until every
// client has, on its new connection, a time message and every kind it held before.
'use strict';

const { WebSocket } = require('ws');
const figures = require('./figures.js');

const RECONNECT_DELAY_MS = 3000; // the page's fixed wait after every close

function option(name, fallback) {
  const i = process.argv.indexOf(name);
  return i >= 0 && i + 1 < process.argv.length ? process.argv[i + 1] : fallback;
}

const options = {
  host: option('--host', '127.0.0.1'),
  port: option('--port', ''),
  target: option('--target', '/ws'),
  clients: Number(option('--clients', '100')),
  seconds: Number(option('--seconds', '20')),
  stall: Number(option('--stall', '0')),
  settle: Number(option('--settle', '6')),
  concurrency: Number(option('--concurrency', '32')),
  storm: process.argv.includes('--restart-storm'),
  stormLimit: Number(option('--storm-limit', '60')),
  connectLimit: Number(option('--connect-limit', '300')), // give up on connecting after S seconds
};
if (!options.port || !(options.clients >= 1) || !(options.seconds >= 1) ||
    !(options.stall >= 0) || options.stall >= options.clients || !(options.connectLimit > 0)) {
  console.error('browser-reader: need --port, clients >= 1, seconds >= 1, 0 <= stall < clients, connect-limit > 0');
  process.exit(2);
}
const url = `ws://${options.host}:${options.port}${options.target}`;

// Wall-clock milliseconds with sub-millisecond resolution (Date.now() has whole ones).
function nowMs() {
  return performance.timeOrigin + performance.now();
}

const run = {
  started: nowMs(),
  connected: 0,
  connectFailed: 0,
  rampS: 0,
  recording: false,
  first: 0,
  last: 0,
  lags: [],
  worst: new Map(), // second -> its latest time message over the readers, for diagnosis
  spread: new figures.PushSpread(),
  bytes: 0,
  messages: 0,
  readersDropped: 0,
  stalledClosed: 0,
};

class Client {
  constructor(index) {
    this.index = index;
    this.ws = null;
    this.open = false;
    this.stalled = false;
    this.checking = false;
    this.tracker = null;
    this.lastSecond = -1;
    this.state = null; // storm mode: what this connection has got
    this.restoredAt = null;
  }

  willStall() {
    return this.index >= options.clients - options.stall;
  }

  connect(onSettled) {
    const ws = new WebSocket(url, { headers: { 'user-agent': 'tarny-browser-reader' } });
    this.ws = ws;
    let settled = false;
    const settle = (ok) => {
      if (settled) return;
      settled = true;
      if (onSettled) onSettled(ok);
    };
    ws.on('open', () => {
      this.open = true;
      if (this.state) this.state.reset();
      settle(true);
    });
    ws.on('message', (data, isBinary) => this.onMessage(data, isBinary));
    ws.on('error', (err) => {
      if (!settled && !options.storm) console.error(`browser-reader: client ${this.index}: ${err.message}`);
    });
    ws.on('close', () => {
      const wasOpen = this.open;
      this.open = false;
      settle(false);
      if (options.storm) return storm.onClose(this, wasOpen);
      if (this.checking) run.stalledClosed++;
      else if (!this.stalled && run.recording && wasOpen) run.readersDropped++;
    });
  }

  onMessage(data, isBinary) {
    // The page gets a string for each text frame and parses it.
    const text = isBinary ? '' : data.toString();
    let value = null;
    try {
      value = JSON.parse(text);
    } catch {
      return;
    }
    const received = nowMs();
    if (options.storm) return storm.onMessage(this, value, received);
    const counted = run.recording && !this.stalled && !this.checking;
    if (counted) {
      run.messages++;
      run.bytes += data.length;
    }
    const second = figures.timeSecond(value);
    if (second !== null) {
      this.lastSecond = second;
      if (counted && second >= run.first && second <= run.last) {
        const lag = received - second * 1000;
        run.lags.push(lag);
        run.worst.set(second, Math.max(run.worst.get(second) ?? 0, lag));
        if (this.tracker) this.tracker.observe(second);
      }
    } else if (counted && figures.kindOf(value) === 'buienradar') {
      run.spread.record(this.lastSecond, received);
    }
  }
}

const clients = Array.from({ length: options.clients }, (_, i) => new Client(i));

// At most `concurrency` handshakes at a time; `done` once every client has tried.
function connectAll(done) {
  let next = 0;
  let pending = 0;
  const more = () => {
    while (pending < options.concurrency && next < clients.length) {
      pending++;
      clients[next++].connect((ok) => {
        pending--;
        if (ok) run.connected++;
        else run.connectFailed++;
        more();
      });
    }
    if (pending === 0 && next === clients.length) done();
  };
  more();
}

function startWindow() {
  const now = nowMs();
  run.first = Math.floor(now / 1000) + 1;
  run.last = run.first + options.seconds - 1;
  for (const c of clients) {
    if (c.willStall()) {
      c.stalled = true;
      if (c.ws) c.ws.pause();
    }
  }
  for (const c of clients) if (!c.stalled) c.tracker = new figures.SecondTracker(run.first, run.last);
  run.recording = true;
  console.log('window-start');
  // Record until two seconds after the last measured second began.
  setTimeout(endWindow, (run.last + 3) * 1000 - nowMs());
}

function endWindow() {
  run.recording = false;
  console.log('window-end');
  if (options.stall === 0) return finish();
  // The server may close a stalled client once a write has waited 10 s; give it twice that,
  // then let the stalled clients read what is buffered and meet the close.
  setTimeout(() => {
    for (const c of clients) {
      if (!c.stalled) continue;
      c.stalled = false;
      c.checking = true;
      if (c.open) c.ws.resume();
    }
    setTimeout(finish, 5000);
  }, 20000);
}

function finish() {
  let readers = 0;
  let readersOpen = 0;
  let missed = 0;
  let repeated = 0;
  let clientsMissing = 0;
  let stalledStillOpen = 0;
  for (const c of clients) {
    if (c.checking) {
      if (c.open) stalledStillOpen++;
      continue;
    }
    if (!c.tracker) continue;
    readers++;
    if (c.open) readersOpen++;
    const m = c.tracker.missed();
    missed += m;
    repeated += c.tracker.repeated;
    if (m > 0) clientsMissing++;
  }
  const { spreads, incomplete } = run.spread.spreads(run.first, run.last, readersOpen);
  const lag = figures.summarize(run.lags);
  const spread = figures.summarize(spreads);
  const result = {
    reader: 'browser',
    clients: options.clients,
    connected: run.connected,
    connect_failed: run.connectFailed,
    ramp_s: run.rampS,
    seconds: options.seconds,
    readers,
    readers_dropped: run.readersDropped,
    stalled: options.stall,
    stalled_closed: run.stalledClosed,
    stalled_still_open: stalledStillOpen,
    stalled_receive_buffer: 'kernel default',
    lag_ms: lag,
    missed_seconds: missed,
    repeated_seconds: repeated,
    clients_with_missed: clientsMissing,
    spread_ms: { pushes: spread.count, incomplete, p50: spread.p50, p99: spread.p99, max: spread.max },
    bytes: run.bytes,
    messages: run.messages,
    // The three seconds whose time message came latest, [second mod 60, ms]: one late
    // second on every client points at the machine or the reader, not at a connection.
    worst_seconds: [...run.worst].sort((a, b) => b[1] - a[1]).slice(0, 3)
      .map(([sec, ms]) => [sec % 60, Math.round(ms * 10) / 10]),
  };
  console.log(JSON.stringify(result));
  for (const c of clients) if (c.ws) c.ws.terminate();
  process.exit(run.connected === options.clients ? 0 : 1);
}

// The restart storm: every client reconnects as the page does; the figures are how long after
// the first close each one held the full state again.
const storm = {
  ready: false,
  downAt: null,
  required: null,
  attempts: 0,
  restored: 0,

  onMessage(client, value, received) {
    client.state.observe(value);
    if (!this.ready || this.downAt === null || client.restoredAt !== null) return;
    if (client.open && client.state.complete()) {
      client.restoredAt = received;
      if (++this.restored === clients.length) this.finish();
    }
  },

  onClose(client, wasOpen) {
    if (this.ready && this.downAt === null && wasOpen) {
      this.downAt = nowMs();
      console.log('storm-down');
      setTimeout(() => this.finish(), options.stormLimit * 1000);
    }
    setTimeout(() => {
      this.attempts++;
      client.connect(null);
    }, RECONNECT_DELAY_MS);
  },

  // Before the restart: every client must hold the full state, which is then the required one.
  awaitReady() {
    const check = () => {
      const first = clients[0].state;
      const kinds = new Set(first.kinds);
      const all = clients.every((c) => c.open && c.state.hasTime &&
        [...kinds].every((k) => c.state.kinds.has(k)));
      if (!all || kinds.size === 0) return setTimeout(check, 200);
      this.required = kinds;
      for (const c of clients) c.state.required = kinds;
      this.ready = true;
      console.log('storm-ready');
    };
    check();
  },

  finish() {
    if (this.finished) return;
    this.finished = true;
    const times = clients.filter((c) => c.restoredAt !== null).map((c) => (c.restoredAt - this.downAt) / 1000);
    const s = figures.summarize(times);
    console.log(JSON.stringify({
      reader: 'browser',
      clients: options.clients,
      restored: times.length,
      restore_s: { p50: s.p50, p99: s.p99, max: s.max },
      reconnect_attempts: this.attempts,
      required_kinds: [...this.required].sort(),
    }));
    for (const c of clients) if (c.ws) c.ws.terminate();
    process.exit(times.length === clients.length ? 0 : 1);
  },
};

if (options.storm) {
  for (const c of clients) c.state = new figures.StateTracker(new Set());
}

const limit = setTimeout(() => {
  console.error(`browser-reader: clients still connecting after ${options.connectLimit} s; giving up`);
  process.exit(1);
}, options.connectLimit * 1000);

connectAll(() => {
  clearTimeout(limit);
  run.rampS = (nowMs() - run.started) / 1000;
  console.error(`browser-reader: ${run.connected} of ${clients.length} clients connected in ${run.rampS} s`);
  if (options.storm) return storm.awaitReady();
  setTimeout(startWindow, options.settle * 1000);
});
