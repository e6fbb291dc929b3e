// The whole road: the real server collects from fake services on loopback (forecast, sensor
// data, radar image, NTP) and the page in Chromium shows what they answered; then the same
// through a chain, a direct instance feeding an indirect one.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from 'vitest'
import type { Page } from 'playwright-core'
import { launchBrowser, openPage, screenshot, sensorRows, spills, statusLine, waitForImage, type Browser } from './helpers/browser'
import { PORT } from './helpers/paths'
import { startServer, writeConfig, type RunningServer, type ServerOptions } from './helpers/server'
import { startUpstream, unusedPort, type Upstream } from './helpers/upstream'

const PAGE = `http://localhost:${PORT}/`

/**
 * Rows 2 to 5 of the grid for the fakes' answers (headings, temperature, humidity/dew point,
 * pressure); the columns are oak7 buiten, binnen, then vorn buiten, boven, binnen, kelder.
 */
const READINGS = [
  ['buiten', 'binnen', 'buiten', 'boven', 'binnen', 'kelder'],
  ['8.4', '21.5', '-1.0', '22.1', '19.8', '12.4'],
  ['81%/5', '45%/9', '93%/-2', '48%/11', '52%/10', '70%/7'],
  ['1.018', '1.013', '1.022', '1.013', '1.011', '1.010'],
]
/** The ages the fakes give their readings: sensors fixed, forecasts from the quarter hour. */
const AGES: [number, number][] = [
  [0, 900],
  [30, 30],
  [0, 900],
  [20, 20],
  [45, 45],
  [600, 600],
]

let upstream: Upstream
let browser: Browser
let servers: RunningServer[] = []

beforeAll(async () => {
  upstream = await startUpstream()
  browser = await launchBrowser()
})
afterAll(async () => {
  await browser?.close()
  await upstream?.close()
})
beforeEach(() => {
  upstream.requests.length = 0
})
afterEach(async () => {
  for (const p of browser.context.pages()) await p.close()
  const running = servers
  servers = []
  // All are stopped together (or killed) before a failure of one is reported, so none holds its port.
  const stops = await Promise.allSettled(running.map((s) => s.stop()))
  for (const stop of stops) if (stop.status === 'rejected') throw stop.reason
})

async function start(options: ServerOptions): Promise<RunningServer> {
  const server = await startServer(options)
  servers.push(server)
  return server
}

async function dashboard(viewport: { width: number; height: number }) {
  const opened = await openPage(browser, viewport)
  const errors: Error[] = []
  opened.page.on('pageerror', (e) => errors.push(e))
  await opened.page.goto(PAGE)
  await opened.page.waitForFunction(() => document.querySelector('.css_spa_grid_box_date')?.textContent?.includes('Sock!'))
  await opened.page.evaluate(() => document.fonts.ready)
  return { ...opened, errors }
}

/** Waits until the grid shows the fakes' readings; `ms` bounds the wait. */
async function expectReadings(page: Page, ms: number) {
  await expect.poll(async () => (await sensorRows(page)).slice(0, 4), { timeout: ms, interval: 100 }).toEqual(READINGS)
  // Slack for the time since the fakes answered: the start-up, the chain's copies, the test.
  const slack = 60
  const ages = (await sensorRows(page))[4]!
  ages.forEach((text, i) => {
    expect(text, `age of point ${i + 1}`).toMatch(/^\d+ s$/)
    const [low, high] = AGES[i]!
    expect(parseInt(text, 10), `age of point ${i + 1}`).toBeGreaterThanOrEqual(low)
    expect(parseInt(text, 10), `age of point ${i + 1}`).toBeLessThanOrEqual(high + slack)
  })
}

describe('the real server collecting from fake services', () => {
  test('direct: the six readings with dew points, the clock accuracy and the radar image', async () => {
    await start({ env: upstream.env })
    const { page, errors } = await dashboard({ width: 1920, height: 1080 })

    await expectReadings(page, 8000)
    await expect.poll(() => statusLine(page), { timeout: 7000, interval: 100 }).toBe('Screen:~1920 x 1080~–~Sock!~–~DIRECT~–~Accuracy:~14 ms')
    await waitForImage(page, upstream.radarDataUri)
    expect(await page.locator('canvas').evaluate((c: HTMLCanvasElement) => [c.width, c.height])).toEqual([480, 400])

    // The values came from these fakes, asked at the addresses the server builds.
    const forecast = (lat: string, long: string) =>
      `/v1/forecast?latitude=${lat}&longitude=${long}&current=temperature_2m,relative_humidity_2m,surface_pressure,dew_point_2m&timezone=Europe/Berlin`
    expect(upstream.requests).toEqual(
      expect.arrayContaining([
        forecast('52.37', '4.89'),
        forecast('51.92', '4.48'),
        ...['S-001-001', 'S-001-002', 'S-001-003', 'S-001-004'].map((id) => `/api/sensor_data/${id}?sql_query=1`),
      ]),
    )
    expect(upstream.requests.filter((r) => /^\/2\.0\/image\/single\/RadarMapRainNL\?height=400&width=480&/.test(r))).toHaveLength(1)
    expect(upstream.ntpReplies).toBeGreaterThanOrEqual(1)

    expect(await spills(page), await screenshot(page, 'upstream-1920x1080')).toEqual([])
    expect(errors).toEqual([])
  })

  test('direct on a small kiosk screen: 800 × 480, everything inside its box', async () => {
    await start({ env: upstream.env })
    const { page, errors } = await dashboard({ width: 800, height: 480 })
    await expectReadings(page, 8000)
    await waitForImage(page, upstream.radarDataUri)
    await expect.poll(() => statusLine(page), { timeout: 7000, interval: 100 }).toBe('Screen:~800 x 480~–~Sock!~–~DIRECT~–~Accuracy:~14 ms')
    expect(await spills(page), await screenshot(page, 'upstream-800x480')).toEqual([])
    expect(errors).toEqual([])
  })

  test('a chain: the page on an indirect instance shows what the direct one collected', async () => {
    const direct = await start({ env: upstream.env, port: await unusedPort() })
    // The direct instance has collected every point (its first run at start-up).
    const slugs = ['oak7_buiten', 'oak7_binnen', 'vorn_buiten', 'vorn_binnen', 'vorn_boven', 'vorn_kelder']
    await expect
      .poll(
        async () => {
          const snapshot = (await (await fetch(`http://127.0.0.1:${direct.port}/api/data`)).json()) as { weather?: Record<string, string> }
          return Object.keys(snapshot.weather ?? {})
        },
        { timeout: 5000, interval: 100 },
      )
      .toEqual(expect.arrayContaining(slugs))

    // The indirect instance cannot reach any weather service itself.
    const nowhere = `http://127.0.0.1:${await unusedPort()}`
    await start({
      env: { ...upstream.env, TARNY_OPEN_METEO_BASE_URL: nowhere, TARNY_SENSOR_SERVICE_BASE_URL: nowhere },
      config: writeConfig({ external_data_method: 'indirect', external_data_url: `http://127.0.0.1:${direct.port}/api/data` }),
    })
    const { page, errors } = await dashboard({ width: 1280, height: 720 })
    // Its first copy comes 5 s after its start, the push of it 5 s later.
    await expectReadings(page, 15_000)
    await expect.poll(() => statusLine(page), { timeout: 7000, interval: 100 }).toBe('Screen:~1280 x 720~–~Sock!~–~INDIRECT~–~Accuracy:~14 ms')
    await screenshot(page, 'upstream-chain-1280x720')
    expect(errors).toEqual([])
  })
})
