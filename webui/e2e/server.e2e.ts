// The page as the real server serves and feeds it, with its upstream services faked on
// loopback; every stop is a SIGTERM that the server must answer with a clean exit.
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest'
import type { Page } from 'playwright-core'
import { launchBrowser, openPage, screenshot, statusLine, type Browser } from './helpers/browser'
import { startFakeFeed } from './helpers/fakeFeed'
import { PAGE_ZONE, PORT } from './helpers/paths'
import { SHUTDOWN_LIMIT_MS, startServer, type RunningServer } from './helpers/server'
import { startUpstream, unusedPort, type Upstream } from './helpers/upstream'

const PAGE = `http://localhost:${PORT}/`

let browser: Browser
let upstream: Upstream
let server: RunningServer
let platform: { platform_os: string; platform_arch: string; platform_version: string }

beforeAll(async () => {
  upstream = await startUpstream()
  server = await startServer({ env: upstream.env })
  platform = (await (await fetch(`http://127.0.0.1:${PORT}/api/data`)).json()) as typeof platform
  browser = await launchBrowser()
})
afterAll(async () => {
  await browser?.close()
  await server?.stop()
  await upstream?.close()
})
afterEach(async () => {
  for (const p of browser.context.pages()) await p.close()
})

/** The wall-clock time of day in the page's zone, as the clock shows it. */
function clockNow(offsetSeconds = 0): string {
  return new Date(Date.now() + offsetSeconds * 1000).toLocaleTimeString('nl-NL', { timeZone: PAGE_ZONE, hour12: false })
}

async function waitForStatus(page: Page, text: string, timeout = 5000) {
  await page.waitForFunction(
    (t) => document.querySelector('.css_spa_grid_box_date')?.textContent?.includes(t),
    text,
    { timeout },
  )
}

/** Waits until the clock shows another second than it shows now. */
async function nextSecond(page: Page, timeout = 3000): Promise<string> {
  const before = await page.locator('#id_time').innerText()
  await page.waitForFunction((b) => document.querySelector('#id_time')?.textContent !== b, before, { timeout })
  return page.locator('#id_time').innerText()
}

describe('with the real server', () => {
  test('the page loads, connects and shows the server time and platform', async () => {
    const { page, lines } = await openPage(browser)
    const errors: Error[] = []
    page.on('pageerror', (e) => errors.push(e))
    await page.goto(PAGE)

    await waitForStatus(page, 'Sock!')
    expect(lines()[0]).toBe('# App:global(): module.start')
    expect(await page.title()).toBe('webui')

    // The clock follows the pushed seconds in the page's own zone.
    const shown = await nextSecond(page)
    expect([clockNow(-1), clockNow(0), clockNow(1)]).toContain(shown)
    expect(await nextSecond(page)).not.toBe(shown)

    await page.waitForFunction(() => document.querySelector('.VersionString')?.textContent !== '-----')
    expect(await page.locator('.VersionString').innerText()).toBe(
      `${platform.platform_os}-${platform.platform_arch}-${platform.platform_version}`,
    )
    // The accuracy that the fake NTP server's reply gives, pushed at latest with the next full state.
    await waitForStatus(page, '14 ms', 6000)
    expect(await statusLine(page)).toBe('Screen:~1280 x 720~–~Sock!~–~DIRECT~–~Accuracy:~14 ms')
    // The date line shows the day that the page started on, in the page's zone.
    const part = (p: Intl.DateTimeFormatOptions) => new Date().toLocaleDateString('en-GB', { timeZone: PAGE_ZONE, ...p })
    expect(await page.locator('.DateString').innerText()).toMatch(
      new RegExp(`^[A-Z][a-z]/${part({ day: '2-digit' })}-[a-z]{3}-${part({ year: 'numeric' })}$`),
    )
    expect(errors).toEqual([])
  })

  test('a server restart: the page waits, reconnects within 4 s and the clock moves on', async () => {
    const { page, lines } = await openPage(browser)
    await page.goto(PAGE)
    await waitForStatus(page, 'Sock!')
    await nextSecond(page)

    // A graceful stop with a page connected: status 0 within the limit.
    const exit = await server.stop()
    expect(exit).toMatchObject({ code: 0, signal: null })
    expect(exit.ms).toBeLessThan(SHUTDOWN_LIMIT_MS)
    await waitForStatus(page, 'Sock?')
    const frozen = await page.locator('#id_time').innerText()
    // A refused attempt while the server is down.
    await page.waitForEvent('console', { predicate: (m) => m.text().startsWith('WebSocket Error:'), timeout: 5000 })
    expect(await page.locator('#id_time').innerText()).toBe(frozen)

    server = await startServer({ env: upstream.env })
    const back = Date.now()
    await waitForStatus(page, 'Sock!', 4000)
    expect(Date.now() - back).toBeLessThanOrEqual(4000)
    const shown = await nextSecond(page)
    expect([clockNow(-1), clockNow(0), clockNow(1)]).toContain(shown)
    expect(lines().filter((l) => l === '# App:global(): module.start')).toHaveLength(1) // no reload
  })

  test('a page served from another port still connects to port 8084', async () => {
    const otherPort = await unusedPort()
    const other = await startFakeFeed(otherPort, { socket: false })
    try {
      const { page } = await openPage(browser)
      await page.goto(`http://localhost:${otherPort}/`)
      await waitForStatus(page, 'Sock!')
      await nextSecond(page)
    } finally {
      await other.close()
    }
  })
})

