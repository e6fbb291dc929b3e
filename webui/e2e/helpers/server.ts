// The real tarny-server executable, started and stopped by the tests.
import { spawn } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { EXAMPLE_CONFIG, PORT, SERVER_BINARY } from './paths'

/** How long a stopped server may take to shut down. */
export const SHUTDOWN_LIMIT_MS = 5000

export interface Exit {
  code: number | null
  signal: NodeJS.Signals | null
  /** From the SIGTERM to the end of the process. */
  ms: number
}

export interface RunningServer {
  port: number
  /** What the server wrote so far, for a failing test to show. */
  output: () => string
  /**
   * Sends SIGTERM and waits for the end; rejects unless the server ends with status 0
   * within SHUTDOWN_LIMIT_MS (it is then killed).
   */
  stop(): Promise<Exit>
}

export interface ServerOptions {
  /** Extra environment, typically the TARNY_* settings of the fakes. */
  env?: Record<string, string>
  config?: string
  port?: number
}

async function answers(port: number): Promise<boolean> {
  try {
    await fetch(`http://127.0.0.1:${port}/`, { signal: AbortSignal.timeout(1000) })
    return true
  } catch {
    return false
  }
}

/** Waits until something answers HTTP on the port, or fails after `ms`. */
async function waitForHttp(port: number, ms = 10_000): Promise<void> {
  const deadline = Date.now() + ms
  while (!(await answers(port))) {
    if (Date.now() > deadline) throw new Error(`nothing answers on port ${port}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}

/** A configuration file like the example one, in another data method. */
export function writeConfig(changes: { external_data_method: string; external_data_url: string }): string {
  const config = { ...JSON.parse(readFileSync(EXAMPLE_CONFIG, 'utf8')), ...changes }
  const file = path.join(mkdtempSync(path.join(tmpdir(), 'tarny-e2e-config-')), 'system-config.json')
  writeFileSync(file, JSON.stringify(config, null, 2))
  return file
}

export async function startServer({ env = {}, config = EXAMPLE_CONFIG, port = PORT }: ServerOptions = {}): Promise<RunningServer> {
  if (!existsSync(SERVER_BINARY)) throw new Error(`${SERVER_BINARY} is missing: run "make build" first`)
  if (await answers(port)) throw new Error(`port ${port} is taken by another process`)
  const child = spawn(SERVER_BINARY, ['-p', String(port), '-c', config], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let output = ''
  child.stdout!.on('data', (d) => (output += d))
  child.stderr!.on('data', (d) => (output += d))
  const exited = new Promise<{ code: number | null; signal: NodeJS.Signals | null }>((resolve) =>
    child.once('exit', (code, signal) => resolve({ code, signal })),
  )
  // Should the test run itself die, the server must not outlive it.
  const killOnExit = () => child.kill('SIGKILL')
  process.once('exit', killOnExit)
  void exited.then(() => process.off('exit', killOnExit))
  const failed = exited.then(() => {
    throw new Error(`tarny-server ended at start:\n${output}`)
  })
  failed.catch(() => {}) // an exit after the start is the tests' own stop
  await Promise.race([waitForHttp(port), failed])
  return {
    port,
    output: () => output,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) {
        throw new Error(`tarny-server had already ended (${child.exitCode ?? child.signalCode}):\n${output}`)
      }
      const sent = Date.now()
      child.kill('SIGTERM')
      let timer: NodeJS.Timeout | undefined
      const late = new Promise<'late'>((resolve) => (timer = setTimeout(() => resolve('late'), SHUTDOWN_LIMIT_MS)))
      const result = await Promise.race([exited, late])
      clearTimeout(timer)
      if (result === 'late') {
        child.kill('SIGKILL')
        await exited
        throw new Error(`tarny-server did not end within ${SHUTDOWN_LIMIT_MS} ms of SIGTERM:\n${output}`)
      }
      const exit = { ...result, ms: Date.now() - sent }
      if (exit.code !== 0) throw new Error(`tarny-server ended with ${exit.code ?? exit.signal} after SIGTERM:\n${output}`)
      return exit
    },
  }
}
