import { StrictMode } from 'react'
import { createRoot } from 'react-dom/client'
import App from './App'
import { appLog } from './lib/appLog'
import { initErrorReporter } from './lib/errorReporter'
import './index.css'

appLog('global', 'module.start')
initErrorReporter(import.meta.env.VITE_ERROR_REPORTER_DSN)
createRoot(document.getElementById('root')!).render(<StrictMode><App /></StrictMode>)
