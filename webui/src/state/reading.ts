// Normalised weather readings: the two upstream formats (Open-Meteo forecast, our sensor
// service) turned into one shape with plausible values, error markers and a dew point.
import { roundHalfUp } from '../lib/format'

/** Why a reading holds no values: the forecast service answered with an error. */
export type Marker = 'error' | 'exceeded'

export interface WeatherReading {
  /** When the values hold, whole seconds since the Unix epoch. */
  time: number
  weather: {
    temp: number
    humi: number
    pres: number
    /** Whole degrees; absent on marked readings and on placeholders. */
    dewp?: number
  }
  slug: string
  /**
   * Set only on an error reading, whose temp, humi and pres all hold -1 ('error') or -2
   * ('exceeded'). Carried explicitly so that a real -1.0 °C is never taken for an error.
   */
  marker?: Marker
}

const MARKER_VALUE: Record<Marker, number> = { error: -1, exceeded: -2 }

/**
 * Whether two readings show the same and are as old. Numbers compare with Object.is: a
 * temperature of -0 shows as "-0.0".
 */
export function sameReading(a: WeatherReading, b: WeatherReading): boolean {
  const [x, y] = [a.weather, b.weather]
  return (
    Object.is(a.time, b.time) &&
    a.slug === b.slug &&
    a.marker === b.marker &&
    Object.is(x.temp, y.temp) &&
    Object.is(x.humi, y.humi) &&
    Object.is(x.pres, y.pres) &&
    Object.is(x.dewp, y.dewp)
  )
}

function isNumber(v: unknown): v is number {
  return typeof v === 'number'
}

export function clampTemperature(v: unknown): number {
  return isNumber(v) && v >= -50 && v <= 50 ? v : -99
}

export function clampHumidity(v: unknown): number {
  return isNumber(v) && v >= 0 && v <= 100 ? v : 0
}

export function clampPressure(v: unknown): number {
  return isNumber(v) && v >= 915 && v <= 1085 ? v : 0
}

/** Magnus formula (17.27, 237.7 °C); whole degrees, or -99 without a usable humidity. */
export function dewPoint(temp: number, humi: number): number {
  if (!(humi > 0 && humi <= 100)) return -99
  const g = (17.27 * temp) / (237.7 + temp) + Math.log(humi / 100)
  return roundHalfUp((237.7 * g) / (17.27 - g))
}

/** A member of a parsed JSON value; undefined when absent, null or not an object's own. */
export function member(value: unknown, key: string): unknown {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return undefined
  return Object.hasOwn(value, key) ? ((value as Record<string, unknown>)[key] ?? undefined) : undefined
}

/** JSON's falsy values do not count as present. */
export function isCarried(v: unknown): boolean {
  return v !== undefined && v !== null && v !== false && v !== 0 && v !== ''
}

/** A forecast's local date-time in seconds; the current second where it is unusable. */
function forecastTime(text: unknown, nowMs: number): number {
  const ms = typeof text === 'string' ? Date.parse(text) : NaN
  return roundHalfUp((Number.isFinite(ms) && ms !== 0 ? ms : nowMs) / 1000)
}

export function normaliseForecast(value: unknown, slug: string): WeatherReading {
  const nowMs = Date.now()
  if (isCarried(member(value, 'error'))) {
    const reason = member(value, 'reason')
    const marker: Marker = typeof reason === 'string' && reason.includes('exceeded') ? 'exceeded' : 'error'
    const m = MARKER_VALUE[marker]
    return { time: roundHalfUp(nowMs / 1000), weather: { temp: m, humi: m, pres: m }, slug, marker }
  }
  const current = member(value, 'current')
  return {
    time: forecastTime(member(current, 'time'), nowMs),
    weather: {
      temp: clampTemperature(member(current, 'temperature_2m') ?? -99),
      humi: clampHumidity(member(current, 'relative_humidity_2m') ?? 0),
      pres: clampPressure(member(current, 'surface_pressure') ?? 0),
      dewp: roundHalfUp(clampTemperature(member(current, 'dew_point_2m') ?? -99)),
    },
    slug,
  }
}

/** Hundredths to units; anything but a number stays out of every range. */
function hundredths(v: unknown, missing: number): number {
  const n = v ?? missing
  return isNumber(n) ? n / 100 : NaN
}

export function normaliseSensor(value: unknown, slug: string): WeatherReading {
  const data = member(value, 'sensor_data')
  const temp = clampTemperature(hundredths(member(data, 'temp'), -9900))
  const humi = clampHumidity(hundredths(member(data, 'humi'), 0))
  const pres = clampPressure(hundredths(member(data, 'pres'), 0))
  const time = member(data, 'time')
  return {
    time: isNumber(time) && Number.isFinite(time) ? time : 0,
    weather: { temp, humi, pres, dewp: dewPoint(temp, humi) },
    slug,
  }
}
