#pragma once
// The build's identity, fixed when the build is configured.
namespace tessaro::app {

const char* build_version();     // "v1.2.31"
const char* build_commit();      // short commit of the source tree
const char* build_time();        // UTC, "2026-12-03T02:56:42Z"

}  // namespace tessaro::app
