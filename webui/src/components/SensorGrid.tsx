import { formatAge, formatHumidity, formatPressure, formatTemperature } from '../lib/format'
import type { Marker, WeatherReading } from '../state/reading'
import { findWeatherPoint, type Readings, type Slug, type WeatherPoint } from '../state/weatherPoints'

type Props = Readings & {
  date_epoch: number
  weatherPoints: readonly WeatherPoint[]
  platform_os: string
  platform_arch: string
  platform_version: string
}

/** Site A outdoors and indoors; site B outdoors, upstairs, indoors, cellar. */
const COLUMNS: readonly Slug[] = ['oak7_buiten', 'oak7_binnen', 'vorn_buiten', 'vorn_boven', 'vorn_binnen', 'vorn_kelder']

/** A forecast service error: "!"; its request limit exceeded: "+". */
const MARK: Record<Marker, string> = { error: '!', exceeded: '+' }

/** A marked reading shows its mark in every value cell; its numbers are never shown. */
function value(r: WeatherReading, text: (weather: WeatherReading['weather']) => string): string {
  return r.marker ? MARK[r.marker] : text(r.weather)
}

const ROWS: { className: string; text: (r: WeatherReading, now: number) => string }[] = [
  { className: 'sens_grid_box', text: (r) => value(r, (w) => formatTemperature(w.temp)) },
  { className: 'sens_grid_box', text: (r) => value(r, (w) => formatHumidity(w.humi, w.dewp)) },
  { className: 'sens_grid_box', text: (r) => value(r, (w) => formatPressure(w.pres)) },
  { className: 'sens_grid_box sens_age', text: (r, now) => formatAge(r.time, now) },
]

export function SensorGrid(props: Props) {
  const point = (slug: Slug) => findWeatherPoint(props.weatherPoints, slug)
  const version = `${props.platform_os}-${props.platform_arch}-${props.platform_version}`
  return (
    <div className="sens_grid_container">
      <div className="sens_grid_box grid_col2span sens_key">{point('oak7_buiten').location}</div>
      <div className="sens_grid_box grid_col4span sens_key">
        <div>{point('vorn_buiten').location}</div>
        {'\u00a0\u00a0'}
        <div className="TextAlignRight">
          <p className="ClockFont AttribString _red_border">
            <span className="VersionString">{version}</span>
          </p>
        </div>
      </div>
      {COLUMNS.map((slug) => (
        <div key={slug} className="sens_grid_box sens_key">
          {point(slug).situation}
        </div>
      ))}
      {ROWS.map((row, i) =>
        COLUMNS.map((slug) => (
          <div key={`${i}-${slug}`} className={row.className}>
            {row.text(props[slug], props.date_epoch)}
          </div>
        )),
      )}
    </div>
  )
}
