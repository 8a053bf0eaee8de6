#include "keys/keys.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace varuzozor::keys {
namespace {

namespace fs = std::filesystem;

struct Output {
  int status = -1;
  std::string text;  // standard output and standard error
};

// Runs a shell command (arguments quoted by the caller).
Output Shell(const std::string& command) {
  Output out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.text.append(buf, n);
  int st = ::pclose(p);
  out.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::trunc);
  f << data;
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The first two fields of an authorized_keys line (type and key, no comment).
std::string TypeAndKey(const std::string& line) {
  std::istringstream in(line);
  std::string type, key;
  in >> type >> key;
  return type + " " + key;
}

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/keys_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string P(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

TEST_F(KeysTest, HostKeyIsCreatedOnceAndReadableByOpenSSH) {
  const std::string data = P("a/b/data");  // missing parents
  auto first = HostKey(data, "");
  ASSERT_TRUE(first.ok()) << first.status().message();
  const std::string file = data + "/sftp-host-key";
  EXPECT_EQ(first->path(), file);
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(P("a")), 0700u);
  EXPECT_EQ(Mode(data), 0700u);
  EXPECT_EQ(ssh_key_type(first->key()), SSH_KEYTYPE_ED25519);

  const std::string pem = ReadAll(file);
  EXPECT_TRUE(pem.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n")) << pem;

  Output pub = Shell("ssh-keygen -y -f '" + file + "'");
  ASSERT_EQ(pub.status, 0) << pub.text;
  // An empty comment: ssh-keygen prints the type and the key only.
  EXPECT_EQ(Trim(pub.text), first->PublicKey());
  Output fp = Shell("ssh-keygen -l -f '" + file + "'");
  ASSERT_EQ(fp.status, 0) << fp.text;
  EXPECT_NE(fp.text.find(first->Fingerprint()), std::string::npos) << fp.text;

  auto second = HostKey(data, "");
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_EQ(second->PublicKey(), first->PublicKey());
  EXPECT_EQ(ReadAll(file), pem);

  // Copies for libssh calls that take ownership are the same key.
  auto copy = second->NewKey();
  ASSERT_TRUE(copy.ok());
  EXPECT_EQ(ssh_key_cmp(*copy, second->key(), SSH_KEY_CMP_PRIVATE), 0);
  ssh_key_free(*copy);
}

TEST_F(KeysTest, ConfiguredHostKeyFileIsNeverGenerated) {
  const std::string missing = P("keys/configured-key");
  auto key = HostKey(P("data"), missing);
  ASSERT_FALSE(key.ok());
  EXPECT_NE(key.status().message().find(missing), std::string::npos) << key.status().message();
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(P("data")));
}

TEST_F(KeysTest, HostKeyReadsTheUsualFormats) {
  struct Case {
    const char* name;
    const char* make;  // writes the key to $F
    int type;
    bool openssh_reads = true;  // OpenSSH's tools do not read PKCS#8 Ed25519
  };
  const Case cases[] = {
      {"openssh ecdsa", "ssh-keygen -q -t ecdsa -N '' -f \"$F\"", SSH_KEYTYPE_ECDSA_P256},
      {"openssh rsa", "ssh-keygen -q -t rsa -b 2048 -N '' -f \"$F\"", SSH_KEYTYPE_RSA},
      {"pkcs1 rsa", "openssl genrsa -traditional -out \"$F\" 2048", SSH_KEYTYPE_RSA},
      {"pkcs8 rsa", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out \"$F\"",
       SSH_KEYTYPE_RSA},
      {"sec1 ecdsa", "openssl ecparam -name prime256v1 -genkey -noout -out \"$F\"",
       SSH_KEYTYPE_ECDSA_P256},
      {"pkcs8 ecdsa",
       "openssl ecparam -name prime256v1 -genkey -noout | openssl pkcs8 -topk8 -nocrypt -out "
       "\"$F\"",
       SSH_KEYTYPE_ECDSA_P256},
      {"pkcs8 ed25519", "openssl genpkey -algorithm ed25519 -out \"$F\"", SSH_KEYTYPE_ED25519,
       false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = P("key" + std::to_string(i++));
    Output made = Shell("F='" + file + "'; " + c.make);
    ASSERT_EQ(made.status, 0) << made.text;
    ::chmod(file.c_str(), 0600);
    auto key = HostKey(P("unused"), file);
    ASSERT_TRUE(key.ok()) << key.status().message();
    EXPECT_EQ(ssh_key_type(key->key()), c.type);
    if (!c.openssh_reads) continue;
    Output pub = Shell("ssh-keygen -y -f '" + file + "'");
    ASSERT_EQ(pub.status, 0) << pub.text;
    EXPECT_EQ(TypeAndKey(pub.text), key->PublicKey());
  }
}

TEST_F(KeysTest, CorruptHostKeyIsAnErrorNamingTheFile) {
  const std::string data = P("data");
  fs::create_directories(data);
  const std::string file = data + "/sftp-host-key";
  // An encrypted key must be refused without prompting for a passphrase.
  Output enc = Shell("ssh-keygen -q -t ed25519 -N secret -f '" + P("encrypted") + "'");
  ASSERT_EQ(enc.status, 0) << enc.text;
  const std::string encrypted = ReadAll(P("encrypted"));
  const std::string public_only = ReadAll(P("encrypted.pub"));
  auto generated = HostKey(P("other"), "");
  ASSERT_TRUE(generated.ok());
  std::string truncated = ReadAll(P("other/sftp-host-key"));
  truncated.resize(truncated.size() / 2);

  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"garbage", "not a key at all\n"},
      {"truncated", truncated},
      {"encrypted", encrypted},
      {"public key only", public_only},
      {"nul byte", std::string("-----BEGIN OPENSSH PRIVATE KEY-----\n\0\n", 39)},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    WriteAll(file, content);
    const std::string before = ReadAll(file);
    auto key = HostKey(data, "");
    ASSERT_FALSE(key.ok());
    EXPECT_TRUE(key.status().message().starts_with(file + ": ")) << key.status().message();
    EXPECT_EQ(ReadAll(file), before) << "a corrupt key must not be replaced";
  }
}

