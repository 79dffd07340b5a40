/// <reference types="vite/client" />
interface ImportMetaEnv {
  readonly VITE_TESSARO_CLOUD_URL?: string;
  readonly VITE_TESSARO_RELEASES_URL?: string;
  // The product web site (account, features, support, pricing); the cloud service when unset.
  readonly VITE_TESSARO_SITE_URL?: string;
}
