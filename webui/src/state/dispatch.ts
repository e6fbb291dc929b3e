// What one pushed message does to the dashboard's state. Pure: the caller keeps the state,
// logs and reloads.
import { isCarried, member, sameReading, type WeatherReading } from './reading'
import { isEpoch, isSameLocalDay } from '../lib/time'
import { NORMALISER, SLUGS, type Readings } from './weatherPoints'

export interface DashboardState {
  /** The current time: the browser's at start, then each pushed second. */
  date_epoch: number
  /** The day that the date line shows. */
  date_00_00_epoch: number
  accuracyStr: string
  platform_os: string
  platform_arch: string
  platform_version: string
  /** The server's weather-data method, "direct" or "indirect". */
  platform_direct: string
  radar_img_str: string
  readings: Readings
}

/** A version text before the first one arrives. */
export const NO_VERSION = '-'

/** Placeholder numbers that are neither markers nor plausible values. */
function placeholderReading(slug: string, epoch: number): WeatherReading {
  return { time: epoch, weather: { temp: 81, humi: 82, pres: 8003 }, slug }
}

export function initialState(epoch: number): DashboardState {
  return {
    date_epoch: epoch,
    date_00_00_epoch: epoch,
    accuracyStr: '(unknown)',
    platform_os: '-',
    platform_arch: '-',
    platform_version: '-',
    platform_direct: '-',
    radar_img_str: '',
    readings: Object.fromEntries(SLUGS.map((s) => [s, placeholderReading(s, epoch)])) as Readings,
  }
}

export interface Outcome {
  state: DashboardState
  /** The first version text accepted since the page loaded. */
  knownVersion: string
  /** The server runs another build than this page: load the page anew. */
  reload: boolean
}

function parse(text: string): unknown {
  try {
    return JSON.parse(text)
  } catch {
    return undefined
  }
}

/** A member that counts as sent: present and none of null, false, 0 and "". */
function carried(msg: unknown, key: string): unknown {
  const v = member(msg, key)
  return isCarried(v) ? v : undefined
}

/** Texts and numbers are shown as texts; other JSON values cannot be shown. */
function asText(v: unknown): string | undefined {
  return typeof v === 'string' || typeof v === 'number' ? String(v) : undefined
}

function accuracyText(v: unknown): string | undefined {
  const t = asText(v)
  if (t === '9901') return '(no-signal)'
  if (t === '9902') return '(invalid)'
  return t === undefined ? undefined : `${t} ms`
}

type TextKey = 'accuracyStr' | 'platform_os' | 'platform_arch' | 'platform_version' | 'platform_direct' | 'radar_img_str'

/** The state with one text replaced; the same object when the text is unusable or equal. */
function withText(state: DashboardState, key: TextKey, text: string | undefined): DashboardState {
  return text === undefined || text === state[key] ? state : { ...state, [key]: text }
}

function applyTime(state: DashboardState, time: unknown): DashboardState {
  if (!isEpoch(time) || time === state.date_epoch) return state
  // The date line turns over with the first second of a new local day that arrives, so a
  // page that misses the midnight second itself does not keep yesterday's date.
  if (!isSameLocalDay(time, state.date_00_00_epoch)) return { ...state, date_epoch: time, date_00_00_epoch: time }
  return { ...state, date_epoch: time }
}

/** A reading that equals the one shown keeps the shown object, so nothing is drawn again. */
function applyReadings(state: DashboardState, msg: unknown): DashboardState {
  let readings = state.readings
  for (const slug of SLUGS) {
    const v = carried(msg, slug)
    if (v === undefined) continue
    const reading = NORMALISER[slug](v, slug)
    if (!sameReading(reading, readings[slug])) readings = { ...readings, [slug]: reading }
  }
  return readings === state.readings ? state : { ...state, readings }
}

/**
 * Applies one message. When a message carries several kinds, `time` alone wins; otherwise
 * every weather slug is applied, then the first of radar, accuracy, platform os, arch,
 * version and data method. Whatever is unreadable changes nothing, and a message that
 * changes nothing returns the same state object; so does one that brings the values shown
 * again, as every full-state push does.
 */
export function dispatch(state: DashboardState, knownVersion: string, text: string): Outcome {
  const msg = parse(text)
  const keep = (next: DashboardState): Outcome => ({ state: next, knownVersion, reload: false })

  const time = carried(msg, 'time')
  if (time !== undefined) return keep(applyTime(state, time))

  state = applyReadings(state, msg)

  const radar = carried(msg, 'buienradar')
  if (radar !== undefined) return keep(withText(state, 'radar_img_str', typeof radar === 'string' ? radar : undefined))

  // A margin of 0 ms is a real measurement, though 0 counts as not sent elsewhere.
  const accuracy = member(msg, 'accuracy') === 0 ? 0 : carried(msg, 'accuracy')
  if (accuracy !== undefined) return keep(withText(state, 'accuracyStr', accuracyText(accuracy)))

  const os = carried(msg, 'platform_os')
  if (os !== undefined) return keep(withText(state, 'platform_os', asText(os)))
  const arch = carried(msg, 'platform_arch')
  if (arch !== undefined) return keep(withText(state, 'platform_arch', asText(arch)))

  const version = carried(msg, 'platform_version')
  if (version !== undefined) {
    const t = asText(version)
    if (t === undefined) return keep(state)
    // The server runs another build than the one this page came with.
    if (knownVersion !== NO_VERSION && t !== knownVersion) return { state, knownVersion, reload: true }
    return { state: withText(state, 'platform_version', t), knownVersion: t, reload: false }
  }

  const method = carried(msg, 'external_data_method')
  if (method !== undefined) return keep(withText(state, 'platform_direct', asText(method)))

  return keep(state)
}
