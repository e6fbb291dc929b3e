// Node reads TZ afresh whenever it is assigned, so a test can move the "browser" between zones.
export function withTimeZone<T>(zone: string, run: () => T): T {
  const saved = process.env.TZ
  process.env.TZ = zone
  try {
    return run()
  } finally {
    process.env.TZ = saved
  }
}

/** Seconds since the epoch of a wall-clock time in the current zone. */
export function localEpoch(year: number, month: number, day: number, h = 0, m = 0, s = 0): number {
  return new Date(year, month - 1, day, h, m, s).getTime() / 1000
}
