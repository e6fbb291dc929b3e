// The dashboard's live values: one connection to the server's push endpoint, each pushed
// message applied in arrival order, and a reload of the page when the server runs another build.
import { useCallback, useReducer, useRef, useState } from 'react'
import { useWebSocket } from '../hooks/useWebSocket'
import { appLog } from '../lib/appLog'
import { nowEpoch } from '../lib/time'
import { dispatch, initialState, NO_VERSION, type DashboardState } from './dispatch'
import { pushSecond } from './pushedSecond'

/**
 * The server's push endpoint on the page's own host. Always plain "ws" on port 8084,
 * whatever scheme and port the page came from.
 */
function socketAddress(hostname: string): string {
  return `ws://${hostname || 'localhost'}:8084/ws`
}

/** Whether `next` differs from `previous` in the current second alone. */
function onlyTheSecondMoved(previous: DashboardState, next: DashboardState): boolean {
  return (Object.keys(next) as (keyof DashboardState)[]).every((key) => key === 'date_epoch' || next[key] === previous[key])
}

/**
 * Every live value of the dashboard, and whether the connection to the server is open now.
 * Its component renders again when a value other than the current second changes; a new
 * second alone goes straight to the texts that show it (see pushedSecond), and the next
 * render brings it along.
 */
export function useDashboardState(): { state: DashboardState; isConnected: boolean } {
  const [initial] = useState(() => initialState(nowEpoch()))
  // Messages can arrive faster than React renders; each one builds on the one before.
  const latest = useRef(initial)
  const [, render] = useReducer((renders: number) => renders + 1, 0)
  const knownPlatformVersion = useRef(NO_VERSION)

  // Applies one pushed message; a new server build reloads the page instead. One function for
  // the life of the page: it reads and writes only references and the state setter.
  const f_useWebSocket_on_message = useCallback((text: string) => {
    const outcome = dispatch(latest.current, knownPlatformVersion.current, text)
    if (outcome.reload) {
      appLog('f_useWebSocket_on_message', 'detected new version via WS -- issuing a location.reload(); !')
      // Loads the page anew from the server, and with it the server's build of this application.
      window.location.reload()
      return
    }
    knownPlatformVersion.current = outcome.knownVersion
    const previous = latest.current
    if (outcome.state === previous) return
    latest.current = outcome.state
    if (onlyTheSecondMoved(previous, outcome.state)) pushSecond(outcome.state.date_epoch)
    else render()
  }, [])

  const isConnected = useWebSocket({ url: socketAddress(window.location.hostname), f_on_message: f_useWebSocket_on_message })
  // The latest values, the second included, whatever made this render happen.
  return { state: latest.current, isConnected }
}
