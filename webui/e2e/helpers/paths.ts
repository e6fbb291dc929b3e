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
export const PORT = 8084
export const PAGE_ZONE = 'Europe/Amsterdam'
