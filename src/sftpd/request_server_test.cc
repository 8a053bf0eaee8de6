// The SFTP request layer alone, on a real confined file system: what reaches
// the client and the events when a transfer breaks.
#include "sftpd/request_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <string>

#include "vfs/test_util.h"

namespace varuzozor::sftpd {
namespace {

std::string U32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string U64(uint64_t v) {
  return U32(static_cast<uint32_t>(v >> 32)) + U32(static_cast<uint32_t>(v));
}
std::string Str(std::string_view s) {
  return U32(static_cast<uint32_t>(s.size())) + std::string(s);
}
std::string Packet(uint8_t type, uint32_t id, const std::string& body) {
  return Str(std::string(1, static_cast<char>(type)) + U32(id) + body);
}

class RequestServerTest : public vfs::testing::FsTest {
 protected:
  // Serves one request and returns its reply (type byte first, length dropped).
  std::string Call(RequestServer& rs, const std::string& packet) {
    OutBuf out;
    auto used = rs.Serve(packet, out);
    EXPECT_TRUE(used.ok());
    EXPECT_EQ(*used, packet.size());
    return out.size() > 4 ? std::string(out.data() + 4, out.size() - 4) : "";
  }
  static uint32_t StatusOf(const std::string& reply) {
    EXPECT_EQ(static_cast<uint8_t>(reply[0]), SSH_FXP_STATUS);
    const auto* p = reinterpret_cast<const unsigned char*>(reply.data() + 5);
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  }
};

// A write the disk refuses (here: over the process's file size limit, as a
// full disk would) fails the request, and the upload's event says it failed.
TEST_F(RequestServerTest, FailedWriteMakesTheUploadFail) {
  auto fs = Open(vfs::testing::AllPerms());
  RequestServer rs(fs, base::Logger());
  Call(rs, Str(std::string(1, SSH_FXP_INIT) + U32(3)));
  std::string reply = Call(rs, Packet(SSH_FXP_OPEN, 1, Str("f") + U32(0x1a) + U32(0)));
  ASSERT_EQ(static_cast<uint8_t>(reply[0]), SSH_FXP_HANDLE);
  std::string handle = reply.substr(9, 12);
  EXPECT_EQ(StatusOf(Call(rs, Packet(SSH_FXP_WRITE, 2, Str(handle) + U64(0) + Str("early")))),
            SSH_FX_OK);

  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{}, tight{};
  getrlimit(RLIMIT_FSIZE, &saved);
  tight = saved;
  tight.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  uint32_t code =
      StatusOf(Call(rs, Packet(SSH_FXP_WRITE, 3, Str(handle) + U64(4096) + Str("late"))));
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(code, SSH_FX_FAILURE);

  EXPECT_EQ(StatusOf(Call(rs, Packet(SSH_FXP_CLOSE, 4, Str(handle)))), SSH_FX_OK);
  EXPECT_TRUE(capture_->Named("upload").empty());
  auto failed = capture_->Named("upload_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].attrs["path"], "f");
  EXPECT_EQ(failed[0].attrs["bytes"], "5");
  EXPECT_NE(failed[0].attrs["error"].find("too large"), std::string::npos)
      << failed[0].attrs["error"];
  EXPECT_EQ(vfs::testing::ReadText(H("f")), "early");  // what was written stays
}

}  // namespace
}  // namespace varuzozor::sftpd
