import { useSyncExternalStore } from 'react'

function onResize(onChange: () => void): () => void {
  window.addEventListener('resize', onChange)
  return () => window.removeEventListener('resize', onChange)
}

const width = () => document.documentElement.clientWidth
const height = () => document.documentElement.clientHeight

/** The page's inner size without scroll bars, read anew whenever the window is resized. */
export function useScreenSize(): { clientWidth: number; clientHeight: number } {
  return { clientWidth: useSyncExternalStore(onResize, width), clientHeight: useSyncExternalStore(onResize, height) }
}
