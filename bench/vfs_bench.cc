// Cost of confinement: stat, open/close and a 10,000-entry listing through
// the confined file system against the same system calls made directly on
// absolute paths, plus heap allocations per listed entry.
//
//   vfs_bench [scale]    scale multiplies the iteration counts (default 1)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "vfs/vfs.h"

namespace {

// Times pairs of operations, a direct system call against the confined file system, on one
// temporary tree, and prints nanoseconds per call with their ratio. main builds the tree, opens
// its "root/home" folder, runs each pair through Measure and collects the results as Rows. The
// global operator new replaced below counts into this counter for the entire process, so main
// reads it before and after one extra ReadDir made outside the timed rounds. Check ends the
// process at the first failure, so a printed table means that the measured calls succeeded.
std::atomic<long> g_allocs{0};

}  // namespace

// Replacing the global operator also counts what the library under test allocates. The default
// array form forwards here, so it is counted too.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like running out of memory, so a request for zero
  // bytes asks for one.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using varuzozor::vfs::FS;
using Clock = std::chrono::steady_clock;

// Direct and confined rounds alternate so that noise from other work on the
// machine falls on both; each side keeps its best round (ns per call).
void Measure(int iterations, const std::function<void()>& direct,
             const std::function<void()>& confined, double& direct_ns, double& confined_ns) {
  // One pair of clock reads spans the entire loop, so their cost is spread over the iterations.
  // The count must be above zero because it divides the total.
  auto time = [&](const std::function<void()>& op) {
    auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) op();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
  };
  direct_ns = confined_ns = 1e300;
  // At scale 1 each side of a stat row makes 7 x 20,000 = 140,000 calls.
  for (int round = 0; round < 7; ++round) {
    direct_ns = std::min(direct_ns, time(direct));
    confined_ns = std::min(confined_ns, time(confined));
  }
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "vfs_bench: %s failed\n", what);
    std::exit(1);
  }
}

void Touch(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  Check(fd >= 0, path.c_str());
  Check(::write(fd, "data", 4) == 4, "write");
  ::close(fd);
}

// The name is not owned: rows hold string literals, which outlive the table.
struct Row {
  const char* name;
  double direct;
  double confined;
};

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for text that is no number, and max lifts that and negatives to 1, so Measure
  // never divides by zero.
  const int scale = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/vz-vfs-bench-XXXXXX";
  Check(mkdtemp(tmpl) != nullptr, "mkdtemp");
  const std::string top = tmpl;
  const std::string home = top + "/root/home";
  std::filesystem::create_directories(home + "/d1/d2");
  std::filesystem::create_directories(home + "/many");
  Touch(home + "/top.txt");
  Touch(home + "/d1/d2/f.txt");
  constexpr int kEntries = 10000;
  for (int i = 0; i < kEntries; ++i) {
    char name[64];
    // Each entry name has 32 characters, and the padded numbers make byte order equal numeric
    // order.
    std::snprintf(name, sizeof name, "/many/entry-with-a-long-name-%05d.dat", i);
    Touch(home + name);
  }

  auto h = varuzozor::vfs::OpenHome(top + "/root", "home");
  Check(h.ok(), "OpenHome");
  auto fs = varuzozor::vfs::New(std::move(*h), varuzozor::vfs::Perms{true, true, true, true},
                                varuzozor::base::Logger());
  const int n = 20000 * scale;
  std::vector<Row> rows;
  struct stat st;

  for (const char* rel : {"top.txt", "d1/d2/f.txt"}) {
    // Built outside the timed lambdas, so joining the path does not count against the direct side.
    const std::string abs = home + "/" + rel;
    Row stat_row{rel[0] == 't' ? "stat top.txt" : "stat d1/d2/f.txt", 0, 0};
    Measure(
        n, [&] { Check(::stat(abs.c_str(), &st) == 0, "stat"); },
        [&] { Check(fs->Stat(rel).ok(), "FS::Stat"); }, stat_row.direct, stat_row.confined);
    rows.push_back(stat_row);
    Row open_row{rel[0] == 't' ? "open+close top.txt" : "open+close d1/d2/f.txt", 0, 0};
    Measure(
        n,
        [&] {
          int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC);
          Check(fd >= 0, "open");
          ::close(fd);
        },
        [&] {
          auto f = fs->OpenFile(rel, O_RDONLY, 0);
          Check(f.ok(), "FS::OpenFile");
          Check((*f)->Close().ok(), "File::Close");
        },
        open_row.direct, open_row.confined);
    rows.push_back(open_row);
  }
  {
    // Opening alone tells a server nothing about what it opened; the FS
    // also reads the type (folder or file) for the permission check.
    const std::string abs = home + "/d1/d2/f.txt";
    // Only the direct side gains a step here; the confined side repeats the previous measurement.
    Row row{"open+fstat+close d1/d2/f", 0, 0};
    Measure(
        n,
        [&] {
          int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC);
          Check(fd >= 0 && ::fstat(fd, &st) == 0, "open+fstat");
          ::close(fd);
        },
        [&] {
          auto f = fs->OpenFile("d1/d2/f.txt", O_RDONLY, 0);
          Check(f.ok(), "FS::OpenFile");
          Check((*f)->Close().ok(), "File::Close");
        },
        row.direct, row.confined);
    rows.push_back(row);
  }

  // A listing with attributes, sorted: what a server must produce either way.
  const std::string many = home + "/many";
  struct Entry {
    std::string name;
    struct stat st;
  };
  const int listings = 10 * scale;
  Row list_row{"list 10,000 entries", 0, 0};
  Measure(
      listings,
      [&] {
        DIR* d = ::opendir(many.c_str());
        Check(d != nullptr, "opendir");
        std::vector<Entry> out;
        while (dirent* e = ::readdir(d)) {
          // Drops "." and ".."; the files made above start with "entry", so the count stays at
          // 10,000.
          if (e->d_name[0] == '.') continue;
          Entry entry{e->d_name, {}};
          // Looking names up relative to the open folder avoids resolving the full path for each
          // entry.
          Check(::fstatat(dirfd(d), e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) == 0, "fstatat");
          out.push_back(std::move(entry));
        }
        ::closedir(d);
        std::sort(out.begin(), out.end(),
                  [](const Entry& a, const Entry& b) { return a.name < b.name; });
        Check(out.size() == kEntries, "listing size");
      },
      [&] {
        auto r = fs->ReadDir("many");
        Check(r.ok() && r->size() == kEntries, "FS::ReadDir");
      },
      list_row.direct, list_row.confined);
  rows.push_back(list_row);

  long before = g_allocs.load();
  auto listing = fs->ReadDir("many");
  // Counts allocations made, not blocks still held, so each regrowth of a buffer adds one.
  long allocs = g_allocs.load() - before;
  Check(listing.ok(), "FS::ReadDir");

  std::printf("%-26s %12s %12s %7s\n", "operation", "direct ns", "confined ns", "ratio");
  for (const Row& r : rows) {
    std::printf("%-26s %12.0f %12.0f %6.2fx\n", r.name, r.direct, r.confined,
                r.confined / r.direct);
  }
  std::printf(
      "allocations for one listing of %d entries: %ld (%.3f per entry; each name "
      "is longer than the in-place string buffer)\n",
      kEntries, allocs, static_cast<double>(allocs) / kEntries);

  // The file system goes before the tree it was opened on is deleted.
  fs.reset();
  std::filesystem::remove_all(top);
  return 0;
}