describe('layout', () => {
  type Box = { display: string; x: number; y: number; width: number; height: number }

  async function boxes(page: Page): Promise<Box[]> {
    return page.$$eval('.css_spa_grid_container > div', (divs) =>
      divs.map((d) => {
        const r = d.getBoundingClientRect()
        return { display: getComputedStyle(d).display, x: r.x, y: r.y, width: r.width, height: r.height }
      }),
    )
  }

  test('from 640 px wide: five boxes, clock, date and sensors left, calendar and radar right', async () => {
    for (const width of [1280, 640]) {
      const { page } = await openPage(browser, { width, height: 720 })
      await page.goto(PAGE)
      await waitForStatus(page, 'Sock!')
      await page.evaluate(() => document.fonts.ready)
      const [clock, calendar, date, sensors, radar] = await boxes(page)
      expect([clock, calendar, date, sensors, radar].map((b) => b!.display)).toEqual(Array(5).fill('flex'))
      // Left column: rows 1-3, 4-6, 7-12 of twelve; right column: rows 1-6 and 7-12.
      expect(clock!.x).toBe(10)
      expect(calendar!.x).toBeGreaterThan(clock!.x + clock!.width)
      expect(date!.y).toBeGreaterThan(clock!.y + clock!.height)
      expect(sensors!.y).toBeGreaterThan(date!.y + date!.height)
      expect(radar!.x).toBe(calendar!.x)
      expect(radar!.y).toBe(sensors!.y)
      expect(calendar!.height).toBeCloseTo(clock!.height * 2 + 10, 0)
      expect(sensors!.y + sensors!.height).toBeCloseTo(710, 0)
      await screenshot(page, `server-${width}x720`)
      await page.close()
    }
  })

  test('below 640 px: three full-width boxes', async () => {
    const { page } = await openPage(browser, { width: 639, height: 720 })
    await page.goto(PAGE)
    await waitForStatus(page, 'Sock!')
    const [clock, calendar, date, sensors, radar] = await boxes(page)
    expect([calendar!.display, radar!.display]).toEqual(['none', 'none'])
    for (const box of [clock!, date!, sensors!]) {
      expect(box.x).toBe(10)
      expect(box.width).toBe(639 - 20)
    }
    expect(sensors!.y + sensors!.height).toBeCloseTo(710, 0)
    await screenshot(page, 'server-639x720')
  })

  test('the attribution lies over the bottom centre of the radar map, on one line', async () => {
    const { page } = await openPage(browser)
    await page.goto(PAGE)
    await page.evaluate(() => document.fonts.ready)
    const [map, attribution] = await page.$$eval('.css_spa_grid_box_buienradar > div > *', (parts) =>
      parts.map((e) => {
        const r = e.getBoundingClientRect()
        return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, lineHeight: parseFloat(getComputedStyle(e).lineHeight) }
      }),
    )
    // 0.25rem above the map's bottom edge, centred, inside the map.
    expect(map!.bottom - attribution!.bottom).toBeCloseTo(4, 0)
    expect((attribution!.left + attribution!.right) / 2).toBeCloseTo((map!.left + map!.right) / 2, 0)
    expect(attribution!.left).toBeGreaterThan(map!.left)
    expect(attribution!.top).toBeGreaterThan(map!.top)
    // One line of text and its padding (0.25rem above and below).
    expect(attribution!.bottom - attribution!.top).toBeLessThan(attribution!.lineHeight + 8 + 1)
  })

  test('a kiosk page: black, white monospaced text, no pointer, no scrolling', async () => {
    const { page } = await openPage(browser)
    await page.goto(PAGE)
    await page.evaluate(() => document.fonts.ready)
    const look = await page.evaluate(() => {
      const style = (sel: string) => getComputedStyle(document.querySelector(sel)!)
      return {
        background: style('body').backgroundColor,
        color: style('body').color,
        font: style('body').fontFamily,
        fontLoaded: document.fonts.check('16px MenloRegular'),
        overflow: [style('html').overflow, style('body').overflow],
        cursors: Array.from(document.querySelectorAll('*'), (e) => getComputedStyle(e).cursor).filter((c) => c !== 'none'),
        boxBorder: [style('.css_spa_grid_box').borderTopColor, style('.css_spa_grid_box').borderTopWidth, style('.css_spa_grid_box').borderTopLeftRadius],
        versionBorder: style('._red_border').borderTopWidth,
      }
    })
    expect(look).toEqual({
      background: 'rgb(0, 0, 0)',
      color: 'rgb(255, 255, 255)',
      font: 'MenloRegular, monospace',
      fontLoaded: true,
      overflow: ['hidden', 'hidden'],
      cursors: [],
      boxBorder: ['rgb(255, 0, 0)', '1px', '8px'],
      versionBorder: '0px',
    })
    await page.mouse.wheel(0, 2000)
    expect(await page.evaluate(() => [window.scrollY, document.documentElement.scrollTop])).toEqual([0, 0])
  })
})
