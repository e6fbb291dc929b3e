import { defineConfig } from 'vitest/config'

// End-to-end tests: real Chromium against the real server (or a fake feed) on port 8084, or
// on TARNY_E2E_PORT, so the files run one after another.
export default defineConfig({
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // Every page runs in Amsterdam time, wherever the machine is.
    env: { TZ: 'Europe/Amsterdam' },
  },
})
