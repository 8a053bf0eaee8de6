// The SFTP request layer alone, on a real confined file system: what reaches
// the client and the events when a transfer breaks.
#include "sftpd/request_server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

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

std::string Digest(const char* name, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_get_digestbyname(name), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// The body of a check-file request.
std::string CheckBody(std::string_view ext, std::string_view target, std::string_view algs,
                      uint64_t start, uint64_t length, uint32_t block) {
  return Str(ext) + Str(target) + Str(algs) + U64(start) + U64(length) + U32(block);
}

class CheckFileTest : public RequestServerTest {
 protected:
  // Serves one check-file request to its end; returns the reply.
  std::string Check(RequestServer& rs, const std::string& body, int* steps = nullptr) {
    OutBuf out;
    std::string packet = Packet(SSH_FXP_EXTENDED, 9, body);
    auto used = rs.Serve(packet, out);
    EXPECT_TRUE(used.ok());
    EXPECT_EQ(*used, packet.size());
    // The steps run on the checksum pool; Continue only hands them over.
    int n = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (rs.Busy() && std::chrono::steady_clock::now() < until) {
      EXPECT_EQ(out.size(), 0u) << "a reply before the hash is done";
      rs.Continue(out);
      if (rs.Busy()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ++n;
    }
    EXPECT_FALSE(rs.Busy());
    if (steps) *steps = n;
    return out.size() > 4 ? std::string(out.data() + 4, out.size() - 4) : "";
  }
  // The algorithm and the digests of an EXTENDED_REPLY, or "" for another reply.
  static std::pair<std::string, std::string> Digests(const std::string& reply) {
    if (reply.empty() || static_cast<uint8_t>(reply[0]) != SSH_FXP_EXTENDED_REPLY) return {};
    Reader in(std::string_view(reply).substr(5));
    EXPECT_EQ(in.String(), "check-file");
    std::string alg(in.String());
    std::size_t rest = in.remaining();
    return {alg, reply.substr(reply.size() - rest)};
  }
};

TEST_F(CheckFileTest, RangesBlocksAndAlgorithms) {
  ::mkdir(home_.c_str(), 0755);
  std::string data(5000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  vfs::testing::WriteText(H("f"), data);
  auto rs = Start(vfs::testing::AllPerms());
  auto blocks = [&](const char* md, std::size_t from, std::size_t to, std::size_t size) {
    std::string out;
    for (std::size_t b = from; b < to; b += size) {
      out += Digest(md, std::string_view(data).substr(b, std::min(size, to - b)));
    }
    return out;
  };
  struct Case {
    const char* algs;
    uint64_t start, length;
    uint32_t block;
    const char* want_alg;
    std::string want;
  } cases[] = {
      {"sha256", 0, 0, 0, "sha256", Digest("SHA256", data)},
      {"crc32,md5-quick,sha1,md5", 0, 0, 0, "sha1", Digest("SHA1", data)},  // first we offer
      {"sha512", 100, 1000, 0, "sha512", Digest("SHA512", data.substr(100, 1000))},
      {"md5", 4000, 99999, 0, "md5", Digest("MD5", data.substr(4000))},  // length past the end
      {"sha256", 5000, 0, 0, "sha256", Digest("SHA256", "")},            // empty tail
      {"md5", 0, 0, 256, "md5", blocks("MD5", 0, 5000, 256)},
      {"sha256", 10, 3000, 1024, "sha256", blocks("SHA256", 10, 3010, 1024)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.algs) + " " + std::to_string(c.start) + "+" +
                 std::to_string(c.length) + "/" + std::to_string(c.block));
    auto [alg, digests] = Digests(Check(*rs, CheckBody("check-file-name", "f", c.algs, c.start,
                                                       c.length, c.block)));
    EXPECT_EQ(alg, c.want_alg);
    EXPECT_EQ(digests, c.want);
  }
  // A checksum is no download: it counts no traffic and logs "checksum".
  EXPECT_TRUE(capture_->Named("download").empty());
  auto logged = capture_->Named("checksum");
  ASSERT_EQ(logged.size(), std::size(cases));
  EXPECT_EQ(logged[0].attrs["path"], "f");
  EXPECT_EQ(logged[0].attrs["algorithm"], "sha256");
  EXPECT_EQ(logged[0].attrs["bytes"], "5000");
}

TEST_F(CheckFileTest, RefusalsAndBadRequests) {
  ::mkdir(home_.c_str(), 0755);
  ::mkdir(H("dir").c_str(), 0755);
  vfs::testing::WriteText(H("f"), std::string(1100000, 'x'));
  ::symlink((decoy_ + "/secret").c_str(), H("out").c_str());
  auto rs = Start(vfs::testing::AllPerms());
  struct Case {
    const char* what;
    std::string body;
    uint32_t want;
    const char* text;
  } cases[] = {
      {"unknown algorithms", CheckBody("check-file-name", "f", "crc32,sha224", 0, 0, 0),
       SSH_FX_OP_UNSUPPORTED, "no supported hash algorithm"},
      {"block below 256", CheckBody("check-file-name", "f", "md5", 0, 0, 255), SSH_FX_FAILURE,
       "at least 256"},
      {"start past the end", CheckBody("check-file-name", "f", "md5", 1100001, 0, 0),
       SSH_FX_FAILURE, "beyond the end"},
      {"too many blocks for one reply",
       CheckBody("check-file-name", "f", "sha512", 0, 0, 256), SSH_FX_FAILURE, "at most"},
      {"missing file", CheckBody("check-file-name", "nope", "md5", 0, 0, 0),
       SSH_FX_NO_SUCH_FILE, ""},
      {"folder", CheckBody("check-file-name", "dir", "md5", 0, 0, 0), SSH_FX_FAILURE, ""},
      {"link out of the home", CheckBody("check-file-name", "out", "md5", 0, 0, 0),
       SSH_FX_FAILURE, "escapes"},
      {"climbing out", CheckBody("check-file-name", "../decoy/secret", "md5", 0, 0, 0),
       SSH_FX_NO_SUCH_FILE, ""},
      {"bad handle", CheckBody("check-file-handle", "0123456789abcdef", "md5", 0, 0, 0),
       SSH_FX_FAILURE, "invalid handle"},
      {"truncated", Str("check-file-name") + Str("f") + Str("md5"), SSH_FX_BAD_MESSAGE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string reply = Check(*rs, c.body);
    EXPECT_EQ(StatusOf(reply), c.want);
    EXPECT_NE(reply.find(c.text), std::string::npos) << reply.substr(9);
  }
  EXPECT_TRUE(capture_->Named("checksum").empty());

  // Read permission is needed, as for a download; List alone is not enough.
  auto list_only = Start(vfs::Perms{false, true, true, true});
  EXPECT_EQ(StatusOf(Check(*list_only, CheckBody("check-file-name", "f", "md5", 0, 0, 0))),
            SSH_FX_PERMISSION_DENIED);
  // A handle opened only for writing can't be hashed, even with Read.
  std::string w = HandleOf(Call(*rs, Packet(SSH_FXP_OPEN, 1, Str("f") + U32(0x02) + U32(0))));
  EXPECT_EQ(StatusOf(Check(*rs, CheckBody("check-file-handle", w, "md5", 0, 0, 0))),
            SSH_FX_PERMISSION_DENIED);
}

// A file that takes several steps: the channel serves nothing else meanwhile,
// so a request sent behind the checksum is answered after it; the handle
// form (and "check-file", paramiko's name for it) leaves the handle open;
// closing the channel drops a checksum under way.
TEST_F(CheckFileTest, LongChecksumKeepsOrderAndStopsWithTheChannel) {
  ::mkdir(home_.c_str(), 0755);
  {
    int fd = ::open(H("big").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, (40 << 20) + 17), 0);  // sparse: reads as zeros
    ::close(fd);
  }
  auto rs = Start(vfs::testing::AllPerms());
  std::string h = HandleOf(Call(*rs, Packet(SSH_FXP_OPEN, 1, Str("big") + U32(1) + U32(0))));
  int steps = 0;
  auto [alg, digest] = Digests(Check(*rs, CheckBody("check-file", h, "sha256", 0, 0, 0), &steps));
  EXPECT_EQ(alg, "sha256");
  EXPECT_EQ(digest, Digest("SHA256", std::string((40 << 20) + 17, '\0')));
  EXPECT_GT(steps, 1);
  // The handle still reads.
  std::string data = Call(*rs, Packet(SSH_FXP_READ, 2, Str(h) + U64(0) + U32(4)));
  EXPECT_EQ(static_cast<uint8_t>(data[0]), SSH_FXP_DATA);

  // Pipelined: a STAT behind the checksum waits for it.
  OutBuf out;
  std::string first = Packet(SSH_FXP_EXTENDED, 3, CheckBody("check-file-handle", h, "md5", 0, 0, 0));
  std::string second = Packet(SSH_FXP_STAT, 4, Str("big"));
  auto used = rs->Serve(first + second, out);
  ASSERT_TRUE(used.ok());
  EXPECT_EQ(*used, first.size());
  EXPECT_TRUE(rs->Busy());
  EXPECT_EQ(out.size(), 0u);
  while (rs->Busy()) rs->Continue(out);
  used = rs->Serve(second, out);
  Reader replies(std::string_view(out.data(), out.size()));
  replies.U32();
  EXPECT_EQ(replies.U8(), SSH_FXP_EXTENDED_REPLY);
  EXPECT_EQ(replies.U32(), 3u);

  // The channel ends mid-hash: the work is dropped and nothing is logged.
  std::size_t logged = capture_->Named("checksum").size();
  OutBuf more;
  ASSERT_TRUE(rs->Serve(Packet(SSH_FXP_EXTENDED, 5,
                               CheckBody("check-file-name", "big", "sha512", 0, 0, 0)),
                        more)
                  .ok());
  rs->Continue(more);
  ASSERT_TRUE(rs->Busy());
  rs->End(base::Error("the channel closed"));
  EXPECT_FALSE(rs->Busy());
  EXPECT_EQ(capture_->Named("checksum").size(), logged);
  EXPECT_TRUE(capture_->Named("download").empty());
}

}  // namespace
}  // namespace varuzozor::sftpd
