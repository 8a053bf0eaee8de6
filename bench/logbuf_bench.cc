// Throughput and per-call cost of the activity log: logger -> buffer handler
// -> buffer (-> event file) -> JSON console handler writing to a discarding sink.
//
//   logbuf_bench [seconds per run] [threads]
//
// Prints the sustained rate with event files on, and the median and 99th
// percentile cost of one logging call with files on and off.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/random.h"
#include "logbuf/buffer.h"
#include "logbuf/console.h"

namespace {

using namespace varuzozor;
using Clock = std::chrono::steady_clock;

struct RunResult {
  uint64_t events = 0;
  double seconds = 0;
  std::vector<uint32_t> samples_ns;  // per-call cost, when timed
};

// Four threads log "upload" events with four attributes for `duration`.
RunResult Run(logbuf::Buffer& buf, int threads, std::chrono::milliseconds duration, bool timed) {
  std::atomic<uint64_t> notified{0};
  buf.Notify([&](const logbuf::Entry&) { notified.fetch_add(1, std::memory_order_relaxed); });
  base::Logger log(buf.Handler(logbuf::NewJsonHandler(logbuf::DiscardSink())));
  std::atomic<bool> stop{false};
  std::vector<uint64_t> counts(static_cast<std::size_t>(threads));
  std::vector<std::vector<uint32_t>> samples(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::string path = "/upload/thread-" + std::to_string(t) + "/file-000123.bin";
      std::vector<uint32_t>& mine = samples[static_cast<std::size_t>(t)];
      if (timed) mine.reserve(4 << 20);
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 64; ++k, ++n) {
          if (timed) {
            auto t0 = Clock::now();
            log.Info("upload", {{"proto", "sftp"},
                                {"user", "alice"},
                                {"path", path},
                                {"bytes", static_cast<uint64_t>(n)}});
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0);
            if (mine.size() < mine.capacity()) mine.push_back(static_cast<uint32_t>(ns.count()));
          } else {
            log.Info("upload", {{"proto", "sftp"},
                                {"user", "alice"},
                                {"path", path},
                                {"bytes", static_cast<uint64_t>(n)}});
          }
        }
      }
      counts[static_cast<std::size_t>(t)] = n;
    });
  }
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& w : workers) w.join();
  RunResult r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (uint64_t c : counts) r.events += c;
  for (auto& s : samples) r.samples_ns.insert(r.samples_ns.end(), s.begin(), s.end());
  buf.Notify(nullptr);
  if (notified.load() != r.events) std::fprintf(stderr, "notify count mismatch\n");
  return r;
}

void Report(const char* name, RunResult r) {
  std::printf("%-34s %10.0f events/s", name, static_cast<double>(r.events) / r.seconds);
  if (!r.samples_ns.empty()) {
    auto pct = [&](double p) {
      std::size_t i = static_cast<std::size_t>(p * static_cast<double>(r.samples_ns.size() - 1));
      std::nth_element(r.samples_ns.begin(), r.samples_ns.begin() + static_cast<std::ptrdiff_t>(i),
                       r.samples_ns.end());
      return r.samples_ns[i];
    };
    uint32_t p50 = pct(0.5);
    uint32_t p99 = pct(0.99);
    std::printf("   median %5.2f us   p99 %6.2f us", p50 / 1000.0, p99 / 1000.0);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 3.0;
  int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  auto duration = std::chrono::milliseconds(static_cast<int64_t>(secs * 1000));
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("logbuf-bench-" + base::RandomToken(8));

  std::printf("%d threads, %.1f s per run, 4 attributes per event, console JSON discarded\n",
              threads, secs);
  {
    auto buf = logbuf::New(5000);
    if (auto s = buf->Keep(dir.string(), std::chrono::hours(24 * 30), 64 << 20); !s.ok()) {
      std::fprintf(stderr, "keep: %s\n", s.message().c_str());
      return 1;
    }
    Report("files on, throughput", Run(*buf, threads, duration, false));
    Report("files on, timed calls", Run(*buf, threads, duration, true));
    (void)buf->Close();
    uint64_t bytes = 0;
    int files = 0;
    for (auto& e : fs::directory_iterator(dir)) {
      bytes += e.file_size();
      ++files;
    }
    std::printf("%-34s %d files, %.1f MiB kept (limit 64 MiB)\n", "event files", files,
                static_cast<double>(bytes) / (1 << 20));
  }
  {
    auto buf = logbuf::New(5000);
    Report("files off, throughput", Run(*buf, threads, duration, false));
    Report("files off, timed calls", Run(*buf, threads, duration, true));
  }
  {
    auto buf = logbuf::New(5000);
    Report("files off, 1 thread, timed calls", Run(*buf, 1, duration, true));
  }
  fs::remove_all(dir);
  return 0;
}
