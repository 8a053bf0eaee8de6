#include "hooks/commands.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "hooks/test_util.h"

namespace varuzozor::hooks {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::MakeEntry;
using testing::Text;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) out.push_back(line);
  return out;
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hooks_cmd_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override {
    runner_.reset();
    std::filesystem::remove_all(dir_);
  }
  // A /bin/sh script in the test folder.
  std::string Script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), mode);
    return path;
  }
  config::CommandConfig Cmd(std::string name, std::string path, std::vector<std::string> events,
                            std::vector<std::string> args = {}) {
    config::CommandConfig c;
    c.name = std::move(name);
    c.path = std::move(path);
    c.events = std::move(events);
    c.args = std::move(args);
    return c;
  }
  Runner& Make(RunnerOptions o = {}) {
    runner_ = std::make_unique<Runner>(ev_.log, o);
    return *runner_;
  }

  std::string dir_;
  testing::Events ev_;
  std::unique_ptr<Runner> runner_;
};

TEST(EventValuesTest, AddressesTimesAndPlaceholders) {
  struct {
    std::string remote, ip;
  } cases[] = {{"[2001:db8::1]:2222", "2001:db8::1"},
               {"192.0.2.7:50022", "192.0.2.7"},
               {"192.0.2.7", "192.0.2.7"},
               {"2001:db8::1", "2001:db8::1"},
               {"", ""}};
  for (auto& c : cases) {
    auto e = MakeEntry("blocked", {{"remote", logbuf::Value::String(c.remote)}});
    EXPECT_EQ(EventValuesOf(e)["ip"], c.ip) << c.remote;
  }
  auto e = MakeEntry("upload",
                     {{"bytes", logbuf::Value::Int(1024)},
                      {"path", logbuf::Value::String(std::string("/in/a\0b", 7))}},
                     42);
  e.time = base::Timestamp{base::SysTime(std::chrono::seconds(1714552200) + 999ms), 7200};
  EventValues v = EventValuesOf(e);
  EXPECT_EQ(v.size(), 12u);
  EXPECT_EQ(v["time"], "2024-05-01T08:30:00Z");
  EXPECT_EQ(v["id"], "42");
  EXPECT_EQ(v["path"], "/in/ab");
  EXPECT_THAT(ExpandArgs({"{path}", "{size}", "{nothing}", "{user}", "{}"}, v),
              ElementsAre("/in/ab", "1024", "{nothing}", "", "{}"));
  // Inside an argument a value is inserted as text, once: what it contains is
  // not expanded again, and it never becomes a second argument.
  v["user"] = "-f/etc/shadow {path}";
  v["path"] = "/in/a b";
  EXPECT_THAT(ExpandArgs({"--user={user}", "x{user}y", "{path}:{size}", "{{user}}", "{user",
                          "{Path}", "a{nothing}b{}{id}"},
                         v),
              ElementsAre("--user=-f/etc/shadow {path}", "x-f/etc/shadow {path}y", "/in/a b:1024",
                          "{-f/etc/shadow {path}}", "{user", "{Path}", "a{nothing}b{}42"));
  EXPECT_EQ(EnvOf(v).front(), "QUELLANE_EVENT=upload");
  EXPECT_EQ(EnvOf(v).back(), "QUELLANE_ID=42");
  EXPECT_EQ(FormatSeconds(30), "30s");
  EXPECT_EQ(FormatSeconds(300), "5m0s");
  EXPECT_EQ(FormatSeconds(3600), "1h0m0s");
}

TEST_F(CommandsTest, ArgumentsEnvironmentAndInputReachTheProgramAsGiven) {
  // A descriptor of ours without close-on-exec must not reach the program.
  int leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 3);
  setenv("QUELLANE_EVENT", "inherited", 1);
  std::string out = dir_ + "/out";
  std::string path =
      Script("record.sh", "printf '%s\\n' \"$@\" > " + out +
                              ".args\n"
                              "env | grep ^QUELLANE_ | sort > " +
                              out +
                              ".env\n"
                              "cat > " +
                              out +
                              ".stdin\n"
                              "if [ -e /proc/$$/fd/" +
                              std::to_string(leak) + " ]; then echo leaked > " + out +
                              ".fd; fi\n"
                              "echo done; echo oops >&2");
  config::CommandConfig c =
      Cmd("rec", path, {"upload"},
          {"{path}", "{size}", "{nothing}", "x{user}", "{remote}", "{ip}", "--", "--file={path}"});
  c.stdin_event = true;
  Runner& r = Make();
  r.Configure({c});
  std::string hostile = "-rf ; $(touch " + dir_ + "/pwned) 'q\" a.txt";
  auto e = MakeEntry("upload",
                     {{"path", logbuf::Value::String(hostile)},
                      {"bytes", logbuf::Value::Int(1024)},
                      {"proto", logbuf::Value::String("sftp")},
                      {"remote", logbuf::Value::String("[2001:db8::1]:2222")},
                      {"user", logbuf::Value::String("alice")}},
                     7);
  r.Deliver(e);
  auto done = ev_.Wait("command_done");
  close(leak);
  unsetenv("QUELLANE_EVENT");
  ASSERT_TRUE(done);
  EXPECT_EQ(Text(*done, "name"), "rec");
  EXPECT_EQ(Text(*done, "event"), "upload");
  EXPECT_EQ(Text(*done, "exit"), "0");
  EXPECT_EQ(Text(*done, "output"), "done\noops");
  EXPECT_THAT(Lines(ReadFile(out + ".args")),
              ElementsAre(hostile, "1024", "{nothing}", "xalice", "[2001:db8::1]:2222",
                          "2001:db8::1", "--", "--file=" + hostile));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/pwned"));
  EXPECT_FALSE(std::filesystem::exists(out + ".fd"));
  std::string env = ReadFile(out + ".env");
  EXPECT_THAT(env, HasSubstr("QUELLANE_EVENT=upload\n"));
  EXPECT_THAT(env, Not(HasSubstr("inherited")));
  EXPECT_THAT(env, HasSubstr("QUELLANE_PROTOCOL=sftp\n"));
  EXPECT_THAT(env, HasSubstr("QUELLANE_SIZE=1024\n"));
  EXPECT_THAT(env, HasSubstr("QUELLANE_ID=7\n"));
  EXPECT_THAT(env, HasSubstr("QUELLANE_TARGET=\n"));  // present, empty
  EXPECT_EQ(ReadFile(out + ".stdin"), logbuf::ToJson(e));
}

