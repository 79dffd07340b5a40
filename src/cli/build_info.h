#pragma once
// The tool's identity, fixed when the build is configured: the project's version, so the tool
// and the editor are released together.
namespace tessaro::cli {

const char* cli_version();  // "1.2.31"
const char* cli_commit();   // short commit of the source tree

}  // namespace tessaro::cli
