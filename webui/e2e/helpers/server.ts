// The real tarny-server executable, started and stopped by the tests.
import { spawn } from 'node:child_process'
import { existsSync } from 'node:fs'
import { EXAMPLE_CONFIG, PORT, SERVER_BINARY } from './paths'

export interface RunningServer {
  /** What the server wrote so far, for a failing test to show. */
  output: () => string
  stop(): Promise<void>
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

export async function startServer(env: Record<string, string> = {}, config = EXAMPLE_CONFIG): Promise<RunningServer> {
  if (!existsSync(SERVER_BINARY)) throw new Error(`${SERVER_BINARY} is missing: run "make build" first`)
  if (await answers(PORT)) throw new Error(`port ${PORT} is taken by another process`)
  const child = spawn(SERVER_BINARY, ['-p', String(PORT), '-c', config], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let output = ''
  child.stdout!.on('data', (d) => (output += d))
  child.stderr!.on('data', (d) => (output += d))
  const exited = new Promise<void>((resolve) => child.once('exit', () => resolve()))
  // Should the test run itself die, the server must not outlive it.
  const killOnExit = () => child.kill('SIGKILL')
  process.once('exit', killOnExit)
  exited.then(() => process.off('exit', killOnExit))
  const failed = exited.then(() => {
    throw new Error(`tarny-server ended at start:\n${output}`)
  })
  failed.catch(() => {}) // an exit after the start is the tests' own stop
  await Promise.race([waitForHttp(PORT), failed])
  return {
    output: () => output,
    // SIGKILL: for the page a killed server is gone like a stopped one, and the server's
    // own graceful shutdown is its process tests' business.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL')
      await exited
    },
  }
}
