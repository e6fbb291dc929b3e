// jsdom has no object URLs: stand-ins that record what was created and revoked.
export interface ObjectUrls {
  created: Blob[]
  revoked: string[]
  restore(): void
}

export function recordObjectUrls(): ObjectUrls {
  const original = { create: URL.createObjectURL, revoke: URL.revokeObjectURL }
  const urls: ObjectUrls = {
    created: [],
    revoked: [],
    restore() {
      URL.createObjectURL = original.create
      URL.revokeObjectURL = original.revoke
    },
  }
  URL.createObjectURL = (blob: Blob) => `blob:radar-${urls.created.push(blob)}`
  URL.revokeObjectURL = (url: string) => void urls.revoked.push(url)
  return urls
}
