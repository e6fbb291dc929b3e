// Texts of the sensor grid's value cells, and the page's one rounding rule.

/** Halves go toward positive infinity: 2.5 → 3, -2.5 → -2. */
export const roundHalfUp = Math.round

const dutchInteger = new Intl.NumberFormat('nl-NL', { maximumFractionDigits: 0 })

/** One decimal, ties away from zero on the exact double, "-0.0" kept: what toFixed does. */
export function formatTemperature(temp: number): string {
  return temp.toFixed(1)
}

/** "45%/9"; the dew point only where the reading has one. */
export function formatHumidity(humi: number, dewp: number | undefined): string {
  const text = `${roundHalfUp(humi)}%`
  return dewp === undefined ? text : `${text}/${dewp}`
}

/** Whole hectopascals with Dutch digit grouping: "1.013". */
export function formatPressure(pres: number): string {
  return dutchInteger.format(roundHalfUp(pres))
}

/** Seconds since the reading, never below zero: "12 s". */
export function formatAge(time: number, now: number): string {
  return `${Math.max(0, now - time)} s`
}
