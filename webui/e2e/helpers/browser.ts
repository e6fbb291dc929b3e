// Debian's Chromium, headless, with a fresh profile; never a downloaded browser.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { chromium, type BrowserContext, type ConsoleMessage, type Page } from 'playwright-core'
import { OUTPUT, PAGE_ZONE, PORT, PUSH_PORT } from './paths'

const CHROMIUM = '/usr/bin/chromium'
// The machine has no way out: without these, Chromium keeps calling home.
const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
]

export interface Browser {
  context: BrowserContext
  /** The profile directory, which only this browser's processes name on their command line. */
  profile: string
  close(): Promise<void>
}

/**
 * A browser whose pages reach the push port of localhost at `serverPort` instead: the page
 * always connects to port 8084 of its host, and a test's server may listen elsewhere.
 * `flags` come on top of the usual ones.
 */
export async function launchBrowser({ serverPort = PORT, flags = [] as string[] } = {}): Promise<Browser> {
  const profile = mkdtempSync(path.join(tmpdir(), 'tarny-e2e-profile-'))
  const redirect = serverPort === PUSH_PORT ? [] : [`--host-resolver-rules=MAP localhost:${PUSH_PORT} 127.0.0.1:${serverPort}`]
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...FLAGS, ...redirect, ...flags],
    timezoneId: PAGE_ZONE,
    locale: 'nl-NL',
    viewport: { width: 1280, height: 720 },
  })
  return {
    context,
    profile,
    async close() {
      await context.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}

/** A new tab that records its console lines. */
export async function openPage(browser: Browser, viewport = { width: 1280, height: 720 }) {
  const page = await browser.context.newPage()
  await page.setViewportSize(viewport)
  const console: ConsoleMessage[] = []
  page.on('console', (m) => console.push(m))
  return { page, console, lines: () => console.map((m) => m.text()) }
}

export async function screenshot(page: Page, name: string): Promise<string> {
  mkdirSync(OUTPUT, { recursive: true })
  const file = path.join(OUTPUT, `${name}.png`)
  await page.screenshot({ path: file })
  return file
}

/** Text of the status line, with its no-break spaces shown as "~". */
export async function statusLine(page: Page): Promise<string> {
  const pieces = await page.locator('.JitterString').allTextContents()
  return pieces.join('').replace(/\u00a0/g, '~')
}

/** The sensor grid's rows 2 to 6 (situation, temperature, humidity, pressure, age), six cell texts each. */
export async function sensorRows(page: Page): Promise<string[][]> {
  const cells = await page.locator('.sens_grid_box').allTextContents()
  return [2, 3, 4, 5, 6].map((r) => cells.slice(2 + (r - 2) * 6, 2 + (r - 1) * 6))
}

/** What leaves its box on the page: elements outside their grid box, texts wider than their cell. */
export async function spills(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = []
    // A text's line box holds the font's whole ascent, descent and line gap, which the big
    // clock digits never fill; texts are judged by their em box instead.
    const within = (a: { left: number; right: number; top: number; bottom: number }, b: DOMRect) =>
      a.left >= b.left - 1 && a.right <= b.right + 1 && a.top >= b.top - 1 && a.bottom <= b.bottom + 1
    const emBox = (el: Element) => {
      const r = document.createRange()
      r.selectNodeContents(el)
      const t = r.getBoundingClientRect()
      const half = parseFloat(getComputedStyle(el).fontSize) / 2
      const mid = (t.top + t.bottom) / 2
      return { left: t.left, right: t.right, top: mid - half, bottom: mid + half }
    }
    const isTextLeaf = (el: Element) => el.children.length === 0 && !['IMG', 'CANVAS'].includes(el.tagName) && !/grid_box/.test(el.className)
    for (const box of Array.from(document.querySelectorAll<HTMLElement>('.css_spa_grid_box'))) {
      if (getComputedStyle(box).display === 'none') continue
      const frame = box.getBoundingClientRect()
      for (const el of Array.from(box.querySelectorAll('*'))) {
        if (!within(isTextLeaf(el) ? emBox(el) : el.getBoundingClientRect(), frame)) out.push(`${el.className || el.tagName} leaves ${box.className}`)
      }
    }
    for (const cell of Array.from(document.querySelectorAll<HTMLElement>('.sens_grid_box, .cal_grid_box'))) {
      if (cell.scrollWidth > cell.clientWidth || cell.scrollHeight > cell.clientHeight) {
        out.push(`"${cell.textContent}" overflows its cell: ${cell.scrollWidth}x${cell.scrollHeight} in ${cell.clientWidth}x${cell.clientHeight}`)
      }
    }
    return out
  })
}

/** Whether the page's radar canvas shows exactly the image of `image` (a data URI). */
export async function showsImage(page: Page, image: string): Promise<boolean> {
  return page.evaluate(async (expected) => {
    const shown = document.querySelector('canvas')
    if (!shown || shown.width === 0) return false
    const bitmap = await createImageBitmap(await (await fetch(expected)).blob())
    if (bitmap.width !== shown.width || bitmap.height !== shown.height) return false
    const reference = new OffscreenCanvas(bitmap.width, bitmap.height).getContext('2d')!
    reference.drawImage(bitmap, 0, 0)
    bitmap.close()
    const want = reference.getImageData(0, 0, shown.width, shown.height).data
    const got = shown.getContext('2d')!.getImageData(0, 0, shown.width, shown.height).data
    return want.every((value, i) => value === got[i])
  }, image)
}

/** Waits until the page's radar canvas shows `image` (a data URI). */
export async function waitForImage(page: Page, image: string, timeoutMs = 8000): Promise<void> {
  const deadline = Date.now() + timeoutMs
  while (!(await showsImage(page, image))) {
    if (Date.now() > deadline) throw new Error('the page did not show the expected image in time')
    await new Promise((resolve) => setTimeout(resolve, 100))
  }
}
