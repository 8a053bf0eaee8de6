// Test helpers: a temporary tree with a root, a home and a decoy folder
// outside the root, and a log handler that keeps the records it is given.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "vfs/vfs.h"

namespace varuzozor::vfs::testing {

struct Event {
  base::Level level;
  std::string name;
  std::map<std::string, std::string> attrs;
};

// Keeps every record, with the attributes of the logger it came through.
class Capture : public base::Handler {
 public:
  struct Store {
    std::mutex mu;
    std::vector<Event> events;
  };
  Capture() : store_(std::make_shared<Store>()) {}
  bool Enabled(base::Level) const override { return true; }
  void Handle(const base::Record& r) override {
    Event e{r.level, std::string(r.event), {}};
    for (const base::Attr& a : context_.view()) e.attrs[std::string(a.key)] = a.value.ToString();
    for (const base::Attr& a : r.attrs) e.attrs[std::string(a.key)] = a.value.ToString();
    std::lock_guard<std::mutex> lock(store_->mu);
    store_->events.push_back(std::move(e));
  }
  std::shared_ptr<base::Handler> WithAttrs(std::span<const base::Attr> attrs) const override {
    auto h = std::make_shared<Capture>(*this);
    h->context_.Append(attrs);
    return h;
  }
  std::vector<Event> Events() const {
    std::lock_guard<std::mutex> lock(store_->mu);
    return store_->events;
  }
  std::vector<Event> Named(std::string_view name) const {
    std::vector<Event> out;
    for (Event& e : Events()) {
      if (e.name == name) out.push_back(std::move(e));
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(store_->mu);
    store_->events.clear();
  }

 private:
  std::shared_ptr<Store> store_;
  base::OwnedAttrs context_;
};

inline void WriteText(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

inline std::string ReadText(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

inline Perms AllPerms() { return Perms{true, true, true, true}; }

// Empty where homes can be served; otherwise why not (a kernel before 5.6, or
// a sandbox whose system-call filter refuses openat2), for GTEST_SKIP.
inline std::string NoConfinement() {
  char tmpl[] = "/tmp/vz-probe-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return "";  // the test itself will say what is wrong
  auto home = OpenHome(tmpl, ".");
  ::rmdir(tmpl);
  if (!home.ok() && base::Is(home.status(), kErrNoConfinement)) return home.status().message();
  return "";
}

// Skips the running test, with the reason, where no home can be served.
#define VZ_SKIP_WITHOUT_CONFINEMENT()                                                 \
  do {                                                                                \
    if (std::string why = ::varuzozor::vfs::testing::NoConfinement(); !why.empty()) { \
      GTEST_SKIP() << why;                                                            \
    }                                                                                 \
  } while (0)

// <tmp>/root/home is the home; <tmp>/decoy lies outside the root and is the
// only place an escape test may aim a write at.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VZ_SKIP_WITHOUT_CONFINEMENT();
    char tmpl[] = "/tmp/vz-vfs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    root_ = top_ + "/root";
    home_ = root_ + "/home";
    decoy_ = top_ + "/decoy";
    ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(decoy_.c_str(), 0755), 0);
    WriteText(decoy_ + "/secret", "decoy data");
  }
  void TearDown() override {
    fs_.reset();
    std::error_code ec;
    std::filesystem::remove_all(top_, ec);
  }

  // A fresh FS on the home with these permissions.
  std::shared_ptr<FS> Open(Perms perms) {
    auto home = OpenHome(root_, "home");
    EXPECT_TRUE(home.ok()) << home.status().message();
    capture_ = std::make_shared<Capture>();
    base::Logger log = base::Logger(capture_).With(
        {{"proto", "sftp"}, {"remote", "127.0.0.1:5000"}, {"user", "ann"}});
    fs_ = New(std::move(*home), perms, log);
    return fs_;
  }
  std::string H(std::string_view rel) const { return home_ + "/" + std::string(rel); }
  // The decoy folder and everything in it (contents, modes, times), to
  // compare before and after. It reads and lists with O_NOATIME, so taking
  // a snapshot leaves the access times that a read through an escape would
  // change as they were.
  std::map<std::string, std::string> DecoySnapshot() const {
    std::map<std::string, std::string> out;
    AddToSnapshot(decoy_, out);
    return out;
  }

  static void AddToSnapshot(const std::string& path, std::map<std::string, std::string>& out) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    std::string text;
    std::vector<std::string> children;
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
      int fd = ::open(path.c_str(), O_RDONLY | O_NOATIME | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0 && S_ISREG(st.st_mode)) {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, n);
        ::close(fd);
      } else if (DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr) {
        while (dirent* e = ::readdir(dir)) {
          std::string name = e->d_name;
          if (name != "." && name != "..") children.push_back(path + "/" + name);
        }
        ::closedir(dir);
      } else if (fd >= 0) {
        ::close(fd);
      }
    }
    out[path] = text + " mode=" + std::to_string(st.st_mode) +
                " mtime=" + std::to_string(st.st_mtim.tv_sec) + "." +
                std::to_string(st.st_mtim.tv_nsec) + " atime=" + std::to_string(st.st_atim.tv_sec);
    for (const std::string& child : children) AddToSnapshot(child, out);
  }

  std::string top_, root_, home_, decoy_;
  std::shared_ptr<Capture> capture_;
  std::shared_ptr<FS> fs_;
};

}  // namespace varuzozor::vfs::testing
