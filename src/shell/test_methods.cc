/*
 * Backend calls that wait, emit an event or fail on demand, registered by name in a method table.
 */
#include "shell/test_methods.h"

#include <thread>

namespace tessaro::shell {

Result<std::string> TestMethods::TestWait(const Ctx& ctx, double seconds) {
  auto d = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  if (auto r = sleep_for(ctx, d); !r) return fail(r.error());
  return std::string("waited");
}

void TestMethods::TestEmit(std::string name, json data) {
  // The join keeps name and data, captured by reference, alive until the emit has finished.
  std::thread([&] { emit_(name, data); }).join();
}

Result<> TestMethods::TestFail(std::string text) { return fail(std::move(text)); }

void TestMethods::bind(bridge::MethodTable& t) {
  t.bind("TestWait", &TestMethods::TestWait, this);
  t.bind("TestEmit", &TestMethods::TestEmit, this);
  t.bind("TestFail", &TestMethods::TestFail, this);
}

}  // namespace tessaro::shell
