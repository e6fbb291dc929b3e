import { ClockTime } from './components/ClockTime'
import { DateStatusLine } from './components/DateStatusLine'
import { MonthCalendar } from './components/MonthCalendar'
import { RadarPanel } from './components/RadarPanel'
import { SensorGrid } from './components/SensorGrid'
import { useScreenSize } from './hooks/useScreenSize'
import { useDashboardState } from './state/useDashboardState'
import { builtinWeatherPoints } from './state/weatherPoints'

/**
 * The page: five boxes on a 12 × 12 grid, each filled by one widget from the live values.
 * A widget renders again only when one of its own values changed: the calendar with the day
 * that the date line shows, the clock and the ages with each second but without a render
 * (see pushedSecond).
 */
export default function App() {
  const { state, isConnected } = useDashboardState()
  const { clientWidth, clientHeight } = useScreenSize()

  return (
    <div className="css_spa_grid_container">
      <div className="css_spa_grid_box css_spa_grid_box_time col-span-12 sm:col-span-8">
        <ClockTime date_epoch={state.date_epoch} />
      </div>
      <div className="hidden sm:flex css_spa_grid_box css_spa_grid_box_calendar">
        <MonthCalendar date_epoch={state.date_00_00_epoch} />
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
