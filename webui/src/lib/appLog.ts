/** One console line: "# App:" + the function name + "():", then the values, space-separated. */
export function appLog(functionName: string, ...values: unknown[]): void {
  console.log(`# App:${functionName}():`, ...values)
}
