// What the dashboard costs the browser to keep running, against a reference page that
// receives the same messages and does the least a page can with them: parse each one and
// show the time. The real server feeds both from fake services on loopback, so the full
// state with its radar image flows as on a kiosk. Chromium's own counters (CDP
// Performance.getMetrics) are read at the start and the end of a window on each page, and a
// trace of a shorter window counts the painted frames. Not part of `make test`: the figures
// depend on the machine, and nothing here is judged by them.
//
//   npm run bench:page                         3 runs of 30 s on each page
//   TARNY_PAGE_COST_SECONDS=5 TARNY_PAGE_COST_RUNS=1 npm run bench:page
//
// TARNY_PAGE_COST_CLOCK=wall reports durations in wall time instead of the renderer main
// thread's CPU time, which other work on a busy machine does not inflate.
// TARNY_PAGE_COST_PAGE=<folder of a built page> measures that build of the dashboard, served
// from the folder on the server's own origin, without building it into the server.
// TARNY_PAGE_COST_TRACES=<folder> keeps each run's trace there (<page>-<run>.json), for
// Chromium's performance panel or a count of where the main thread's time goes.
// The table goes to standard output and to build-bench/page-cost.md.
import { mkdirSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { afterAll, beforeAll, expect, test } from 'vitest'
import type { CDPSession, Page } from 'playwright-core'
import { launchBrowser, openPage, type Browser } from './helpers/browser'
import { REPO } from './helpers/paths'
import { startServer, type RunningServer } from './helpers/server'
import { startUpstream, unusedPort, type Upstream } from './helpers/upstream'

const SECONDS = Number(process.env.TARNY_PAGE_COST_SECONDS ?? 30)
const RUNS = Number(process.env.TARNY_PAGE_COST_RUNS ?? 3)
const WALL_CLOCK = process.env.TARNY_PAGE_COST_CLOCK === 'wall'
const PAGE_FOLDER = process.env.TARNY_PAGE_COST_PAGE
const TRACE_FOLDER = process.env.TARNY_PAGE_COST_TRACES
/** After the full state has arrived: one more full-state push, and the start-up work is over. */
const SETTLE_SECONDS = 6
/** Tracing costs the page something itself, so the paints are counted in a window of their own. */
const TRACE_SECONDS = Math.min(10, SECONDS)
const VIEWPORT = { width: 1920, height: 1080 }
const TABLE = path.join(REPO, 'build-bench/page-cost.md')

/** The least a page can do with the messages: the same socket, every text parsed, the time shown. */
const REFERENCE_PAGE = `<!doctype html>
<html>
  <head>
    <meta charset="UTF-8" />
    <title>reference</title>
    <style>
      html, body { height: 100%; margin: 0; background: #000; color: #fff; font-family: monospace; }
      #time { font-size: 12vw; }
    </style>
  </head>
  <body>
    <span id="time"></span>
    <script>
      const time = document.getElementById('time')
      const socket = new WebSocket('ws://' + location.hostname + ':8084/ws')
      socket.onmessage = (event) => {
        const msg = JSON.parse(event.data)
        if (typeof msg.time === 'number') time.textContent = new Date(msg.time * 1000).toLocaleTimeString('nl-NL')
        if (msg.buienradar) window.radarSeen = true
      }
    </script>
  </body>
</html>`

interface PageKind {
  name: string
  path: string
  /** Resolves once the page shows the full state, radar image included. */
  ready(page: Page): Promise<void>
}

const PAGES: PageKind[] = [
  {
    name: 'dashboard',
    path: '/',
    async ready(page) {
      // The accuracy comes with a full-state push; the fake radar image is 480 px wide, the
      // placeholder 400. Reading the canvas back would change how Chromium keeps it.
      await page.waitForFunction(
        () => document.querySelector('.css_spa_grid_box_date')?.textContent?.includes('14 ms') && document.querySelector('canvas')?.width === 480,
        null,
        { timeout: 15_000 },
      )
    },
  },
  {
    name: 'reference',
    path: '/reference.html',
    async ready(page) {
      await page.waitForFunction(() => (window as unknown as { radarSeen?: boolean }).radarSeen === true, null, { timeout: 15_000 })
    },
  },
]

/** Per second of the window: the counters' increase, durations in milliseconds. */
interface Figures {
  task: number
  script: number
  layouts: number
  styleRecalcs: number
  layout: number
  styleRecalc: number
  paintedFrames: number
}

const COLUMNS: { key: keyof Figures; heading: string; digits: number }[] = [
  { key: 'task', heading: 'task ms/s', digits: 2 },
  { key: 'script', heading: 'script ms/s', digits: 2 },
  { key: 'layouts', heading: 'layouts/s', digits: 2 },
  { key: 'styleRecalcs', heading: 'style recalcs/s', digits: 2 },
  { key: 'layout', heading: 'layout ms/s', digits: 3 },
  { key: 'styleRecalc', heading: 'style ms/s', digits: 3 },
  { key: 'paintedFrames', heading: 'painted frames/s', digits: 2 },
]

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms))

