// The browser-like reader's figures: the same rules as tarny-load's (bench/stats.test.cpp).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const f = require('./figures.js');

test('percentile is the nearest rank, never an interpolation', () => {
  const hundred = Array.from({ length: 100 }, (_, i) => i + 1);
  for (const [p, expected] of [[50, 50], [99, 99], [100, 100], [1, 1], [0.5, 1]]) {
    assert.equal(f.percentile(hundred, p), expected, `p${p}`);
  }
  assert.equal(f.percentile([1, 2, 3, 40], 99), 40);
  assert.equal(f.percentile([1, 2, 3, 40], 50), 2);
  assert.equal(f.percentile([], 50), 0);
});

test('summarize sorts numerically and reports count, median, tail and max', () => {
  // Descending and with more than one digit: a sort by text would put 100 before 20.
  const values = Array.from({ length: 1000 }, (_, i) => (1000 - i) / 10);
  assert.deepEqual(f.summarize(values), { count: 1000, p50: 50, p99: 99, max: 100 });
  assert.deepEqual(f.summarize([]), { count: 0, p50: 0, p99: 0, max: 0 });
  assert.deepEqual(f.summarize([9, 100, 20]), { count: 3, p50: 20, p99: 100, max: 100 });
});

test('time messages and kinds are read from parsed messages', () => {
  const cases = [
    [{ time: 1700000000 }, 1700000000, 'time'],
    [{ time: 1700006400, date: 1700006400 }, 1700006400, 'time'],
    [{ time: '1700000000' }, null, 'time'],
    [{ buienradar: 'data:image/png;base64,AAAA' }, null, 'buienradar'],
    [{ accuracy: 9901 }, null, 'accuracy'],
    [[1, 2], null, '0'],
    [null, null, ''],
    [7, null, ''],
  ];
  for (const [value, second, kind] of cases) {
    assert.equal(f.timeSecond(value), second, JSON.stringify(value));
    assert.equal(f.kindOf(value), kind, JSON.stringify(value));
  }
});

test('SecondTracker counts missed and repeated seconds inside its range only', () => {
  const t = new f.SecondTracker(100, 104);
  for (const s of [99, 100, 101, 101, 103, 105, 101]) t.observe(s);
  assert.equal(t.missed(), 2); // 102 and 104
  assert.equal(t.repeated, 2); // 101 twice more
  assert.equal(new f.SecondTracker(5, 4).missed(), 0);
});

test('PushSpread measures complete pushes in the window and counts the others', () => {
  const s = new f.PushSpread();
  // Push after second 10 reaches three clients; after 15, two; after 20 is outside the window.
  for (const [key, at] of [[10, 1000], [10, 1040], [10, 1003], [15, 6000], [15, 6100], [20, 1], [20, 9]]) {
    s.record(key, at);
  }
  assert.deepEqual(s.spreads(10, 19, 3), { spreads: [40], incomplete: 1 });
  assert.deepEqual(s.spreads(10, 20, 2), { spreads: [100, 8], incomplete: 1 });
  assert.deepEqual(s.spreads(30, 40, 2), { spreads: [], incomplete: 0 });
});

test('PushSpread takes keys a few seconds apart as one push', () => {
  // Three clients, window [100, 110]; the cases of bench/stats.test.cpp.
  const cases = [
    ['a time message overtook the push on one client', [[100, 10], [100, 20], [101, 900]], [890], 0],
    ['two seconds late belongs, three starts another', [[100, 10], [102, 20], [102, 30], [103, 40]], [20], 1],
    ["a push at the window's end keeps its late keys", [[110, 0], [111, 50], [112, 60]], [60], 0],
    ['a push before the window is left out', [[98, 0], [99, 1], [100, 2], [104, 5], [104, 6], [104, 8]], [3], 0],
    ['a push after the window is left out', [[105, 1], [105, 2], [105, 3], [111, 0], [111, 0], [111, 0]], [2], 0],
  ];
  for (const [name, arrivals, spreads, incomplete] of cases) {
    const s = new f.PushSpread();
    for (const [key, at] of arrivals) s.record(key, at);
    assert.deepEqual(s.spreads(100, 110, 3), { spreads, incomplete }, name);
  }
});

test('StateTracker is complete with a time message and every required kind, after a reset too', () => {
  const t = new f.StateTracker(new Set(['a', 'buienradar']));
  t.observe({ a: 1 });
  t.observe({ buienradar: 'x' });
  assert.equal(t.complete(), false); // no time yet
  t.observe({ time: 5 });
  assert.equal(t.complete(), true);
  t.reset();
  t.observe({ time: 6 });
  t.observe({ a: 2 });
  assert.equal(t.complete(), false);
  t.observe({ buienradar: 'y' });
  assert.equal(t.complete(), true);
});
