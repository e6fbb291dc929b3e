import { useEffect, useRef } from 'react'
import radarPlaceholderImage from '../assets/radar-placeholder.png?inline'
import { objectUrlFromDataUri } from '../lib/objectUrl'

export function RadarPanel({ radar_img_str }: { radar_img_str: string }) {
  // One <img> for the life of the page. A new radar text is shown through a blob: URL that
  // is revoked when the next one replaces it, so the browser lets go of each image it has
  // shown; the identical text of every full-state push changes nothing.
  const image = useRef<HTMLImageElement>(null)
  useEffect(() => {
    const url = radar_img_str ? objectUrlFromDataUri(radar_img_str) : null
    image.current!.src = url ?? (radar_img_str || radarPlaceholderImage)
    return () => {
      if (url) URL.revokeObjectURL(url)
    }
  }, [radar_img_str])
  return (
    <div className="relative inline-block max_size">
      <img ref={image} alt="" />
      <p className="absolute bottom-1 left-1/2 -translate-x-1/2 AttribString inline-block rounded-sm bg-linear-to-t from-black/40 to-black/20 px-2 py-1">
        <a href="https://open-meteo.com/" target="_new">
          Weather data by open-meteo.com
        </a>
        {' \u2013 '}
        <a href="https://www.buienradar.nl/" target="_new">
          Weather map by buienradar.nl
        </a>
      </p>
    </div>
  )
}
