// The Node peer's arrival rule: the same cases as the Go peer's (bench/peer-go/arrival_test.go).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { ArrivalPush, BURST, REFILL_MS } = require('./arrival.js');

const A = '192.0.2.1';
const B = '192.0.2.2';
const burst = (at, address) => Array.from({ length: BURST }, () => [at, address, 'everyone']);

test('everyone: broadcasts within the burst, then one per refill period', () => {
  // [ms, address, reach]
  const cases = [
    ['five at once, then the newcomer alone', [...burst(0, A), [0, A, 'newcomer'], [0, A, 'newcomer']]],
    ['past the burst, one token per 2 s', [
      ...burst(0, A), [1999, A, 'newcomer'], [2000, A, 'everyone'], [2000, A, 'newcomer'],
      [3000, A, 'newcomer'], [4000, A, 'everyone'],
    ]],
    ['every address has a bucket of its own', [
      ...burst(0, A), [0, A, 'newcomer'], [0, B, 'everyone'], [1000, B, 'everyone'], [1000, A, 'newcomer'],
    ]],
    ['a page reconnecting every 3 s always broadcasts',
      Array.from({ length: 8 }, (_, i) => [i * 3000, A, 'everyone'])],
    ['ten seconds away fill the bucket again, and no more',
      [...burst(0, A), ...burst(60000, A), [60000, A, 'newcomer']]],
  ];
  for (const [name, arrivals] of cases) {
    const push = new ArrivalPush('everyone');
    arrivals.forEach(([at, address, reach], i) => {
      assert.equal(push.reach(address, at), reach, `${name}: arrival ${i} (${address} at ${at} ms)`);
    });
  }
});

test('newcomer: every arrival brings the state to the newcomer alone', () => {
  const push = new ArrivalPush('newcomer');
  for (let i = 0; i < 3; i++) assert.equal(push.reach(A, 0), 'newcomer');
  assert.throws(() => new ArrivalPush('all'), /everyone or newcomer/);
});

test('addresses whose bucket is full again are forgotten', () => {
  const push = new ArrivalPush('everyone');
  for (let i = 0; i < 100; i++) push.reach(`198.51.100.${i}`, 0);
  assert.equal(push.buckets.size, 100);
  // An address that took its whole burst just before the sweep keeps its bucket.
  for (let i = 0; i < BURST; i++) push.reach('busy', 9000);
  push.reach('later', BURST * REFILL_MS);
  assert.deepEqual([...push.buckets.keys()].sort(), ['busy', 'later']);
});
