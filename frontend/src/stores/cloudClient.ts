// The one record-API client and API-key fetcher of this page, made on first use.
import type PocketBase from "pocketbase";
import { runtimeConfig } from "../config";
import { makeApiKeyFetcher, makeRecordClient } from "../lib/cloud";

let client: PocketBase | null = null;

export function recordClient(): PocketBase {
  if (!client) client = makeRecordClient(runtimeConfig().cloudUrl);
  return client;
}

export const cloudBase = () => runtimeConfig().cloudUrl;
// For the backend's methods, which reach the cloud themselves.
export const backendCloudBase = () => runtimeConfig().directCloudUrl;

// Every operation that needs the key asks afresh; the key is never kept by the interface.
export const getApiKey = makeApiKeyFetcher(cloudBase, () => (recordClient().authStore.isValid ? recordClient().authStore.token : ""));
