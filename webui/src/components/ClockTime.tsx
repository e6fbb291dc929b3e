import { clockText } from '../lib/time'

export function ClockTime({ date_epoch }: { date_epoch: number }) {
  return (
    <span id="id_time" className="ClockFont TimeString_CSS">
      {clockText(date_epoch)}
    </span>
  )
}
