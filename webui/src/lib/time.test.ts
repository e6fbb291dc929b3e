import { describe, expect, test } from 'vitest'
import { withTimeZone, localEpoch } from '../testing/timeZone'
import { clockText, dateText, isSameLocalDay, zeroPad } from './time'

describe('zeroPad', () => {
  test.each([
    ['7', 2, '07'],
    ['12', 2, '12'],
    ['123', 2, '23'],
    ['', 2, '00'],
    ['5', 8, '000005'], // never more than five zeros
    ['5', 0, ''],
  ])('(%o, %d) gives %o', (text, width, expected) => {
    expect(zeroPad(text, width)).toBe(expected)
  })
})

describe('clock and date texts in UTC', () => {
  test('the epoch shows midnight on a Thursday', () => {
    withTimeZone('UTC', () => {
      expect(clockText(0)).toBe('00:00:00')
      expect(dateText(0)).toBe('Do/01-jan-1970')
    })
  })
})

describe('clock and date texts in local time', () => {
  test.each([
    [[2026, 1, 5, 9, 5, 7], '09:05:07'],
    [[2026, 3, 29, 23, 59, 59], '23:59:59'],
    [[2026, 7, 1, 0, 0, 0], '00:00:00'],
    [[2026, 7, 1, 12, 30, 0], '12:30:00'],
  ])('%o shows %s', (t, text) => {
    const [y, mo, d, h, mi, s] = t as [number, number, number, number, number, number]
    expect(clockText(localEpoch(y, mo, d, h, mi, s))).toBe(text)
  })

  // 5 to 11 January 2026 run from Monday to Sunday.
  test.each([
    [5, 'Ma/05-jan-2026'],
    [6, 'Di/06-jan-2026'],
    [7, 'Wo/07-jan-2026'],
    [8, 'Do/08-jan-2026'],
    [9, 'Vr/09-jan-2026'],
    [10, 'Za/10-jan-2026'],
    [11, 'Zo/11-jan-2026'],
  ])('weekday of %d January', (day, text) => {
    expect(dateText(localEpoch(2026, 1, day, 12))).toBe(text)
  })

  test.each([
    [1, 'jan'], [2, 'feb'], [3, 'mrt'], [4, 'apr'], [5, 'mei'], [6, 'jun'],
    [7, 'jul'], [8, 'aug'], [9, 'sep'], [10, 'okt'], [11, 'nov'], [12, 'dec'],
  ])('month %d is %s', (month, abbr) => {
    expect(dateText(localEpoch(2027, month, 15, 12)).slice(3)).toBe(`15-${abbr}-2027`)
  })

  test('the date follows the browser zone, not UTC', () => {
    const t = Date.UTC(2026, 0, 4, 23, 30) / 1000
    expect(withTimeZone('UTC', () => dateText(t))).toBe('Zo/04-jan-2026')
    expect(withTimeZone('Europe/Amsterdam', () => dateText(t))).toBe('Ma/05-jan-2026')
  })
})

describe('local days', () => {
  test('a day is a local matter', () => {
    const utcMidnight = Date.UTC(2026, 0, 5) / 1000
    expect(withTimeZone('UTC', () => isSameLocalDay(utcMidnight, utcMidnight - 1))).toBe(false)
    expect(withTimeZone('Europe/Amsterdam', () => isSameLocalDay(utcMidnight, utcMidnight - 1))).toBe(true)
  })

  test('same local day', () => {
    expect(isSameLocalDay(localEpoch(2026, 1, 5, 0, 0, 0), localEpoch(2026, 1, 5, 23, 59, 59))).toBe(true)
    expect(isSameLocalDay(localEpoch(2026, 1, 5, 23, 59, 59), localEpoch(2026, 1, 6, 0, 0, 0))).toBe(false)
    expect(isSameLocalDay(localEpoch(2026, 1, 5), localEpoch(2026, 2, 5))).toBe(false)
    expect(isSameLocalDay(localEpoch(2026, 1, 5), localEpoch(2027, 1, 5))).toBe(false)
  })
})
