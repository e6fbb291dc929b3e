// @vitest-environment jsdom
import { render } from '@testing-library/react'
import { expect, test } from 'vitest'
import { COLOUR, looks } from '../testing/stylesheet'
import { localEpoch } from '../testing/timeZone'
import { MonthCalendar } from './MonthCalendar'

test('February 2026 on the 28th: 8 × 7 bordered cells, the corner blank, neighbours grey, today white on blue', () => {
  const { container } = render(<MonthCalendar date_epoch={localEpoch(2026, 2, 28, 23, 59, 59)} />)
  const grid = container.firstElementChild!
  expect(looks(grid, 'display', 'grid-template-columns', 'grid-template-rows')).toEqual({
    display: 'grid',
    'grid-template-columns': 'repeat(8, minmax(0, 1fr))',
    'grid-template-rows': 'repeat(7, minmax(0, 1fr))',
  })
  const cells = Array.from(grid.children, (c) => ({ text: c.textContent, ...looks(c, 'color', 'background-color', 'border-top', 'font-size') }))
  expect(cells).toHaveLength(56)
  expect(new Set(cells.map((c) => `${c['border-top']}, ${c['font-size']}`))).toEqual(new Set([`1px solid ${COLOUR.gridGrey}, 2.2vw`]))

  const texts = (colour: string) => cells.filter((c) => c.color === colour).map((c) => c.text)
  expect(texts(COLOUR.transparent)).toEqual(['..'])
  expect(texts(COLOUR.yellow)).toEqual(['M', 'D', 'W', 'D', 'V', 'Z', 'Z', '5', '6', '7', '8', '9', '10'])
  expect(texts(COLOUR.grey)).toEqual(['26', '27', '28', '29', '30', '31', ...'12345678'])
  // The rest of the month in the page's white; today alone on blue.
  expect(texts(COLOUR.white)).toEqual(Array.from({ length: 28 }, (_, i) => String(i + 1)))
  expect(cells.filter((c) => c['background-color'] === COLOUR.blue).map((c) => [c.text, c.color])).toEqual([['28', COLOUR.white]])
})
