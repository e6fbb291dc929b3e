import * as Sentry from '@sentry/browser'
import { expect, test, vi } from 'vitest'
import { initErrorReporter } from './errorReporter'

vi.mock('@sentry/browser', () => ({ init: vi.fn() }))

test.each([undefined, ''])('stays off without a collector address (%o)', (dsn) => {
  expect(initErrorReporter(dsn)).toBe(false)
  expect(Sentry.init).not.toHaveBeenCalled()
})
