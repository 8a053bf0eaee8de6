// init, passwd, mfa-off and hash: they work on the configuration file alone
// and never talk to a running server.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/file.h"
#include "base/json.h"
#include "base/password.h"
#include "base/random.h"
#include "cmd/commands.h"
#include "cmd/flags.h"
#include "config/config.h"

namespace varuzozor::cmd {

using base::Error;

namespace {

// Flag problems were printed by the parser; help was printed too.
std::optional<Outcome> ParseOrExit(FlagSet& fs, const std::vector<std::string>& args, Io io) {
  switch (fs.Parse(args, io.out, io.err)) {
    case FlagSet::Outcome::kOk: return std::nullopt;
    case FlagSet::Outcome::kHelp: return Outcome{{}, 0};
    case FlagSet::Outcome::kError: return Outcome{{}, 2};
  }
  return std::nullopt;
}

bool IsNonLoopbackIp(const std::string& s) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return buf[0] != 127;
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static constexpr unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kLoop, kLoop + 16, buf)) return false;
    if (std::equal(kMapped, kMapped + 12, buf)) return buf[12] != 127;
    return true;
  }
  return false;
}

base::Status SharePassivePorts(config::Config& c, const std::string& text) {
  if (text.empty()) return {};
  config::ServerConfig probe;
  probe.passive_ports = text;
  auto range = probe.PassiveRange();
  if (!range.ok()) return base::WrapAs(range.status(), "-passive-ports: " + range.status().message());
  std::vector<config::ServerConfig*> ftp;
  for (auto& s : c.servers) {
    if (s.protocol == "ftp" || s.protocol == "ftps") ftp.push_back(&s);
  }
  if (ftp.empty()) return {};
  int share = (range->last - range->first + 1) / static_cast<int>(ftp.size());
  if (share == 0) {
    return Error("-passive-ports: " + text + " is too small for " + std::to_string(ftp.size()) +
                 " servers");
  }
  for (std::size_t k = 0; k < ftp.size(); ++k) {
    int first = range->first + static_cast<int>(k) * share;
    ftp[k]->passive_ports = std::to_string(first) + "-" + std::to_string(first + share - 1);
  }
  return {};
}

// Creates `dir` and its missing parents with mode 0755. Folders that exist
// keep their mode: an operator's 0700, sticky or setgid folder is theirs.
base::Status MakeFolders(const std::string& dir) {
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0755) == 0) {
      ::chmod(prefix.c_str(), 0755);  // the umask may have narrowed it
    } else if (errno != EEXIST) {
      return base::ErrnoError("mkdir " + prefix, errno);
    }
  }
  if (!base::IsDirectory(dir)) return base::ErrnoError("mkdir " + dir, ENOTDIR);
  return {};
}

}  // namespace

base::Result<std::string> RandomPassword() {
  static constexpr char kAlphabet[] = "abcdefghijkmnpqrstuvwxyz23456789";
  unsigned char bytes[20];
  VZ_RETURN_IF_ERROR(base::RandomBytes(bytes, sizeof bytes));
  std::string out;
  for (unsigned char b : bytes) out.push_back(kAlphabet[b & 31]);
  return out;
}

base::Result<std::string> ReadPassword(std::istream& in) {
  std::string line;
  bool got_line_feed = false;
  char c;
  while (in.get(c)) {
    if (c == '\n') {
      got_line_feed = true;
      break;
    }
    line.push_back(c);
    if (line.size() > 1 << 16) break;  // no password is this long; don't read forever
  }
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  if (!line.empty()) return line;
  if (!got_line_feed) return Error("no password on standard input");
  return Error("empty password");
}

