// The second that the server pushed last, handed straight to the texts that show it. It moves
// every second and nothing else on the page depends on it, so it bypasses React: a second
// that changes nothing else costs no render, only the text nodes of the clock and the ages.
import { useLayoutEffect, useRef, type RefObject } from 'react'

type Listener = (epoch: number) => void

const listeners = new Set<Listener>()

/** Tells every text that shows the current second about a new one. */
export function pushSecond(epoch: number): void {
  for (const listener of listeners) listener(epoch)
}

/** Calls `listener` with each pushed second until the returned function is called. */
export function onSecond(listener: Listener): () => void {
  listeners.add(listener)
  return () => void listeners.delete(listener)
}

/**
 * Keeps the text of the returned element at `text(second)` with every pushed second. React
 * renders the text from the props, each render with the latest second; in between, the
 * element's one text node is rewritten in place. `text` should keep its identity between
 * renders (a module function, or from useCallback): another one subscribes anew. It subscribes
 * as the render is committed, so that no second slips in between.
 */
export function useSecondText<E extends HTMLElement>(text: (epoch: number) => string): RefObject<E | null> {
  const element = useRef<E>(null)
  useLayoutEffect(
    () =>
      onSecond((epoch) => {
        const node = element.current?.firstChild
        const shown = text(epoch)
        if (node && node.nodeValue !== shown) node.nodeValue = shown
      }),
    [text],
  )
  return element
}
