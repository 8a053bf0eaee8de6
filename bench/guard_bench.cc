// Cost of the connection guard's admission check, which runs on every accept,
// with a large guard: 10,000 blocked addresses, 1,000 allow networks and 1,000
// deny networks.
//
//   guard_bench [admissions per run]
//
// Prints the mean and the median/99th percentile cost of one admission plus
// its release for addresses that are admitted, refused by the allow list,
// and refused as blocked, then the cost of one clean-up pass over the table
// (it runs at most once a minute, piggybacked on an admission).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "guard/guard.h"

namespace {

using namespace varuzozor;
using Steady = std::chrono::steady_clock;

std::string V4(uint32_t v) {
  return std::to_string(v >> 24) + "." + std::to_string((v >> 16) & 255) + "." +
         std::to_string((v >> 8) & 255) + "." + std::to_string(v & 255);
}

struct Stats {
  double mean_ns = 0, p50_ns = 0, p99_ns = 0;
};

Stats Measure(guard::Guard& g, const std::vector<guard::Address>& addrs, std::size_t n) {
  std::vector<uint32_t> samples;
  samples.reserve(n);
  auto start = Steady::now();
  for (std::size_t i = 0; i < n; ++i) {
    const guard::Address& a = addrs[i % addrs.size()];
    auto t0 = Steady::now();
    { auto ticket = g.Admit("sftp", a); }  // released here, as a closed connection would
    samples.push_back(static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - t0).count()));
  }
  double total = std::chrono::duration<double, std::nano>(Steady::now() - start).count();
  Stats s;
  s.mean_ns = total / static_cast<double>(n);
  auto pct = [&](double p) {
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(i),
                     samples.end());
    return static_cast<double>(samples[i]);
  };
  s.p50_ns = pct(0.5);
  s.p99_ns = pct(0.99);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t n = argc > 1 ? static_cast<std::size_t>(std::atoll(argv[1])) : 1'000'000;
  std::mt19937 rng(42);

  config::SecurityConfig s;
  s.max_connections = 100000;
  s.max_connections_per_ip = 10;
  s.max_login_failures = 1;
  s.ban_minutes = 60;
  s.ban_escalation.multiplier = 2;
  s.ban_escalation.max_minutes = 1440;
  s.ban_escalation.memory_hours = 24;
  // Allow: 1,000 networks of mixed prefix lengths (16 to 32) in 10.0.0.0/8,
  // IPv6 networks and 10.0.0.0/8 itself. Deny: 1,000 small networks elsewhere.
  std::vector<uint32_t> allowed_bases;
  s.allow.push_back("10.0.0.0/8");
  for (int i = 1; i < 1000; ++i) {
    int bits = 16 + static_cast<int>(rng() % 17);
    uint32_t base = ((10u << 24) | (rng() & 0x00FFFFFFu)) & (~0u << (32 - bits));
    allowed_bases.push_back(base);
    if (i % 50 == 0) {
      s.allow.push_back("2001:db8:" + std::to_string(i) + "::/48");
    } else {
      s.allow.push_back(V4(base) + "/" + std::to_string(bits));
    }
  }
  for (int i = 0; i < 1000; ++i) {
    int bits = 24 + static_cast<int>(rng() % 9);
    s.deny.push_back(V4((172u << 24) | (rng() & 0x00FFFFFFu)) + "/" + std::to_string(bits));
  }

  guard::Guard g(base::Logger(), s);
  auto offset = std::chrono::seconds(0);
  g.SetClock([&offset] {
    return guard::Instant{std::chrono::steady_clock::now() + offset,
                          base::SysTime(std::chrono::system_clock::now() + offset)};
  });

  // 10,000 distinct blocked addresses inside the allowed networks, so that
  // the block test is reached for them.
  std::vector<guard::Address> blocked;
  std::unordered_set<uint32_t> seen;
  while (blocked.size() < 10000) {
    uint32_t v = (10u << 24) | (rng() & 0x00FFFFFFu);
    if (!seen.insert(v).second) continue;
    auto a = *guard::Address::Parse(V4(v));
    g.LoginFailed(a);
    blocked.push_back(a);
  }
  std::size_t blocks = g.Blocks().size();

  std::vector<guard::Address> admitted, outside;
  while (admitted.size() < 4096) {
    uint32_t v = allowed_bases[rng() % allowed_bases.size()] | (rng() & 0xFF);
    if (seen.contains(v)) continue;
    admitted.push_back(*guard::Address::Parse(V4(v)));
    outside.push_back(*guard::Address::Parse(V4((192u << 24) | (rng() & 0x00FFFFFFu))));
  }

  std::printf("guard: %zu blocked addresses, %zu allow and %zu deny networks, %zu runs each\n",
              blocks, s.allow.size(), s.deny.size(), n);
  auto report = [](const char* name, Stats st) {
    std::printf("%-36s mean %6.0f ns   median %6.0f ns   p99 %6.0f ns\n", name, st.mean_ns,
                st.p50_ns, st.p99_ns);
  };
  report("admitted (admit + release)", Measure(g, admitted, n));
  report("refused: not on the allow list", Measure(g, outside, n));
  report("refused: blocked", Measure(g, blocked, n));

  // One clean-up pass over all 10,000+ entries: move the clock on a minute
  // (blocks last an hour, so nothing is deleted) and time the next admission.
  for (int run = 0; run < 3; ++run) {
    offset += std::chrono::seconds(61);
    auto t0 = Steady::now();
    { auto t = g.Admit("sftp", admitted.front()); }
    double prune_us = std::chrono::duration<double, std::micro>(Steady::now() - t0).count();
    std::printf("%-36s %6.0f us (at most once a minute)\n", "admission that runs the clean-up",
                prune_us);
  }

  // Two threads admitting at once (one lock): combined rate.
  std::vector<std::thread> threads;
  auto start = Steady::now();
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i = 0; i < n; ++i) {
        auto ticket = g.Admit("sftp", admitted[i % admitted.size()]);
      }
    });
  }
  for (auto& th : threads) th.join();
  double secs = std::chrono::duration<double>(Steady::now() - start).count();
  std::printf("%-36s %6.2f M admissions/s\n", "2 threads, combined", 2.0 * n / secs / 1e6);
  return 0;
}