// Fields of a certificate as `openssl x509 -text` prints them.
TEST_F(KeysTest, CertificateIsCreatedOnceWithTheListedFields) {
  const std::string data = P("data");
  auto first = Certificate(data, "", "");
  ASSERT_TRUE(first.ok()) << first.status().message();
  const std::string cert_file = data + "/ftps-cert.pem";
  const std::string key_file = data + "/ftps-key.pem";
  EXPECT_EQ(Mode(cert_file), 0644u);
  EXPECT_EQ(Mode(key_file), 0600u);
  EXPECT_EQ(Mode(data), 0700u);
  EXPECT_TRUE(ReadAll(key_file).starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(ReadAll(cert_file).starts_with("-----BEGIN CERTIFICATE-----\n"));

  Output text = Shell("openssl x509 -noout -text -in '" + cert_file + "'");
  ASSERT_EQ(text.status, 0) << text.text;
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string hostname = host;
  const std::string cn = hostname.empty() ? "localhost" : hostname;
  const std::string expected[] = {
      "Version: 3 (0x2)",
      "ASN1 OID: prime256v1",
      "Signature Algorithm: ecdsa-with-SHA256",
      "Issuer: CN = " + cn,
      "Subject: CN = " + cn,
      "X509v3 Key Usage: critical\n                Digital Signature\n",
      "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n",
      "X509v3 Basic Constraints: critical\n                CA:FALSE\n",
      "DNS:localhost" + (hostname.empty() ? "" : ", DNS:" + hostname) +
          ", IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1\n",
  };
  for (const std::string& want : expected) {
    EXPECT_NE(text.text.find(want), std::string::npos) << want << "\n---\n" << text.text;
  }
  Output key_check = Shell("openssl pkey -noout -in '" + key_file + "'");
  EXPECT_EQ(key_check.status, 0) << key_check.text;

  // Validity and serial, from the parsed certificate.
  X509* cert = first->chain[0].get();
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notBefore(cert)), 1);
  EXPECT_EQ(days, 0);
  EXPECT_NEAR(secs, -3600, 60);
  time_t now = ::time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  tm.tm_year += 5;
  time_t five_years = timegm(&tm);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notAfter(cert)), 1);
  EXPECT_NEAR(static_cast<double>(days) * 86400 + secs, static_cast<double>(five_years - now), 60);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  ASSERT_NE(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 127);
  BN_free(serial);

  // A TLS context accepts the pair.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(ctx, nullptr);
  EXPECT_TRUE(first->UseIn(ctx).ok());
  SSL_CTX_free(ctx);

  auto second = Certificate(data, "", "");
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_EQ(second->cert_pem, first->cert_pem);
  EXPECT_EQ(second->key_pem, first->key_pem);
}

TEST_F(KeysTest, CertificateWithoutItsKeyIsMadeAnew) {
  const std::string data = P("data");
  auto first = Certificate(data, "", "");
  ASSERT_TRUE(first.ok()) << first.status().message();
  fs::remove(data + "/ftps-key.pem");
  auto second = Certificate(data, "", "");
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_NE(second->cert_pem, first->cert_pem);
  EXPECT_EQ(ReadAll(data + "/ftps-cert.pem"), second->cert_pem);
  EXPECT_EQ(ReadAll(data + "/ftps-key.pem"), second->key_pem);
}

