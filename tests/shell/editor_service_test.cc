// The editor's start-up around the window: its own local service when no cloud address is
// configured (the real tessaro-localcloud, reached over TLS trusting only its CA, gone when
// the editor ends or dies), and one window per user (a later launch hands its songs over a
// Unix socket).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/byte_text.h"
#include "local_service.h"
#include "platform/env.h"
#include "shell/local_service.h"
#include "shell/single_instance.h"

namespace tessaro::testing {
namespace {

using namespace std::chrono_literals;

fs::path service_program() { return build_dir() / "src" / "localcloud" / "tessaro-localcloud"; }

bool process_gone(int pid, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(EditorService, StartsOnLoopbackIsTrustedThroughItsCaAndStopsWithTheEditor) {
  TempDir dir;
  shell::LocalServiceOptions opts;
  opts.program = service_program();
  opts.data_dir = dir / "data";
  opts.log_file = dir / "state" / "localcloud.log";
  int pid = 0;
  {
    auto started = shell::LocalService::start(opts);
    ASSERT_TRUE(started) << started.error().text();
    auto& svc = **started;
    pid = svc.pid();
    EXPECT_THAT(svc.url(), ::testing::MatchesRegex("https://127\\.0\\.0\\.1:[0-9]+"));
    EXPECT_EQ(svc.ca_file(), dir / "data" / "ca.pem");
    // A verified TLS request with only the data folder's CA answers; the page's sign-in
    // methods come from there.
    HttpCall call;
    call.url = svc.url() + "/api/collections/users/auth-methods";
    auto reply = http(call, svc.ca_file());
    EXPECT_EQ(reply.curl_error, "");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_FALSE(::kill(pid, 0) != 0) << "running while the editor runs";
  }
  EXPECT_TRUE(process_gone(pid, 10s)) << "the service outlived the editor";
  // Its own lines went to its log, the clean stop included.
  std::string log = read_text(opts.log_file);
  EXPECT_THAT(log, ::testing::HasSubstr("listening https://127.0.0.1:"));
  EXPECT_THAT(log, ::testing::HasSubstr("tessaro-localcloud: stopped"));

  // A program that cannot serve is an error, not a hang.
  opts.program = "/bin/false";
  auto refused = shell::LocalService::start(opts);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), ::testing::HasSubstr("the local service ended at start"));
}

// An editor that crashes takes its service with it: the child is bound to its parent's life.
TEST(EditorService, DiesWhenTheEditorIsKilled) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t editor = ::fork();
  ASSERT_GE(editor, 0);
  if (editor == 0) {
    ::close(fds[0]);
    shell::LocalServiceOptions opts;
    opts.program = service_program();
    opts.data_dir = dir / "data";
    opts.log_file = dir / "localcloud.log";
    auto started = shell::LocalService::start(opts);
    int pid = started ? (*started)->pid() : -1;
    (void)!::write(fds[1], &pid, sizeof pid);
    ::raise(SIGKILL);  // no destructor runs
  }
  ::close(fds[1]);
  int service = -1;
  ASSERT_EQ(::read(fds[0], &service, sizeof service), static_cast<ssize_t>(sizeof service));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(editor, &status, 0);
  ASSERT_GT(service, 0) << "the service did not start in the child";
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(process_gone(service, 10s)) << "the service outlived a killed editor";
}

class CloudChoiceTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv h{"HOME", home.path().string()};
  ScopedEnv data{"XDG_DATA_HOME", (home / "data").string()};
  ScopedEnv state{"XDG_STATE_HOME", (home / "state").string()};
  ScopedEnv local{"LOCALAPPDATA", std::nullopt};
  ScopedEnv cloud{"TESSARO_CLOUD_URL", std::nullopt};
  ScopedEnv releases{"TESSARO_RELEASES_URL", std::nullopt};
  ScopedEnv ca{"TESSARO_CA_FILE", std::nullopt};
  // The test program lies in the build's tests folder: the service is found on PATH.
  ScopedEnv path{"PATH", service_program().parent_path().string() + ":/usr/bin:/bin"};
};

TEST_F(CloudChoiceTest, AConfiguredAddressIsUsedAsItIs) {
  platform::setenv_value("TESSARO_CLOUD_URL", "https://cloud.example", true);
  auto choice = shell::use_configured_or_local_cloud();
  EXPECT_EQ(choice.service, nullptr);
  EXPECT_EQ(platform::getenv_opt("TESSARO_CLOUD_URL"), "https://cloud.example");
  EXPECT_EQ(platform::getenv_opt("TESSARO_CA_FILE"), std::nullopt);
  EXPECT_FALSE(fs::exists(home / "data" / "tessaro"));
}

