// @vitest-environment jsdom
import { render } from '@testing-library/react'
import { describe, expect, test } from 'vitest'
import { initialState } from '../state/dispatch'
import type { WeatherReading } from '../state/reading'
import { builtinWeatherPoints, type Readings, type WeatherPoint } from '../state/weatherPoints'
import { COLOUR, looks } from '../testing/stylesheet'
import { SensorGrid } from './SensorGrid'

const NOW = 1_768_476_600

function grid(readings: Partial<Readings> = {}, extra: { weatherPoints?: readonly WeatherPoint[]; platform?: string[] } = {}) {
  const [os = '-', arch = '-', version = '-'] = extra.platform ?? []
  const { container } = render(
    <SensorGrid
      date_epoch={NOW}
      weatherPoints={extra.weatherPoints ?? builtinWeatherPoints}
      {...initialState(NOW).readings}
      {...readings}
      platform_os={os}
      platform_arch={arch}
      platform_version={version}
    />,
  )
  const root = container.firstElementChild!
  const cells = Array.from(root.children)
  /** Texts of one of the rows 2 to 6, by the six columns. */
  const row = (r: number) => cells.slice(2 + (r - 2) * 6, 2 + (r - 1) * 6).map((c) => c.textContent)
  return { root, cells, row }
}

const reading = (slug: string, weather: WeatherReading['weather'], extra: Partial<WeatherReading> = {}): WeatherReading => ({
  time: NOW - 12,
  weather,
  slug,
  ...extra,
})

describe('SensorGrid', () => {
  test('32 cells on six columns: the sites over the situations in yellow, values in white, ages in smaller light blue', () => {
    const { root, cells, row } = grid()
    expect(looks(root, 'display', 'grid-template-columns', 'grid-template-rows')).toEqual({
      display: 'grid',
      'grid-template-columns': 'repeat(6, minmax(0, 1fr))',
      'grid-template-rows': 'repeat(6, minmax(0, 1fr))',
    })
    expect(cells).toHaveLength(32)
    expect([cells[0]!.textContent, cells[1]!.textContent]).toEqual(['QX:OAK7', 'QY:Vorn\u00a0\u00a0-----'])
    expect(row(2)).toEqual(['buiten', 'binnen', 'buiten', 'boven', 'binnen', 'kelder'])
    // Site A over its two columns, site B over its four.
    expect([cells[0]!, cells[1]!].map((c) => looks(c, 'grid-column')['grid-column'])).toEqual(['span 2', 'span 4'])
    const look = (c: Element) => {
      const l = looks(c, 'color', 'font-size', 'border-top')
      return `${l.color} ${l['font-size']} ${l['border-top']}`
    }
    const border = `1px solid ${COLOUR.gridGrey}`
    expect(cells.map(look)).toEqual([
      ...Array(8).fill(`${COLOUR.yellow} 2.2vw ${border}`),
      ...Array(18).fill(`${COLOUR.white} 2.2vw ${border}`),
      ...Array(6).fill(`${COLOUR.lightBlue} 1.8vw ${border}`),
    ])
  })

  test('the site-B heading: its name, two no-break spaces, then the version text right-aligned in light blue', () => {
    const heading = grid({}, { platform: ['unknown', 'amd64', '2.2.0'] }).cells[1]!
    expect(Array.from(heading.childNodes, (n) => n.textContent)).toEqual(['QY:Vorn', '\u00a0\u00a0', 'unknown-amd64-2.2.0'])
    const versionBlock = heading.lastElementChild!
    expect(looks(versionBlock, 'text-align')).toEqual({ 'text-align': 'right' })
    const version = versionBlock.querySelector('span')!
    expect(version.textContent).toBe('unknown-amd64-2.2.0')
    expect(looks(version, 'color', 'font-size')).toEqual({ color: COLOUR.lightBlue, 'font-size': '1.6vw' })
  })

  test('placeholders before the first readings', () => {
    const { row } = grid()
    expect(row(3)).toEqual(Array(6).fill('81.0'))
    expect(row(4)).toEqual(Array(6).fill('82%'))
    expect(row(5)).toEqual(Array(6).fill('8.003'))
    expect(row(6)).toEqual(Array(6).fill('0 s'))
  })

  test('columns in site order: A outdoors, indoors; B outdoors, upstairs, indoors, cellar', () => {
    const { row } = grid({
      oak7_buiten: reading('oak7_buiten', { temp: 1, humi: 10, pres: 1001, dewp: 1 }),
      oak7_binnen: reading('oak7_binnen', { temp: 2, humi: 20, pres: 1002, dewp: 2 }),
      vorn_buiten: reading('vorn_buiten', { temp: 3, humi: 30, pres: 1003, dewp: 3 }),
      vorn_binnen: reading('vorn_binnen', { temp: 4, humi: 40, pres: 1004, dewp: 4 }),
      vorn_boven: reading('vorn_boven', { temp: 5, humi: 50, pres: 1005, dewp: 5 }),
      vorn_kelder: reading('vorn_kelder', { temp: 6, humi: 60, pres: 1006, dewp: 6 }, { time: 0 }),
    })
    expect(row(3)).toEqual(['1.0', '2.0', '3.0', '5.0', '4.0', '6.0'])
    expect(row(4)).toEqual(['10%/1', '20%/2', '30%/3', '50%/5', '40%/4', '60%/6'])
    expect(row(5)).toEqual(['1.001', '1.002', '1.003', '1.005', '1.004', '1.006'])
    expect(row(6)).toEqual(['12 s', '12 s', '12 s', '12 s', '12 s', `${NOW} s`])
  })

  test('marked readings show marks; a real -1.0 °C shows its value', () => {
    const { row } = grid({
      oak7_buiten: reading('oak7_buiten', { temp: -1, humi: -1, pres: -1 }, { marker: 'error' }),
      vorn_buiten: reading('vorn_buiten', { temp: -2, humi: -2, pres: -2 }, { marker: 'exceeded' }),
      oak7_binnen: reading('oak7_binnen', { temp: -1, humi: 88, pres: 1020, dewp: -3 }),
    })
    expect(row(3).slice(0, 3)).toEqual(['!', '-1.0', '+'])
    expect(row(4).slice(0, 3)).toEqual(['!', '88%/-3', '+'])
    expect(row(5).slice(0, 3)).toEqual(['!', '1.020', '+'])
    expect(row(6).slice(0, 3)).toEqual(['12 s', '12 s', '12 s'])
  })

  test('a slug missing from the table shows the field names', () => {
    const points = builtinWeatherPoints.filter((p) => p.slug !== 'oak7_buiten' && p.slug !== 'vorn_kelder')
    const { cells, row } = grid({}, { weatherPoints: points })
    expect(cells[0]!.textContent).toBe('location')
    expect(row(2)).toEqual(['situation', 'binnen', 'buiten', 'boven', 'binnen', 'situation'])
  })
})
