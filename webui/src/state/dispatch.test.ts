import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { localEpoch, withTimeZone } from '../testing/timeZone'
import { dispatch, initialState, NO_VERSION, type DashboardState } from './dispatch'
import { SLUGS } from './weatherPoints'

const START = localEpoch(2026, 1, 14, 15, 0, 0)
const fresh = () => initialState(START)

/** Runs texts one after another, as the page receives them. */
function run(texts: string[], state = fresh(), knownVersion = NO_VERSION) {
  let reloads = 0
  for (const text of texts) {
    const out = dispatch(state, knownVersion, text)
    if (out.reload) reloads++
    state = out.state
    knownVersion = out.knownVersion
  }
  return { state, knownVersion, reloads }
}

const sensor = (temp: number) => ({ sensor_data: { temp, humi: 5000, pres: 101300, time: START - 30 } })

test('initial state: placeholders everywhere', () => {
  const s = fresh()
  expect(s).toMatchObject({
    date_epoch: START,
    date_00_00_epoch: START,
    accuracyStr: '(unknown)',
    platform_os: '-',
    platform_arch: '-',
    platform_version: '-',
    platform_direct: '-',
    radar_img_str: '',
  })
  for (const slug of SLUGS) {
    expect(s.readings[slug]).toEqual({ time: START, weather: { temp: 81, humi: 82, pres: 8003 }, slug })
  }
})

describe('time messages', () => {
  test('local midnight turns the date over; the next second moves only the clock', () => {
    const midnight = localEpoch(2026, 1, 15)
    const { state } = run([`{"time":${midnight - 1}}`, `{"time":${midnight}}`])
    expect([state.date_epoch, state.date_00_00_epoch]).toEqual([midnight, midnight])
    const next = run([`{"time":${midnight + 1}}`], state).state
    expect([next.date_epoch, next.date_00_00_epoch]).toEqual([midnight + 1, midnight])
  })

  test('the first second of a new day turns the date over, even when midnight was missed', () => {
    const late = localEpoch(2026, 1, 15, 0, 0, 7)
    const { state } = run([`{"time":${late}}`])
    expect([state.date_epoch, state.date_00_00_epoch]).toEqual([late, late])
  })

  test('a gap over several days catches up as well', () => {
    const later = localEpoch(2026, 2, 3, 9, 30)
    expect(run([`{"time":${later}}`]).state.date_00_00_epoch).toBe(later)
  })

  test('seconds of the same day leave the date alone', () => {
    const evening = localEpoch(2026, 1, 14, 23, 59, 59)
    const { state } = run([`{"time":${START + 1}}`, `{"time":${evening}}`])
    expect([state.date_epoch, state.date_00_00_epoch]).toEqual([evening, START])
  })

  test('a "date" beside "time" is never read', () => {
    const t = START + 5
    const withDate = run([`{"time":${t},"date":${t + 86400 * 3}}`]).state
    expect(withDate).toEqual(run([`{"time":${t}}`]).state)
  })

  test.each([
    ['UTC', 'Europe/Amsterdam', '23:00 UTC is already tomorrow in Amsterdam', Date.UTC(2026, 0, 14, 23, 0, 3) / 1000, true],
    ['UTC', 'America/New_York', 'midnight UTC is still today in New York', Date.UTC(2026, 0, 15, 0, 0, 0) / 1000, false],
    ['Asia/Tokyo', 'America/New_York', "the server's midnight is the browser's morning", Date.UTC(2026, 0, 14, 15) / 1000, false],
  ])('server in %s, browser in %s: %s', (_server, browser, _what, time, turns) => {
    withTimeZone(browser, () => {
      const start = localEpoch(2026, 1, 14, 12)
      const { state } = run([`{"time":${time},"date":${time}}`], initialState(start))
      expect(state.date_epoch).toBe(time)
      expect(state.date_00_00_epoch).toBe(turns ? time : start)
    })
  })

  test.each(['"1768476600"', '{}', '[1]', 'true', '1e300'])('a time of %s changes nothing', (v) => {
    const s = fresh()
    expect(dispatch(s, NO_VERSION, `{"time":${v}}`).state).toBe(s)
  })
})

