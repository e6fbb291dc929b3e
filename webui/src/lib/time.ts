// Times cross the wire as whole seconds since the Unix epoch; they are shown in the
// browser's local time zone.

const WEEKDAYS = ['Zo', 'Ma', 'Di', 'Wo', 'Do', 'Vr', 'Za']
const MONTHS = ['jan', 'feb', 'mrt', 'apr', 'mei', 'jun', 'jul', 'aug', 'sep', 'okt', 'nov', 'dec']

/** The browser clock in whole seconds. */
export function nowEpoch(): number {
  return Math.floor(Date.now() / 1000)
}

export function localDate(epoch: number): Date {
  return new Date(epoch * 1000)
}

/** True for the seconds that a Date can hold (about ±275 000 years). */
export function isEpoch(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v) && Math.abs(v) <= 8.64e12
}

export function isSameLocalDay(a: number, b: number): boolean {
  const x = localDate(a)
  const y = localDate(b)
  return x.getFullYear() === y.getFullYear() && x.getMonth() === y.getMonth() && x.getDate() === y.getDate()
}

/** Leading zeros up to `width` (at most five); a longer text keeps its last characters. */
export function zeroPad(text: string, width: number): string {
  const padded = '00000' + text
  return padded.slice(Math.max(0, padded.length - width))
}

const two = (n: number) => zeroPad(String(n), 2)

/** "09:05:07" */
export function clockText(epoch: number): string {
  const d = localDate(epoch)
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map(two).join(':')
}

/** Short Dutch date: "Ma/05-jan-2026". */
export function dateText(epoch: number): string {
  const d = localDate(epoch)
  return `${WEEKDAYS[d.getDay()]}/${two(d.getDate())}-${MONTHS[d.getMonth()]}-${d.getFullYear()}`
}
