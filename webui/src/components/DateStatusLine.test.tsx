// @vitest-environment jsdom
import { render } from '@testing-library/react'
import { describe, expect, test } from 'vitest'
import { COLOUR, looks } from '../testing/stylesheet'
import { localEpoch } from '../testing/timeZone'
import { DateStatusLine } from './DateStatusLine'

const props = {
  date_00_00_epoch: localEpoch(2026, 1, 5, 0, 0, 0),
  clientWidth: 1920,
  clientHeight: 1080,
  accuracyStr: '3 ms',
  isConnected: true,
  platform_direct: 'direct',
}

/** The date block and the status block, one above the other. */
function blocks(overrides: Partial<typeof props> = {}) {
  const { container } = render(<DateStatusLine {...props} {...overrides} />)
  const [date, status] = Array.from(container.firstElementChild!.children)
  return { date: date!, status: status!, pieces: Array.from(status!.children, (e) => e.textContent) }
}

describe('DateStatusLine', () => {
  test('the date in large type over a status line of nine small light-blue pieces in a row', () => {
    const { date, status } = blocks()
    expect(date.textContent).toBe('Ma/05-jan-2026')
    expect(looks(date.firstElementChild!, 'display', 'font-size')).toEqual({ display: 'inline', 'font-size': '6.6vw' })
    expect(status.children).toHaveLength(9)
    for (const piece of Array.from(status.children)) {
      expect(looks(piece, 'display', 'font-size', 'color')).toEqual({ display: 'inline', 'font-size': '1.6vw', color: COLOUR.lightBlue })
    }
  })

  test('the status line reads with no-break spaces around the dashes and after the colons', () => {
    expect(blocks().pieces.join('')).toBe('Screen:\u00a01920 x 1080\u00a0\u2013\u00a0Sock!\u00a0\u2013\u00a0DIRECT\u00a0\u2013\u00a0Accuracy:\u00a03 ms')
  })

  test.each([
    [{ isConnected: false }, 3, 'Sock?'],
    [{ platform_direct: 'indirect' }, 5, 'INDIRECT'],
    [{ platform_direct: 'Direct' }, 5, 'INDIRECT'],
    [{ platform_direct: '-' }, 5, 'INDIRECT'],
    [{ accuracyStr: '(unknown)' }, 8, '\u00a0(unknown)'],
    [{ clientWidth: 639, clientHeight: 480 }, 1, '\u00a0639 x 480'],
  ])('%o shows piece %d as %o', (overrides, index, text) => {
    expect(blocks(overrides).pieces[index]).toBe(text)
  })
})
