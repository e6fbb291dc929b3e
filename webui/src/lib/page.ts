/** Loads the page anew from the server, and with it the server's build of this application. */
export function reloadPage(): void {
  window.location.reload()
}