Outcome Init(const std::vector<std::string>& args, Io io) {
  std::string path = config::DefaultFile();
  std::string root = "files";
  std::string admin_bind = "127.0.0.1";
  bool no_accounts = false;
  std::string passive_ports;
  std::string public_host;
  FlagSet fs("init");
  fs.String(&path, "config", "configuration file to write");
  fs.String(&root, "root", "folder to share");
  fs.String(&admin_bind, "admin-bind",
            "IP address the administration page listens on; any other than this one is served "
            "over HTTPS");
  fs.Bool(&no_accounts, "no-accounts",
          "leave out the example accounts; add accounts on the administration page");
  fs.String(&passive_ports, "passive-ports",
            "port range for FTP data connections, such as 50000-50019, shared out between the "
            "FTP servers; needed behind a firewall or in a container");
  fs.String(&public_host, "public-host",
            "IPv4 address FTP clients are told to connect to for data (PASV); needed in a "
            "container or behind NAT, where the server's own address is not the one clients "
            "reach");
  if (auto exit = ParseOrExit(fs, args, io)) return *exit;

  auto abs_root = base::AbsolutePath(root);
  if (!abs_root.ok()) return {abs_root.status()};
  if (base::Status s = MakeFolders(*abs_root); !s.ok()) return {s};

  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return {Error(path + " already exists")};

  auto admin_password = RandomPassword();
  if (!admin_password.ok()) return {admin_password.status()};
  auto admin_hash = base::BcryptHash(*admin_password);
  if (!admin_hash.ok()) return {admin_hash.status()};

  config::Config c = config::Example(*abs_root);
  config::AdminConfig admin;
  admin.bind = admin_bind;
  admin.port = 8480;
  admin.password_hash = *admin_hash;
  c.admin = admin;
  if (no_accounts) c.users.clear();
  std::vector<std::string> passwords;
  for (config::UserConfig& u : c.users) {
    auto pw = RandomPassword();
    if (!pw.ok()) return {pw.status()};
    auto hash = base::BcryptHash(*pw);
    if (!hash.ok()) return {hash.status()};
    u.password_hash = *hash;
    passwords.push_back(*pw);
  }
  if (base::Status s = SharePassivePorts(c, passive_ports); !s.ok()) return {s};
  if (!public_host.empty()) {
    for (auto& s : c.servers) {
      if (s.protocol == "ftp" || s.protocol == "ftps") s.public_host = public_host;
    }
  }
  if (base::Status s = c.Validate(); !s.ok()) return {s};
  // Exclusive: of two init runs at once, only one writes, and only its
  // passwords match the file.
  if (base::Status s = c.Create(path); !s.ok()) {
    if (base::ErrnoOf(s) == EEXIST) return {Error(path + " already exists")};
    return {s};
  }
  struct stat written {};
  ::stat(path.c_str(), &written);

  std::string accounts;
  if (no_accounts) {
    accounts = "There are no file accounts yet: add them on the Accounts page.";
  } else {
    for (std::size_t i = 0; i < c.users.size(); ++i) {
      accounts += "File account " + base::Quote(c.users[i].username) + ", password: " +
                  passwords[i] + "\n";
    }
    accounts += "These passwords are shown only this once; change them on the Accounts page.";
  }
  io.out << "Wrote " << path << " sharing " << *abs_root << ".\n\n"
         << "Administration page: " << (IsNonLoopbackIp(admin_bind) ? "https" : "http") << "://"
         << c.admin->Addr() << "/\n"
         << "Administrator password: " << *admin_password << "\n"
         << "The password is shown only this once. Set another with: " << CommandName()
         << " passwd -config " << path << "\n\n"
         << accounts << " Start with: " << CommandName() << " run -config " << path << "\n";
  // The printed passwords are the only copy. A file whose passwords nobody
  // saw would lock the operator out and make the next init refuse, so it goes.
  if (base::Status s = FlushOutput(io.out); !s.ok()) {
    struct stat now {};
    if (::stat(path.c_str(), &now) == 0 && now.st_dev == written.st_dev &&
        now.st_ino == written.st_ino) {
      ::unlink(path.c_str());
    }
    return {
        Error(s.message() + "; the passwords were not shown, so " + path + " was removed again")};
  }
  return {};
}