TEST_F(CloudChoiceTest, WithoutAnAddressTheUsersOwnServiceIsStartedAndNamed) {
  // A blank value counts as none, as everywhere else the address is read.
  platform::setenv_value("TESSARO_CLOUD_URL", "  ", true);
  auto choice = shell::use_configured_or_local_cloud();
  ASSERT_NE(choice.service, nullptr) << (choice.log_lines.empty() ? "" : choice.log_lines[0]);
  const std::string url = choice.service->url();
  const fs::path folder = home / "data" / "tessaro" / "localcloud";
  EXPECT_EQ(platform::getenv_opt("TESSARO_CLOUD_URL"), url);
  EXPECT_EQ(platform::getenv_opt("TESSARO_RELEASES_URL"), url);
  EXPECT_EQ(platform::getenv_opt("TESSARO_CA_FILE"), (folder / "ca.pem").string());
  EXPECT_TRUE(fs::exists(folder / "localcloud.db"));
  EXPECT_TRUE(fs::exists(home / "state" / "TessaroEditor" / "localcloud.log"));
  ASSERT_EQ(choice.log_lines.size(), 1u);
  EXPECT_THAT(choice.log_lines[0], ::testing::StartsWith("[startup] local service at " + url + " (data "));
}

TEST(EditorService, TheProgramIsFoundBesideTheEditorInTheBuildTreeThenOnPath) {
  TempDir dir;
  auto program = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    write_text(p, "#!/bin/sh\n", 0755);
  };
  program(dir / "pkg" / "tessaro-localcloud");
  program(dir / "build" / "src" / "localcloud" / "tessaro-localcloud");
  program(dir / "path" / "tessaro-localcloud");
  fs::create_directories(dir / "noexec");
  write_text(dir / "noexec" / "tessaro-localcloud", "not a program", 0644);
  ScopedEnv path("PATH", (dir / "path").string());
  EXPECT_EQ(shell::find_local_service_program(dir / "pkg" / "tessaro-editor"), dir / "pkg" / "tessaro-localcloud");
  EXPECT_EQ(shell::find_local_service_program(dir / "build" / "src" / "tessaro-editor"),
            dir / "build" / "src" / "localcloud" / "tessaro-localcloud");
  EXPECT_EQ(shell::find_local_service_program(dir / "noexec" / "tessaro-editor"), dir / "path" / "tessaro-localcloud");
  ScopedEnv no_path("PATH", (dir / "empty").string());
  EXPECT_EQ(shell::find_local_service_program(dir / "noexec" / "tessaro-editor"), std::nullopt);
}

struct Received {
  std::mutex mu;
  std::vector<std::vector<std::string>> lists;
  shell::InstanceServer::OnOpen sink() {
    return [this](std::vector<std::string> p) {
      std::lock_guard lock(mu);
      lists.push_back(std::move(p));
    };
  }
  std::vector<std::vector<std::string>> get() {
    std::lock_guard lock(mu);
    return lists;
  }
};

TEST(SingleInstance, ALaterLaunchHandsItsSongsToTheRunningEditor) {
  TempDir dir;
  const fs::path socket = dir / "tessaro-editor.sock";
  EXPECT_FALSE(shell::hand_to_running_instance(socket, {"/a.mp3"})) << "nobody listens yet";

  Received got;
  {
    auto server = shell::InstanceServer::listen(socket, got.sink());
    ASSERT_TRUE(server) << server.error().text();
    // A second editor cannot take the socket while the first listens.
    auto second = shell::InstanceServer::listen(socket, got.sink());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "another editor is running");

    // A peer that sends nothing useful is dropped; the next one is still served.
    {
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, socket.c_str());
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      const char junk[] = "{not json\n";
      (void)!::write(fd, junk, sizeof junk - 1);
      ::close(fd);
    }
    const std::string odd = "/music/caf\xE9 song.mp3";  // not UTF-8
    EXPECT_TRUE(shell::hand_to_running_instance(socket, {"/music/a b.mp3", odd}));
    EXPECT_TRUE(shell::hand_to_running_instance(socket, {}));  // a bare launch: to the front
    auto lists = got.get();
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0], (std::vector<std::string>{"/music/a b.mp3", bytes_to_text(odd)}));
    EXPECT_TRUE(lists[1].empty());
    EXPECT_EQ(fs::status(socket).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_FALSE(fs::exists(socket)) << "the socket file goes with the editor";

  // A socket file left by an editor that crashed is taken over.
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(socket));
  EXPECT_FALSE(shell::hand_to_running_instance(socket, {"/a.mp3"}));
  auto again = shell::InstanceServer::listen(socket, got.sink());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(shell::hand_to_running_instance(socket, {"/b.mp3"}));
}

TEST(SingleInstance, TheSocketLivesInTheUsersRuntimeFolder) {
  {
    ScopedEnv run("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(shell::instance_socket_path(), "/run/user/1000/tessaro-editor.sock");
  }
  for (std::optional<std::string> v : {std::optional<std::string>(), std::optional<std::string>(""),
                                       std::optional<std::string>("relative/dir")}) {
    ScopedEnv run("XDG_RUNTIME_DIR", v);
    EXPECT_EQ(shell::instance_socket_path(), fs::path()) << v.value_or("(unset)");
  }
}

}  // namespace
}  // namespace tessaro::testing
