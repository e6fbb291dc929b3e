import { memo } from 'react'
import { calendarGrid, type CellKind } from '../lib/calendar'
import { localDate } from '../lib/time'

/** The stylesheet's classes of each kind of cell, after the box class that every cell has. */
const CELL_CLASSES: Record<CellKind, string> = {
  corner: 'cal_field cal_cal',
  weekday: 'cal_day cal_field',
  week: 'cal_week cal_field',
  otherMonth: 'color_gray cal_field',
  today: 'cal_today cal_field',
  day: 'cal_field',
}

/** The month of `date_epoch`, any second of the day to mark. */
export const MonthCalendar = memo(function MonthCalendar({ date_epoch }: { date_epoch: number }) {
  return (
    <div className="cal_grid_container">
      {calendarGrid(localDate(date_epoch)).map((cell, i) => (
        <div key={i} className={`cal_grid_box ${CELL_CLASSES[cell.kind]}`}>
          {cell.text}
        </div>
      ))}
    </div>
  )
})
