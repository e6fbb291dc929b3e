import { cleanup } from '@testing-library/react'
import { afterEach, beforeEach, vi } from 'vitest'
import { recordCanvasDrawing, type CanvasRecorder } from './canvas'
import { FakeWebSocket } from './fakeWebSocket'

type FakeTimers = NonNullable<Parameters<typeof vi.useFakeTimers>[0]>['toFake']

/**
 * The surroundings of a test that renders the whole page, set up before each test and undone
 * after it: canvas drawing recorded, the fake WebSocket in place of the browser's, and the
 * browser clock standing at `nowMs` with `fakeTimers` faked. Returns the current test's
 * canvas recorder.
 */
export function fakePageEnvironment(nowMs: number, fakeTimers: FakeTimers): () => CanvasRecorder {
  let canvas: CanvasRecorder
  beforeEach(() => {
    canvas = recordCanvasDrawing()
    FakeWebSocket.reset()
    vi.stubGlobal('WebSocket', FakeWebSocket)
    vi.useFakeTimers({ toFake: fakeTimers })
    vi.setSystemTime(nowMs)
  })
  afterEach(() => {
    canvas.restore()
    cleanup()
    vi.useRealTimers()
    vi.unstubAllGlobals()
  })
  return () => canvas
}
