// @vitest-environment jsdom
import { act, render } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, test } from 'vitest'
import { recordCanvasDrawing, settle, type CanvasRecorder } from '../testing/canvas'
import { COLOUR, looks } from '../testing/stylesheet'
import { RadarPanel } from './RadarPanel'

const IMAGE_A = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYPj/HwADAgH/AAAAAElFTkSuQmCC'
const IMAGE_B = 'data:image/gif;base64,R0lGODlhAgADAAAAACw='

let canvas: CanvasRecorder
beforeEach(() => {
  canvas = recordCanvasDrawing()
})
afterEach(() => canvas.restore())

async function renderPanel(radar_img_str: string) {
  const rendered = render(<RadarPanel radar_img_str={radar_img_str} />)
  await act(settle)
  return { ...rendered, element: rendered.container.querySelector('canvas')! }
}

describe('RadarPanel', () => {
  test('our placeholder until a radar image arrives', async () => {
    const { element } = await renderPanel('')
    expect(canvas.decoded.map((b) => b.type)).toEqual(['image/png'])
    expect([element.width, element.height]).toEqual([400, 400])
    expect(canvas.drawn).toEqual([{ canvas: element, width: 400, height: 400 }])
    expect(canvas.closed).toBe(1)
  })

  test('the image fills the panel, followed by the attribution on one white line with its two links', async () => {
    const { container } = await renderPanel(IMAGE_A)
    const wrapper = container.firstElementChild!
    expect(looks(wrapper, 'width', 'height')).toEqual({ width: '100%', height: '100%' })
    const [image, attribution] = Array.from(wrapper.children)
    expect(image!.tagName).toBe('CANVAS')
    expect(looks(attribution!, 'color', 'white-space')).toEqual({ color: COLOUR.white, 'white-space': 'nowrap' })
    expect(attribution!.textContent).toBe('Weather data by open-meteo.com \u2013 Weather map by buienradar.nl')
    expect(Array.from(attribution!.querySelectorAll('a'), (a) => [a.href, a.target])).toEqual([
      ['https://open-meteo.com/', '_new'],
      ['https://www.buienradar.nl/', '_new'],
    ])
  })

  test('draws the bytes of a pushed image and releases the decoded bitmap', async () => {
    const { element } = await renderPanel(IMAGE_A)
    const bytes = new Uint8Array(await canvas.decoded[0]!.arrayBuffer())
    expect(btoa(String.fromCharCode(...bytes))).toBe(IMAGE_A.split(',')[1])
    expect([element.width, element.height]).toEqual([1, 1])
    expect(canvas.closed).toBe(canvas.decoded.length)
  })

  test('keeps its canvas and decodes only when the text changes', async () => {
    const { element, rerender } = await renderPanel(IMAGE_A)
    // Every full-state push brings the same text again, as a new string.
    for (let i = 0; i < 5; i++) rerender(<RadarPanel radar_img_str={IMAGE_A.slice(0, 10) + IMAGE_A.slice(10)} />)
    rerender(<RadarPanel radar_img_str={IMAGE_B} />)
    await act(settle)
    expect(canvas.decoded.map((b) => b.type)).toEqual(['image/png', 'image/gif'])
    expect(canvas.drawn.map((d) => [d.canvas === element, d.width, d.height])).toEqual([
      [true, 1, 1],
      [true, 2, 3],
    ])
    expect(canvas.closed).toBe(2)
  })

  test('an image overtaken by a newer one while decoding is never drawn', async () => {
    const { rerender } = render(<RadarPanel radar_img_str={IMAGE_A} />)
    rerender(<RadarPanel radar_img_str={IMAGE_B} />)
    await act(settle)
    expect(canvas.decoded).toHaveLength(2)
    expect(canvas.drawn.map((d) => [d.width, d.height])).toEqual([[2, 3]])
    expect(canvas.closed).toBe(2)
  })

  test('a text that is not an image leaves the last image in place', async () => {
    const { element, rerender } = await renderPanel(IMAGE_B)
    for (const text of ['data:image/png;base64,not*base64', 'data:image/svg+xml,%3Csvg%2F%3E', 'data:image/png;base64,AAAA']) {
      rerender(<RadarPanel radar_img_str={text} />)
      await act(settle)
    }
    expect(canvas.drawn).toHaveLength(1)
    expect([element.width, element.height]).toEqual([2, 3])
  })
})