describe('accuracy texts', () => {
  test.each([
    ['37', '37 ms'],
    ['0', '0 ms'],
    ['9901', '(no-signal)'],
    ['"9901"', '(no-signal)'],
    ['9902', '(invalid)'],
    ['"9902"', '(invalid)'],
    ['"12"', '12 ms'],
    ['99010', '99010 ms'],
  ])('%s shows %o', (value, text) => {
    expect(run([`{"accuracy":${value}}`]).state.accuracyStr).toBe(text)
  })

  test.each(['null', 'false', '""', '{}', '[9901]'])('%s changes nothing', (value) => {
    expect(run(['{"accuracy":5}', `{"accuracy":${value}}`]).state.accuracyStr).toBe('5 ms')
  })
})

describe('version rule', () => {
  test('the first version is accepted whatever it is, the same one again changes nothing', () => {
    const first = run(['{"platform_version":"2.2.0"}'])
    expect(first).toMatchObject({ knownVersion: '2.2.0', reloads: 0 })
    expect(first.state.platform_version).toBe('2.2.0')
    const again = dispatch(first.state, first.knownVersion, '{"platform_version":"2.2.0"}')
    expect(again).toEqual({ state: first.state, knownVersion: '2.2.0', reload: false })
  })

  test('another version asks for a reload and keeps the shown text', () => {
    const { state, knownVersion, reloads } = run(['{"platform_version":"2.2.0"}', '{"platform_version":"2.3.0"}'])
    expect(reloads).toBe(1)
    expect(knownVersion).toBe('2.2.0')
    expect(state.platform_version).toBe('2.2.0')
  })

  test('versions compare as exact texts', () => {
    expect(run(['{"platform_version":"2.2.0"}', '{"platform_version":"2.2.0 "}']).reloads).toBe(1)
    expect(run(['{"platform_version":"2.2.0"}', '{"platform_version":"2.2.0"}']).reloads).toBe(0)
  })
})

describe('what a message carries', () => {
  test.each([
    '{"external_data_url":"http://elsewhere:8084/api/data"}',
    '{"date":1768435200}',
    '{"other_slug":{"sensor_data":{"temp":2000}}}',
    '{}',
    'not json',
    '{"oak7_binnen":}', // a weather text that is not JSON spoils the whole message
    '[{"platform_os":"debian"}]',
    '"platform_os"',
    '42',
    'null',
    '',
  ])('%s changes nothing', (text) => {
    const s = fresh()
    expect(dispatch(s, NO_VERSION, text)).toEqual({ state: s, knownVersion: NO_VERSION, reload: false })
    expect(dispatch(s, NO_VERSION, text).state).toBe(s)
  })

  test.each(['null', 'false', '0', '""'])('a weather value %s keeps the previous reading', (v) => {
    const before = run([JSON.stringify({ vorn_kelder: sensor(1234) })]).state
    expect(run([`{"vorn_kelder":${v}}`], before).state.readings.vorn_kelder.weather.temp).toBe(12.34)
  })

  test('an empty weather record is read as one without values', () => {
    const s = run(['{"vorn_kelder":{}}', '{"oak7_buiten":{}}']).state
    expect(s.readings.vorn_kelder).toEqual({ time: 0, weather: { temp: -99, humi: 0, pres: 0, dewp: -99 }, slug: 'vorn_kelder' })
    expect(s.readings.oak7_buiten.weather).toEqual({ temp: -99, humi: 0, pres: 0, dewp: -99 })
  })

  test('each slug goes to its own normaliser', () => {
    const forecastError = { error: true, reason: 'limit exceeded' }
    const msg = Object.fromEntries(SLUGS.map((slug) => [slug, slug.endsWith('_buiten') ? forecastError : sensor(2100)]))
    const { readings } = run([JSON.stringify(msg)]).state
    expect(readings.oak7_buiten.marker).toBe('exceeded')
    expect(readings.vorn_buiten.marker).toBe('exceeded')
    for (const slug of ['oak7_binnen', 'vorn_binnen', 'vorn_boven', 'vorn_kelder'] as const) {
      expect(readings[slug]).toMatchObject({ slug, weather: { temp: 21 } })
    }
  })

  test('an empty radar text keeps the previous image', () => {
    const s = run(['{"buienradar":"data:image/png;base64,AAAA"}', '{"buienradar":""}', '{"buienradar":7}']).state
    expect(s.radar_img_str).toBe('data:image/png;base64,AAAA')
  })

  test.each([
    ['platform_os', 'debian', 'platform_os'],
    ['platform_arch', 'amd64', 'platform_arch'],
    ['external_data_method', 'indirect', 'platform_direct'],
  ] as const)('%s sets %s', (member, value, key) => {
    expect(run([JSON.stringify({ [member]: value })]).state[key]).toBe(value)
  })

  test('values that cannot be shown change nothing', () => {
    const s = fresh()
    for (const text of ['{"platform_os":{"id":"x"}}', '{"platform_arch":["amd64"]}', '{"external_data_method":{}}']) {
      expect(dispatch(s, NO_VERSION, text).state).toBe(s)
    }
  })
})

