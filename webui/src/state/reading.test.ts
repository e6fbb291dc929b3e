import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest'
import { clampHumidity, clampPressure, clampTemperature, dewPoint, normaliseForecast, normaliseSensor } from './reading'

const NOW_MS = Date.UTC(2026, 0, 15, 11, 30, 0, 600) // rounds to the next second
const NOW_S = Math.round(NOW_MS / 1000)

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] })
  vi.setSystemTime(NOW_MS)
})
afterEach(() => {
  vi.useRealTimers()
})

describe('clamps keep both bounds and replace everything else', () => {
  test.each([
    [clampTemperature, -50, -50],
    [clampTemperature, 50, 50],
    [clampTemperature, -50.01, -99],
    [clampTemperature, 50.1, -99],
    [clampTemperature, '20', -99],
    [clampTemperature, NaN, -99],
    [clampTemperature, null, -99],
    [clampHumidity, 0, 0],
    [clampHumidity, 100, 100],
    [clampHumidity, 100.01, 0],
    [clampHumidity, -0.5, 0],
    [clampHumidity, true, 0],
    [clampPressure, 915, 915],
    [clampPressure, 1085, 1085],
    [clampPressure, 914.9, 0],
    [clampPressure, 1085.01, 0],
    [clampPressure, {}, 0],
  ])('%o(%o) = %o', (clamp, input, expected) => {
    expect(clamp(input)).toBe(expected)
  })
})

describe('dewPoint', () => {
  test.each([
    [20, 50, 9], // 9.25
    [-5, 80, -8], // -7.91
    [10, 100, 10],
    [21.53, 45.12, 9],
    [25, 0, -99],
    [25, 101, -99],
    [25, -3, -99],
    [-99, 50, -102],
    [0, 100, 0],
  ])('temperature %d, humidity %d gives %d', (temp, humi, expected) => {
    expect(dewPoint(temp, humi)).toBe(expected)
  })
})

describe('normaliseSensor', () => {
  const read = (value: unknown) => normaliseSensor(value, 'vorn_binnen')

  test('turns hundredths into units and computes the dew point', () => {
    expect(read({ sensor_data: { temp: 2153, humi: 4512, pres: 101325, time: 1767225600 } })).toEqual({
      time: 1767225600,
      weather: { temp: 21.53, humi: 45.12, pres: 1013.25, dewp: 9 },
      slug: 'vorn_binnen',
    })
  })

  test.each([
    ['temp', 5000, 'temp', 50],
    ['temp', -5000, 'temp', -50],
    ['temp', 5001, 'temp', -99],
    ['temp', -100, 'temp', -1], // a real -1 °C, not a marker
    ['humi', 10000, 'humi', 100],
    ['humi', 10001, 'humi', 0],
    ['pres', 91500, 'pres', 915],
    ['pres', 108500, 'pres', 1085],
    ['pres', 91499, 'pres', 0],
    ['pres', 108501, 'pres', 0],
    ['pres', '101325', 'pres', 0],
  ])('sensor %s %o gives %s %o', (key, raw, out, expected) => {
    const reading = read({ sensor_data: { temp: 1000, humi: 5000, pres: 100000, time: 5, [key]: raw } })
    expect(reading.weather[out as 'temp' | 'humi' | 'pres']).toBe(expected)
    expect(reading.marker).toBeUndefined()
  })

  test.each([
    ['no sensor_data', { other: 1 }],
    ['an empty record', {}],
    ['null members', { sensor_data: { temp: null, humi: null, pres: null, time: null } }],
    ['a text', 'oops'],
    ['a number', 42],
    ['an array', [1, 2]],
    ['a sensor_data that is not a record', { sensor_data: 'x' }],
  ])('%s gives the default reading', (_, value) => {
    expect(read(value)).toEqual({ time: 0, weather: { temp: -99, humi: 0, pres: 0, dewp: -99 }, slug: 'vorn_binnen' })
  })

  test('a dry reading has no dew point; a missing temperature still gives one', () => {
    expect(read({ sensor_data: { temp: 2000, humi: 0 } }).weather.dewp).toBe(-99)
    expect(read({ sensor_data: { humi: 5000 } }).weather).toEqual({ temp: -99, humi: 50, pres: 0, dewp: -102 })
  })
})