TEST_F(CommandsTest, FailuresSayWhy) {
  std::string big = Script("big.sh", "head -c 4000000 /dev/zero | tr '\\0' a; echo; exit 3");
  std::string plain = Script("plain.sh", "echo hi", 0644);
  Runner& r = Make();
  r.Configure({Cmd("big", big, {"upload"}), Cmd("missing", dir_ + "/nope", {"upload"}),
               Cmd("noexec", plain, {"upload"})});
  r.Deliver(MakeEntry("upload"));
  ASSERT_TRUE(ev_.Wait("command_failed", 3));
  std::map<std::string, logbuf::Entry> by;
  for (auto& e : ev_.Named("command_failed")) by[Text(e, "name")] = e;
  EXPECT_EQ(Text(by["big"], "exit"), "3");
  EXPECT_EQ(Text(by["big"], "error"), "exit status 3");
  EXPECT_EQ(Text(by["big"], "output"), std::string(1024, 'a'));
  EXPECT_EQ(Text(by["missing"], "exit"), "-1");
  EXPECT_THAT(Text(by["missing"], "error"), HasSubstr("No such file"));
  EXPECT_EQ(Text(by["noexec"], "exit"), "-1");
  EXPECT_THAT(Text(by["noexec"], "error"), HasSubstr("Permission denied"));
  EXPECT_TRUE(ev_.Named("command_done").empty());
}

TEST_F(CommandsTest, TimeLimitKillsTheWholeGroup) {
  std::string pidfile = dir_ + "/child.pid";
  // The background sleep holds the output open and must die with the group.
  std::string path = Script("slow.sh", "sleep 60 & echo $! > " + pidfile + "\necho started\nwait");
  config::CommandConfig c = Cmd("slow", path, {"upload"});
  c.timeout_seconds = 1;
  Runner& r = Make();
  r.Configure({c});
  r.Deliver(MakeEntry("upload"));
  auto failed = ev_.Wait("command_failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(Text(*failed, "error"), "timed out after 1s and was killed");
  EXPECT_EQ(Text(*failed, "exit"), "-1");
  EXPECT_EQ(Text(*failed, "output"), "started");
  int ms = std::stoi(Text(*failed, "duration_ms"));
  EXPECT_GE(ms, 1000);
  EXPECT_LT(ms, 2500);
  pid_t child = std::stoi(ReadFile(pidfile));
  std::this_thread::sleep_for(100ms);
  // Gone, or a zombie waiting for a parent that reaps it.
  std::string stat = ReadFile("/proc/" + std::to_string(child) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

TEST_F(CommandsTest, FullQueueDropsAndReportsAndCloseKillsWhatRuns) {
  std::string gate = dir_ + "/gate";
  std::string path = Script("wait.sh", "while [ ! -e " + gate + " ]; do sleep 0.02; done");
  std::string forever = Script("forever.sh", "sleep 60");
  RunnerOptions o;
  o.report_every = 200ms;
  Runner& r = Make(o);
  r.Configure({Cmd("wait", path, {"upload", "command_done"})});
  for (int i = 0; i < 4; ++i) r.Deliver(MakeEntry("upload"));
  std::this_thread::sleep_for(300ms);  // all four run tasks are busy now
  for (int i = 0; i < 64 + 5; ++i) r.Deliver(MakeEntry("upload"));
  r.Deliver(MakeEntry("command_done"));  // never starts a command
  auto dropped = ev_.Wait("command_dropped");
  ASSERT_TRUE(dropped);
  EXPECT_EQ(Text(*dropped, "count"), "5");
  EXPECT_EQ(Text(*dropped, "reason"), "queue is full");
  EXPECT_EQ(r.Dropped(), 5u);
  std::ofstream(gate) << "";
  ASSERT_TRUE(ev_.Wait("command_done", 68, 30s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ev_.Named("command_done").size(), 68u);

  r.Configure({Cmd("forever", forever, {"upload"})});
  r.Deliver(MakeEntry("upload"));
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  r.Close(300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  auto failed = ev_.Wait("command_failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ(Text(*failed, "error"), "killed because the program is stopping");
  r.Deliver(MakeEntry("upload"));  // closed: ignored
}

}  // namespace
}  // namespace varuzozor::hooks
