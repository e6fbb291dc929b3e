// Who gets the full state when a browser arrives, as tarny-server's TARNY_NEW_CONNECTION_PUSH
// decides: 'everyone' (each arrival broadcasts it, bounded per client address) or 'newcomer'.
// The bound is a token bucket per address: five broadcasts at once, then one every 2 s; past
// that the newcomer gets the state alone. A page reconnects at most every 3 s, so a screen's
// arrivals always broadcast; a client that reconnects in a loop cannot make every browser take
// a radar image per arrival.
'use strict';

const BURST = 5;
const REFILL_MS = 2000;

function refill(bucket, now) {
  if (now > bucket.at) {
    bucket.tokens = Math.min(BURST, bucket.tokens + (now - bucket.at) / REFILL_MS);
    bucket.at = now;
  }
}

class ArrivalPush {
  constructor(rule) {
    if (rule !== 'everyone' && rule !== 'newcomer') {
      throw new Error(`--arrival is everyone or newcomer, not ${rule}`);
    }
    this.rule = rule;
    this.buckets = new Map(); // address -> { tokens, at }
    this.nextSweep = 0;
  }

  // 'everyone' or 'newcomer' for one arrival from `address` at `now` (ms of a monotonic
  // clock); an arrival that broadcasts takes a token.
  reach(address, now) {
    if (this.rule === 'newcomer') return 'newcomer';
    this.sweep(now);
    let bucket = this.buckets.get(address);
    if (!bucket) {
      bucket = { tokens: BURST, at: now };
      this.buckets.set(address, bucket);
    }
    refill(bucket, now);
    if (bucket.tokens < 1) return 'newcomer';
    bucket.tokens -= 1;
    return 'everyone';
  }

  // Drops the buckets that are full again, at most once per time a bucket takes to fill: they
  // hold nothing a new bucket would not.
  sweep(now) {
    if (now < this.nextSweep) return;
    for (const [address, bucket] of this.buckets) {
      refill(bucket, now);
      if (bucket.tokens >= BURST) this.buckets.delete(address);
    }
    this.nextSweep = now + BURST * REFILL_MS;
  }
}

module.exports = { ArrivalPush, BURST, REFILL_MS };
