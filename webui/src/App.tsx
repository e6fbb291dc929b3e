import { useRef, useState } from 'react'
import { ClockTime } from './components/ClockTime'
import { DateStatusLine } from './components/DateStatusLine'
import { MonthCalendar } from './components/MonthCalendar'
import { RadarPanel } from './components/RadarPanel'
import { SensorGrid } from './components/SensorGrid'
import { useWebSocket } from './hooks/useWebSocket'
import { appLog } from './lib/appLog'
import { dispatch, initialState, NO_VERSION } from './lib/dispatch'
import { reloadPage } from './lib/page'
import { socketAddress } from './lib/socketAddress'
import { nowEpoch } from './lib/time'
import { builtinWeatherPoints } from './lib/weatherPoints'

export default function App() {
  const [state, setState] = useState(() => initialState(nowEpoch()))
  // Messages can arrive faster than React renders; each one builds on the one before.
  const latest = useRef(state)
  const knownPlatformVersion = useRef(NO_VERSION)

  const f_useWebSocket_on_message = (text: string) => {
    const outcome = dispatch(latest.current, knownPlatformVersion.current, text)
    if (outcome.reload) {
      appLog('f_useWebSocket_on_message', 'detected new version via WS -- issuing a location.reload(); !')
      reloadPage()
      return
    }
    knownPlatformVersion.current = outcome.knownVersion
    if (outcome.state !== latest.current) {
      latest.current = outcome.state
      setState(outcome.state)
    }
  }

  const isConnected = useWebSocket({ url: socketAddress(window.location.hostname), f_on_message: f_useWebSocket_on_message })
  // Read at every render; a resized window shows with the next pushed second.
  const { clientWidth, clientHeight } = document.documentElement

  return (
    <div className="css_spa_grid_container">
      <div className="css_spa_grid_box css_spa_grid_box_time col-span-12 sm:col-span-8">
        <ClockTime date_epoch={state.date_epoch} />
      </div>
      <div className="hidden sm:flex css_spa_grid_box css_spa_grid_box_calendar">
        <MonthCalendar date_epoch={state.date_epoch} />
      </div>
      <div className="css_spa_grid_box css_spa_grid_box_date col-span-12 sm:col-span-8">
        <DateStatusLine
          date_00_00_epoch={state.date_00_00_epoch}
          clientWidth={clientWidth}
          clientHeight={clientHeight}
          accuracyStr={state.accuracyStr}
          isConnected={isConnected}
          platform_direct={state.platform_direct}
        />
      </div>
      <div className="css_spa_grid_box css_spa_grid_box_sensor col-span-12 sm:col-span-8">
        <SensorGrid
          date_epoch={state.date_epoch}
          weatherPoints={builtinWeatherPoints}
          {...state.readings}
          platform_os={state.platform_os}
          platform_arch={state.platform_arch}
          platform_version={state.platform_version}
        />
      </div>
      <div className="hidden sm:flex css_spa_grid_box css_spa_grid_box_buienradar">
        <RadarPanel radar_img_str={state.radar_img_str} />
      </div>
    </div>
  )
}
