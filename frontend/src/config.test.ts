import { describe, expect, it } from "vitest";
import { pageAddress, type RuntimeConfig } from "./config";

describe("pageAddress", () => {
  const browser: RuntimeConfig = {
    cloudUrl: "http://127.0.0.1:4000/cloud",
    siteUrl: "http://127.0.0.1:4000/cloud",
    releasesUrl: "https://127.0.0.1:8787",
    directCloudUrl: "https://127.0.0.1:8787",
  };
  it("moves the cloud's own addresses onto the editor's proxy in browser mode", () => {
    expect(pageAddress("https://127.0.0.1:8787/desktop/v1.3.0/app.tar.gz", browser)).toBe(
      "http://127.0.0.1:4000/cloud/desktop/v1.3.0/app.tar.gz",
    );
  });
  it("leaves other hosts, look-alike hosts and the window's addresses alone", () => {
    expect(pageAddress("https://releases.example/app.tar.gz", browser)).toBe("https://releases.example/app.tar.gz");
    expect(pageAddress("https://127.0.0.1:87870/x", browser)).toBe("https://127.0.0.1:87870/x");
    const window = { ...browser, cloudUrl: browser.directCloudUrl, siteUrl: browser.directCloudUrl };
    expect(pageAddress("https://127.0.0.1:8787/desktop/x", window)).toBe("https://127.0.0.1:8787/desktop/x");
  });
});
