// The dashboard's live values: one connection to the server's push endpoint, each pushed
// message applied in arrival order, and a reload of the page when the server runs another build.
import { useRef, useState } from 'react'
import { useWebSocket } from '../hooks/useWebSocket'
import { appLog } from '../lib/appLog'
import { nowEpoch } from '../lib/time'
import { dispatch, initialState, NO_VERSION, type DashboardState } from './dispatch'

/**
 * The server's push endpoint on the page's own host. Always plain "ws" on port 8084,
 * whatever scheme and port the page came from.
 */
function socketAddress(hostname: string): string {
  return `ws://${hostname || 'localhost'}:8084/ws`
}

/** Every live value of the dashboard, and whether the connection to the server is open now. */
export function useDashboardState(): { state: DashboardState; isConnected: boolean } {
  const [state, setState] = useState(() => initialState(nowEpoch()))
  // Messages can arrive faster than React renders; each one builds on the one before.
  const latest = useRef(state)
  const knownPlatformVersion = useRef(NO_VERSION)

  // Applies one pushed message; a new server build reloads the page instead.
  const f_useWebSocket_on_message = (text: string) => {
    const outcome = dispatch(latest.current, knownPlatformVersion.current, text)
    if (outcome.reload) {
      appLog('f_useWebSocket_on_message', 'detected new version via WS -- issuing a location.reload(); !')
      // Loads the page anew from the server, and with it the server's build of this application.
      window.location.reload()
      return
    }
    knownPlatformVersion.current = outcome.knownVersion
    if (outcome.state !== latest.current) {
      latest.current = outcome.state
      setState(outcome.state)
    }
  }

  const isConnected = useWebSocket({ url: socketAddress(window.location.hostname), f_on_message: f_useWebSocket_on_message })
  return { state, isConnected }
}
