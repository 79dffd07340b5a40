// Front-end log lines go to the console and to the editor log.
import { App } from "../bridge/methods";

export function logLine(line: string): void {
  console.log(line);
  App.WriteLog(line).catch((err: unknown) => console.warn("[log] WriteLog failed", err));
}