describe('normaliseForecast', () => {
  const read = (value: unknown) => normaliseForecast(value, 'oak7_buiten')
  const current = (c: Record<string, unknown>) => ({
    current: { time: '2026-01-15T12:00', temperature_2m: 7.3, relative_humidity_2m: 81, surface_pressure: 1012.4, dew_point_2m: 4.2, ...c },
  })

  test('reads current values and the local time of the reading', () => {
    expect(read(current({}))).toEqual({
      time: new Date(2026, 0, 15, 12, 0).getTime() / 1000,
      weather: { temp: 7.3, humi: 81, pres: 1012.4, dewp: 4 },
      slug: 'oak7_buiten',
    })
  })

  test.each([
    ['reason with "exceeded"', { error: true, reason: 'Daily API request limit exceeded' }, 'exceeded', -2],
    ['another reason', { error: true, reason: 'Latitude must be in range' }, 'error', -1],
    ['no reason', { error: true }, 'error', -1],
    ['"Exceeded" in another case', { error: true, reason: 'Exceeded' }, 'error', -1],
    ['a reason that is not a text', { error: 1, reason: ['exceeded'] }, 'error', -1],
  ])('an error answer with %s is a marked reading', (_, value, marker, m) => {
    expect(read(value)).toEqual({ time: NOW_S, weather: { temp: m, humi: m, pres: m }, slug: 'oak7_buiten', marker })
  })

  test.each([false, null, 0, ''])('an error member %o is no error', (error) => {
    const reading = read({ error, ...current({}) })
    expect(reading.marker).toBeUndefined()
    expect(reading.weather.temp).toBe(7.3)
  })

  test('a real -1.0 °C is a reading, not a marker', () => {
    const reading = read(current({ temperature_2m: -1, dew_point_2m: -2 }))
    expect(reading.weather).toMatchObject({ temp: -1, dewp: -2 })
    expect(reading.marker).toBeUndefined()
  })

  test.each([
    [{ dew_point_2m: -2.5 }, 'dewp', -2],
    [{ dew_point_2m: 2.5 }, 'dewp', 3],
    [{ dew_point_2m: 55 }, 'dewp', -99],
    [{ dew_point_2m: undefined }, 'dewp', -99],
    [{ temperature_2m: 50 }, 'temp', 50],
    [{ temperature_2m: 50.1 }, 'temp', -99],
    [{ temperature_2m: null }, 'temp', -99],
    [{ relative_humidity_2m: 100.5 }, 'humi', 0],
    [{ surface_pressure: 914.9 }, 'pres', 0],
    [{ surface_pressure: '1012' }, 'pres', 0],
  ])('%o gives %s %o', (patch, key, expected) => {
    expect(read(current(patch)).weather[key as 'temp']).toBe(expected)
  })

  test.each([
    ['missing', undefined, NOW_S],
    ['unreadable', 'yesterday', NOW_S],
    ['the epoch itself', '1970-01-01T00:00Z', NOW_S],
    ['not a text', 1768476600, NOW_S],
    ['with a zone offset', '2026-01-15T12:00:00+05:00', Date.UTC(2026, 0, 15, 7) / 1000],
    ['with seconds to round', '2026-01-15T12:00:00.5Z', Date.UTC(2026, 0, 15, 12, 0, 1) / 1000],
  ])('a forecast time that is %s', (_, time, expected) => {
    expect(read(current({ time })).time).toBe(expected)
  })

  test.each([
    ['no current', { latitude: 52 }],
    ['a current that is not a record', { current: 7 }],
    ['not a record at all', 'text'],
  ])('%s gives the defaults at the current second', (_, value) => {
    expect(read(value)).toEqual({ time: NOW_S, weather: { temp: -99, humi: 0, pres: 0, dewp: -99 }, slug: 'oak7_buiten' })
  })
})
