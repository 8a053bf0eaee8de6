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
#include <sys/wait.h>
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

// 0 or an errno value: brings this network namespace's loopback up.
int LoopbackUp() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  struct ifreq ifr {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  int err = 0;
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    err = errno;
  } else {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) err = errno;
  }
  close(s);
  return err;
}

// 0 or an errno value: moves into a network namespace of our own whose
// loopback is up.
int EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) return errno;
  return LoopbackUp();
}

// 0 or an errno value: moves into a mount namespace of our own that sends
// no mount back to the system's, and mounts a tmpfs on `mount_point` there.
// "/" can be made private only where it is a mount point (not in a chroot
// into a plain folder).
int EnterPrivateMounts(const std::string& mount_point, std::size_t tmpfs_bytes) {
  if (mkdir(mount_point.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  if (unshare(CLONE_NEWNS) != 0) return errno;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  std::string opts = "size=" + std::to_string(tmpfs_bytes) + ",mode=0700";
  if (mount("vz-fuzz", mount_point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
    return errno;
  }
  return 0;
}

// Runs `step` in a child process first and returns its result (0 or an errno
// value), so that a step which works only half-way never leaves this process
// in a half state: a network namespace without loopback, say.
template <typename Step>
int TryInChild(Step step) {
  pid_t pid = fork();
  if (pid < 0) return errno;
  if (pid == 0) _exit(std::min(step(), 255));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  if (!WIFEXITED(status)) return EINTR;
  return WEXITSTATUS(status);
}

}  // namespace

std::string PrivateWorkDir(const char* name, std::size_t tmpfs_bytes) {
  // Each isolation step is tried in a child first and taken only when it
  // worked there completely. The network and the files are isolated apart:
  // a chroot can give a network namespace but no private mounts.
  int net_err = TryInChild(EnterPrivateNetwork);
  if (net_err == 0) {
    // It worked a moment ago in the same surroundings; should it fail now,
    // this process may be left without a loopback, so it stops here.
    if (int err = EnterPrivateNetwork(); err != 0) {
      std::fprintf(stderr, "fuzz: private network namespace: %s\n", std::strerror(err));
      std::abort();
    }
    std::fprintf(stderr, "fuzz: private network namespace\n");
  } else {
    std::fprintf(stderr,
                 "fuzz: no private network namespace (%s): active-mode connections go to the "
                 "real loopback\n",
                 std::strerror(net_err));
  }

  // Every isolated run mounts its own tmpfs on this one folder, each in its
  // own namespace, so nothing is left behind but the empty folder.
  const std::string mount_point = "/tmp/vz-fuzz";
  auto private_mounts = [&] { return EnterPrivateMounts(mount_point, tmpfs_bytes); };
  int mnt_err = TryInChild(private_mounts);
  // A failure after the child succeeded leaves at worst a copied mount
  // namespace with nothing mounted in it, which changes nothing outside.
  if (mnt_err == 0) mnt_err = private_mounts();
  if (mnt_err == 0) {
    std::string dir = mount_point + "/" + name;
    if (mkdir(dir.c_str(), 0700) != 0) {
      std::perror("mkdir");
      std::abort();
    }
    std::fprintf(stderr, "fuzz: files on a private tmpfs at %s\n", dir.c_str());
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
  std::fprintf(stderr, "fuzz: no private tmpfs (%s): files go to %s\n", std::strerror(mnt_err),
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
