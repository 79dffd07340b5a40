// Where the cloud service and the release server are. The shell injects the values (from the
// environment or its build-time defaults) before any script runs; the bundle's own defaults
// only matter outside the shell (unit tests).
export interface RuntimeConfig {
  cloudUrl: string;
  releasesUrl: string;
}

declare global {
  interface Window {
    __TESSARO_CONFIG__?: Partial<RuntimeConfig>;
  }
}

const trimSlash = (u: string) => u.replace(/\/+$/, "");

export function runtimeConfig(win: Window = window): RuntimeConfig {
  const injected = win.__TESSARO_CONFIG__ ?? {};
  return {
    cloudUrl: trimSlash(injected.cloudUrl || import.meta.env.VITE_TESSARO_CLOUD_URL || ""),
    releasesUrl: trimSlash(injected.releasesUrl || import.meta.env.VITE_TESSARO_RELEASES_URL || ""),
  };
}
