// The SFTP request layer alone, on a real confined file system: what reaches
// the client and the events when a transfer breaks.
#include "sftpd/request_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <set>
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
  static std::string HandleOf(const std::string& reply) {
    EXPECT_EQ(static_cast<uint8_t>(reply[0]), SSH_FXP_HANDLE);
    return reply.size() >= 9 + kHandleLength ? reply.substr(9, kHandleLength) : "";
  }
  // A signed-in channel on a file system with these permissions.
  std::unique_ptr<RequestServer> Start(vfs::Perms perms) {
    auto rs = std::make_unique<RequestServer>(Open(perms), base::Logger());
    Call(*rs, Str(std::string(1, SSH_FXP_INIT) + U32(3)));
    return rs;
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
  std::string handle = HandleOf(reply);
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

// A handle that was closed never names the file opened next in its slot.
TEST_F(RequestServerTest, StaleHandleIsInvalid) {
  ::mkdir(home_.c_str(), 0755);
  vfs::testing::WriteText(H("a"), "first file");
  vfs::testing::WriteText(H("b"), "second file");
  auto rs = Start(vfs::testing::AllPerms());
  std::string a = HandleOf(Call(*rs, Packet(SSH_FXP_OPEN, 1, Str("a") + U32(1) + U32(0))));
  EXPECT_EQ(StatusOf(Call(*rs, Packet(SSH_FXP_CLOSE, 2, Str(a)))), SSH_FX_OK);
  std::string b = HandleOf(Call(*rs, Packet(SSH_FXP_OPEN, 3, Str("b") + U32(1) + U32(0))));
  ASSERT_NE(a, b);
  ASSERT_EQ(a.substr(0, 4), b.substr(0, 4));  // the same slot
  for (uint8_t type : {SSH_FXP_READ, SSH_FXP_CLOSE}) {
    std::string body = type == SSH_FXP_READ ? Str(a) + U64(0) + U32(100) : Str(a);
    std::string reply = Call(*rs, Packet(type, 4, body));
    EXPECT_EQ(StatusOf(reply), SSH_FX_FAILURE) << int(type);
    EXPECT_NE(reply.find("invalid handle"), std::string::npos);
  }
  std::string data = Call(*rs, Packet(SSH_FXP_READ, 5, Str(b) + U64(0) + U32(100)));
  ASSERT_EQ(static_cast<uint8_t>(data[0]), SSH_FXP_DATA);
  EXPECT_EQ(data.substr(9), "second file");
}

// The plain rename never replaces an existing name, whatever the account may
// do; the kernel checks in the same step, so an account that can't look the
// target up is held to it too. The POSIX rename replaces only with Delete.
TEST_F(RequestServerTest, PlainRenameNeverReplaces) {
  ::mkdir(home_.c_str(), 0755);
  const vfs::Perms all = vfs::testing::AllPerms();
  const vfs::Perms write_delete{false, true, true, false};
  const vfs::Perms write_only{false, true, false, false};
  struct Case {
    const char* what;
    vfs::Perms perms;
    bool posix;
    bool target_exists;
    uint32_t want;
    bool replaced;
  } cases[] = {
      {"all, plain, target exists", all, false, true, SSH_FX_FAILURE, false},
      {"write+delete, plain, target exists", write_delete, false, true, SSH_FX_FAILURE, false},
      {"write only, plain, target exists", write_only, false, true, SSH_FX_FAILURE, false},
      {"write+delete, plain, new name", write_delete, false, false, SSH_FX_OK, true},
      {"all, posix, target exists", all, true, true, SSH_FX_OK, true},
      {"write only, posix, target exists", write_only, true, true, SSH_FX_PERMISSION_DENIED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    vfs::testing::WriteText(H("from"), "moved");
    ::unlink(H("to").c_str());
    if (c.target_exists) vfs::testing::WriteText(H("to"), "kept");
    auto rs = Start(c.perms);
    std::string body = Str("from") + Str("to");
    std::string reply =
        c.posix ? Call(*rs, Packet(SSH_FXP_EXTENDED, 1, Str("posix-rename@openssh.com") + body))
                : Call(*rs, Packet(SSH_FXP_RENAME, 1, body));
    EXPECT_EQ(StatusOf(reply), c.want);
    EXPECT_EQ(vfs::testing::ReadText(H("to")), c.replaced ? "moved" : "kept");
  }
}

// A listing is read from the open folder one page at a time: every entry
// comes once, an open folder takes one of the sign-in's open-file slots, and
// a folder handle serves neither READ nor WRITE.
TEST_F(RequestServerTest, ListingsAreReadPageByPage) {
  ::mkdir(home_.c_str(), 0755);
  ::mkdir(H("many").c_str(), 0755);
  for (int i = 0; i < 250; ++i) vfs::testing::WriteText(H("many/f" + std::to_string(i)), "x");
  auto rs = Start(vfs::testing::AllPerms());
  std::string dir = HandleOf(Call(*rs, Packet(SSH_FXP_OPENDIR, 1, Str("many"))));
  std::set<std::string> names;
  int pages = 0;
  for (;;) {
    std::string reply = Call(*rs, Packet(SSH_FXP_READDIR, 2, Str(dir)));
    if (static_cast<uint8_t>(reply[0]) == SSH_FXP_STATUS) {
      EXPECT_EQ(StatusOf(reply), SSH_FX_EOF);
      break;
    }
    ++pages;
    Reader in(std::string_view(reply).substr(5));
    uint32_t count = in.U32();
    EXPECT_LE(count, 100u);
    for (uint32_t i = 0; i < count; ++i) {
      names.insert(std::string(in.String()));
      in.String();
      in.ReadAttrs();
    }
    ASSERT_TRUE(in.ok());
  }
  EXPECT_EQ(names.size(), 250u);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(StatusOf(Call(*rs, Packet(SSH_FXP_READ, 3, Str(dir) + U64(0) + U32(10)))),
            SSH_FX_FAILURE);
  EXPECT_EQ(StatusOf(Call(*rs, Packet(SSH_FXP_OPENDIR, 4, Str("many/f1")))), SSH_FX_FAILURE);
  EXPECT_EQ(StatusOf(Call(*rs, Packet(SSH_FXP_CLOSE, 5, Str(dir)))), SSH_FX_OK);

  // Open folders count against the open-file limit of the sign-in, shared by
  // all its channels.
  auto fs = Open(vfs::testing::AllPerms());
  RequestServer one(fs, base::Logger()), two(fs, base::Logger());
  Call(one, Str(std::string(1, SSH_FXP_INIT) + U32(3)));
  Call(two, Str(std::string(1, SSH_FXP_INIT) + U32(3)));
  for (int i = 0; i < vfs::FS::kMaxOpenFiles; ++i) {
    std::string reply = Call(i % 2 ? one : two, Packet(SSH_FXP_OPENDIR, 6, Str("many")));
    ASSERT_EQ(static_cast<uint8_t>(reply[0]), SSH_FXP_HANDLE) << i;
  }
  std::string refused = Call(one, Packet(SSH_FXP_OPENDIR, 7, Str("many")));
  EXPECT_EQ(StatusOf(refused), SSH_FX_FAILURE);
  EXPECT_NE(refused.find("too many files open at once"), std::string::npos);
}

}  // namespace
}  // namespace varuzozor::sftpd
