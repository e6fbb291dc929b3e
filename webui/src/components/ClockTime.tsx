import { memo } from 'react'
import { clockText } from '../lib/time'
import { useSecondText } from '../state/pushedSecond'

/** The time of day; each pushed second rewrites its text alone. */
export const ClockTime = memo(function ClockTime({ date_epoch }: { date_epoch: number }) {
  const clock = useSecondText<HTMLSpanElement>(clockText)
  return (
    <span ref={clock} id="id_time" className="ClockFont TimeString_CSS">
      {clockText(date_epoch)}
    </span>
  )
})
