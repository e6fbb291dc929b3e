// @vitest-environment jsdom
import { render } from '@testing-library/react'
import { expect, test } from 'vitest'
import { looks } from '../testing/stylesheet'
import { localEpoch } from '../testing/timeZone'
import { ClockTime } from './ClockTime'

test("the local time of day alone, in the clock's large digits", () => {
  const { container } = render(<ClockTime date_epoch={localEpoch(2026, 1, 5, 9, 5, 7)} />)
  expect(container.childElementCount).toBe(1)
  const clock = container.firstElementChild!
  expect(clock.id).toBe('id_time')
  expect(clock.textContent).toBe('09:05:07')
  expect(looks(clock, 'display', 'font-size')).toEqual({ display: 'inline', 'font-size': '12vw' })
})
