// The real tarny-server executable, started and stopped by the tests.
import { execSync, spawn, type ChildProcess } from 'node:child_process'
import { existsSync, mkdirSync, writeFileSync } from 'node:fs'
import path from 'node:path'
import { EXAMPLE_CONFIG, OUTPUT, PORT, SERVER_BINARY } from './paths'

export interface RunningServer {
  process: ChildProcess
  output: () => string
  stop(): Promise<void>
}

/** Waits until something answers HTTP on the port, or fails after `ms`. */
export async function waitForHttp(port: number, ms = 10_000): Promise<void> {
  const deadline = Date.now() + ms
  for (;;) {
    try {
      await fetch(`http://127.0.0.1:${port}/api/data`, { signal: AbortSignal.timeout(1000) })
      return
    } catch (err) {
      if (Date.now() > deadline) throw new Error(`nothing answers on port ${port}: ${String(err)}`)
      await new Promise((r) => setTimeout(r, 50))
    }
  }
}

export async function startServer(env: Record<string, string> = {}, config = EXAMPLE_CONFIG): Promise<RunningServer> {
  if (!existsSync(SERVER_BINARY)) throw new Error(`${SERVER_BINARY} is missing: run "make build" first`)
  const child = spawn(SERVER_BINARY, ['-p', String(PORT), '-c', config], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let output = ''
  child.stdout!.on('data', (d) => (output += d))
  child.stderr!.on('data', (d) => (output += d))
  const exited = new Promise<void>((resolve) => child.once('exit', () => resolve()))
  const failed = exited.then(() => {
    throw new Error(`tarny-server ended at start:\n${output}`)
  })
  failed.catch(() => {}) // an exit after the start is the tests' own stop
  await Promise.race([waitForHttp(PORT), failed])
  return {
    process: child,
    output: () => output,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM')
      // The server promises to be gone within 5 s of SIGTERM; if not, keep its threads'
      // stacks for whoever looks into it.
      let hung = false
      const late = setTimeout(() => {
        hung = true
        mkdirSync(OUTPUT, { recursive: true })
        let stacks = ''
        try {
          stacks = execSync(`gdb -p ${child.pid} -batch -ex "thread apply all bt" 2>&1`, { timeout: 20_000 }).toString()
        } catch (err) {
          stacks = String(err)
        }
        writeFileSync(path.join(OUTPUT, 'server-hang.txt'), `${stacks}\n---- output ----\n${output}`)
        child.kill('SIGKILL')
      }, 8000)
      await exited
      clearTimeout(late)
      if (hung) throw new Error('tarny-server did not stop within 8 s of SIGTERM (see e2e-output/server-hang.txt)')
    },
  }
}
