// A stand-in for the server on loopback: it serves the built page and pushes whatever a
// test tells it to over /ws, for states the real server cannot be brought into on demand
// (another build version, chosen readings, a radar image, a given second).
import { once } from 'node:events'
import { readFileSync, existsSync, statSync } from 'node:fs'
import { createServer, type Server } from 'node:http'
import path from 'node:path'
import { WebSocketServer, WebSocket } from 'ws'
import { BUILT_PAGE } from './paths'

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.ttf': 'font/ttf',
}

export interface FakeFeed {
  /** Requests for the page shell so far: one per page load. */
  pageLoads: number
  /** Sends to every connected page. */
  push(...messages: unknown[]): void
  /** Resolves with the next page that connects. */
  nextConnection(): Promise<WebSocket>
  /** Runs for every new connection, like the server's full-state push. */
  onConnect: (ws: WebSocket) => void
  close(): Promise<void>
}

function serveFile(urlPath: string): { body: Buffer; type: string } {
  const file = path.join(BUILT_PAGE, path.normalize(decodeURIComponent(urlPath)).replace(/^(\.\.[/\\])+/, ''))
  const chosen = existsSync(file) && statSync(file).isFile() ? file : path.join(BUILT_PAGE, 'index.html')
  return { body: readFileSync(chosen), type: TYPES[path.extname(chosen)] ?? 'application/octet-stream' }
}

/** Serves the page on `port`; with `socket`, also the push endpoint /ws. */
export async function startFakeFeed(port: number, { socket = true } = {}): Promise<FakeFeed> {
  const http: Server = createServer((req, res) => {
    const urlPath = new URL(req.url ?? '/', 'http://x').pathname
    const { body, type } = serveFile(urlPath)
    if (type.startsWith('text/html')) feed.pageLoads++
    res.writeHead(200, { 'Content-Type': type, 'Content-Length': body.length })
    res.end(body)
  })
  const wss = new WebSocketServer({ noServer: true })
  http.on('upgrade', (req, sock, head) => {
    if (!socket || req.url !== '/ws') return sock.destroy()
    wss.handleUpgrade(req, sock, head, (ws) => {
      wss.emit('connection', ws)
      feed.onConnect(ws)
    })
  })
  http.listen(port, '0.0.0.0')
  await once(http, 'listening')

  const feed: FakeFeed = {
    pageLoads: 0,
    onConnect: () => {},
    push(...messages) {
      for (const m of messages) {
        const text = typeof m === 'string' ? m : JSON.stringify(m)
        for (const ws of wss.clients) if (ws.readyState === WebSocket.OPEN) ws.send(text)
      }
    },
    async nextConnection() {
      const [ws] = (await once(wss, 'connection')) as [WebSocket]
      return ws
    },
    async close() {
      for (const ws of wss.clients) ws.terminate()
      http.closeAllConnections()
      await new Promise<void>((resolve) => http.close(() => resolve()))
    },
  }
  return feed
}
