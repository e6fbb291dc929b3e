// jsdom decodes and draws no images: stand-ins that record what a page decodes and draws.
// Like a browser, the decoder accepts PNG (its size read from the header) and GIF, nothing else.
export interface CanvasRecorder {
  decoded: Blob[]
  drawn: { canvas: HTMLCanvasElement; width: number; height: number }[]
  closed: number
  restore(): void
}

async function imageSize(blob: Blob): Promise<[number, number]> {
  const bytes = new Uint8Array(await blob.arrayBuffer())
  const view = new DataView(bytes.buffer)
  if (bytes[0] === 0x89 && bytes[1] === 0x50 && bytes.length >= 24) return [view.getUint32(16), view.getUint32(20)]
  if (String.fromCharCode(...bytes.slice(0, 4)) === 'GIF8' && bytes.length >= 10) return [view.getUint16(6, true), view.getUint16(8, true)]
  throw new DOMException('The source image could not be decoded.', 'InvalidStateError')
}

export function recordCanvasDrawing(): CanvasRecorder {
  const original = { create: globalThis.createImageBitmap, getContext: HTMLCanvasElement.prototype.getContext }
  const recorder: CanvasRecorder = {
    decoded: [],
    drawn: [],
    closed: 0,
    restore() {
      globalThis.createImageBitmap = original.create
      HTMLCanvasElement.prototype.getContext = original.getContext
    },
  }
  globalThis.createImageBitmap = (async (blob: Blob) => {
    recorder.decoded.push(blob)
    const [width, height] = await imageSize(blob)
    return { width, height, close: () => void recorder.closed++ }
  }) as unknown as typeof createImageBitmap
  HTMLCanvasElement.prototype.getContext = function (this: HTMLCanvasElement) {
    return { drawImage: (bitmap: ImageBitmap) => void recorder.drawn.push({ canvas: this, width: bitmap.width, height: bitmap.height }) }
  } as unknown as typeof HTMLCanvasElement.prototype.getContext
  return recorder
}

/** Lets pending decodes and draws finish. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0))
}
