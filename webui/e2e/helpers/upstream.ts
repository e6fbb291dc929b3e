// Stand-ins on loopback for the services that the real server collects from: one HTTP fake
// for the forecast API, the sensor-data service and the radar-image service, and a UDP
// fake NTP server. Their answers are fixed here, so a test knows what the page must show.
import { once } from 'node:events'
import { createSocket } from 'node:dgram'
import { createServer, type Server } from 'node:http'
import type { AddressInfo } from 'node:net'
import { deflateSync } from 'node:zlib'

/** Current conditions that the forecast fake answers, by the position asked for. */
export const FORECASTS: Record<string, { temperature_2m: number; relative_humidity_2m: number; surface_pressure: number; dew_point_2m: number }> = {
  // Oak7 (oak7_buiten).
  '52.37,4.89': { temperature_2m: 8.4, relative_humidity_2m: 81, surface_pressure: 1018.3, dew_point_2m: 5.3 },
  // Vorn (vorn_buiten): a real -1.0 °C on a winter morning, not an error marker.
  '51.92,4.48': { temperature_2m: -1.0, relative_humidity_2m: 93, surface_pressure: 1021.6, dew_point_2m: -1.9 },
}

/** What the sensor-data fake answers per sensor: hundredths, and the reading's age in seconds. */
export const SENSORS: Record<string, { temp: number; humi: number; pres: number; age: number }> = {
  'S-001-002': { temp: 2153, humi: 4512, pres: 101325, age: 30 }, // oak7_binnen
  'S-001-001': { temp: 1980, humi: 5230, pres: 101140, age: 45 }, // vorn_binnen
  'S-001-003': { temp: 2210, humi: 4800, pres: 101260, age: 20 }, // vorn_boven
  'S-001-004': { temp: 1240, humi: 7010, pres: 100980, age: 600 }, // vorn_kelder
}

/** The NTP fake's root delay and dispersion: 3.2 ms / 2 + 12.5 ms gives a 14 ms margin. */
export const NTP_ROOT_DELAY_MS = 3.2
export const NTP_ROOT_DISPERSION_MS = 12.5

export interface Upstream {
  /** The TARNY_* settings that point a server at these fakes. */
  env: Record<string, string>
  /** The radar fake's image, and the data URI that the page should end up showing. */
  radarPng: Buffer
  radarDataUri: string
  /** Request targets that the HTTP fake has answered, in order. */
  requests: string[]
  /** NTP requests that the NTP fake has answered. */
  ntpReplies: number
  close(): Promise<void>
}

// ---- PNG -------------------------------------------------------------------------------

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1
  return c >>> 0
})

function crc32(bytes: Buffer): number {
  let c = 0xffffffff
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff]! ^ (c >>> 8)
  return (c ^ 0xffffffff) >>> 0
}

function chunk(type: string, data: Buffer): Buffer {
  const head = Buffer.alloc(8)
  head.writeUInt32BE(data.length, 0)
  head.write(type, 4, 'ascii')
  const crc = Buffer.alloc(4)
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0)
  return Buffer.concat([head, data, crc])
}

/** An RGB PNG of `width` × `height`, each pixel from `colour(x, y)`. */
export function encodePng(width: number, height: number, colour: (x: number, y: number) => [number, number, number]): Buffer {
  const rows = Buffer.alloc(height * (1 + width * 3))
  for (let y = 0; y < height; y++) {
    const row = y * (1 + width * 3) // filter byte 0 ("none") at the start of each row
    for (let x = 0; x < width; x++) rows.set(colour(x, y), row + 1 + x * 3)
  }
  const header = Buffer.alloc(13)
  header.writeUInt32BE(width, 0)
  header.writeUInt32BE(height, 4)
  header.set([8, 2, 0, 0, 0], 8) // 8 bits, truecolour, deflate, no filter method, no interlace
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows)),
    chunk('IEND', Buffer.alloc(0)),
  ])
}

/** A rain map as the radar service renders one: 480 × 400, sea, land and two showers. */
function radarImage(): Buffer {
  const showers = [
    { x: 250, y: 170, rx: 90, ry: 55 },
    { x: 370, y: 300, rx: 60, ry: 40 },
  ]
  return encodePng(480, 400, (x, y) => {
    const rain = Math.max(...showers.map((s) => 1 - ((x - s.x) / s.rx) ** 2 - ((y - s.y) / s.ry) ** 2))
    if (rain > 0.6) return [240, 200, 40]
    if (rain > 0.3) return [60, 170, 90]
    if (rain > 0) return [90, 140, 230]
    const coast = 120 + 30 * Math.sin(y / 45)
    return x < coast ? [150, 185, 215] : [225, 225, 205]
  })
}

// ---- HTTP fake ---------------------------------------------------------------------------

/** "2026-03-27T14:00": the current quarter hour in Berlin, as the forecast API writes it. */
function forecastTime(now: Date): string {
  const quarter = new Date(Math.floor(now.getTime() / 900_000) * 900_000)
  return quarter.toLocaleString('sv-SE', { timeZone: 'Europe/Berlin' }).slice(0, 16).replace(' ', 'T')
}

