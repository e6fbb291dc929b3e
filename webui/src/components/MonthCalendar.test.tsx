// @vitest-environment jsdom
import { render } from '@testing-library/react'
import { expect, test } from 'vitest'
import { localEpoch } from '../testing/timeZone'
import { MonthCalendar } from './MonthCalendar'

test('56 cells, each a calendar box with its own classes', () => {
  const { container } = render(<MonthCalendar date_epoch={localEpoch(2026, 2, 28, 23, 59, 59)} />)
  const grid = container.firstElementChild!
  expect(grid.className).toBe('cal_grid_container')
  const cells = Array.from(grid.children)
  expect(cells).toHaveLength(56)
  expect(cells[0]!.outerHTML).toBe('<div class="cal_grid_box cal_field cal_cal">..</div>')
  expect(cells[8]!.outerHTML).toBe('<div class="cal_grid_box cal_week cal_field">5</div>')
  expect(cells[9]!.outerHTML).toBe('<div class="cal_grid_box color_gray cal_field">26</div>')
  expect(grid.querySelectorAll('.cal_today')).toHaveLength(1)
  expect(grid.querySelector('.cal_today')!.textContent).toBe('28')
})
