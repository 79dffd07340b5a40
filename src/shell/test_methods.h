#pragma once
// Methods bound only in test builds (and only when TESSARO_TEST_METHODS=1), so end-to-end tests
// can drive a transport's slow, cancelled, failing and event paths with nothing else running.
#include <functional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "bridge/method_table.h"

namespace tessaro::shell {

class TestMethods {
 public:
  using EmitFn = std::function<void(const std::string&, const json&)>;
  explicit TestMethods(EmitFn emit) : emit_(std::move(emit)) {}

  // Waits until the call is cancelled (rejecting with the context's reason) or the time is up.
  Result<std::string> TestWait(const Ctx& ctx, double seconds);
  // Emits the event from a thread of its own, then returns.
  void TestEmit(std::string name, json data);
  Result<> TestFail(std::string text);

  void bind(bridge::MethodTable& table);

 private:
  EmitFn emit_;
};

}  // namespace tessaro::shell
