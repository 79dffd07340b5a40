#pragma once
// What every client flow against the real local service starts from: a home folder of its
// own, the service running with its certificate trusted, and the retry package's waits
// recorded and cut short, so queue and poll intervals take milliseconds.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context.h"
#include "cloud/httpretry.h"
#include "local_service.h"
#include "support/test_support.h"

namespace tessaro::testing {

class ServiceTest : public ::testing::Test {
 protected:
  explicit ServiceTest(std::chrono::nanoseconds longest_wait) : longest_wait_(longest_wait) {}

  void SetUp() override {
    svc = std::make_unique<LocalService>(tmp / "data");
    auto r = svc->start();
    ASSERT_TRUE(r) << r.error().text();
    ca = std::make_unique<ScopedEnv>("TESSARO_CA_FILE", svc->ca_file().string());
    key = svc->api_key();
    cloud::httpretry::set_sleep_hook([this](const Ctx& ctx, std::chrono::nanoseconds d) -> Result<> {
      {
        std::lock_guard l(mu);
        waits.push_back(d);
      }
      return sleep_for(ctx, std::min(d, longest_wait_));
    });
  }
  void TearDown() override {
    cloud::httpretry::set_sleep_hook(nullptr);
    cloud::httpretry::set_log_hook(nullptr);
    if (svc) {
      EXPECT_TRUE(svc->stop().success());
    }
  }
  // Scripts the service's next answers (its control API).
  void fault(const json& rule) {
    auto r = svc->control("POST", "/control/faults", rule);
    ASSERT_EQ(r.status, 200) << r.body;
  }

  TempDir tmp;
  ScopedEnv home{"HOME", tmp.path().string()};
  std::unique_ptr<LocalService> svc;
  std::unique_ptr<ScopedEnv> ca;
  std::string key;
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> waits;

 private:
  std::chrono::nanoseconds longest_wait_;
};

}  // namespace tessaro::testing
