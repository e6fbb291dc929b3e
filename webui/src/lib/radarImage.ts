/**
 * Draws the image of a base64 `data:` URI onto `canvas`, sized to the image.
 *
 * A kiosk shows a new radar image every few minutes for months. Chromium keeps every image
 * that an <img> has decoded from a data: or blob: URL in its caches long after the page moved
 * on (about a megabyte per radar image, hundreds of megabytes a day at the rate of a test), so
 * the image is decoded into an ImageBitmap, drawn, and released at once.
 *
 * `isCurrent` is asked once the image is decoded: a newer image may have been pushed
 * meanwhile. Resolves true when drawn; a text that is not a base64 data URI or does not decode
 * leaves the canvas as it was.
 */
export async function drawDataUri(canvas: HTMLCanvasElement, text: string, isCurrent: () => boolean): Promise<boolean> {
  const bytes = dataUriBytes(text)
  if (!bytes) return false
  let bitmap: ImageBitmap
  try {
    bitmap = await createImageBitmap(new Blob([bytes.data], { type: bytes.type }))
  } catch {
    return false
  }
  try {
    if (!isCurrent()) return false
    canvas.width = bitmap.width
    canvas.height = bitmap.height
    canvas.getContext('2d')?.drawImage(bitmap, 0, 0)
    return true
  } finally {
    bitmap.close()
  }
}

/** The media type and bytes of a base64 `data:` URI, or null for any other text. */
export function dataUriBytes(text: string): { type: string; data: Uint8Array<ArrayBuffer> } | null {
  const match = /^data:([^,]*);base64,/.exec(text)
  if (!match) return null
  let binary: string
  try {
    binary = atob(text.slice(match[0].length))
  } catch {
    return null
  }
  const data = new Uint8Array(binary.length)
  for (let i = 0; i < binary.length; i++) data[i] = binary.charCodeAt(i)
  return { type: match[1]!, data }
}