async function metrics(cdp: CDPSession): Promise<Record<string, number>> {
  const { metrics: list } = await cdp.send('Performance.getMetrics')
  return Object.fromEntries(list.map((m) => [m.name, m.value]))
}

/** The counters' increase over `SECONDS`, per second. */
async function measureWindow(cdp: CDPSession): Promise<Omit<Figures, 'paintedFrames'>> {
  const start = await metrics(cdp)
  await sleep(SECONDS * 1000)
  const end = await metrics(cdp)
  const seconds = end.Timestamp! - start.Timestamp!
  const rate = (name: string, scale = 1) => ((end[name]! - start[name]!) * scale) / seconds
  return {
    task: rate('TaskDuration', 1000),
    script: rate('ScriptDuration', 1000),
    layouts: rate('LayoutCount'),
    styleRecalcs: rate('RecalcStyleCount'),
    layout: rate('LayoutDuration', 1000),
    styleRecalc: rate('RecalcStyleDuration', 1000),
  }
}

/**
 * Painted frames per second, from a trace of `TRACE_SECONDS`. A frame paints each of its
 * layers in an event of its own, all within a few milliseconds; frames are 16 ms apart or more.
 */
async function paintedFrameRate(cdp: CDPSession, label: string): Promise<number> {
  const events: { name?: unknown; ph?: unknown; ts?: unknown }[] = []
  cdp.on('Tracing.dataCollected', ({ value }) => events.push(...value))
  const complete = new Promise<void>((resolve) => cdp.once('Tracing.tracingComplete', () => resolve()))
  await cdp.send('Tracing.start', { categories: 'devtools.timeline', transferMode: 'ReportEvents' })
  await sleep(TRACE_SECONDS * 1000)
  await cdp.send('Tracing.end')
  await complete
  // Trace times are in microseconds.
  if (TRACE_FOLDER) writeFileSync(path.join(TRACE_FOLDER, `${label}.json`), JSON.stringify({ traceEvents: events }))
  const starts = events.filter((e) => e.name === 'Paint' && e.ph === 'X').map((e) => Number(e.ts))
  starts.sort((a, b) => a - b)
  return starts.filter((ts, i) => i === 0 || ts - starts[i - 1]! > 16_000).length / TRACE_SECONDS
}

/** Serves the dashboard from PAGE_FOLDER instead of the server's own files; the socket stays the server's. */
async function servePageFolder(page: Page, origin: string, folder: string) {
  await page.route(`${origin}/**`, (route) => {
    const { pathname } = new URL(route.request().url())
    // Playwright gives each file the content type of its extension.
    return route.fulfill({ path: path.join(folder, path.normalize(pathname === '/' ? '/index.html' : pathname)) })
  })
}

