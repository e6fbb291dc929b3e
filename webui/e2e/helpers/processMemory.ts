// Memory of a browser's renderer processes, read from /proc (Linux).
import { readdirSync, readFileSync } from 'node:fs'

function read(file: string): string | undefined {
  try {
    return readFileSync(file, 'latin1')
  } catch {
    return undefined // the process ended meanwhile
  }
}

function parentOf(pid: number): number | undefined {
  const stat = read(`/proc/${pid}/stat`)
  // The command name is in parentheses and may hold spaces: fields resume after the last ")".
  const fields = stat?.slice(stat.lastIndexOf(')') + 2).split(' ')
  return fields ? Number(fields[1]) : undefined
}

function commandLine(pid: number): string {
  return (read(`/proc/${pid}/cmdline`) ?? '').replaceAll('\0', ' ')
}

/** Whether `pid` or one of its ancestors was started with `marker` on its command line. */
function descendsFrom(pid: number, marker: string): boolean {
  for (let p: number | undefined = pid; p !== undefined && p > 1; p = parentOf(p)) {
    if (commandLine(p).includes(marker)) return true
  }
  return false
}

/** Process ids of the renderers of the browser whose command line holds `marker`. */
export function rendererPids(marker: string): number[] {
  return readdirSync('/proc')
    .filter((name) => /^\d+$/.test(name))
    .map(Number)
    .filter((pid) => commandLine(pid).includes('--type=renderer') && descendsFrom(pid, marker))
}

/**
 * The memory a process holds for itself in bytes: its anonymous and shared-memory pages, each
 * shared page counted in proportion to its users (Pss_Anon + Pss_Shmem). Mapped program files
 * are left out: their share moves as other processes map the same libraries. 0 when gone.
 */
export function ownMemoryBytes(pid: number): number {
  const rollup = read(`/proc/${pid}/smaps_rollup`) ?? ''
  const kilobytes = (field: string) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(rollup)?.[1] ?? 0)
  return (kilobytes('Pss_Anon') + kilobytes('Pss_Shmem')) * 1024
}
