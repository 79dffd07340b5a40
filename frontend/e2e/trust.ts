// Requests from the test itself to the local service (its control API, the records a journey
// reads back), trusting exactly the CA of the service's data folder, as the editor does.
import { readFileSync } from "node:fs";
import https from "node:https";
import path from "node:path";
import type { Cloud } from "./services";

export interface ServiceReply {
  status: number;
  text: string;
}

export function serviceRequest(
  cloud: Cloud,
  route: string,
  options: { method?: string; headers?: Record<string, string>; body?: string } = {},
): Promise<ServiceReply> {
  const ca = readFileSync(path.join(cloud.dataDir, "ca.pem"));
  // A connection of its own each time: a kept-alive one that the service closed while idle
  // would end the next request with "socket hang up".
  return new Promise((resolve, reject) => {
    const req = https.request(new URL(route, cloud.url), { method: options.method ?? "GET", headers: options.headers, ca, agent: false }, (res) => {
      const chunks: Buffer[] = [];
      res.on("data", (c: Buffer) => chunks.push(c));
      res.on("end", () => resolve({ status: res.statusCode ?? 0, text: Buffer.concat(chunks).toString("utf8") }));
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end(options.body);
  });
}
