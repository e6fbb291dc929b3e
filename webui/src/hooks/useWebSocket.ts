import { useEffect, useRef, useState } from 'react'

/** Wait after every close before the next attempt; fixed, without limit. */
export const RECONNECT_DELAY_MS = 3000

interface Options {
  url: string
  /** Called with the text of each message that the server pushes. */
  f_on_message: (text: string) => void
}

/**
 * Keeps one WebSocket to `url` open for as long as the component lives, trying again
 * 3 seconds after every close. Returns whether the socket is open now.
 */
export function useWebSocket({ url, f_on_message }: Options): boolean {
  const [isConnected, setConnected] = useState(false)
  const socket = useRef<WebSocket | null>(null)
  const reconnectTimer = useRef<ReturnType<typeof setTimeout> | null>(null)
  // The caller makes a new handler at every render; reaching it through a reference keeps
  // the socket from being reopened because of a render.
  const latestHandler = useRef(f_on_message)

  useEffect(() => {
    latestHandler.current = f_on_message
  }, [f_on_message])

  useEffect(() => {
    let active = true

    const open = () => {
      reconnectTimer.current = null
      let ws: WebSocket
      try {
        ws = new WebSocket(url)
      } catch (err) {
        console.error('WebSocket Error:', err)
        reconnectTimer.current = setTimeout(open, RECONNECT_DELAY_MS)
        return
      }
      socket.current = ws
      ws.onopen = () => {
        if (active) setConnected(true)
      }
      ws.onmessage = (event: MessageEvent) => {
        if (active && typeof event.data === 'string') latestHandler.current(event.data)
      }
      ws.onerror = (event) => {
        console.error('WebSocket Error:', event)
        ws.close()
      }
      // Every end of a socket, refused, failed or closed, leads here exactly once.
      ws.onclose = () => {
        if (!active) return
        socket.current = null
        setConnected(false)
        reconnectTimer.current = setTimeout(open, RECONNECT_DELAY_MS)
      }
    }

    open()
    return () => {
      // A close that we cause ourselves must not start another attempt.
      active = false
      if (reconnectTimer.current !== null) clearTimeout(reconnectTimer.current)
      reconnectTimer.current = null
      socket.current?.close()
      socket.current = null
      setConnected(false)
    }
  }, [url])

  return isConnected
}
