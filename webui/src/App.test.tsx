// @vitest-environment jsdom
import { act, render } from '@testing-library/react'
import { describe, expect, test } from 'vitest'
import App from './App'
import { FakeWebSocket } from './testing/fakeWebSocket'
import { fakePageEnvironment } from './testing/pageEnvironment'
import { localEpoch } from './testing/timeZone'

const START = localEpoch(2026, 1, 14, 23, 59, 50)
const canvas = fakePageEnvironment(START * 1000 + 400, ['Date', 'setTimeout', 'clearTimeout'])

/** The page on a connected socket: its five boxes, and a way to push texts or values. */
function page() {
  const { container } = render(<App />)
  const socket = FakeWebSocket.last
  act(() => socket.open())
  const push = (...msgs: unknown[]) =>
    act(() => {
      for (const m of msgs) socket.receive(typeof m === 'string' ? m : JSON.stringify(m))
    })
  const grid = container.firstElementChild!
  const [clock, calendar, date, sensors, radar] = Array.from(grid.children) as HTMLElement[]
  const version = () => sensors!.querySelector('p')!.textContent
  return { grid, clock: clock!, calendar: calendar!, date: date!, sensors: sensors!, radar: radar!, socket, push, version }
}

describe('App', () => {
  test('five boxes in order: clock, calendar, date and status, sensors, radar', () => {
    const { grid, clock, calendar, date, sensors, radar } = page()
    expect(grid.children).toHaveLength(5)
    expect(clock.textContent).toBe('23:59:50')
    expect(calendar.firstElementChild!.children).toHaveLength(56)
    expect(calendar.textContent).toMatch(/^\.\.MDWDVZZ1/)
    expect(date.textContent).toMatch(/^Wo\/14-jan-2026Screen:/)
    expect(sensors.firstElementChild!.children).toHaveLength(32)
    expect(sensors.textContent).toMatch(/^QX:OAK7QY:Vorn/)
    expect(Array.from(radar.firstElementChild!.children, (e) => e.tagName)).toEqual(['CANVAS', 'P'])
    // Each box holds its widget and nothing else.
    for (const box of grid.children) expect(box.children).toHaveLength(1)
  })

  test('starts from the browser clock and its own placeholders', () => {
    const { clock, date, version } = page()
    expect(clock.textContent).toBe('23:59:50')
    expect(date.textContent).toBe(
      'Wo/14-jan-2026Screen:\u00a00 x 0\u00a0\u2013\u00a0Sock!\u00a0\u2013\u00a0INDIRECT\u00a0\u2013\u00a0Accuracy:\u00a0(unknown)',
    )
    expect(version()).toBe('-----')
  })

  test('pushed values reach the widgets', () => {
    const { push, clock, date, sensors, version } = page()
    push(
      { time: START + 5 },
      { vorn_boven: { sensor_data: { temp: 2153, humi: 4512, pres: 101325, time: START - 7 } } },
      { accuracy: 9901 },
      { platform_os: 'debian' },
      { platform_arch: 'amd64' },
      { platform_version: '2.2.0' },
      { external_data_method: 'direct' },
      { external_data_url: '' },
      { buienradar: 'data:image/png;base64,AAAA' },
    )
    expect(clock.textContent).toBe('23:59:55')
    const sensorCells = Array.from(sensors.firstElementChild!.children, (c) => c.textContent)
    // vorn_boven is the fourth column.
    expect([11, 17, 23, 29].map((i) => sensorCells[i])).toEqual(['21.5', '45%/9', '1.013', '12 s'])
    expect(version()).toBe('debian-amd64-2.2.0')
    expect(date.textContent).toContain('DIRECT\u00a0\u2013\u00a0Accuracy:\u00a0(no-signal)')
    // The placeholder, then the pushed bytes ("AAAA": three zero bytes) are decoded.
    expect(canvas().decoded.map((b) => [b.type, b.size]).slice(-1)).toEqual([['image/png', 3]])
  })

  test('the date line turns over with the first second of the next day that arrives', () => {
    const { push, clock, date } = page()
    push({ time: START + 9 })
    expect(date.textContent).toMatch(/^Wo\/14-jan-2026/)
    push({ time: START + 17 }) // 00:00:07, the midnight second itself was missed
    expect(date.textContent).toMatch(/^Do\/15-jan-2026/)
    expect(clock.textContent).toBe('00:00:07')
  })

  test('a lost connection keeps every value and shows the socket state', async () => {
    const { push, socket, clock, date } = page()
    push({ time: START + 3 }, { accuracy: 7 })
    socket.serverClose()
    await act(async () => {})
    expect(date.textContent).toContain('Sock?')
    expect(date.textContent).toContain('7 ms')
    expect(clock.textContent).toBe('23:59:53')
  })

  test('faulty messages never break the page', () => {
    const { push, clock, version } = page()
    push(
      'garbage',
      '{"oak7_binnen":}',
      { time: 'soon' },
      { oak7_buiten: 'not a record' },
      { vorn_kelder: [1, 2, 3] },
      { platform_os: { nested: true } },
      { buienradar: 42 },
      { accuracy: { ms: 1 } },
      { time: START + 1 },
    )
    expect(clock.textContent).toBe('23:59:51')
    expect(version()).toBe('-----')
  })
})