function answer(target: string, radarPng: Buffer): { status: number; type: string; body: Buffer | string } {
  const url = new URL(target, 'http://fake')
  const sensor = /^\/api\/sensor_data\/([^/]*)$/.exec(url.pathname)
  if (sensor && url.search === '?sql_query=1') {
    const s = SENSORS[decodeURIComponent(sensor[1]!)]
    if (!s) return { status: 404, type: 'application/json', body: '{"error":"unknown sensor"}' }
    const time = Math.floor(Date.now() / 1000) - s.age
    return { status: 200, type: 'application/json', body: JSON.stringify({ sensor_data: { temp: s.temp, humi: s.humi, pres: s.pres, time } }) }
  }
  if (url.pathname === '/v1/forecast') {
    const [lat, long] = [url.searchParams.get('latitude'), url.searchParams.get('longitude')]
    const current = FORECASTS[`${lat},${long}`]
    if (!current) return { status: 400, type: 'application/json', body: '{"error":true,"reason":"unknown position"}' }
    const body = { latitude: Number(lat), longitude: Number(long), timezone: 'Europe/Berlin', current: { time: forecastTime(new Date()), interval: 900, ...current } }
    return { status: 200, type: 'application/json', body: JSON.stringify(body) }
  }
  if (url.pathname === '/2.0/image/single/RadarMapRainNL') return { status: 200, type: 'image/png', body: radarPng }
  return { status: 404, type: 'text/plain', body: 'not found' }
}

// ---- NTP fake ----------------------------------------------------------------------------

const NTP_EPOCH_OFFSET = 2_208_988_800 // seconds from 1900 to 1970

function writeTimestamp(buf: Buffer, offset: number, ms: number) {
  const seconds = Math.floor(ms / 1000)
  buf.writeUInt32BE(seconds + NTP_EPOCH_OFFSET, offset)
  buf.writeUInt32BE(Math.floor(((ms % 1000) / 1000) * 2 ** 32), offset + 4)
}

/** A valid server reply (version 4, stratum 2, synchronised) to one client request. */
export function ntpReply(request: Buffer, rootDelayMs: number, rootDispersionMs: number): Buffer {
  const reply = Buffer.alloc(48)
  const now = Date.now()
  reply[0] = (0 << 6) | (4 << 3) | 4 // leap 0, version 4, server mode
  reply[1] = 2
  reply[2] = 6
  reply.writeInt8(-20, 3)
  reply.writeUInt32BE(Math.round((rootDelayMs / 1000) * 65536), 4)
  reply.writeUInt32BE(Math.round((rootDispersionMs / 1000) * 65536), 8)
  reply.write('LOCL', 12, 'ascii')
  writeTimestamp(reply, 16, now - 64_000) // reference: the last clock update
  request.copy(reply, 24, 40, 48) // origin: the request's transmit bytes
  writeTimestamp(reply, 32, now)
  writeTimestamp(reply, 40, now + 1)
  return reply
}

// ---- Both --------------------------------------------------------------------------------

/** A loopback port that nothing listens on (UDP and TCP both answer "refused" there). */
export async function unusedPort(): Promise<number> {
  const probe = createServer()
  probe.listen(0, '127.0.0.1')
  await once(probe, 'listening')
  const { port } = probe.address() as AddressInfo
  await new Promise<void>((resolve) => probe.close(() => resolve()))
  return port
}

export async function startUpstream(): Promise<Upstream> {
  const radarPng = radarImage()
  const requests: string[] = []
  const http: Server = createServer((req, res) => {
    requests.push(req.url ?? '')
    const { status, type, body } = answer(req.url ?? '/', radarPng)
    res.writeHead(status, { 'Content-Type': type, 'Content-Length': Buffer.byteLength(body) })
    res.end(body)
  })
  http.listen(0, '127.0.0.1')
  await once(http, 'listening')
  const httpBase = `http://127.0.0.1:${(http.address() as AddressInfo).port}`

  const ntp = createSocket('udp4')
  ntp.on('message', (request, peer) => {
    if (request.length < 48) return
    ntp.send(ntpReply(request, NTP_ROOT_DELAY_MS, NTP_ROOT_DISPERSION_MS), peer.port, peer.address, () => upstream.ntpReplies++)
  })
  ntp.bind(0, '127.0.0.1')
  await once(ntp, 'listening')

  const upstream: Upstream = {
    env: {
      TARNY_OPEN_METEO_BASE_URL: httpBase,
      TARNY_SENSOR_SERVICE_BASE_URL: httpBase,
      TARNY_RADAR_SERVICE_BASE_URL: httpBase,
      TARNY_NTP_HOST: `127.0.0.1:${ntp.address().port}`,
      // Never asked while the fake answers; should it be, it refuses at once.
      TARNY_NTP_FALLBACK_HOST: `127.0.0.1:${await unusedPort()}`,
    },
    radarPng,
    radarDataUri: `data:image/png;base64,${radarPng.toString('base64')}`,
    requests,
    ntpReplies: 0,
    async close() {
      http.closeAllConnections()
      await new Promise<void>((resolve) => http.close(() => resolve()))
      await new Promise<void>((resolve) => ntp.close(() => resolve()))
    },
  }
  return upstream
}
