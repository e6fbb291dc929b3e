// The dashboard's own table of weather points. It never comes from the server: the grid's
// headings are fixed here, the server only pushes readings under the same slugs.
import { normaliseForecast, normaliseSensor, type WeatherReading } from './reading'

export interface WeatherPoint {
  slug: string
  location: string
  situation: string
  method: string
  position: { lat: string; long: string }
  tpid?: string
}

export const SLUGS = ['oak7_buiten', 'oak7_binnen', 'vorn_buiten', 'vorn_binnen', 'vorn_boven', 'vorn_kelder'] as const
export type Slug = (typeof SLUGS)[number]
export type Readings = Record<Slug, WeatherReading>

/** Which normaliser reads each slug's text: the outdoor points are forecasts. */
export const NORMALISER: Record<Slug, (value: unknown, slug: string) => WeatherReading> = {
  oak7_buiten: normaliseForecast,
  oak7_binnen: normaliseSensor,
  vorn_buiten: normaliseForecast,
  vorn_binnen: normaliseSensor,
  vorn_boven: normaliseSensor,
  vorn_kelder: normaliseSensor,
}

const OAK7 = { lat: '52.37', long: '4.89' }
const VORN = { lat: '51.92', long: '4.48' }

export const builtinConfig = {
  external_data_method: 'direct',
  external_data_url: '',
  weather_points: [
    { slug: 'oak7_buiten', location: 'QX:OAK7', situation: 'buiten', method: 'open_meteo_com', position: OAK7 },
    { slug: 'oak7_binnen', location: 'QX:OAK7', situation: 'binnen', method: 'tarny', tpid: 'S-001-002', position: OAK7 },
    { slug: 'vorn_buiten', location: 'QY:Vorn', situation: 'buiten', method: 'open_meteo_com', position: VORN },
    { slug: 'vorn_binnen', location: 'QY:Vorn', situation: 'binnen', method: 'tarny', tpid: 'S-001-001', position: VORN },
    { slug: 'vorn_boven', location: 'QY:Vorn', situation: 'boven', method: 'tarny', tpid: 'S-001-003', position: VORN },
    { slug: 'vorn_kelder', location: 'QY:Vorn', situation: 'kelder', method: 'tarny', tpid: 'S-001-004', position: VORN },
  ] satisfies WeatherPoint[],
}

export const builtinWeatherPoints: readonly WeatherPoint[] = builtinConfig.weather_points

/** Stands in for a slug that the table lacks, so its cells show their own field names. */
export const missingPointRecord: WeatherPoint = {
  slug: 'slug',
  location: 'location',
  situation: 'situation',
  method: 'method',
  tpid: 'tpid',
  position: { lat: '0.00', long: '0.00' },
}

export function findWeatherPoint(points: readonly WeatherPoint[], slug: string): WeatherPoint {
  return points.find((p) => p.slug === slug) ?? missingPointRecord
}
