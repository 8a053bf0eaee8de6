#include "vfs/checksum.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "vfs/test_util.h"

namespace varuzozor::vfs {
namespace {

using testing::FsTest;
using testing::WriteText;

class CountingMeter : public Meter {
 public:
  void Downloaded(int64_t n) override { down += n; }
  void Uploaded(int64_t n) override { up += n; }
  void FileDone() override {}
  int64_t up = 0, down = 0;
};

std::string Digest(const char* name, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_get_digestbyname(name), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Writes `data` at `offset` of a file, which keeps the holes between.
void Put(const std::string& path, int64_t offset, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

void Sparse(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

base::Result<std::string> HashAll(std::unique_ptr<Checksum> c) {
  for (;;) {
    auto done = c->Step();
    if (!done.ok()) return done.status();
    if (*done) return c->hash().digests();
  }
}

class ChecksumTest : public FsTest {
 protected:
  std::shared_ptr<File> OpenSum(FS& fs, std::string_view name) {
    auto f = fs.OpenForChecksum(name);
    EXPECT_TRUE(f.ok()) << f.status().message();
    return f.ok() ? *f : nullptr;
  }
};

// Every read through the FS takes the account's download bandwidth: those
// of a download also count as session traffic, those of a checksum (plain
// reads of its file, and the bytes a Checksum hashes, holes included) do not.
TEST_F(ChecksumTest, ReadsAndChecksumsAreChargedToTheDownloadLimit) {
  rate::Limits limits;
  rate::Settings settings;
  settings.accounts["ann"] = rate::Limit{0, 1000};
  limits.Configure(settings);
  auto fs = Open(testing::AllPerms());
  auto meter = std::make_shared<CountingMeter>();
  fs->SetMeter(meter);
  auto flow = limits.Open("ann");
  fs->SetFlow(flow);
  WriteText(H("f"), std::string(10000, 'x'));
  Sparse(H("sparse"), 3 << 20);
  char buf[4096];
  auto dl = fs->OpenFile("f", O_RDONLY, 0);
  ASSERT_TRUE(dl.ok());
  ASSERT_EQ(*(*dl)->Read(buf), sizeof buf);
  ASSERT_EQ(*(*dl)->ReadAt(std::span<char>(buf, 1000), 5000), 1000u);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ASSERT_EQ(*(*dl)->SendTo(sv[0], 0, 500), 500u);
  ::close(sv[0]);
  ::close(sv[1]);
  ASSERT_TRUE((*dl)->Close().ok());
  EXPECT_EQ(meter->down, 4096 + 1000 + 500);
  EXPECT_GT(flow->Delay(rate::kDown).count(), 0);  // 5.6 KB against 1000 B/s

  auto sum = OpenSum(*fs, "f");
  ASSERT_EQ(*sum->ReadAt(buf, 0), sizeof buf);
  auto job = StartChecksum(OpenSum(*fs, "sparse"), base::HashAlgorithm::kMd5, 0, 3 << 20, 0);
  ASSERT_TRUE(job.ok()) << job.status().message();
  auto digest = HashAll(std::move(*job));
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(*digest, Digest("MD5", std::string(3 << 20, '\0')));
  EXPECT_EQ(meter->down, 4096 + 1000 + 500);  // no session traffic from either
  // All of it is owed to the bucket: at 1000 B/s about an hour.
  const int64_t all = 4096 + 1000 + 500 + 4096 + (3 << 20);
  EXPECT_GT(flow->Delay(rate::kDown), std::chrono::seconds(all / 1000 - 2));
  EXPECT_LT(flow->Delay(rate::kDown), std::chrono::seconds(all / 1000 + 1));
}

// Holes are hashed as the zeros they read as, wherever a range or a block
// starts or ends.
TEST_F(ChecksumTest, DigestsOfSparseFilesAreThoseOfTheirBytes) {
  auto fs = Open(testing::AllPerms());
  std::string head(5000, '\0');
  for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<char>(i * 7 + 1);
  const int64_t mid = 3 << 20, size = (5 << 20) + 3;
  Put(H("s"), 0, head);
  Put(H("s"), mid, "middle data");
  Sparse(H("s"), size);
  std::string all(static_cast<std::size_t>(size), '\0');
  all.replace(0, head.size(), head);
  all.replace(static_cast<std::size_t>(mid), 11, "middle data");
  auto blocks = [&](int64_t from, int64_t to, int64_t block) {
    std::string out;
    for (int64_t b = from; b < to; b += block) {
      out += Digest("SHA256", std::string_view(all).substr(b, std::min(block, to - b)));
    }
    return out;
  };
  struct Case {
    int64_t start, end;
    uint64_t block;
  } cases[] = {
      {0, size, 0},    {0, size, 4096},    {4999, mid + 5, 0},
      {6000, 9000, 0}, {mid + 3, size, 0}, {100, size, (1 << 20) + 7},
      {size, size, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end) + "/" +
                 std::to_string(c.block));
    auto job =
        StartChecksum(OpenSum(*fs, "s"), base::HashAlgorithm::kSha256, c.start, c.end, c.block);
    ASSERT_TRUE(job.ok()) << job.status().message();
    auto digest = HashAll(std::move(*job));
    ASSERT_TRUE(digest.ok()) << digest.status().message();
    std::string want =
        c.block == 0 ? Digest("SHA256", std::string_view(all).substr(c.start, c.end - c.start))
                     : blocks(c.start, c.end, static_cast<int64_t>(c.block));
    EXPECT_TRUE(*digest == want);
  }
}

// A range may hold at most 16 times the file's allocated bytes plus 1 GiB:
// a sparse terabyte is refused at once, a file with its data is not.
TEST_F(ChecksumTest, RangesFarLargerThanTheDataAreRefused) {
  auto fs = Open(testing::AllPerms());
  Sparse(H("tera"), int64_t{1} << 40);
  Put(H("some"), 0, std::string(1 << 20, 'd'));
  Sparse(H("some"), int64_t{64} << 30);
  struct stat st;
  ASSERT_EQ(::stat(H("some").c_str(), &st), 0);
  const int64_t most = 16 * (int64_t{st.st_blocks} * 512) + (int64_t{1} << 30);
  struct Case {
    const char* name;
    int64_t start, end;
    bool refused;
  } cases[] = {
      {"tera", 0, int64_t{1} << 40, true},
      {"tera", 0, int64_t{1} << 30, false},  // the allowance alone
      {"tera", 5, (int64_t{1} << 30) + 6, true},
      {"some", 0, most, false},
      {"some", 0, most + 1, true},
      {"some", int64_t{60} << 30, int64_t{64} << 30, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.start) + ".." +
                 std::to_string(c.end));
    auto job = StartChecksum(OpenSum(*fs, c.name), base::HashAlgorithm::kSha1, c.start, c.end, 0);
    EXPECT_EQ(!job.ok(), c.refused);
    if (c.refused && !job.ok()) {
      EXPECT_TRUE(base::Is(job.status(), kErrTooSparse));
      EXPECT_EQ(base::ErrnoOf(job.status()), EINVAL);
      EXPECT_NE(job.status().message().find("checksum " + std::string(c.name) + ": the range"),
                std::string::npos)
          << job.status().message();
    }
  }
}

// Two checksums per account at once, over all its connections; a third is
// refused until one ends. Another account is not held up by it.
TEST_F(ChecksumTest, AnAccountRunsAtMostTwoAtOnce) {
  rate::Limits limits;
  auto fs1 = Open(testing::AllPerms());
  fs1->SetFlow(limits.Open("ann"));
  auto fs2 = Open(testing::AllPerms());
  fs2->SetFlow(limits.Open("ann"));
  auto other = Open(testing::AllPerms());
  other->SetFlow(limits.Open("bob"));
  auto alone = Open(testing::AllPerms());  // no flow: counted per FS
  WriteText(H("f"), "data");
  auto start = [&](FS& fs) {
    return StartChecksum(OpenSum(fs, "f"), base::HashAlgorithm::kSha512, 0, 4, 0);
  };
  auto a = start(*fs1);
  auto b = start(*fs2);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  for (FS* fs : {fs1.get(), fs2.get()}) {
    auto refused = start(*fs);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(base::Is(refused.status(), kErrTooManyChecksums));
    EXPECT_EQ(base::ErrnoOf(refused.status()), EBUSY);
    EXPECT_NE(refused.status().message().find("at most 2"), std::string::npos);
  }
  auto c = start(*other);
  EXPECT_TRUE(c.ok());
  a->reset();
  EXPECT_TRUE(start(*fs2).ok());  // and gives its place back when it ends
  auto d = start(*alone), e = start(*alone), f = start(*alone);
  EXPECT_TRUE(d.ok());
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(f.ok());
}

}  // namespace
}  // namespace varuzozor::vfs
