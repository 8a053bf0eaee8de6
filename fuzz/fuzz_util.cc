#include "fuzz_util.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace varuzozor::fuzz {

namespace {

std::string g_plain_dir;  // a plain temporary folder to remove at exit

int RemoveEntry(const char* path, const struct stat*, int type, struct FTW* ftw) {
  if (ftw->level == 0) return 0;
  if (type == FTW_DP || type == FTW_D) {
    rmdir(path);
  } else {
    unlink(path);
  }
  return 0;
}

void RemovePlainDir() {
  if (g_plain_dir.empty()) return;
  EmptyFolder(g_plain_dir);
  rmdir(g_plain_dir.c_str());
}

bool LoopbackUp() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  close(s);
  return ok;
}

}  // namespace

std::string PrivateWorkDir(const char* name, std::size_t tmpfs_bytes) {
  // Every isolated run mounts its own tmpfs on this one folder, each in its
  // own namespace, so nothing is left behind but the empty folder.
  const std::string mount_point = "/tmp/vz-fuzz";
  bool isolated = (mkdir(mount_point.c_str(), 0700) == 0 || errno == EEXIST) &&
                  unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 &&
                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 && LoopbackUp();
  if (isolated) {
    std::string opts = "size=" + std::to_string(tmpfs_bytes) + ",mode=0700";
    isolated =
        mount("vz-fuzz", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0;
  }
  if (isolated) {
    std::string dir = mount_point + "/" + name;
    if (mkdir(dir.c_str(), 0700) != 0) {
      std::perror("mkdir");
      std::abort();
    }
    std::fprintf(stderr, "fuzz: private network namespace and tmpfs at %s\n", dir.c_str());
    return dir;
  }
  std::string tmpl = std::string("/tmp/vz-fuzz-") + name + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  g_plain_dir = buf.data();
  std::atexit(RemovePlainDir);
  std::fprintf(stderr,
               "fuzz: no private namespaces (not root?): files go to %s, active-mode "
               "connections to the real loopback\n",
               g_plain_dir.c_str());
  return g_plain_dir;
}

void EmptyFolder(const std::string& dir) {
  nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string ListNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + "\n";
  return out;
}

void Check(bool ok, const char* what, std::string_view data) {
  if (ok) return;
  std::string excerpt(data.substr(0, 400));
  for (char& c : excerpt) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\n') c = '?';
  }
  std::fprintf(stderr, "fuzz check failed: %s\n---\n%s\n---\n", what, excerpt.c_str());
  std::abort();
}

}  // namespace varuzozor::fuzz
