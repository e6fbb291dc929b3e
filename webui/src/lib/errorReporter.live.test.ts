// @vitest-environment jsdom
// The real reporter against a collector of our own on loopback.
import { once } from 'node:events'
import { createServer } from 'node:http'
import type { AddressInfo } from 'node:net'
import { afterAll, beforeAll, expect, test } from 'vitest'
import { initErrorReporter } from './errorReporter'

interface Envelope {
  url: string
  event: Record<string, any>
}

const collector = createServer((req, res) => {
  let body = ''
  req.on('data', (d) => (body += d))
  req.on('end', () => {
    res.writeHead(200, { 'Access-Control-Allow-Origin': '*' }).end('{}')
    // An envelope: a header line, an item header line, the item.
    const [, item, payload] = body.split('\n')
    if (JSON.parse(item!).type === 'event') collector.emit('event', { url: req.url, event: JSON.parse(payload!) })
  })
})

beforeAll(async () => {
  collector.listen(0, '127.0.0.1')
  await once(collector, 'listening')
  const { port } = collector.address() as AddressInfo
  expect(initErrorReporter(`http://projectkey@127.0.0.1:${port}/42`)).toBe(true)
})
afterAll(() => {
  collector.close()
})

async function nextEvent(): Promise<Envelope> {
  const [envelope] = (await once(collector, 'event')) as [Envelope]
  return envelope
}

test('an uncaught error reaches the collector with the page context and the address switch', async () => {
  const arrived = nextEvent()
  window.dispatchEvent(new ErrorEvent('error', { error: new Error('radar exploded'), message: 'radar exploded' }))
  const { url, event } = await arrived
  expect(url).toMatch(/^\/api\/42\/envelope\/\?.*sentry_key=projectkey/)
  expect(event.exception.values[0]).toMatchObject({ type: 'Error', value: 'radar exploded', mechanism: { handled: false } })
  expect(event.request).toMatchObject({ url: window.location.href, headers: { 'User-Agent': navigator.userAgent } })
  expect(event.contexts.culture).toMatchObject({ timezone: 'Europe/Amsterdam' })
  // The collector may take the client's network address from the request.
  expect(event.sdk.settings).toEqual({ infer_ip: 'auto' })
})

test('an unhandled rejection reaches it too', async () => {
  const arrived = nextEvent()
  const rejection = Object.assign(new Event('unhandledrejection'), { reason: new Error('socket went away') })
  window.dispatchEvent(rejection)
  const { event } = await arrived
  expect(event.exception.values[0]).toMatchObject({ value: 'socket went away', mechanism: { handled: false } })
})
