// The whole dashboard, fed chosen states by a fake feed on port 8084 that serves the same
// built page as the server: readings, markers, accuracy, radar, a version change, midnight.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from 'vitest'
import type { Page } from 'playwright-core'
import { launchBrowser, openPage, screenshot, sensorRows, spills, statusLine, waitForImage, type Browser } from './helpers/browser'
import { startFakeFeed, type FakeFeed } from './helpers/fakeFeed'
import { PORT } from './helpers/paths'

const PAGE = `http://localhost:${PORT}/`

/** Friday 27 March 2026, 14:05:30 in Amsterdam (UTC+1 that day). */
const T = Date.UTC(2026, 2, 27, 13, 5, 30) / 1000

const STATE = [
  { time: T },
  {
    oak7_buiten: {
      latitude: 52.38,
      longitude: 4.9,
      timezone: 'Europe/Amsterdam',
      current: { time: '2026-03-27T14:00', interval: 900, temperature_2m: -1.0, relative_humidity_2m: 93, surface_pressure: 1021.6, dew_point_2m: -1.9 },
    },
  },
  { oak7_binnen: { sensor_data: { temp: 2153, humi: 4512, pres: 101325, time: T - 30 } } },
  { vorn_buiten: { error: true, reason: 'Daily API request limit exceeded. Please try again tomorrow.' } },
  { vorn_binnen: { sensor_data: { temp: 1980, humi: 5230, pres: 101140, time: T - 45 } } },
  { vorn_boven: { sensor_data: { temp: 2210, humi: 4800, pres: 101120, time: T - 20 } } },
  { vorn_kelder: { sensor_data: { temp: 1240, humi: 7010, pres: 101100, time: T - 600 } } },
  { accuracy: 3 },
  { platform_os: 'debian' },
  { platform_arch: 'amd64' },
  { platform_version: '2.2.0' },
  { external_data_method: 'direct' },
  { external_data_url: '' },
]

let browser: Browser
let feed: FakeFeed

beforeAll(async () => {
  browser = await launchBrowser()
})
afterAll(async () => {
  await browser?.close()
})
beforeEach(async () => {
  feed = await startFakeFeed(PORT)
  feed.onConnect = (ws) => STATE.forEach((m) => ws.send(JSON.stringify(m)))
})
afterEach(async () => {
  for (const p of browser.context.pages()) await p.close()
  await feed.close()
})

/** Opens the page and waits until it holds the full state. */
async function dashboard(viewport?: { width: number; height: number }) {
  const opened = await openPage(browser, viewport)
  const errors: Error[] = []
  opened.page.on('pageerror', (e) => errors.push(e))
  await opened.page.goto(PAGE)
  await opened.page.waitForFunction(() => document.querySelector('.css_spa_grid_box_date')?.textContent?.includes('3 ms'))
  await opened.page.evaluate(() => document.fonts.ready)
  return { ...opened, errors }
}

async function waitForText(page: Page, selector: string, text: string) {
  await page.waitForFunction(([s, t]) => document.querySelector(s!)?.textContent === t, [selector, text] as const)
}

