// Month grid with ISO 8601 week numbers, in local time and the Gregorian calendar.

export function positiveMod(a: number, m: number): number {
  return ((a % m) + m) % m
}

export function isDivisible(a: number, m: number): boolean {
  return positiveMod(a, m) === 0
}

/** Days of a month (1 to 12); 0 outside the months and the years 1 to 2999. */
export function daysInMonth(month: number, year: number): number {
  if (month < 1 || month > 12 || year < 1 || year > 2999) return 0
  if (month === 2) {
    const leap = (isDivisible(year, 4) && !isDivisible(year, 100)) || isDivisible(year, 400)
    return leap ? 29 : 28
  }
  // Alternating 31 and 30 from January, starting again in August.
  return isDivisible(positiveMod(month - 1, 7), 2) ? 31 : 30
}

/** Local midnight of a day; unlike the Date constructor, it keeps the years 0 to 99. */
function localDay(year: number, monthIndex: number, day: number): Date {
  const d = new Date(2000, monthIndex, day)
  d.setFullYear(year, monthIndex, day)
  return d
}

export function isoWeekNumber(date: Date): number {
  const thursday = new Date(date)
  thursday.setHours(0, 0, 0, 0)
  thursday.setDate(thursday.getDate() + 3 - positiveMod(thursday.getDay() + 6, 7))
  const jan4 = localDay(thursday.getFullYear(), 0, 4)
  const days = (thursday.getTime() - jan4.getTime()) / 86_400_000
  // The rounding absorbs the hour that a daylight-saving change adds or takes.
  return 1 + Math.round((days - 3 + positiveMod(jan4.getDay() + 6, 7)) / 7)
}

export function monthStart(date: Date): Date {
  return localDay(date.getFullYear(), date.getMonth(), 1)
}

/** Monday-first weekday of the month's 1st: 0 (Monday) to 6 (Sunday). */
function leadingDays(date: Date): number {
  return positiveMod(monthStart(date).getDay() + 6, 7)
}

/**
 * Six weeks of seven days, Monday first: positive for the shown month, negated for days of
 * the previous and the next month.
 */
export function buildMonthCells(date: Date): number[] {
  const month = date.getMonth() // 0 for January
  const year = date.getFullYear()
  const days = daysInMonth(month + 1, year)
  const previousDays = daysInMonth(positiveMod(month - 1, 12) + 1, year)
  const w = leadingDays(date)
  return Array.from({ length: 42 }, (_, k) => {
    const n = k - w + 1
    if (n < 1) return -(previousDays + n)
    if (n > days) return -(n - days)
    return n
  })
}

/** What a cell of the calendar grid shows. */
export type CellKind = 'corner' | 'weekday' | 'week' | 'otherMonth' | 'today' | 'day'

export interface CalendarCell {
  text: string
  kind: CellKind
}

const DAY_INITIALS = ['M', 'D', 'W', 'D', 'V', 'Z', 'Z']

/**
 * The 56 cells of the calendar grid, row by row: a header row (an empty corner, the day
 * initials) and six week rows (the ISO week number, then the days).
 */
export function calendarGrid(date: Date): CalendarCell[] {
  const cells = buildMonthCells(date)
  const today = date.getDate()
  const first = monthStart(date)
  const w = leadingDays(date)
  const grid: CalendarCell[] = [{ text: '..', kind: 'corner' }]
  for (const initial of DAY_INITIALS) grid.push({ text: initial, kind: 'weekday' })
  for (let r = 0; r < 6; r++) {
    const monday = localDay(first.getFullYear(), first.getMonth(), 1 + r * 7 - w)
    grid.push({ text: String(isoWeekNumber(monday)), kind: 'week' })
    for (const v of cells.slice(r * 7, r * 7 + 7)) {
      const kind = v < 0 ? 'otherMonth' : v === today ? 'today' : 'day'
      grid.push({ text: String(Math.abs(v)), kind })
    }
  }
  return grid
}