describe('precedence within one message', () => {
  const apply = (msg: object, state: DashboardState = fresh()) => run([JSON.stringify(msg)], state).state

  test('time alone wins', () => {
    const s = apply({ time: START + 9, platform_os: 'debian', vorn_kelder: sensor(1000), buienradar: 'data:x' })
    expect(s).toEqual({ ...fresh(), date_epoch: START + 9 })
  })

  test('all slugs, then the radar, and nothing after it', () => {
    const s = apply({ accuracy: 4, buienradar: 'data:x', oak7_binnen: sensor(1000), vorn_boven: sensor(2000) })
    expect(s.readings.oak7_binnen.weather.temp).toBe(10)
    expect(s.readings.vorn_boven.weather.temp).toBe(20)
    expect(s.radar_img_str).toBe('data:x')
    expect(s.accuracyStr).toBe('(unknown)')
  })

  test.each([
    [{ accuracy: 0, platform_os: 'debian' }, { accuracyStr: '0 ms', platform_os: '-' }],
    [{ platform_os: 'debian', platform_arch: 'amd64' }, { platform_os: 'debian', platform_arch: '-' }],
    [{ platform_arch: 'amd64', platform_version: '9' }, { platform_arch: 'amd64', platform_version: '-' }],
    [{ platform_version: '9', external_data_method: 'direct' }, { platform_version: '9', platform_direct: '-' }],
    [{ platform_os: '', platform_arch: 'amd64' }, { platform_os: '-', platform_arch: 'amd64' }],
  ])('%o', (msg, expected) => {
    expect(apply(msg)).toMatchObject(expected)
  })
})

describe('the values shown, pushed again', () => {
  // A forecast error is as old as the browser clock: hold it still.
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(START * 1000)
  })
  afterEach(() => vi.useRealTimers())

  const FULL_STATE = [
    { oak7_buiten: { current: { time: '2026-01-14T14:45', temperature_2m: 8.4, relative_humidity_2m: 81, surface_pressure: 1018.3, dew_point_2m: 5.3 } } },
    { vorn_buiten: { error: true, reason: 'Daily API request limit exceeded.' } },
    { vorn_kelder: sensor(1240) },
    { buienradar: 'data:image/png;base64,AAAA' },
    { accuracy: 14 },
    { platform_os: 'debian' },
    { platform_arch: 'amd64' },
    { platform_version: '2.2.0' },
    { external_data_method: 'direct' },
    { time: START + 3 },
  ].map((m) => JSON.stringify(m))

  test.each(FULL_STATE)('%s keeps the state object', (text) => {
    const { state, knownVersion } = run(FULL_STATE)
    expect(dispatch(state, knownVersion, text).state).toBe(state)
  })

  test('a new reading replaces its own point alone', () => {
    const { state } = run(FULL_STATE)
    const next = run([JSON.stringify({ vorn_kelder: sensor(1250) })], state).state
    expect(next.readings.vorn_kelder.weather.temp).toBe(12.5)
    for (const slug of SLUGS) {
      if (slug !== 'vorn_kelder') expect(next.readings[slug]).toBe(state.readings[slug])
    }
  })

  // -0 shows as "-0.0", so it is another value than 0.
  test('a temperature of -0 after 0 is a change', () => {
    const zero = run([JSON.stringify({ vorn_kelder: sensor(0) })]).state
    const minusZero = run(['{"vorn_kelder":{"sensor_data":{"temp":-0,"humi":5000,"pres":101300,"time":' + (START - 30) + '}}}'], zero).state
    expect(Object.is(minusZero.readings.vorn_kelder.weather.temp, -0)).toBe(true)
  })
})
