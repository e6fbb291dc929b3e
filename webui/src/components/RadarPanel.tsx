import radarPlaceholderImage from '../assets/radar-placeholder.png?inline'

export function RadarPanel({ radar_img_str }: { radar_img_str: string }) {
  // React keeps this one <img> and sets its src only when the text changes, so the
  // identical image of every full-state push is not decoded again.
  return (
    <div className="relative inline-block max_size">
      <img src={radar_img_str || radarPlaceholderImage} alt="" />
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
