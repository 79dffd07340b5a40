// The interface's typed wrappers (frontend/src/bridge/methods.ts) and the method table App binds
// must name the same methods, and every id the interface computes must reach the method of
// that name. Methods one side has and the other does not yet are listed in
// one_sided_methods.json, so a new gap cannot appear unnoticed and a closed one cannot linger.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "app/app.h"
#include "base/files.h"
#include "base/json.h"
#include "bridge/method_table.h"
#include "support/test_support.h"

namespace tessaro::app {
namespace {

using Names = std::set<std::string>;

// Every method the wrappers call: `Name: byId<...>("Name")`, `byIdCancellable` and `named`
// alike (the by-name ones resolve by id too).
Names interface_methods(const std::string& source) {
  static const std::regex wrapper(R"re(:\s*(byId|byIdCancellable|named)\b[^;]*?\(\s*"([A-Za-z0-9_]+)"\s*\))re");
  Names out;
  for (auto it = std::sregex_iterator(source.begin(), source.end(), wrapper); it != std::sregex_iterator(); ++it)
    out.insert((*it)[2].str());
  return out;
}

Names listed(const json& doc, const char* side) {
  Names out;
  for (auto& [name, issue] : doc.at(side).items()) out.insert(name);
  return out;
}

Names minus(const Names& a, const Names& b) {
  Names out;
  for (auto& n : a)
    if (!b.count(n)) out.insert(n);
  return out;
}

TEST(MethodAgreement, InterfaceWrappersAndMethodTableAgree) {
  testing::TempDir home;
  testing::ScopedEnv h{"HOME", home.path().string()};
  App app;
  bridge::MethodTable table;
  app.bind(table);

  const std::string prefix = bridge::qualified_name("");
  Names bound;
  for (auto& q : table.names()) {
    ASSERT_EQ(q.rfind(prefix, 0), 0u) << q;
    bound.insert(q.substr(prefix.size()));
  }

  auto source = read_file(testing::source_dir() / "frontend/src/bridge/methods.ts");
  ASSERT_TRUE(source) << source.error().text();
  Names wrapped = interface_methods(*source);
  // The parse itself must see the wrappers, or every comparison below is empty and passes.
  ASSERT_GT(wrapped.size(), 30u);
  ASSERT_TRUE(wrapped.count("WriteLog") && wrapped.count("SpawnCLIBatch"));

  auto list_text = read_file(testing::source_dir() / "tests/app/one_sided_methods.json");
  ASSERT_TRUE(list_text) << list_text.error().text();
  json list = json::parse(*list_text);

  EXPECT_EQ(minus(wrapped, bound), listed(list, "interface_only"))
      << "interface wrappers without a bound method differ from one_sided_methods.json";
  EXPECT_EQ(minus(bound, wrapped), listed(list, "table_only"))
      << "bound methods without an interface wrapper differ from one_sided_methods.json";

  // Ids: the table's own routing, for the id the interface computes from each name. The
  // interface's test pins methodId("WriteLog") to the same number as here.
  EXPECT_EQ(bridge::fnv1a32(bridge::qualified_name("WriteLog")), 1800746550u);
  for (auto& name : wrapped) {
    if (!bound.count(name)) continue;
    auto routed = table.name_of(bridge::fnv1a32(bridge::qualified_name(name)));
    EXPECT_EQ(routed, bridge::qualified_name(name)) << name;
  }
}

}  // namespace
}  // namespace tessaro::app
