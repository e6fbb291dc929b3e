/**
 * A blob: URL holding the bytes of a base64 `data:` URI, or null for any other text.
 *
 * Chromium keeps every image decoded from a data: URI in its caches long after the page has
 * moved on, so a kiosk that is shown a new radar image every few minutes grows for days. An
 * image shown from a blob: URL is released once the URL is revoked.
 */
export function objectUrlFromDataUri(text: string): string | null {
  const match = /^data:([^,]*);base64,/.exec(text)
  if (!match) return null
  let binary: string
  try {
    binary = atob(text.slice(match[0].length))
  } catch {
    return null // not base64 after all: the browser shall judge the text itself
  }
  const bytes = new Uint8Array(binary.length)
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i)
  return URL.createObjectURL(new Blob([bytes], { type: match[1] }))
}
