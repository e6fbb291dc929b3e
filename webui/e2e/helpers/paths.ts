import { fileURLToPath } from 'node:url'
import path from 'node:path'

const here = path.dirname(fileURLToPath(import.meta.url))

export const REPO = path.resolve(here, '../../..')
export const SERVER_BINARY = path.join(REPO, 'build/tarny-server')
export const EXAMPLE_CONFIG = path.join(REPO, 'config/system-config.example.json')
/** The built page, the same tree that the server embeds. */
export const BUILT_PAGE = path.join(REPO, 'embed/webui')
export const OUTPUT = path.resolve(here, '../../e2e-output')

/** The port that the page always connects to. */
export const PUSH_PORT = 8084
/**
 * The port that the tests serve on: the page's own by default, another one with
 * TARNY_E2E_PORT, where the browser then reaches the page's push port (see launchBrowser).
 */
export const PORT = Number(process.env.TARNY_E2E_PORT ?? PUSH_PORT)
export const PAGE_ZONE = 'Europe/Amsterdam'