TEST_F(KeysTest, ConfiguredCertificateIsOnlyLoaded) {
  auto made = SelfSigned();
  ASSERT_TRUE(made.ok()) << made.status().message();
  auto other = SelfSigned();
  ASSERT_TRUE(other.ok());
  const std::string cert = P("cert.pem"), key = P("key.pem"), wrong_key = P("wrong.pem"),
                    junk = P("junk.pem");
  WriteAll(cert, made->cert_pem);
  WriteAll(key, made->key_pem);
  WriteAll(wrong_key, other->key_pem);
  WriteAll(junk, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");

  auto ok = Certificate(P("data"), cert, key);
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(ok->cert_pem, made->cert_pem);

  struct Case {
    const char* name;
    std::string cert, key, named;  // `named`: the file the error must name
  };
  const Case cases[] = {
      {"missing certificate", P("nope.pem"), key, P("nope.pem")},
      {"missing key", cert, P("nope-key.pem"), P("nope-key.pem")},
      {"corrupt certificate", junk, key, junk},
      {"key of another certificate", cert, wrong_key, wrong_key},
      {"certificate as key", cert, cert, cert},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Certificate(P("data"), c.cert, c.key);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.status().message().find(c.named), std::string::npos) << r.status().message();
  }
  EXPECT_FALSE(fs::exists(P("data"))) << "nothing is generated for configured files";
}

TEST_F(KeysTest, CorruptDefaultCertificateIsNotReplaced) {
  const std::string data = P("data");
  ASSERT_TRUE(Certificate(data, "", "").ok());
  WriteAll(data + "/ftps-cert.pem", "garbage\n");
  auto r = Certificate(data, "", "");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find(data + "/ftps-cert.pem"), std::string::npos)
      << r.status().message();
  EXPECT_EQ(ReadAll(data + "/ftps-cert.pem"), "garbage\n");
}

// What one process starting on a data folder would serve: its host key and
// its certificate, or the error it got.
std::string KeysOf(const std::string& data) {
  auto host = HostKey(data, "");
  if (!host.ok()) return "error: " + host.status().message();
  auto cert = Certificate(data, "", "");
  if (!cert.ok()) return "error: " + cert.status().message();
  return host->PublicKey() + "\n" + cert->cert_pem;
}

TEST_F(KeysTest, ProcessesStartingAtOnceShareOneKeyAndOneCertificate) {
  constexpr int kProcesses = 8;
  for (int round = 0; round < 3; ++round) {
    const std::string data = P("data" + std::to_string(round));
    if (round == 2) {
      // A certificate left without its key: every process must end up with one new pair.
      ASSERT_TRUE(Certificate(data, "", "").ok());
      fs::remove(data + "/ftps-key.pem");
    }
    std::vector<std::pair<pid_t, int>> children;
    for (int i = 0; i < kProcesses; ++i) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(fds[0]);
        std::string out = KeysOf(data);
        ssize_t n = ::write(fds[1], out.data(), out.size());
        ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
      }
      ::close(fds[1]);
      children.emplace_back(pid, fds[0]);
    }
    std::set<std::string> seen;
    for (auto [pid, fd] : children) {
      std::string got;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      ::close(fd);
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_FALSE(got.starts_with("error")) << got;
      seen.insert(got);
    }
    EXPECT_EQ(seen.size(), 1u) << "round " << round;
    // And the files hold what they served, so a later start serves it too.
    EXPECT_EQ(KeysOf(data), *seen.begin());
    EXPECT_EQ(Mode(data + "/ftps-key.pem"), 0600u);
    EXPECT_EQ(Mode(data + "/sftp-host-key"), 0600u);
  }
}

TEST_F(KeysTest, ExposedKeysAndDataFolderAreReported) {
  const std::string data = P("data");
  ASSERT_TRUE(HostKey(data, "").ok());
  ASSERT_TRUE(Certificate(data, "", "").ok());
  const std::string own = P("own-key.pem");
  WriteAll(own, "x");
  ::chmod(own.c_str(), 0600);
  EXPECT_TRUE(CheckExposure(data, {own, ""}).empty());

  ::chmod(data.c_str(), 0777);
  ::chmod((data + "/sftp-host-key").c_str(), 0644);
  ::chmod((data + "/ftps-key.pem").c_str(), 0602);
  ::chmod(own.c_str(), 0604);
  std::vector<std::pair<std::string, unsigned>> got;
  // A key named twice (the data folder's own, configured too) is reported once.
  for (const Exposure& e : CheckExposure(data, {own, data + "/ftps-key.pem"})) {
    got.emplace_back(e.path, e.mode);
    EXPECT_FALSE(e.reason.empty());
  }
  std::vector<std::pair<std::string, unsigned>> want = {
      {data, 0777}, {data + "/sftp-host-key", 0644}, {data + "/ftps-key.pem", 0602}, {own, 0604}};
  EXPECT_EQ(got, want);
  // The certificate is public by nature; a missing file is nobody's problem.
  ::chmod(data.c_str(), 0700);
  ::chmod((data + "/sftp-host-key").c_str(), 0600);
  ::chmod((data + "/ftps-key.pem").c_str(), 0600);
  EXPECT_TRUE(CheckExposure(data, {P("missing.pem")}).empty());
}

}  // namespace
}  // namespace varuzozor::keys