async function measure(kind: PageKind, run: number): Promise<Figures> {
  const origin = `http://localhost:${server.port}`
  const { page } = await openPage(browser, VIEWPORT)
  const errors: Error[] = []
  page.on('pageerror', (e) => errors.push(e))
  if (PAGE_FOLDER) await servePageFolder(page, origin, PAGE_FOLDER)
  // The reference page comes from the server's own origin, whose socket accepts it.
  await page.route(`${origin}/reference.html`, (route) => route.fulfill({ contentType: 'text/html; charset=utf-8', body: REFERENCE_PAGE }))
  const cdp = await page.context().newCDPSession(page)
  await cdp.send('Performance.enable', { timeDomain: WALL_CLOCK ? 'timeTicks' : 'threadTicks' })
  await page.goto(`${origin}${kind.path}`)
  await kind.ready(page)
  await sleep(SETTLE_SECONDS * 1000)
  const figures = { ...(await measureWindow(cdp)), paintedFrames: await paintedFrameRate(cdp, `${kind.name}-${run + 1}`) }
  await page.close()
  expect(errors).toEqual([])
  return figures
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b)
  const mid = sorted.length >> 1
  return sorted.length % 2 ? sorted[mid]! : (sorted[mid - 1]! + sorted[mid]!) / 2
}

function medians(runs: Figures[]): Figures {
  return Object.fromEntries(COLUMNS.map(({ key }) => [key, median(runs.map((r) => r[key]))])) as unknown as Figures
}

function table(results: Map<string, Figures[]>): string {
  const row = (cells: string[]) => `| ${cells.join(' | ')} |`
  const figures = (f: Figures) => COLUMNS.map(({ key, digits }) => f[key].toFixed(digits))
  const lines = [row(['page', 'run', ...COLUMNS.map((c) => c.heading)]), row(Array(COLUMNS.length + 2).fill('---'))]
  for (const [name, runs] of results) {
    runs.forEach((f, i) => lines.push(row([name, String(i + 1), ...figures(f)])))
    lines.push(row([name, '**median**', ...figures(medians(runs)).map((t) => `**${t}**`)]))
  }
  const [dashboard, reference] = PAGES.map((p) => medians(results.get(p.name)!))
  const ratio = (key: keyof Figures) => (reference![key] > 0 ? `${(dashboard![key] / reference![key]).toFixed(2)}×` : '–')
  lines.push(row(['dashboard / reference', 'medians', ...COLUMNS.map(({ key }) => ratio(key))]))
  const clock = WALL_CLOCK ? 'wall time' : "CPU time of the renderer's main thread"
  return [
    `Page cost at ${VIEWPORT.width} × ${VIEWPORT.height}, ${RUNS} runs of ${SECONDS} s per page, per second of the window; durations in ${clock}; painted frames from ${TRACE_SECONDS} s traced after each run.` +
      (PAGE_FOLDER ? ` Dashboard served from ${PAGE_FOLDER}.` : ''),
    '',
    ...lines,
    '',
  ].join('\n')
}

let upstream: Upstream
let server: RunningServer
let browser: Browser

beforeAll(async () => {
  upstream = await startUpstream()
  server = await startServer({ env: upstream.env, port: await unusedPort() })
  // A page that a route fulfils has no address of its own, and Chromium would keep its
  // socket from reaching loopback.
  browser = await launchBrowser({ serverPort: server.port, flags: ['--disable-features=LocalNetworkAccessChecks'] })
})
afterAll(async () => {
  await browser?.close()
  await server?.stop()
  await upstream?.close()
})

test(`the page's own cost: ${RUNS} × ${SECONDS} s on the dashboard and on the reference page`, { timeout: RUNS * PAGES.length * (SECONDS + TRACE_SECONDS + 60) * 1000 }, async () => {
  const results = new Map<string, Figures[]>(PAGES.map((p) => [p.name, []]))
  // The pages take turns, so a machine that gets busier meanwhile weighs on both alike.
  for (let run = 0; run < RUNS; run++) {
    for (const kind of PAGES) results.get(kind.name)!.push(await measure(kind, run))
  }
  const text = table(results)
  mkdirSync(path.dirname(TABLE), { recursive: true })
  writeFileSync(TABLE, text)
  console.log(text)
  // Both pages kept their clock going: a window without work measured nothing.
  for (const runs of results.values()) for (const f of runs) expect(f.layouts).toBeGreaterThan(0)
})
