import { describe, expect, test } from 'vitest'
import { formatAge, formatHumidity, formatPressure, formatTemperature } from './format'

describe('formatTemperature', () => {
  test.each([
    [7, '7.0'],
    [21.53, '21.5'],
    [21.25, '21.3'], // an exact tie goes away from zero
    [-21.25, '-21.3'],
    [1.005, '1.0'], // the double below 1.005 is no tie
    [-0.04, '-0.0'],
    [-99, '-99.0'],
    [81, '81.0'],
    [-1, '-1.0'], // real temperatures equal to the marker values
    [-2, '-2.0'],
  ])('%d shows %s', (temp, text) => {
    expect(formatTemperature(temp)).toBe(text)
  })
})

describe('formatHumidity', () => {
  test.each([
    [45.12, 9, '45%/9'],
    [63.5, -3, '64%/-3'],
    [50, 0, '50%/0'],
    [0, -99, '0%/-99'],
    [82, undefined, '82%'],
    [-1, -1, '-1%/-1'],
  ])('%d with dew point %o shows %s', (humi, dewp, text) => {
    expect(formatHumidity(humi, dewp)).toBe(text)
  })
})

describe('formatPressure groups digits the Dutch way', () => {
  test.each([
    [1013.25, '1.013'],
    [998, '998'],
    [0, '0'],
    [1084.6, '1.085'],
    [8003, '8.003'],
    [999.5, '1.000'],
  ])('%d shows %s', (pres, text) => {
    expect(formatPressure(pres)).toBe(text)
  })
})

describe('formatAge', () => {
  test.each([
    [1000 - 12, 1000, '12 s'],
    [1000, 1000, '0 s'],
    [1010, 1000, '0 s'], // a reading from the future
    [0, 1768476600, '1768476600 s'], // a sensor reading without time
  ])('reading time %d at %d shows %s', (time, now, text) => {
    expect(formatAge(time, now)).toBe(text)
  })
})
