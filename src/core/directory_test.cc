#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/manager.h"
#include "logbuf/buffer.h"
#include "logbuf/console.h"

namespace varuzozor::core {
namespace {

// A loopback port with nothing listening on it.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(ManagerDirectoryTest, TestLDAPUsesTheRunningSettings) {
  auto logs = logbuf::New(100);
  base::Logger log(logs->Handler(logbuf::NewJsonHandler(logbuf::DiscardSink())));
  config::Config cfg;
  cfg.root = "/nonexistent";
  auto no_section = Manager::New("/nonexistent/c.json", cfg, log);
  auto r = no_section->TestLDAP("alice", "secret");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.status(), kErrDirectoryOff));

  config::LDAPConfig l;
  l.url = "ldap://127.0.0.1:" + std::to_string(ClosedPort());
  l.base_dn = "dc=example,dc=org";
  l.groups = {config::LDAPGroup{"cn=staff,dc=example,dc=org", "", {"read"}}};
  l.disabled = true;
  cfg.ldap = l;
  r = Manager::New("/nonexistent/c.json", cfg, log)->TestLDAP("alice", "secret");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.status(), kErrDirectoryOff));

  cfg.ldap->disabled = false;
  r = Manager::New("/nonexistent/c.json", cfg, log)->TestLDAP("alice", "secret");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.status(), auth::kErrDirectoryUnavailable)) << r.status().message();
  auto entries = logs->After(0, 100);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].event, "ldap_error");
}

}  // namespace
}  // namespace varuzozor::core
