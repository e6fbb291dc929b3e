import { memo, useCallback } from 'react'
import { formatAge, formatHumidity, formatPressure, formatTemperature } from '../lib/format'
import { useSecondText } from '../state/pushedSecond'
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

type ValueText = (r: WeatherReading) => string

/** The value rows under the headings, top to bottom; the ages follow in a row of their own. */
const VALUE_ROWS: readonly ValueText[] = [
  (r) => value(r, (w) => formatTemperature(w.temp)),
  (r) => value(r, (w) => formatHumidity(w.humi, w.dewp)),
  (r) => value(r, (w) => formatPressure(w.pres)),
]

/** One value of one point: drawn again only when that point's reading is another one. */
const ValueCell = memo(function ValueCell({ text, reading }: { text: ValueText; reading: WeatherReading }) {
  return <div className="sens_grid_box">{text(reading)}</div>
})

/** The age of a reading, kept current by every pushed second. */
const AgeCell = memo(function AgeCell({ time, date_epoch }: { time: number; date_epoch: number }) {
  const text = useCallback((now: number) => formatAge(time, now), [time])
  const cell = useSecondText<HTMLDivElement>(text)
  return (
    <div ref={cell} className="sens_grid_box sens_age">
      {text(date_epoch)}
    </div>
  )
})

type HeadingProps = Pick<Props, 'weatherPoints' | 'platform_os' | 'platform_arch' | 'platform_version'>

/** The site names with the version text, then the situations: the grid's first 8 cells. */
const Headings = memo(function Headings({ weatherPoints, platform_os, platform_arch, platform_version }: HeadingProps) {
  const point = (slug: Slug) => findWeatherPoint(weatherPoints, slug)
  return (
    <>
      <div className="sens_grid_box grid_col2span sens_key">{point('oak7_buiten').location}</div>
      <div className="sens_grid_box grid_col4span sens_key">
        <div>{point('vorn_buiten').location}</div>
        {'\u00a0\u00a0'}
        <div className="TextAlignRight">
          <p className="ClockFont AttribString _red_border">
            <span className="VersionString">{`${platform_os}-${platform_arch}-${platform_version}`}</span>
          </p>
        </div>
      </div>
      {COLUMNS.map((slug) => (
        <div key={slug} className="sens_grid_box sens_key">
          {point(slug).situation}
        </div>
      ))}
    </>
  )
})

/** Each cell is drawn again only when what it shows changes; the ages follow every second. */
export function SensorGrid({ date_epoch, weatherPoints, platform_os, platform_arch, platform_version, ...readings }: Props) {
  return (
    <div className="sens_grid_container">
      <Headings weatherPoints={weatherPoints} platform_os={platform_os} platform_arch={platform_arch} platform_version={platform_version} />
      {VALUE_ROWS.map((text, i) => COLUMNS.map((slug) => <ValueCell key={`${i}-${slug}`} text={text} reading={readings[slug]} />))}
      {COLUMNS.map((slug) => (
        <AgeCell key={`age-${slug}`} time={readings[slug].time} date_epoch={date_epoch} />
      ))}
    </div>
  )
}
