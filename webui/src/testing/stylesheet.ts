// The page's stylesheet, for tests that check how an element looks. jsdom applies the rules
// that stand in no cascade layer, our own classes, and passes over the layered ones: Tailwind's
// reset and utility classes and the grid-box rule. The end-to-end tests check those in Chromium.
import '../index.css'

/** Colours as getComputedStyle gives them. */
export const COLOUR = {
  white: 'rgb(255, 255, 255)',
  yellow: 'rgb(255, 255, 0)',
  lightBlue: 'rgb(135, 206, 250)',
  grey: 'rgb(136, 136, 136)',
  /** CSS "gray", the cell borders. */
  gridGrey: 'rgb(128, 128, 128)',
  blue: 'rgb(0, 0, 255)',
  transparent: 'rgba(0, 0, 0, 0)',
} as const

/** The computed values of some CSS properties of an element, by property name. */
export function looks<P extends string>(element: Element, ...properties: P[]): Record<P, string> {
  const style = getComputedStyle(element)
  return Object.fromEntries(properties.map((p) => [p, style.getPropertyValue(p)])) as Record<P, string>
}
