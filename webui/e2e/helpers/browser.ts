// Debian's Chromium, headless, with a fresh profile; never a downloaded browser.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { chromium, type BrowserContext, type ConsoleMessage, type Page } from 'playwright-core'
import { OUTPUT, PAGE_ZONE } from './paths'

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
  close(): Promise<void>
}

export async function launchBrowser(): Promise<Browser> {
  const profile = mkdtempSync(path.join(tmpdir(), 'tarny-e2e-profile-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: FLAGS,
    timezoneId: PAGE_ZONE,
    locale: 'nl-NL',
    viewport: { width: 1280, height: 720 },
  })
  return {
    context,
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
