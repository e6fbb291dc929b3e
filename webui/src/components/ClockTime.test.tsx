// @vitest-environment jsdom
import { render } from '@testing-library/react'
import { expect, test } from 'vitest'
import { localEpoch } from '../testing/timeZone'
import { ClockTime } from './ClockTime'

test('one element with the local time of day', () => {
  const { container } = render(<ClockTime date_epoch={localEpoch(2026, 1, 5, 9, 5, 7)} />)
  expect(container.innerHTML).toBe('<span id="id_time" class="ClockFont TimeString_CSS">09:05:07</span>')
})
