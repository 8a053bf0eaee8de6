#include "guard/address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <random>

namespace varuzozor::guard {
namespace {

TEST(AddressTest, ReadsRemoteAddressTexts) {
  struct Case {
    const char* remote;
    const char* want;  // nullptr: can't be read
  };
  const Case cases[] = {
      {"192.0.2.7:2222", "192.0.2.7"},
      {"192.0.2.7", "192.0.2.7"},
      {"[::ffff:192.0.2.7]:21", "192.0.2.7"},  // IPv4-mapped counts as IPv4
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"[2001:db8::1]:22", "2001:db8::1"},
      {"[fe80::1%eth0]:22", "fe80::1"},  // zone dropped
      {"fe80::1%eth0", "fe80::1"},
      {"::1", "::1"},
      {"[::1]", "::1"},
      {"example.com:22", nullptr},
      {"192.0.2.7%eth0", nullptr},
      {"[::1", nullptr},
      {"[::1]x", nullptr},
      {"", nullptr},
      {"1.2.3.4.5:6", nullptr},
      {"256.1.1.1:6", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    auto a = Address::FromRemote(c.remote);
    if (c.want == nullptr) {
      EXPECT_FALSE(a.has_value());
    } else {
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(a->String(), c.want);
    }
  }
  EXPECT_EQ(*Address::FromRemote("[::ffff:10.0.0.1]:1"), *Address::Parse("10.0.0.1"));
  EXPECT_TRUE(Address::Parse("10.0.0.1")->v4());
  EXPECT_FALSE(Address::Parse("::a00:1")->v4());  // IPv4-compatible is not IPv4
}

TEST(AddressTest, SocketAddressesOfBothFamilies) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  inet_pton(AF_INET, "198.51.100.9", &in.sin_addr);
  sockaddr_in6 mapped{};
  mapped.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::ffff:198.51.100.9", &mapped.sin6_addr);
  mapped.sin6_scope_id = 3;
  auto a = Address::FromSockaddr(reinterpret_cast<sockaddr*>(&in), sizeof in);
  auto b = Address::FromSockaddr(reinterpret_cast<sockaddr*>(&mapped), sizeof mapped);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->String(), "198.51.100.9");
  EXPECT_FALSE(Address::FromSockaddr(reinterpret_cast<sockaddr*>(&in), 4).has_value());
  sockaddr unix_addr{};
  unix_addr.sa_family = AF_UNIX;
  EXPECT_FALSE(Address::FromSockaddr(&unix_addr, sizeof unix_addr).has_value());
}

// The set must agree with the plain per-network test on every address.
TEST(NetworkSetTest, AgreesWithNetworkContains) {
  std::mt19937_64 rng(12345);
  auto random_address = [&](bool v4) {
    unsigned char b[16];
    for (auto& x : b) x = static_cast<unsigned char>(rng());
    char text[INET6_ADDRSTRLEN];
    inet_ntop(v4 ? AF_INET : AF_INET6, b, text, sizeof text);
    return std::string(text);
  };
  for (int round = 0; round < 20; ++round) {
    std::vector<config::Network> nets;
    std::vector<std::string> seeds;
    for (int i = 0; i < 50; ++i) {
      bool v4 = rng() % 2;
      std::string base = random_address(v4);
      seeds.push_back(base);
      int bits = static_cast<int>(rng() % (v4 ? 33 : 129));
      auto n = config::ParseNetwork(base + "/" + std::to_string(bits));
      ASSERT_TRUE(n.ok()) << n.status().message();
      nets.push_back(*n);
    }
    const NetworkSet set(nets);
    std::vector<std::string> probes = seeds;  // addresses inside or near the networks
    for (int i = 0; i < 500; ++i) probes.push_back(random_address(rng() % 2));
    for (const std::string& p : probes) {
      auto as_net = config::ParseNetwork(p);
      ASSERT_TRUE(as_net.ok());
      bool want = false;
      for (const auto& n : nets) want = want || n.Contains(*as_net);
      EXPECT_EQ(set.Contains(*Address::Parse(p)), want) << p;
    }
  }
}

TEST(NetworkSetTest, FamiliesStayApart) {
  const NetworkSet set({*config::ParseNetwork("::/0")});
  EXPECT_TRUE(set.Contains(*Address::Parse("2001:db8::1")));
  EXPECT_FALSE(set.Contains(*Address::Parse("10.0.0.1")));
  EXPECT_FALSE(set.Contains(*Address::Parse("::ffff:10.0.0.1")));

  const NetworkSet v4({
      *config::ParseNetwork("::ffff:10.0.0.0/104"),  // the mapped spelling of 10.0.0.0/8
      *config::ParseNetwork("0.0.0.0/0"),
  });
  EXPECT_TRUE(v4.Contains(*Address::Parse("10.9.9.9")));
  EXPECT_TRUE(v4.Contains(*Address::Parse("::ffff:192.0.2.1")));
  EXPECT_FALSE(v4.Contains(*Address::Parse("::1")));
  EXPECT_TRUE(NetworkSet().empty());
}

}  // namespace
}  // namespace varuzozor::guard
