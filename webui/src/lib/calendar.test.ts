import { describe, expect, test } from 'vitest'
import { withTimeZone } from '../testing/timeZone'
import { buildMonthCells, calendarGrid, daysInMonth, isoWeekNumber, positiveMod } from './calendar'

const day = (y: number, m: number, d: number, h = 12) => new Date(y, m - 1, d, h)

test.each([
  [7, 3, 1],
  [-1, 12, 11],
  [-13, 12, 11],
  [24, 12, 0],
])('positiveMod(%d, %d) = %d', (a, m, r) => {
  expect(positiveMod(a, m)).toBe(r)
})

describe('daysInMonth', () => {
  test.each([
    [2, 2000, 29],
    [2, 2024, 29],
    [2, 2100, 28],
    [2, 2026, 28],
    [4, 2026, 30],
    [1, 2026, 31],
    [7, 2026, 31],
    [8, 2026, 31],
    [9, 2026, 30],
    [11, 2026, 30],
    [12, 2026, 31],
    [0, 2026, 0],
    [13, 2026, 0],
    [1, 3000, 0],
    [1, 0, 0],
  ])('(%d, %d) gives %d', (month, year, days) => {
    expect(daysInMonth(month, year)).toBe(days)
  })
})

describe('isoWeekNumber across year ends and clock changes', () => {
  test.each([
    [[2019, 12, 30], 1], // Monday of week 1 of 2020
    [[2020, 1, 1], 1],
    [[2020, 12, 31], 53],
    [[2021, 1, 3], 53], // Sunday still in week 53 of 2020
    [[2021, 1, 4], 1],
    [[2021, 12, 31], 52],
    [[2022, 1, 2], 52],
    [[2022, 1, 3], 1],
    [[2025, 12, 29], 1],
    [[2026, 1, 1], 1],
    [[2026, 3, 29], 13], // clocks go forward
    [[2026, 3, 30], 14],
    [[2026, 10, 25], 43], // clocks go back
    [[2026, 12, 28], 53],
    [[2026, 12, 31], 53],
    [[2027, 1, 1], 53],
    [[2027, 1, 3], 53],
    [[2027, 1, 4], 1],
  ])('%o is in week %d', ([y, m, d], week) => {
    expect(isoWeekNumber(day(y!, m!, d!))).toBe(week)
    expect(isoWeekNumber(day(y!, m!, d!, 0))).toBe(week)
    expect(isoWeekNumber(day(y!, m!, d!, 23))).toBe(week)
  })
})

describe('buildMonthCells', () => {
  test('January 2026 starts on a Thursday', () => {
    const cells = buildMonthCells(day(2026, 1, 20))
    expect(cells.slice(0, 7)).toEqual([-29, -30, -31, 1, 2, 3, 4])
    expect(cells.slice(-9)).toEqual([31, -1, -2, -3, -4, -5, -6, -7, -8])
  })

  test('February 2026 starts on a Sunday', () => {
    const cells = buildMonthCells(day(2026, 2, 1))
    expect(cells.slice(0, 7)).toEqual([-26, -27, -28, -29, -30, -31, 1])
    expect(cells.slice(-8)).toEqual([-1, -2, -3, -4, -5, -6, -7, -8])
  })

  test('June 2026 starts on a Monday', () => {
    const cells = buildMonthCells(day(2026, 6, 30))
    expect(cells.slice(0, 7)).toEqual([1, 2, 3, 4, 5, 6, 7])
    expect(cells.slice(-12)).toEqual([-1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -11, -12])
  })

  test('March 2000 follows a leap February', () => {
    expect(buildMonthCells(day(2000, 3, 1)).slice(0, 3)).toEqual([-28, -29, 1])
  })
})

describe('calendarGrid', () => {
  const grid = (y: number, m: number, d: number) => calendarGrid(day(y, m, d))
  const weekColumn = (y: number, m: number) => [1, 2, 3, 4, 5, 6].map((r) => grid(y, m, 15)[r * 8]!.text)

  test('header row: a hidden corner and the day initials from Monday', () => {
    expect(grid(2026, 1, 5).slice(0, 8)).toEqual([
      { text: '..', kind: 'corner' },
      ...['M', 'D', 'W', 'D', 'V', 'Z', 'Z'].map((text) => ({ text, kind: 'weekday' })),
    ])
  })

  test.each([
    [2026, 1, ['1', '2', '3', '4', '5', '6']],
    [2026, 2, ['5', '6', '7', '8', '9', '10']],
    [2026, 6, ['23', '24', '25', '26', '27', '28']],
    [2025, 12, ['49', '50', '51', '52', '1', '2']],
    [2026, 12, ['49', '50', '51', '52', '53', '1']],
    [2027, 1, ['53', '1', '2', '3', '4', '5']],
    [2020, 12, ['49', '50', '51', '52', '53', '1']],
    [2021, 1, ['53', '1', '2', '3', '4', '5']],
  ])('%d-%d: week column', (y, m, weeks) => {
    expect(weekColumn(y, m)).toEqual(weeks)
    expect(grid(y, m, 15).filter((c) => c.kind === 'week')).toHaveLength(6)
  })

  test('neighbouring days are grey, today alone is marked', () => {
    const cells = grid(2026, 1, 31)
    const row1 = cells.slice(9, 16)
    expect(row1.map((c) => c.text)).toEqual(['29', '30', '31', '1', '2', '3', '4'])
    expect(row1.map((c) => c.kind)).toEqual([
      'otherMonth',
      'otherMonth',
      'otherMonth', // a grey 31 is never today
      'day',
      'day',
      'day',
      'day',
    ])
    const today = cells.filter((c) => c.kind === 'today')
    expect(today).toEqual([{ text: '31', kind: 'today' }])
  })

  test('56 cells in every zone, even across a clock change', () => {
    for (const zone of ['UTC', 'Europe/Amsterdam', 'America/Sao_Paulo', 'Pacific/Auckland']) {
      withTimeZone(zone, () => {
        const cells = grid(2026, 3, 29)
        expect(cells).toHaveLength(56)
        expect(cells.filter((c) => c.kind === 'today').map((c) => c.text)).toEqual(['29'])
      })
    }
  })
})
