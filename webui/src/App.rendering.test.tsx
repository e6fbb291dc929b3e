// @vitest-environment jsdom
// What each kind of message costs the page: React commits, changed nodes, and which widgets
// compute their texts again (counted on the helpers that each widget calls to render).
import { act, render } from '@testing-library/react'
import { Profiler } from 'react'
import { expect, test, vi } from 'vitest'
import App from './App'
import { calendarGrid } from './lib/calendar'
import { formatAge, formatHumidity, formatPressure, formatTemperature } from './lib/format'
import { clockText, dateText } from './lib/time'
import { settle } from './testing/canvas'
import { FakeWebSocket } from './testing/fakeWebSocket'
import { fakePageEnvironment } from './testing/pageEnvironment'
import { localEpoch } from './testing/timeZone'

vi.mock('./lib/time', async (importOriginal) => {
  const actual = await importOriginal<typeof import('./lib/time')>()
  return { ...actual, clockText: vi.fn(actual.clockText), dateText: vi.fn(actual.dateText) }
})
vi.mock('./lib/calendar', async (importOriginal) => {
  const actual = await importOriginal<typeof import('./lib/calendar')>()
  return { ...actual, calendarGrid: vi.fn(actual.calendarGrid) }
})
vi.mock('./lib/format', async (importOriginal) => {
  const actual = await importOriginal<typeof import('./lib/format')>()
  return {
    ...actual,
    formatTemperature: vi.fn(actual.formatTemperature),
    formatHumidity: vi.fn(actual.formatHumidity),
    formatPressure: vi.fn(actual.formatPressure),
    formatAge: vi.fn(actual.formatAge),
  }
})

/** Wednesday 14 January 2026, ten seconds before midnight. */
const START = localEpoch(2026, 1, 14, 23, 59, 50)
const IMAGE = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYPj/HwADAgH/AAAAAElFTkSuQmCC'
const sensor = (temp: number, age: number) => ({ sensor_data: { temp, humi: 4800, pres: 101260, time: START - age } })

/** What the server pushes every 5 seconds, and to a page that arrives. */
const FULL_STATE = [
  { oak7_buiten: { current: { time: '2026-01-14T23:45', temperature_2m: 8.4, relative_humidity_2m: 81, surface_pressure: 1018.3, dew_point_2m: 5.3 } } },
  { oak7_binnen: sensor(2153, 30) },
  { vorn_buiten: { error: true, reason: 'Daily API request limit exceeded.' } },
  { vorn_binnen: sensor(1980, 45) },
  { vorn_boven: sensor(2210, 20) },
  { vorn_kelder: sensor(1240, 600) },
  { accuracy: 14 },
  { platform_os: 'debian' },
  { platform_arch: 'amd64' },
  { platform_version: '2.2.0' },
  { external_data_method: 'direct' },
  { external_data_url: '' },
  { buienradar: IMAGE },
]

/** Each widget's text helpers, which it calls once per render of a cell or line. */
const HELPERS = { clockText, dateText, calendarGrid, formatTemperature, formatHumidity, formatPressure, formatAge }
type Calls = Partial<Record<keyof typeof HELPERS, number>>

// The browser clock stands still; timers run, for the radar's decoding.
const canvas = fakePageEnvironment(START * 1000 + 400, ['Date'])

/** The page with the full state shown, and what a push does to it from then on. */
async function shownPage() {
  let commits = 0
  const { container } = render(
    <Profiler id="page" onRender={() => commits++}>
      <App />
    </Profiler>,
  )
  const socket = FakeWebSocket.last
  const push = (msgs: unknown[]) => act(() => msgs.forEach((m) => socket.receive(JSON.stringify(m))))
  act(() => socket.open())
  push(FULL_STATE)
  await act(settle)

  let changed: string[] = []
  const changes = new MutationObserver((records) => changed.push(...records.map((r) => r.type)))
  changes.observe(container, { subtree: true, childList: true, characterData: true, attributes: true })
  for (const helper of Object.values(HELPERS)) vi.mocked(helper).mockClear()
  const decodedBefore = canvas().decoded.length
  commits = 0

  return {
    container,
    async pushed(msgs: unknown[]) {
      push(msgs)
      await act(settle)
      const calls: Calls = {}
      for (const [name, helper] of Object.entries(HELPERS)) {
        const n = vi.mocked(helper).mock.calls.length
        if (n > 0) calls[name as keyof typeof HELPERS] = n
      }
      changed.push(...changes.takeRecords().map((r) => r.type))
      const outcome = { commits, calls, changed, decoded: canvas().decoded.length - decodedBefore }
      changed = []
      return outcome
    },
  }
}

test.each<[string, unknown[], { commits: number; calls: Calls; decoded?: number }]>([
  ['the full state again', FULL_STATE, { commits: 0, calls: {} }],
  ['the next second: the clock and the ages, without a render', [{ time: START + 1 }], { commits: 0, calls: { clockText: 1, formatAge: 6 } }],
  ['a new reading of one point: its three values', [{ vorn_boven: sensor(2230, 20) }], { commits: 1, calls: { formatTemperature: 1, formatHumidity: 1, formatPressure: 1 } }],
  ['a newer reading of one point: its values and its age', [{ vorn_boven: sensor(2210, 5) }], { commits: 1, calls: { formatTemperature: 1, formatHumidity: 1, formatPressure: 1, formatAge: 1 } }],
  ['another accuracy: the date and status line', [{ accuracy: 9 }], { commits: 1, calls: { dateText: 1 } }],
  [
    'a second, then another accuracy: the render brings the second to the clock and the ages, not to the calendar',
    [{ time: START + 1 }, { accuracy: 9 }],
    { commits: 1, calls: { clockText: 2, formatAge: 12, dateText: 1 } },
  ],
  ['a new radar image: the radar alone', [{ buienradar: 'data:image/gif;base64,R0lGODlhAgADAAAAACw=' }], { commits: 1, calls: {}, decoded: 1 }],
  [
    'the first second of the next day: the clock, the ages, the date line and the calendar',
    [{ time: START + 17 }],
    { commits: 1, calls: { clockText: 1, formatAge: 6, dateText: 1, calendarGrid: 1 } },
  ],
])('%s', async (_, msgs, expected) => {
  const { commits, calls, decoded } = await (await shownPage()).pushed(msgs)
  expect({ commits, calls, decoded }).toEqual({ decoded: 0, ...expected })
})

test('the full state again changes no node; the next second changes the texts of the clock and the six ages in place', async () => {
  const page = await shownPage()
  expect((await page.pushed(FULL_STATE)).changed).toEqual([])
  const clock = page.container.querySelector('#id_time')!.firstChild
  expect((await page.pushed([{ time: START + 1 }])).changed).toEqual(Array(7).fill('characterData'))
  expect(page.container.querySelector('#id_time')!.firstChild).toBe(clock)
  expect(clock!.textContent).toBe('23:59:51')
  expect(Array.from(page.container.querySelectorAll('.sens_age'), (c) => c.textContent)).toEqual(['891 s', '31 s', '1 s', '21 s', '46 s', '601 s'])
})
