/// <reference types="vitest/config" />
import { defineConfig } from 'vite'
import react from '@vitejs/plugin-react'
import tailwindcss from '@tailwindcss/vite'

export default defineConfig({
  plugins: [react(), tailwindcss()],
  build: {
    // The server compiles this tree into its executable.
    outDir: '../embed/webui',
    emptyOutDir: true,
  },
  test: {
    // Files that render or use a DOM ask for jsdom in their first comment.
    environment: 'node',
    include: ['src/**/*.test.{ts,tsx}'],
    // Widget tests load the page's stylesheet, built as for the page, to check how cells look.
    css: { include: [/\/src\/index\.css$/] },
    // Local-time cases need one fixed zone, with daylight saving, to be repeatable.
    env: { TZ: 'Europe/Amsterdam' },
  },
})
