// @vitest-environment jsdom
import { render } from '@testing-library/react'
import { afterEach, beforeEach, describe, expect, test } from 'vitest'
import { recordObjectUrls, type ObjectUrls } from '../testing/objectUrls'
import { RadarPanel } from './RadarPanel'

const IMAGE_A = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYPj/HwADAgH/AAAAAElFTkSuQmCC'
const IMAGE_B = 'data:image/gif;base64,R0lGODlhAQABAAAAACw='

/** Width and height from the PNG header of a data URI. */
function pngSize(uri: string) {
  const bytes = Uint8Array.from(atob(uri.split(',')[1]!), (c) => c.charCodeAt(0))
  const view = new DataView(bytes.buffer)
  return [view.getUint32(16), view.getUint32(20)]
}

let urls: ObjectUrls
beforeEach(() => {
  urls = recordObjectUrls()
})
afterEach(() => urls.restore())

describe('RadarPanel', () => {
  test('our placeholder until a radar image arrives', () => {
    const { container } = render(<RadarPanel radar_img_str="" />)
    const src = container.querySelector('img')!.getAttribute('src')!
    expect(src.startsWith('data:image/png;base64,')).toBe(true)
    expect(pngSize(src)).toEqual([400, 400])
  })

  test('the wrapper holds the image and the attribution over it', () => {
    const { container } = render(<RadarPanel radar_img_str={IMAGE_A} />)
    const wrapper = container.firstElementChild!
    expect(wrapper.className).toBe('relative inline-block max_size')
    const [img, attribution] = Array.from(wrapper.children)
    expect(img!.tagName).toBe('IMG')
    expect(attribution!.className).toBe(
      'absolute bottom-1 left-1/2 -translate-x-1/2 AttribString inline-block rounded-sm bg-linear-to-t from-black/40 to-black/20 px-2 py-1',
    )
    expect(attribution!.textContent).toBe('Weather data by open-meteo.com \u2013 Weather map by buienradar.nl')
    expect(Array.from(attribution!.querySelectorAll('a'), (a) => [a.href, a.target])).toEqual([
      ['https://open-meteo.com/', '_new'],
      ['https://www.buienradar.nl/', '_new'],
    ])
  })

  test('shows a pushed image through an object URL holding its bytes', async () => {
    const { container } = render(<RadarPanel radar_img_str={IMAGE_A} />)
    expect(container.querySelector('img')!.getAttribute('src')).toBe('blob:radar-1')
    expect(urls.created).toHaveLength(1)
    expect(urls.created[0]!.type).toBe('image/png')
    const bytes = new Uint8Array(await urls.created[0]!.arrayBuffer())
    expect(btoa(String.fromCharCode(...bytes))).toBe(IMAGE_A.split(',')[1])
  })

  test('a text that is not a base64 data URI is shown as it stands', () => {
    for (const text of ['data:image/svg+xml,%3Csvg%2F%3E', 'data:image/png;base64,not*base64']) {
      const { container, unmount } = render(<RadarPanel radar_img_str={text} />)
      expect(container.querySelector('img')!.getAttribute('src')).toBe(text)
      unmount()
    }
    expect(urls.created).toEqual([])
  })

  test('keeps its image element, touches src only when the text changes and revokes what it replaced', () => {
    const { container, rerender, unmount } = render(<RadarPanel radar_img_str={IMAGE_A} />)
    const img = container.querySelector('img')!
    const changes: MutationRecord[] = []
    const observer = new MutationObserver((records) => changes.push(...records))
    observer.observe(img, { attributes: true })

    // Every full-state push brings the same text again, as a new string.
    for (let i = 0; i < 5; i++) rerender(<RadarPanel radar_img_str={IMAGE_A.slice(0, 10) + IMAGE_A.slice(10)} />)
    expect(urls.revoked).toEqual([])
    rerender(<RadarPanel radar_img_str={IMAGE_B} />)
    observer.takeRecords().forEach((r) => changes.push(r))
    observer.disconnect()

    expect(container.querySelector('img')).toBe(img)
    expect(changes.map((c) => c.attributeName)).toEqual(['src'])
    expect(img.getAttribute('src')).toBe('blob:radar-2')
    expect(urls.created.map((b) => b.type)).toEqual(['image/png', 'image/gif'])
    expect(urls.revoked).toEqual(['blob:radar-1'])
    unmount()
    expect(urls.revoked).toEqual(['blob:radar-1', 'blob:radar-2'])
  })
})
