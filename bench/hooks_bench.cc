// Cost of event delivery on the logging path, and webhook throughput.
//
//   hooks_bench [seconds per run] [threads]
//
// 1. The notification's added cost per event with three webhooks, two event
//    commands and mail all selecting it (median and 99th percentile of one
//    Deliver call), and the logging rate with that notification installed.
//    The receivers never answer, the commands never end and the mail window
//    is 30 s, so after the first few hundred events every queue is full and
//    each event is counted as dropped: the worst case for the caller.
// 2. Deliveries per second of one webhook to a local receiver that answers at
//    once, over one kept-alive connection.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "hooks/delivery.h"
#include "hooks/test_receiver.h"
#include "logbuf/buffer.h"
#include "logbuf/console.h"

namespace {

using namespace varuzozor;
using Clock = std::chrono::steady_clock;

double Pct(std::vector<uint32_t>& v, double p) {
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i] / 1000.0;
}

// A listening socket that never accepts: requests wait in its backlog.
struct Silent {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  Silent() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 16);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Silent() { close(fd); }
};

config::Config Everything(int port) {
  config::Config cfg;
  for (int i = 0; i < 3; ++i) {
    config::HookConfig h;
    h.url = "http://127.0.0.1:" + std::to_string(port) + "/h" + std::to_string(i);
    h.secret = i == 0 ? "secret" : "";
    cfg.hooks.push_back(h);
  }
  for (int i = 0; i < 2; ++i) {
    config::CommandConfig c;
    c.name = "c" + std::to_string(i);
    c.path = "/bin/sleep";
    c.args = {"60"};
    c.events = {"upload"};
    cfg.commands.push_back(c);
  }
  config::EmailConfig m;
  m.host = "127.0.0.1";
  m.port = port;
  m.security = "none";
  m.from = "a@example.com";
  m.to = {"b@example.com"};
  m.events = {"upload"};
  cfg.email = m;
  return cfg;
}

void CallbackCost(double secs, int threads) {
  Silent silent;
  auto buf = logbuf::New(5000);
  base::Logger log(buf->Handler(logbuf::NewJsonHandler(logbuf::DiscardSink())));
  hooks::Delivery delivery("tarnwick/bench", "bench", log);
  delivery.Configure(Everything(silent.port));

  logbuf::Entry e;
  e.time = base::LocalTimestamp(std::chrono::system_clock::now());
  e.level = "INFO";
  e.event = "upload";
  e.attrs = {{"proto", logbuf::Value::String("sftp")},
             {"remote", logbuf::Value::String("127.0.0.1:50022")},
             {"user", logbuf::Value::String("alice")},
             {"path", logbuf::Value::String("/upload/thread-1/file-000123.bin")},
             {"bytes", logbuf::Value::Int(4096)}};
  std::vector<uint32_t> samples;
  samples.reserve(1 << 22);
  auto until = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(secs * 1000));
  while (Clock::now() < until && samples.size() < samples.capacity()) {
    for (int k = 0; k < 256; ++k) {
      ++e.id;
      auto t0 = Clock::now();
      delivery.Deliver(e);
      samples.push_back(static_cast<uint32_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count()));
    }
  }
  std::printf("%-44s median %5.2f us   p99 %6.2f us   (%zu calls)\n",
              "Deliver, 3 hooks + 2 commands + mail", Pct(samples, 0.5), Pct(samples, 0.99),
              samples.size());

  // The logging rate with and without the notification, as the Manager installs it.
  auto rate = [&](bool notify) {
    if (notify) {
      buf->Notify([&](const logbuf::Entry& x) { delivery.Deliver(x); });
    } else {
      buf->Notify(nullptr);
    }
    std::atomic<bool> stop{false};
    std::vector<uint64_t> counts(static_cast<std::size_t>(threads));
    std::vector<std::thread> ts;
    auto start = Clock::now();
    for (int t = 0; t < threads; ++t) {
      ts.emplace_back([&, t] {
        uint64_t n = 0;
        while (!stop.load(std::memory_order_relaxed)) {
          for (int k = 0; k < 64; ++k, ++n) {
            log.Info("upload", {{"proto", "sftp"},
                                {"user", "alice"},
                                {"path", "/upload/file-000123.bin"},
                                {"bytes", static_cast<uint64_t>(n)}});
          }
        }
        counts[static_cast<std::size_t>(t)] = n;
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(secs * 1000)));
    stop = true;
    for (auto& t : ts) t.join();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    uint64_t total = 0;
    for (uint64_t c : counts) total += c;
    buf->Notify(nullptr);
    return static_cast<double>(total) / s;
  };
  std::printf("%-44s %10.0f events/s\n", "logging, no notification", rate(false));
  std::printf("%-44s %10.0f events/s\n", "logging, notification to all six", rate(true));
  delivery.Close(std::chrono::milliseconds(0));
}

void Throughput(int events) {
  hooks::testing::Receiver rx;
  auto buf = logbuf::New(5000);
  base::Logger log(buf->Handler(logbuf::NewJsonHandler(logbuf::DiscardSink())));
  hooks::Dispatcher d("tarnwick/bench", log);
  config::HookConfig h;
  h.url = rx.url();
  h.secret = "secret";
  d.Configure({h});
  logbuf::Entry e;
  e.level = "INFO";
  e.event = "upload";
  e.attrs = {{"path", logbuf::Value::String("/in/file.bin")}, {"bytes", logbuf::Value::Int(4096)}};
  auto start = Clock::now();
  int sent = 0;
  while (sent < events) {
    // Keep the queue (256) fed without overflowing it.
    while (sent - static_cast<int>(rx.count()) > 200) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (int k = 0; k < 50 && sent < events; ++k) {
      e.id = static_cast<uint64_t>(++sent);
      d.Deliver(e);
    }
  }
  rx.WaitFor(static_cast<std::size_t>(events), std::chrono::seconds(120));
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-44s %10.0f events/s   (%zu delivered, %d connection(s))\n",
              "one webhook, receiver answering at once", events / s, rx.count(), rx.connections());
  d.Close(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 2.0;
  int threads = argc > 2 ? std::atoi(argv[2]) : 4;
  std::printf("%d logging threads, %.1f s per run\n", threads, secs);
  CallbackCost(secs, threads);
  Throughput(20000);
  return 0;
}
