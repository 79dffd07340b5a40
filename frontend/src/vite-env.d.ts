/// <reference types="vite/client" />
interface ImportMetaEnv {
  readonly VITE_TESSARO_CLOUD_URL?: string;
  readonly VITE_TESSARO_RELEASES_URL?: string;
}
