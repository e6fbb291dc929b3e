import { defineConfig } from 'vitest/config'

// The browser soak (`make soak-browser`): real Chromium on the page, fed by a fake feed on
// port 8084 for ten minutes; not part of `make test`.
export default defineConfig({
  test: {
    include: ['e2e/**/*.soak.ts'],
    environment: 'node',
    hookTimeout: 60_000,
    env: { TZ: 'Europe/Amsterdam' },
  },
})
