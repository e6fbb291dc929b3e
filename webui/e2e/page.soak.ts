// The page over time: real Chromium on the real page, fed by a fake feed that pushes a new
// radar image and new readings every second, as a kiosk would see them for months. The JS
// heap and the renderers' memory after garbage collection must not grow by more than 10 %
// between the end of the first minute and the end of the run (TARNY_SOAK_BROWSER_SECONDS,
// 600 by default). The figures go to e2e-output/soak-browser.json and standard output.
import { mkdirSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { afterAll, beforeAll, expect, test } from 'vitest'
import type { CDPSession } from 'playwright-core'
import { launchBrowser, openPage, waitForImage, type Browser } from './helpers/browser'
import { startFakeFeed, type FakeFeed } from './helpers/fakeFeed'
import { OUTPUT, PORT } from './helpers/paths'
import { ownMemoryBytes, rendererPids } from './helpers/processMemory'
import { encodePng } from './helpers/upstream'

const SECONDS = Number(process.env.TARNY_SOAK_BROWSER_SECONDS ?? 600)
const BASELINE_SECONDS = Math.min(60, Math.floor(SECONDS / 2))
const ALLOWED_GROWTH = 0.1

/** A 480 × 400 radar-like image that differs on every call: a gradient and noisy showers. */
function radarImage(n: number): string {
  let seed = n
  const random = () => (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) >>> 24
  const png = encodePng(480, 400, (x, y) => {
    const shower = (x + n * 7) % 160 < 100 && (y + n * 3) % 120 < 90
    return shower ? [random(), random(), 255] : [200 - (y >> 2), 220 - (x >> 3), 180]
  })
  return 'data:image/png;base64,' + png.toString('base64')
}

function readings(n: number, now: number): unknown[] {
  const slugs = ['oak7_binnen', 'vorn_binnen', 'vorn_boven', 'vorn_kelder']
  const indoor = slugs.map((slug, k) => ({
    [slug]: { sensor_data: { temp: 1800 + ((n * 13 + k * 101) % 700), humi: 4000 + ((n * 7) % 3000), pres: 101000 + (n % 500), time: now - k } },
  }))
  const outdoor = {
    oak7_buiten: {
      current: { time: new Date(now * 1000).toISOString().slice(0, 16), interval: 900, temperature_2m: -5 + (n % 200) / 10, relative_humidity_2m: 50 + (n % 50), surface_pressure: 1000 + (n % 40), dew_point_2m: -8 },
    },
  }
  return [...indoor, outdoor]
}

interface Sample {
  second: number
  jsHeapBytes: number
  rendererBytes: number
  renderers: number
  each: number[]
}

async function sample(cdp: CDPSession, marker: string, second: number): Promise<Sample> {
  await cdp.send('HeapProfiler.collectGarbage')
  const { usedSize } = await cdp.send('Runtime.getHeapUsage')
  const pids = rendererPids(marker)
  const each = pids.map(ownMemoryBytes)
  return { second, jsHeapBytes: usedSize, rendererBytes: each.reduce((sum, b) => sum + b, 0), renderers: pids.length, each }
}

const mb = (bytes: number) => (bytes / 1024 / 1024).toFixed(1)

let browser: Browser
let feed: FakeFeed

beforeAll(async () => {
  browser = await launchBrowser()
  feed = await startFakeFeed(PORT)
  feed.onConnect = (ws) => {
    for (const m of [{ accuracy: 3 }, { platform_os: 'debian' }, { platform_arch: 'amd64' }, { platform_version: '2.2.0' }, { external_data_method: 'direct' }, { external_data_url: '' }]) {
      ws.send(JSON.stringify(m))
    }
  }
})
afterAll(async () => {
  await browser?.close()
  await feed?.close()
})

test(`the page's memory stays flat over ${SECONDS} s of new images and readings every second`, { timeout: (SECONDS + 120) * 1000 }, async () => {
  const { page } = await openPage(browser)
  const errors: Error[] = []
  page.on('pageerror', (e) => errors.push(e))
  await page.goto(`http://localhost:${PORT}/`)
  await page.waitForFunction(() => document.querySelector('.css_spa_grid_box_date')?.textContent?.includes('3 ms'))
  const cdp = await page.context().newCDPSession(page)

  const samples: Sample[] = []
  const started = Date.now()
  let lastRadar = ''
  for (let n = 1; n <= SECONDS; n++) {
    // Paced by the wall clock, so a slow round does not stretch the run.
    const due = started + n * 1000
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, due - Date.now())))
    const now = Math.floor(Date.now() / 1000)
    lastRadar = radarImage(n)
    feed.push({ time: now }, ...readings(n, now), { buienradar: lastRadar })
    if (n === BASELINE_SECONDS || n % 60 === 0 || n === SECONDS) {
      await waitForImage(page, lastRadar)
      samples.push(await sample(cdp, browser.profile, n))
    }
  }

  const baseline = samples.find((s) => s.second === BASELINE_SECONDS)!
  const end = samples[samples.length - 1]!
  const result = {
    seconds: SECONDS,
    imageBytes: lastRadar.length,
    baseline,
    end,
    jsHeapGrowth: end.jsHeapBytes / baseline.jsHeapBytes - 1,
    rendererGrowth: end.rendererBytes / baseline.rendererBytes - 1,
    samples,
  }
  mkdirSync(OUTPUT, { recursive: true })
  writeFileSync(path.join(OUTPUT, 'soak-browser.json'), JSON.stringify(result, null, 2))
  console.log(
    [
      `# browser soak: ${SECONDS} s, a new ${Math.round(lastRadar.length / 1024)} KB radar data URI and five readings every second`,
      ...samples.map((s) => `#   ${String(s.second).padStart(4)} s: JS heap ${mb(s.jsHeapBytes)} MB, renderers ${mb(s.rendererBytes)} MB (${s.renderers})`),
      `# JS heap ${(result.jsHeapGrowth * 100).toFixed(1)} %, renderers ${(result.rendererGrowth * 100).toFixed(1)} % against second ${BASELINE_SECONDS}`,
    ].join('\n'),
  )

  expect(errors).toEqual([])
  expect(baseline.renderers).toBeGreaterThan(0)
  expect(result.jsHeapGrowth).toBeLessThanOrEqual(ALLOWED_GROWTH)
  expect(result.rendererGrowth).toBeLessThanOrEqual(ALLOWED_GROWTH)
})

