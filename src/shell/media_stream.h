#pragma once
// A GIO stream over one part of an open file, read as WebKit asks for it, so the window's
// answer to a media request never holds more of a song than one read.
#include <gio/gio.h>

#include <cstdint>

#include "base/file.h"

namespace tessaro::shell {

// A new stream (the caller owns the reference) of `length` bytes of `file` from `offset`.
GInputStream* media_slice_stream(File file, uint64_t offset, uint64_t length);

}  // namespace tessaro::shell
