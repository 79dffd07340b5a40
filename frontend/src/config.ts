// Where the cloud service, the release server and the product web site are. The shell injects
// the service addresses (from the environment or its build-time defaults) before any script
// runs; the bundle's own defaults only matter outside the shell (unit tests).
export interface RuntimeConfig {
  cloudUrl: string;
  releasesUrl: string;
  siteUrl: string;
  // The cloud's own address, which the backend's methods are given: in browser mode the page
  // reaches the cloud through the editor (cloudUrl), while the backend talks to it directly.
  directCloudUrl: string;
}

// What the shell reports about itself: platform, processor architecture and build type.
export interface EnvironmentReport {
  platform: string;
  arch: string;
  buildType: string;
}

declare global {
  interface Window {
    __TESSARO_CONFIG__?: Partial<RuntimeConfig> & { environment?: Partial<EnvironmentReport>; openFiles?: unknown };
  }
}

const trimSlash = (u: string) => u.replace(/\/+$/, "");

export function runtimeConfig(win: Window = window): RuntimeConfig {
  const injected = win.__TESSARO_CONFIG__ ?? {};
  const cloudUrl = trimSlash(injected.cloudUrl || import.meta.env.VITE_TESSARO_CLOUD_URL || "");
  return {
    cloudUrl,
    releasesUrl: trimSlash(injected.releasesUrl || import.meta.env.VITE_TESSARO_RELEASES_URL || ""),
    siteUrl: trimSlash(injected.siteUrl || import.meta.env.VITE_TESSARO_SITE_URL || cloudUrl),
    directCloudUrl: trimSlash(injected.directCloudUrl || cloudUrl),
  };
}

// An address on the cloud's own host, as the page should open it: in browser mode through the
// editor (a download from the cloud's release folder, say), so the browser never meets the
// cloud's certificate; anything else as it is.
export function pageAddress(url: string, config: RuntimeConfig = runtimeConfig()): string {
  const { directCloudUrl, cloudUrl } = config;
  if (directCloudUrl === cloudUrl || !url.startsWith(`${directCloudUrl}/`)) return url;
  return cloudUrl + url.slice(directCloudUrl.length);
}

// The product web site's pages.
export const sitePages = {
  billing: () => `${runtimeConfig().siteUrl}/account?tab=billing`,
  features: () => `${runtimeConfig().siteUrl}/features`,
  support: () => `${runtimeConfig().siteUrl}/support`,
  pricing: () => `${runtimeConfig().siteUrl}/pricing`,
};

// The shell's environment report, or null outside the shell or when it is incomplete.
export function environmentReport(win: Window = window): EnvironmentReport | null {
  const e = win.__TESSARO_CONFIG__?.environment;
  if (!e || typeof e.platform !== "string" || typeof e.arch !== "string" || typeof e.buildType !== "string") return null;
  return { platform: e.platform, arch: e.arch, buildType: e.buildType };
}

// Songs named on the editor's command line (the desktop entry's %f), in the order given.
export function launchFiles(win: Window = window): string[] {
  const files = win.__TESSARO_CONFIG__?.openFiles;
  return Array.isArray(files) ? files.filter((f): f is string => typeof f === "string") : [];
}