Outcome Passwd(const std::vector<std::string>& args, Io io) {
  std::string path = config::DefaultFile();
  FlagSet fs("passwd");
  fs.String(&path, "config", "configuration file to change");
  if (auto exit = ParseOrExit(fs, args, io)) return *exit;
  auto c = config::Load(path);
  if (!c.ok()) return {c.status()};
  auto pw = ReadPassword(io.in);
  if (!pw.ok()) return {pw.status()};
  if (pw->size() < 8) return {Error("the administrator password needs at least 8 characters")};
  auto hash = base::BcryptHash(*pw);
  if (!hash.ok()) return {hash.status()};
  const bool had_page = c->admin.has_value();
  if (!c->admin) {
    config::AdminConfig admin;
    admin.bind = "127.0.0.1";
    admin.port = 8480;
    c->admin = admin;
  }
  c->admin->password_hash = *hash;
  // An admin section added here may take a server's address: a file that
  // would no longer load is not saved.
  if (base::Status s = c->Validate(); !s.ok()) return {s};
  if (base::Status s = c->Save(path); !s.ok()) return {s};
  if (had_page) {
    // A running program reads the file again within half a second of the
    // next page request, and sessions signed in with the old password end.
    io.out << "Administrator password set. It takes effect at once, also on a running tarnwickd; "
              "the page is at "
           << c->admin->Addr() << ".\n";
  } else {
    io.out << "Administrator password set. It takes effect the next time tarnwickd starts; the "
              "page is at "
           << c->admin->Addr() << ".\n";
  }
  return {};
}

Outcome MfaOff(const std::vector<std::string>& args, Io io) {
  std::string path = config::DefaultFile();
  std::string user;
  FlagSet fs("mfa-off");
  fs.String(&path, "config", "configuration file to change");
  fs.String(&user, "user", "administrator account to change; empty is the main administrator");
  if (auto exit = ParseOrExit(fs, args, io)) return *exit;
  auto c = config::Load(path);
  if (!c.ok()) return {c.status()};
  if (!c->admin) return {Error("the configuration has no administration page")};
  bool had_secret = false;
  if (!user.empty()) {
    auto fold = [](std::string s) {
      for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return s;
    };
    bool matched = false;
    for (config::AdminUser& a : c->admin->users) {
      if (fold(a.username) != fold(user)) continue;
      matched = true;
      had_secret = had_secret || !a.totp_secret.empty();
      a.totp_secret.clear();
      a.recovery_codes.clear();
    }
    if (!matched) return {Error("no administrator named " + base::Quote(user))};
  } else {
    had_secret = !c->admin->totp_secret.empty();
    c->admin->totp_secret.clear();
    c->admin->recovery_codes.clear();
  }
  if (!had_secret) {
    io.out << "Two-factor sign-in is not on.\n";
    return {};
  }
  if (base::Status s = c->Save(path); !s.ok()) return {s};
  io.out << "Two-factor sign-in is off. It takes effect the next time tarnwickd starts.\n";
  return {};
}

Outcome Hash(const std::vector<std::string>&, Io io) {
  auto pw = ReadPassword(io.in);
  if (!pw.ok()) return {pw.status()};
  auto hash = base::BcryptHash(*pw);
  if (!hash.ok()) return {hash.status()};
  io.out << *hash << "\n";
  return {};
}

namespace {
std::string& StartedAs() {
  static std::string argv0;
  return argv0;
}
}  // namespace

void SetStartedAs(std::string argv0) { StartedAs() = std::move(argv0); }

std::string CommandName() {
  constexpr const char* kName = "tarnwickd";
  struct stat self;
  if (::stat("/proc/self/exe", &self) == 0) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    std::size_t start = 0;
    while (start <= dirs.size()) {
      std::size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      std::string dir = dirs.substr(start, end - start);
      struct stat there;
      if (!dir.empty() && ::stat((dir + "/" + kName).c_str(), &there) == 0 &&
          there.st_dev == self.st_dev && there.st_ino == self.st_ino) {
        return kName;
      }
      start = end + 1;
    }
  }
  // Not reachable by that name: say how it was started (build/varuzozor
  // after scripts/start), which works from the same folder.
  const std::string& argv0 = StartedAs();
  if (argv0.empty() || argv0.find('/') == std::string::npos) return kName;
  return argv0;
}

}  // namespace varuzozor::cmd
