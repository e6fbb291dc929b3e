// Texts of the sensor grid's cells. Only a marked reading prints "!" (service error) or "+"
// (the service's limit exceeded); its values are never shown.
import { roundHalfUp, type Marker } from './reading'

const MARK: Record<Marker, string> = { error: '!', exceeded: '+' }

const dutchInteger = new Intl.NumberFormat('nl-NL', { maximumFractionDigits: 0 })

/** One decimal, ties away from zero on the exact double, "-0.0" kept: what toFixed does. */
export function formatTemperature(temp: number, marker?: Marker): string {
  return marker ? MARK[marker] : temp.toFixed(1)
}

/** "45%/9"; the dew point only where the reading has one. */
export function formatHumidity(humi: number, dewp: number | undefined, marker?: Marker): string {
  if (marker) return MARK[marker]
  const text = `${roundHalfUp(humi)}%`
  return dewp === undefined ? text : `${text}/${dewp}`
}

/** Whole hectopascals with Dutch digit grouping: "1.013". */
export function formatPressure(pres: number, marker?: Marker): string {
  return marker ? MARK[marker] : dutchInteger.format(roundHalfUp(pres))
}

/** Seconds since the reading, never below zero: "12 s". */
export function formatAge(time: number, now: number): string {
  return `${Math.max(0, now - time)} s`
}
