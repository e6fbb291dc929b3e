// @vitest-environment jsdom
import { act, renderHook } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { FakeWebSocket } from '../testing/fakeWebSocket'
import { RECONNECT_DELAY_MS, useWebSocket } from './useWebSocket'

const URL_A = 'ws://dash.local:8084/ws'

beforeEach(() => {
  FakeWebSocket.reset()
  vi.stubGlobal('WebSocket', FakeWebSocket)
  vi.useFakeTimers()
  vi.spyOn(console, 'error').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

function mount(url = URL_A, handler: (t: string) => void = () => {}) {
  return renderHook((props: { url: string; f_on_message: (t: string) => void }) => useWebSocket(props), {
    initialProps: { url, f_on_message: handler },
  })
}

/** Lets the socket's asynchronous close event and the effects it causes run. */
async function flush() {
  await act(async () => {})
}

describe('useWebSocket', () => {
  test('opens one socket, reports it open and hands over each text', async () => {
    const texts: string[] = []
    const { result } = mount(URL_A, (t) => texts.push(t))
    expect(FakeWebSocket.instances.map((ws) => ws.url)).toEqual([URL_A])
    expect(result.current).toBe(false)

    act(() => FakeWebSocket.last.open())
    expect(result.current).toBe(true)

    act(() => {
      FakeWebSocket.last.receive('{"time":1}')
      FakeWebSocket.last.receive(new Blob(['binary'])) // not a text frame
      FakeWebSocket.last.receive('{"time":2}')
    })
    expect(texts).toEqual(['{"time":1}', '{"time":2}'])
  })

  test('a new handler at every render reaches the socket without reopening it', () => {
    const seen: string[] = []
    const { rerender } = mount(URL_A, (t) => seen.push(`first ${t}`))
    act(() => FakeWebSocket.last.open())
    for (let i = 0; i < 5; i++) rerender({ url: URL_A, f_on_message: (t) => seen.push(`render ${i} ${t}`) })
    act(() => FakeWebSocket.last.receive('x'))
    expect(seen).toEqual(['render 4 x'])
    expect(FakeWebSocket.instances).toHaveLength(1)
  })

  test('after a close it tries again every 3 seconds, without limit or back-off', async () => {
    const { result } = mount()
    act(() => FakeWebSocket.last.open())
    FakeWebSocket.last.serverClose()
    await flush()
    expect(result.current).toBe(false)

    for (let attempt = 2; attempt <= 6; attempt++) {
      act(() => vi.advanceTimersByTime(RECONNECT_DELAY_MS - 1))
      expect(FakeWebSocket.instances).toHaveLength(attempt - 1)
      act(() => vi.advanceTimersByTime(1))
      expect(FakeWebSocket.instances).toHaveLength(attempt)
      expect(FakeWebSocket.live()).toHaveLength(1)
      // The server is still down: the attempt is refused.
      FakeWebSocket.last.fail()
      await flush()
    }
    expect(console.error).toHaveBeenCalledTimes(5)
    expect(console.error).toHaveBeenCalledWith('WebSocket Error:', expect.any(Event))

    act(() => vi.advanceTimersByTime(RECONNECT_DELAY_MS))
    act(() => FakeWebSocket.last.open())
    expect(result.current).toBe(true)
    expect(FakeWebSocket.instances.every((ws) => ws.url === URL_A)).toBe(true)
  })

  test('an error closes the socket once; its close starts the one reconnect', async () => {
    mount()
    const ws = FakeWebSocket.last
    act(() => ws.open())
    ws.fail()
    ws.fail()
    await flush()
    expect(ws.readyState).toBe(FakeWebSocket.CLOSED)
    act(() => vi.advanceTimersByTime(10 * RECONNECT_DELAY_MS))
    // One new socket, still waiting to open, and no pile of timers behind it.
    expect(FakeWebSocket.instances).toHaveLength(2)
    expect(vi.getTimerCount()).toBe(0)
  })

  test('unmounting closes the socket and starts nothing new', async () => {
    const { unmount, result } = mount()
    act(() => FakeWebSocket.last.open())
    expect(result.current).toBe(true)
    unmount()
    await flush()
    expect(FakeWebSocket.last.closeCalls).toBe(1)
    act(() => vi.advanceTimersByTime(10 * RECONNECT_DELAY_MS))
    expect(FakeWebSocket.instances).toHaveLength(1)
  })

  test('unmounting while waiting to reconnect cancels the wait', async () => {
    const { unmount } = mount()
    FakeWebSocket.last.serverClose()
    await flush()
    expect(vi.getTimerCount()).toBe(1)
    unmount()
    expect(vi.getTimerCount()).toBe(0)
    act(() => vi.advanceTimersByTime(10 * RECONNECT_DELAY_MS))
    expect(FakeWebSocket.instances).toHaveLength(1)
  })

  test('a new address closes the old socket and opens one to the new address', async () => {
    const { rerender, result } = mount()
    act(() => FakeWebSocket.last.open())
    rerender({ url: 'ws://other:8084/ws', f_on_message: () => {} })
    await flush()
    expect(FakeWebSocket.instances.map((ws) => [ws.url, ws.readyState])).toEqual([
      [URL_A, FakeWebSocket.CLOSED],
      ['ws://other:8084/ws', FakeWebSocket.CONNECTING],
    ])
    expect(result.current).toBe(false)
    act(() => vi.advanceTimersByTime(10 * RECONNECT_DELAY_MS))
    expect(FakeWebSocket.instances).toHaveLength(2)
  })
})