describe('the dashboard', () => {
  test('shows every pushed value in its place', async () => {
    const { page, errors } = await dashboard()
    expect(await page.locator('#id_time').innerText()).toBe('14:05:30')
    expect(await page.locator('.DateString').innerText()).toBe('Vr/27-mrt-2026')
    expect(await statusLine(page)).toBe('Screen:~1280 x 720~–~Sock!~–~DIRECT~–~Accuracy:~3 ms')
    expect(await page.locator('.VersionString').innerText()).toBe('debian-amd64-2.2.0')
    expect(await sensorRows(page)).toEqual([
      ['buiten', 'binnen', 'buiten', 'boven', 'binnen', 'kelder'],
      ['-1.0', '21.5', '+', '22.1', '19.8', '12.4'],
      ['93%/-2', '45%/9', '+', '48%/11', '52%/10', '70%/7'],
      ['1.022', '1.013', '+', '1.011', '1.011', '1.011'],
      ['330 s', '30 s', '0 s', '20 s', '45 s', '600 s'],
    ])
    // The calendar of March 2026, today marked.
    expect(await page.locator('.cal_today').allTextContents()).toEqual(['27'])
    expect(await page.locator('.cal_week').allTextContents()).toEqual(['9', '10', '11', '12', '13', '14'])

    // The ages count on with the pushed seconds.
    feed.push({ time: T + 1 })
    await waitForText(page, '#id_time', '14:05:31')
    // The forecast error reading is as old as the browser clock, which is past T.
    expect((await sensorRows(page))[4]).toEqual(['331 s', '31 s', '0 s', '21 s', '46 s', '601 s'])
    expect(errors).toEqual([])
  })

  test('accuracy codes and the data method', async () => {
    const { page } = await dashboard()
    feed.push({ accuracy: 9902 }, { external_data_method: 'indirect' })
    await page.waitForFunction(() => document.querySelector('.css_spa_grid_box_date')?.textContent?.includes('(invalid)'))
    expect(await statusLine(page)).toBe('Screen:~1280 x 720~–~Sock!~–~INDIRECT~–~Accuracy:~(invalid)')
    feed.push({ accuracy: 9901 })
    await page.waitForFunction(() => document.querySelector('.css_spa_grid_box_date')?.textContent?.includes('(no-signal)'))
  })

  test('the radar image replaces the placeholder; the same image again leaves the canvas alone', async () => {
    const { page } = await dashboard()
    await page.waitForFunction(() => document.querySelector('canvas')?.width === 400)
    expect(await page.locator('canvas').evaluate((c: HTMLCanvasElement) => [c.width, c.height])).toEqual([400, 400])

    const radar = await page.evaluate(() => {
      const c = document.createElement('canvas')
      c.width = 480
      c.height = 300
      const g = c.getContext('2d')!
      g.fillStyle = '#3050c0'
      g.fillRect(0, 0, 480, 300)
      return c.toDataURL('image/png')
    })
    // Count what is drawn on the one canvas from now on.
    await page.evaluate(() => {
      const shown = document.querySelector('canvas')!
      const w = window as unknown as { draws: number }
      w.draws = 0
      ;(shown as unknown as { mark: boolean }).mark = true
      const draw = CanvasRenderingContext2D.prototype.drawImage
      CanvasRenderingContext2D.prototype.drawImage = function (this: CanvasRenderingContext2D, ...args: unknown[]) {
        if (this.canvas === shown) w.draws++
        return (draw as (...a: unknown[]) => void).apply(this, args)
      }
    })
    for (let i = 0; i < 4; i++) feed.push({ buienradar: radar }, { time: T + 1 + i })
    await waitForText(page, '#id_time', '14:05:34')
    await waitForImage(page, radar)
    const seen = await page.evaluate(() => {
      const shown = document.querySelector('canvas')!
      return {
        same: (shown as unknown as { mark?: boolean }).mark === true,
        draws: (window as unknown as { draws: number }).draws,
        size: [shown.width, shown.height],
      }
    })
    expect(seen).toEqual({ same: true, draws: 1, size: [480, 300] })
  })

  test('the date line turns over with the first second of the next day, midnight missed or not', async () => {
    const { page } = await dashboard()
    const evening = Date.UTC(2026, 2, 27, 22, 59, 58) / 1000 // 23:59:58 in Amsterdam
    feed.push({ time: evening })
    await waitForText(page, '#id_time', '23:59:58')
    expect(await page.locator('.DateString').innerText()).toBe('Vr/27-mrt-2026')
    // The connection was down over midnight: the first second after it is 00:00:07.
    feed.push({ time: evening + 9 })
    await waitForText(page, '#id_time', '00:00:07')
    expect(await page.locator('.DateString').innerText()).toBe('Za/28-mrt-2026')
    expect(await page.locator('.cal_today').allTextContents()).toEqual(['28'])
  })

  test('faulty messages change nothing and raise no error', async () => {
    const { page, errors } = await dashboard()
    const before = await sensorRows(page)
    feed.push('not json', '{"vorn_kelder":}', '{"vorn_kelder":null}', '[1,2]', '{"time":"later"}', '{"buienradar":""}', { platform_os: { x: 1 } })
    feed.push({ time: T + 1 })
    await waitForText(page, '#id_time', '14:05:31')
    const after = await sensorRows(page)
    expect(after.slice(0, 4)).toEqual(before.slice(0, 4))
    expect(await page.locator('.VersionString').innerText()).toBe('debian-amd64-2.2.0')
    expect(errors).toEqual([])
  })

  test('the full state again changes no node; the next second rewrites the texts of the clock and the ages alone', async () => {
    const { page } = await dashboard()
    await page.evaluate(() => {
      const seen: string[] = ((window as unknown as { changed: string[] }).changed = [])
      new MutationObserver((records) => {
        for (const r of records) seen.push(`${r.type} ${r.target.parentElement?.className}`)
      }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true })
    })
    // The full state in the next second, as the server pushes it every 5 seconds. The age of
    // the forecast error stays at 0 s.
    feed.push(...STATE.slice(1), { time: T + 1 })
    await waitForText(page, '#id_time', '14:05:31')
    expect(await page.evaluate(() => (window as unknown as { changed: string[] }).changed)).toEqual([
      'characterData ClockFont TimeString_CSS',
      ...Array(5).fill('characterData sens_grid_box sens_age'),
    ])
  })
})

describe('a new server version', () => {
  test('reloads the page once; the reloaded page takes the new version', async () => {
    const { page, lines } = await dashboard()
    expect(feed.pageLoads).toBe(1)
    const reconnected = feed.nextConnection()
    const reloaded = page.waitForEvent('load')
    // The server after its restart with the new build.
    const newState = STATE.map((m) => ('platform_version' in m ? { platform_version: '2.3.0' } : m))
    feed.onConnect = (ws) => newState.forEach((m) => ws.send(JSON.stringify(m)))
    feed.push({ platform_version: '2.3.0' })
    await reloaded
    await reconnected
    await page.waitForFunction(() => document.querySelector('.VersionString')?.textContent === 'debian-amd64-2.3.0')

    // Further pushes of the new version are accepted quietly.
    feed.push({ platform_version: '2.3.0' }, { time: T + 2 })
    await waitForText(page, '#id_time', '14:05:32')
    expect(feed.pageLoads).toBe(2)
    expect(lines().filter((l) => l.includes('detected new version'))).toEqual([
      '# App:f_useWebSocket_on_message(): detected new version via WS -- issuing a location.reload(); !',
    ])
    expect(lines().filter((l) => l === '# App:global(): module.start')).toHaveLength(2)
  })
})

describe('screens', () => {
  test.each([
    [1920, 1080],
    [1280, 720],
    [800, 480],
  ])('at %d × %d every text stays inside its box', async (width, height) => {
    const { page } = await dashboard({ width, height })
    const file = await screenshot(page, `dashboard-${width}x${height}`)
    expect(await spills(page), file).toEqual([])
  })
})
