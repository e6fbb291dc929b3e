// @vitest-environment jsdom
import { render } from '@testing-library/react'
import { describe, expect, test } from 'vitest'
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

function pieces(overrides: Partial<typeof props> = {}) {
  const { container } = render(<DateStatusLine {...props} {...overrides} />)
  return Array.from(container.querySelectorAll('.JitterString'), (e) => e.textContent)
}

describe('DateStatusLine', () => {
  test('date block over status block', () => {
    const { container } = render(<DateStatusLine {...props} />)
    const [dateBlock, statusBlock] = Array.from(container.firstElementChild!.children)
    expect(dateBlock!.innerHTML).toBe('<span class="ClockFont DateString">Ma/05-jan-2026</span>')
    expect(statusBlock!.children).toHaveLength(9)
    for (const piece of Array.from(statusBlock!.children)) {
      expect(piece.tagName).toBe('SPAN')
      expect(piece.className).toBe('ClockFont JitterString')
    }
  })

  test('the status line reads with no-break spaces around the dashes and after the colons', () => {
    expect(pieces().join('')).toBe('Screen:\u00a01920 x 1080\u00a0\u2013\u00a0Sock!\u00a0\u2013\u00a0DIRECT\u00a0\u2013\u00a0Accuracy:\u00a03 ms')
  })

  test.each([
    [{ isConnected: false }, 3, 'Sock?'],
    [{ platform_direct: 'indirect' }, 5, 'INDIRECT'],
    [{ platform_direct: 'Direct' }, 5, 'INDIRECT'],
    [{ platform_direct: '-' }, 5, 'INDIRECT'],
    [{ accuracyStr: '(unknown)' }, 8, '\u00a0(unknown)'],
    [{ clientWidth: 639, clientHeight: 480 }, 1, '\u00a0639 x 480'],
  ])('%o shows piece %d as %o', (overrides, index, text) => {
    expect(pieces(overrides)[index]).toBe(text)
  })
})
