import { memo } from 'react'
import { dateText } from '../lib/time'

interface Props {
  date_00_00_epoch: number
  clientWidth: number
  clientHeight: number
  accuracyStr: string
  isConnected: boolean
  platform_direct: string
}

const NBSP = '\u00a0'
const SEPARATOR = `${NBSP}\u2013${NBSP}`

function statusPieces(p: Omit<Props, 'date_00_00_epoch'>): string[] {
  return [
    'Screen:',
    `${NBSP}${p.clientWidth} x ${p.clientHeight}`,
    SEPARATOR,
    p.isConnected ? 'Sock!' : 'Sock?',
    SEPARATOR,
    p.platform_direct === 'direct' ? 'DIRECT' : 'INDIRECT',
    SEPARATOR,
    'Accuracy:',
    `${NBSP}${p.accuracyStr}`,
  ]
}

export const DateStatusLine = memo(function DateStatusLine({ date_00_00_epoch, ...status }: Props) {
  return (
    <div>
      <div>
        <span className="ClockFont DateString">{dateText(date_00_00_epoch)}</span>
      </div>
      <div>
        {statusPieces(status).map((text, i) => (
          <span key={i} className="ClockFont JitterString">
            {text}
          </span>
        ))}
      </div>
    </div>
  )
})
