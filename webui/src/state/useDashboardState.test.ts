// @vitest-environment jsdom
import { act, renderHook } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { FakeWebSocket } from '../testing/fakeWebSocket'
import { localEpoch } from '../testing/timeZone'
import { initialState } from './dispatch'
import { onSecond } from './pushedSecond'
import { useDashboardState } from './useDashboardState'

const START = localEpoch(2026, 1, 14, 15, 0, 0)
const reload = vi.fn()

beforeEach(() => {
  FakeWebSocket.reset()
  vi.stubGlobal('WebSocket', FakeWebSocket)
  // The page's address, and its reload, which jsdom does not do.
  vi.stubGlobal('location', { hostname: 'dash.local', port: '8090', protocol: 'https:', reload })
  vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout'] })
  vi.setSystemTime(START * 1000 + 999)
  vi.spyOn(console, 'log').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
  reload.mockClear()
})

/** The hook on a connected socket, and a way to push texts or values through it. */
function connected() {
  const hook = renderHook(() => useDashboardState())
  const socket = FakeWebSocket.last
  act(() => socket.open())
  const push = (...msgs: unknown[]) =>
    act(() => {
      for (const m of msgs) socket.receive(typeof m === 'string' ? m : JSON.stringify(m))
    })
  return { result: hook.result, socket, push }
}

describe('useDashboardState', () => {
  test('starts from the browser clock, in whole seconds, and the placeholders; connected once the socket opens', () => {
    const { result } = renderHook(() => useDashboardState())
    expect(result.current).toEqual({ state: initialState(START), isConnected: false })
    act(() => FakeWebSocket.last.open())
    expect(result.current.isConnected).toBe(true)
  })

  test.each([
    ['dash.local', 'ws://dash.local:8084/ws'],
    ['', 'ws://localhost:8084/ws'],
  ])('a page from host %o, on another port and scheme, connects to %s', (hostname, url) => {
    vi.stubGlobal('location', { hostname, port: '8090', protocol: 'https:', reload })
    renderHook(() => useDashboardState())
    expect(FakeWebSocket.instances.map((ws) => ws.url)).toEqual([url])
  })

  test('messages between two renders all count', () => {
    const { result, push } = connected()
    push({ accuracy: 12 }, { platform_os: 'debian' }, { time: START + 1 })
    expect(result.current.state).toMatchObject({ accuracyStr: '12 ms', platform_os: 'debian', date_epoch: START + 1 })
  })

  test('a second alone renders nothing: it goes to the texts that show it, and the next render brings it', () => {
    let renders = 0
    const hook = renderHook(() => {
      renders++
      return useDashboardState()
    })
    act(() => FakeWebSocket.last.open())
    const seconds: number[] = []
    const stop = onSecond((epoch) => seconds.push(epoch))
    const push = (msg: unknown) => act(() => FakeWebSocket.last.receive(JSON.stringify(msg)))
    const before = renders

    push({ time: START + 1 })
    push({ time: START + 2 })
    expect([renders - before, seconds]).toEqual([0, [START + 1, START + 2]])
    push({ accuracy: 5 })
    expect(renders - before).toBe(1)
    expect(hook.result.current.state).toMatchObject({ date_epoch: START + 2, accuracyStr: '5 ms' })
    stop()
  })

  test('values pushed again as they are shown render nothing', () => {
    let renders = 0
    renderHook(() => {
      renders++
      return useDashboardState()
    })
    act(() => FakeWebSocket.last.open())
    const state = [
      { vorn_boven: { sensor_data: { temp: 2210, humi: 4800, pres: 101260, time: START - 20 } } },
      { buienradar: 'data:image/png;base64,AAAA' },
      { accuracy: 3 },
      { platform_os: 'debian' },
    ]
    const push = () => act(() => state.forEach((m) => FakeWebSocket.last.receive(JSON.stringify(m))))
    push()
    const before = renders
    push()
    push()
    expect(renders).toBe(before)
  })

  test('a new server version reloads the page once, with its console line, and shows nothing of it', () => {
    const { result, push } = connected()
    push({ platform_version: '2.2.0' }, { platform_version: '2.2.0' })
    expect(reload).not.toHaveBeenCalled()
    push({ platform_version: '2.3.0' })
    expect(reload).toHaveBeenCalledTimes(1)
    expect(console.log).toHaveBeenCalledTimes(1)
    expect(console.log).toHaveBeenCalledWith(
      '# App:f_useWebSocket_on_message():',
      'detected new version via WS -- issuing a location.reload(); !',
    )
    expect(result.current.state.platform_version).toBe('2.2.0')
  })

  test('a lost connection keeps every value; a new socket follows 3 seconds later', async () => {
    const { result, push, socket } = connected()
    push({ time: START + 3 }, { accuracy: 7 })
    const before = result.current.state
    socket.serverClose()
    await act(async () => {})
    expect(result.current).toEqual({ state: before, isConnected: false })
    act(() => vi.advanceTimersByTime(3000))
    expect(FakeWebSocket.instances.map((ws) => ws.url)).toEqual(['ws://dash.local:8084/ws', 'ws://dash.local:8084/ws'])
  })
})
