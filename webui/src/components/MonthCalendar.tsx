import { calendarGrid } from '../lib/calendar'
import { localDate } from '../lib/time'

export function MonthCalendar({ date_epoch }: { date_epoch: number }) {
  return (
    <div className="cal_grid_container">
      {calendarGrid(localDate(date_epoch)).map((cell, i) => (
        <div key={i} className={`cal_grid_box ${cell.className}`}>
          {cell.text}
        </div>
      ))}
    </div>
  )
}
