#pragma once
// The one logging seam of the core library: a line sink. The editor passes its own log, the
// batch tool and tests pass whatever they read; an empty sink drops the line.
#include <functional>
#include <string_view>

namespace tessaro {

using LogFn = std::function<void(std::string_view)>;

}  // namespace tessaro
