import { defineConfig } from 'vitest/config'

// The page's own cost (`npm run bench:page`): real Chromium on the dashboard and on a
// reference page against the real server; a measurement, not part of `make test`.
export default defineConfig({
  test: {
    include: ['e2e/**/*.cost.ts'],
    environment: 'node',
    hookTimeout: 60_000,
    env: { TZ: 'Europe/Amsterdam' },
  },
})
