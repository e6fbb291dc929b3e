// The figures of the browser-like reader, computed as tarny-load computes them (bench/stats.*):
// nearest-rank percentiles, missed and repeated seconds per client, and the spread of one
// full-state push across clients. Pure computation, no I/O, so node:test can check it.
'use strict';

// The nearest-rank percentile `p` (0 < p <= 100) of `sorted`, which must be ascending.
function percentile(sorted, p) {
  if (sorted.length === 0) return 0;
  const rank = Math.min(Math.max(Math.ceil((p / 100) * sorted.length), 1), sorted.length);
  return sorted[rank - 1];
}

// {count, p50, p99, max}; all zero when there are no values.
function summarize(values) {
  if (values.length === 0) return { count: 0, p50: 0, p99: 0, max: 0 };
  const sorted = Float64Array.from(values).sort();
  return {
    count: sorted.length,
    p50: percentile(sorted, 50),
    p99: percentile(sorted, 99),
    max: sorted[sorted.length - 1],
  };
}

// The second a parsed time message names ({"time":N} or {"time":N,"date":N}); null otherwise.
function timeSecond(value) {
  return value !== null && typeof value === 'object' && Number.isInteger(value.time)
    ? value.time
    : null;
}

// The first member name of a parsed message: its kind, as the page dispatches on it.
function kindOf(value) {
  if (value === null || typeof value !== 'object') return '';
  for (const name in value) return name;
  return '';
}

// Which seconds of [first, last] one client saw: each one not seen is missed, each time
// message beyond the first for a second is repeated; seconds outside are ignored.
class SecondTracker {
  constructor(first, last) {
    this.first = first;
    this.seen = new Uint32Array(last >= first ? last - first + 1 : 0);
    this.repeated = 0;
  }

  observe(second) {
    const i = second - this.first;
    if (i < 0 || i >= this.seen.length) return;
    if (this.seen[i]++ > 0) this.repeated++;
  }

  missed() {
    let n = 0;
    for (const count of this.seen) if (count === 0) n++;
    return n;
  }
}

// Arrival times of each push's radar message across clients, keyed by the last second each
// client was told before it. A time message may overtake a push still waiting on a slow
// connection, so keys up to KEYS_OF_ONE_PUSH seconds after a push's first key belong to it
// (pushes are 5 s apart), as in tarny-load.
const KEYS_OF_ONE_PUSH = 2;

class PushSpread {
  constructor() {
    this.pushes = new Map();
  }

  record(key, receivedMs) {
    const a = this.pushes.get(key);
    if (a === undefined) {
      this.pushes.set(key, { count: 1, first: receivedMs, last: receivedMs });
      return;
    }
    a.count++;
    a.first = Math.min(a.first, receivedMs);
    a.last = Math.max(a.last, receivedMs);
  }

  // Last minus first arrival of each push first keyed in [first, last] that reached exactly
  // `clients` clients; the others are counted as incomplete.
  spreads(first, last, clients) {
    const spreads = [];
    let incomplete = 0;
    const keys = [...this.pushes.keys()]
      .filter((k) => k >= first - KEYS_OF_ONE_PUSH)
      .sort((a, b) => a - b);
    let push = null;
    const close = () => {
      if (push === null || push.key < first) return;
      if (push.count === clients) spreads.push(push.last - push.first);
      else incomplete++;
    };
    for (const k of keys) {
      const a = this.pushes.get(k);
      if (push !== null && k - push.key <= KEYS_OF_ONE_PUSH) {
        push.count += a.count;
        push.first = Math.min(push.first, a.first);
        push.last = Math.max(push.last, a.last);
        continue;
      }
      close();
      push = null;
      if (k > last) break;
      push = { key: k, ...a };
    }
    close();
    return { spreads, incomplete };
  }
}

// What one client of a restart storm has got since it last connected: complete once it holds
// a time message and every kind of `required`.
class StateTracker {
  constructor(required) {
    this.required = required;
    this.reset();
  }

  reset() {
    this.kinds = new Set();
    this.hasTime = false;
  }

  observe(value) {
    if (timeSecond(value) !== null) this.hasTime = true;
    else this.kinds.add(kindOf(value));
  }

  complete() {
    if (!this.hasTime) return false;
    for (const kind of this.required) if (!this.kinds.has(kind)) return false;
    return true;
  }
}

module.exports = { percentile, summarize, timeSecond, kindOf, SecondTracker, PushSpread, StateTracker };
