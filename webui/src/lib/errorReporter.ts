import * as Sentry from '@sentry/browser'

/**
 * Sends the page's uncaught errors and unhandled rejections to the collector at `dsn`
 * (its address carries the project key). An empty address leaves reporting off.
 */
export function initErrorReporter(dsn: string | undefined): boolean {
  if (!dsn) return false
  // The collector may record the client's network address: it tells the kiosks apart.
  // (This SDK generation names the former `sendDefaultPii` switch `dataCollection.userInfo`.)
  Sentry.init({ dsn, dataCollection: { userInfo: true } })
  return true
}
