/**
 * The server's push endpoint on the page's own host. Always plain "ws" on port 8084,
 * whatever scheme and port the page came from.
 */
export function socketAddress(hostname: string): string {
  return `ws://${hostname || 'localhost'}:8084/ws`
}
