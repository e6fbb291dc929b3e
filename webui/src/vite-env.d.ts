/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** The error collector's address; empty leaves error reporting off. */
  readonly VITE_ERROR_REPORTER_DSN?: string
}

interface ImportMeta {
  readonly env: ImportMetaEnv
}
