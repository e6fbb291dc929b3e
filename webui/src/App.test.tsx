// @vitest-environment jsdom
import { act, cleanup, render } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import App from './App'
import { reloadPage } from './lib/page'
import { FakeWebSocket } from './testing/fakeWebSocket'
import { recordCanvasDrawing, type CanvasRecorder } from './testing/canvas'
import { localEpoch } from './testing/timeZone'

vi.mock('./lib/page', () => ({ reloadPage: vi.fn() }))

const START = localEpoch(2026, 1, 14, 23, 59, 50)
let canvas: CanvasRecorder

beforeEach(() => {
  canvas = recordCanvasDrawing()
  FakeWebSocket.reset()
  vi.stubGlobal('WebSocket', FakeWebSocket)
  vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout'] })
  vi.setSystemTime(START * 1000 + 400)
  vi.spyOn(console, 'log').mockImplementation(() => {})
})
afterEach(() => {
  canvas.restore()
  cleanup()
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
  vi.mocked(reloadPage).mockClear()
})

function page() {
  const { container } = render(<App />)
  const socket = FakeWebSocket.last
  act(() => socket.open())
  const push = (...msgs: unknown[]) =>
    act(() => {
      for (const m of msgs) socket.receive(typeof m === 'string' ? m : JSON.stringify(m))
    })
  const text = (selector: string) => container.querySelector(selector)?.textContent
  return { container, socket, push, text }
}

describe('App', () => {
  test('five boxes in order, with their classes', () => {
    const { container } = page()
    const grid = container.firstElementChild!
    expect(grid.className).toBe('css_spa_grid_container')
    expect(Array.from(grid.children, (box) => [box.className, box.firstElementChild?.className ?? box.firstElementChild?.id])).toEqual([
      ['css_spa_grid_box css_spa_grid_box_time col-span-12 sm:col-span-8', 'ClockFont TimeString_CSS'],
      ['hidden sm:flex css_spa_grid_box css_spa_grid_box_calendar', 'cal_grid_container'],
      ['css_spa_grid_box css_spa_grid_box_date col-span-12 sm:col-span-8', ''],
      ['css_spa_grid_box css_spa_grid_box_sensor col-span-12 sm:col-span-8', 'sens_grid_container'],
      ['hidden sm:flex css_spa_grid_box css_spa_grid_box_buienradar', 'relative inline-block max_size'],
    ])
  })

  test('connects to port 8084 of the page host, whatever port the page came from', () => {
    page()
    expect(window.location.port).not.toBe('8084')
    expect(FakeWebSocket.instances.map((ws) => ws.url)).toEqual([`ws://${window.location.hostname}:8084/ws`])
  })

  test('starts from the browser clock and its own placeholders', () => {
    const { text } = page()
    expect(text('#id_time')).toBe('23:59:50')
    expect(text('.DateString')).toBe('Wo/14-jan-2026')
    expect(text('.VersionString')).toBe('-----')
    expect(text('.css_spa_grid_box_date')).toContain('Sock!')
    expect(text('.css_spa_grid_box_date')).toContain('INDIRECT')
    expect(text('.css_spa_grid_box_date')).toContain('Accuracy:\u00a0(unknown)')
  })

  test('pushed values reach the widgets', () => {
    const { push, text, container } = page()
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
    expect(text('#id_time')).toBe('23:59:55')
    const sensorCells = Array.from(container.querySelectorAll('.sens_grid_box'), (c) => c.textContent)
    // vorn_boven is the fourth column.
    expect([11, 17, 23, 29].map((i) => sensorCells[i])).toEqual(['21.5', '45%/9', '1.013', '12 s'])
    expect(text('.VersionString')).toBe('debian-amd64-2.2.0')
    expect(text('.css_spa_grid_box_date')).toContain('DIRECT\u00a0\u2013\u00a0Accuracy:\u00a0(no-signal)')
    // The placeholder, then the pushed bytes ("AAAA": three zero bytes) are decoded.
    expect(canvas.decoded.map((b) => [b.type, b.size]).slice(-1)).toEqual([['image/png', 3]])
  })

  test('the date line turns over with the first second of the next day that arrives', () => {
    const { push, text } = page()
    push({ time: START + 9 })
    expect(text('.DateString')).toBe('Wo/14-jan-2026')
    push({ time: START + 17 }) // 00:00:07, the midnight second itself was missed
    expect(text('.DateString')).toBe('Do/15-jan-2026')
    expect(text('#id_time')).toBe('00:00:07')
  })

  test('messages between two renders all count', () => {
    const { push, text } = page()
    push({ accuracy: 12 }, { platform_os: 'debian' }, { time: START + 1 })
    expect(text('.css_spa_grid_box_date')).toContain('12 ms')
    expect(text('.VersionString')).toBe('debian----')
  })

  test('a new server version reloads the page once, with its console line', () => {
    const { push, text } = page()
    push({ platform_version: '2.2.0' }, { platform_version: '2.2.0' })
    expect(reloadPage).not.toHaveBeenCalled()
    push({ platform_version: '2.3.0' })
    expect(reloadPage).toHaveBeenCalledTimes(1)
    expect(console.log).toHaveBeenCalledWith(
      '# App:f_useWebSocket_on_message():',
      'detected new version via WS -- issuing a location.reload(); !',
    )
    expect(text('.VersionString')).toBe('----2.2.0')
  })

  test('a lost connection keeps every value and shows the socket state', async () => {
    const { push, text, socket } = page()
    push({ time: START + 3 }, { accuracy: 7 })
    socket.serverClose()
    await act(async () => {})
    expect(text('.css_spa_grid_box_date')).toContain('Sock?')
    expect(text('.css_spa_grid_box_date')).toContain('7 ms')
    act(() => vi.advanceTimersByTime(3000))
    expect(FakeWebSocket.instances).toHaveLength(2)
    expect(text('#id_time')).toBe('23:59:53')
  })

  test('faulty messages never break the page', () => {
    const { push, text } = page()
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
    expect(text('#id_time')).toBe('23:59:51')
    expect(text('.VersionString')).toBe('-----')
  })
})
