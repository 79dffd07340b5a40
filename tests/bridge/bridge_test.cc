/*
 * Calls service methods by name or id through an in-process bridge, with JSON arguments and
 * results. A MethodTable binds member functions to an object, the bridge checks the count and
 * types of arguments before it runs one, and the outcome's kind tells a type error, a rejection
 * and an unknown method apart. Calls started with an id can be cancelled by it, and events flow
 * the other way, from the app to listeners on the bridge.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/app.h"
#include "bridge/in_process.h"
#include "support/test_support.h"

namespace tessaro::bridge {
namespace {

using namespace std::chrono_literals;
using Kind = CallOutcome::Kind;

// A small service with the shapes the real App uses: plain values, records, results,
// a leading context.
struct Record {
  int n = 0;
};
void to_json(json& j, const Record& r) { j = json{{"n", r.n}}; }

struct Service {
  std::atomic<int> started{0};
  std::string Echo(std::string s) { return s; }
  int Add(int a, int b) { return a + b; }
  Result<Record> Find(bool exists) {
    if (!exists) return fail("no such record");
    return Record{7};
  }
  Result<> Slow(const Ctx& ctx, int seconds) {
    // Counted before the sleep, so a test can tell that the call is running and not just queued.
    ++started;
    // The sleep ends early when the context is cancelled, and its error becomes the call's
    // rejection.
    if (auto r = sleep_for(ctx, std::chrono::seconds(seconds)); !r) return fail(r.error());
    return {};
  }
  double Scale(double x) { return x * 2; }
};

struct Fixture {
  // Declared first and so destroyed last: the table is bound to this object's address, and members
  // are destroyed in reverse order.
  Service svc;
  MethodTable table;
  std::shared_ptr<InProcessBridge> bridge;
  Fixture() {
    table.bind("Echo", &Service::Echo, &svc);
    table.bind("Add", &Service::Add, &svc);
    table.bind("Find", &Service::Find, &svc);
    table.bind("Slow", &Service::Slow, &svc);
    table.bind("Scale", &Service::Scale, &svc);
    bridge = std::make_shared<InProcessBridge>(table);
  }
};

TEST(Bridge, IdsAreFnv1aOfTheQualifiedName) {
  // Hashing nothing gives the starting value of 32-bit FNV-1a.
  EXPECT_EQ(fnv1a32(""), 2166136261u);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  Fixture f;
  auto by_name = f.bridge->call("main.App.Add", json::array({2, 3}));
  // Methods are bound by short name but called and hashed by the full one, with main.App. in
  // front.
  auto by_id = f.bridge->call(fnv1a32("main.App.Add"), json::array({2, 3}));
  ASSERT_TRUE(by_name.ok() && by_id.ok());
  EXPECT_EQ(by_name.result, 5);
  EXPECT_EQ(by_id.result, 5);
}

TEST(Bridge, CountAndTypeErrorsStopTheCallBeforeItRuns) {
  Fixture f;
  struct Case {
    const char* method;
    json args;
    std::string error;
  } cases[] = {
      {"main.App.Add", json::array({1}), "main.App.Add: expected 2 arguments, got 1"},
      {"main.App.Add", json::array({1, "2"}), "main.App.Add: argument 2: cannot decode string into integer"},
      {"main.App.Add", json::array({1, 2.5}), "main.App.Add: argument 2: cannot decode number into integer"},
      {"main.App.Echo", json::array({5}), "main.App.Echo: argument 1: cannot decode number into string"},
      {"main.App.Scale", json::array({true}), "main.App.Scale: argument 1: cannot decode boolean into number"},
      // The context is supplied by the bridge: sending it counts as an extra argument.
      {"main.App.Slow", json::array({json::object(), 1}), "main.App.Slow: expected 1 arguments, got 2"},
  };
  for (const auto& c : cases) {
    auto out = f.bridge->call(c.method, c.args);
    EXPECT_EQ(out.kind, Kind::TypeError) << c.method;
    EXPECT_EQ(out.error, c.error);
  }
  // Slow is the method that counts its runs, so zero shows that the refused call did not enter it.
  EXPECT_EQ(f.svc.started.load(), 0);
  // Null passes the type check and decodes to an empty string.
  auto nulls = f.bridge->call("main.App.Echo", json::array({nullptr}));
  EXPECT_EQ(nulls.result, "");
}

TEST(Bridge, MissingRecordRejectsInsteadOfResolvingNull) {
  Fixture f;
  auto found = f.bridge->call("main.App.Find", json::array({true}));
  EXPECT_EQ(found.result, (json{{"n", 7}}));
  auto missing = f.bridge->call("main.App.Find", json::array({false}));
  EXPECT_EQ(missing.kind, Kind::Rejected);
  EXPECT_EQ(missing.error, "no such record");
  EXPECT_TRUE(missing.result.is_null());
}

TEST(Bridge, CallsRunConcurrentlyAndCancelByCallId) {
  Fixture f;
  auto slow = f.bridge->call_async("call-1", "main.App.Slow", json::array({3600}));
  // Waits up to 200 times 5 ms, one second, so that the cancel below meets a call already inside
  // its sleep.
  for (int i = 0; i < 200 && f.svc.started.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  // Another call is not held up by the slow one.
  EXPECT_EQ(f.bridge->call("main.App.Echo", json::array({"x"})).result, "x");
  f.bridge->cancel("call-1");
  // Far below the 3600 seconds asked for, so a ready result means that the cancel worked.
  ASSERT_EQ(slow.wait_for(10s), std::future_status::ready);
  auto out = slow.get();
  EXPECT_EQ(out.kind, Kind::Rejected);
  EXPECT_EQ(out.error, "context canceled");
}

TEST(Bridge, UnknownAndReservedMethodsAreNotCallable) {

  testing::TempDir home;
  // Set before App is constructed, so a lookup of HOME finds the temporary folder from the start.
  testing::ScopedEnv h("HOME", home.path().string());
  app::App app;
  MethodTable table;
  app.bind(table);
  auto bridge = std::make_shared<InProcessBridge>(table);
  for (const char* m : {"main.App.ServiceStartup", "main.App.ServiceShutdown", "main.App.Nope"})
    EXPECT_EQ(bridge->call(m, json::array({})).kind, Kind::Unknown) << m;
  // The id route must refuse the method too, not just the name route.
  EXPECT_EQ(bridge->call(fnv1a32("main.App.ServiceStartup"), json::array({})).kind, Kind::Unknown);
  for (auto& n : table.names()) EXPECT_NE(n, "main.App.ServiceStartup");
}

TEST(Bridge, EventsAreDroppedUntilTheShellExistsThenDelivered) {
  testing::TempDir home;
  testing::ScopedEnv h("HOME", home.path().string());
  app::App app;
  MethodTable table;
  auto bridge = std::make_shared<InProcessBridge>(table);
  std::vector<json> got;
  std::mutex mu;
  auto off = bridge->on("files:dropped", [&](const json& d) {
    // The event comes from a worker thread, so the list is filled under a lock.
    std::lock_guard l(mu);
    got.push_back(d);
  });
  app.emit("files:dropped", json::array({"early.mp3"}));  // no shell yet: dropped
  app.attach_shell(bridge);
  std::thread worker([&] { app.emit("files:dropped", json::array({"a.mp3", "b.wav"})); });
  worker.join();
  app.emit("other:event", 1);
  off();
  app.emit("files:dropped", json::array({"after-unsubscribe.mp3"}));
  // Four emits, one delivery: the early one had no shell, other:event has another name, and the
  // last came after off().
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], json::array({"a.mp3", "b.wav"}));
}

}  // namespace
}  // namespace tessaro::bridge
