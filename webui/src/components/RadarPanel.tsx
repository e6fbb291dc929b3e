import { memo, useEffect, useRef } from 'react'
import radarPlaceholderImage from '../assets/radar-placeholder.png?inline'
import { drawDataUri } from '../lib/radarImage'

export const RadarPanel = memo(function RadarPanel({ radar_img_str }: { radar_img_str: string }) {
  // One canvas for the life of the page, drawn again only when the text changes (the identical
  // text of every full-state push changes nothing); see drawDataUri for why not an <img>.
  const canvas = useRef<HTMLCanvasElement>(null)
  useEffect(() => {
    let current = true
    void drawDataUri(canvas.current!, radar_img_str || radarPlaceholderImage, () => current)
    return () => {
      current = false
    }
  }, [radar_img_str])
  return (
    <div className="relative inline-block max_size">
      <canvas ref={canvas} />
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
})
