// The engine against real clients (Python ftplib, curl, lftp) on loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "ftpd/engine/engine.h"
#include "ftpd/engine/test_fs.h"

// Each test starts the server inside this process on a loopback port, drives it with client
// programs run as child processes or with raw sockets, then compares files on disk, client output,
// log events and the driver's own records. The fixture ties the parts together: the driver hands
// the server its settings, accounts and file systems, and the log handler keeps what the server
// reports. The server must be started before a script, URL or socket can use its port. Files under
// the home folder are what signed-in users see, while its parent folder holds the client side.
// Teardown stops the server before it deletes both.
extern char** environ;

namespace varuzozor::ftpd::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// Helpers

struct Proc {
  // Stays -1 when the pipes can't be made, so a check for exit code 0 fails although no program
  // ever ran.
  int code = -1;
  std::string out;
  std::string err;
  std::string Describe() const { return "exit " + std::to_string(code) + "\n" + out + "\n" + err; }
};

// Runs a program with a time limit; a program still running then is killed.
Proc RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                std::chrono::seconds limit = 60s) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the started program. The copies that dup2
  // makes as descriptors 1 and 2 lose that flag and survive the exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; ++e) envs.emplace_back(*e);
  for (const auto& e : env) envs.push_back(e);
  // These arrays only point into the strings of argv and envs, so envs must be complete by now:
  // growing it later could move its strings. They are built before the fork because the child of a
  // process with several threads must not allocate, as another thread may have held the
  // allocator's lock at that moment.
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (const auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // With /dev/null as its input, a client that asks for something reads end of file at once
    // instead of waiting on the terminal of the test run.
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execve(cargv[0], cargv.data(), cenv.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers inherited
    // from the test process, which would otherwise run and be flushed a second time. 127 is the
    // code a shell gives for a command it can't find.
    _exit(127);
  }
  // The parent has to drop its write ends: while one stays open the matching read never reports
  // end of file, and the loop below would run on to the time limit.
  close(out_pipe[1]);
  close(err_pipe[1]);
  Proc p;
  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  // Both pipes are drained together. Reading one to its end first could hang, with the child
  // blocked on the other one once its buffer is full.
  while (open_fds > 0) {
    // Worked out anew on each pass, so the poll timeout shrinks towards one fixed deadline however
    // often output arrives. A rest below one millisecond truncates to 0 and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      p.err += "\n[killed after the time limit]";
      break;
    }
    // A timeout and an interrupted poll both come back here, and the deadline check at the top of
    // the loop decides whether to go on.
    if (poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A closed write end may be reported as POLLHUP without POLLIN, so that counts as readable
      // too; read then returns any rest and finally 0. A pipe that is finished has fd -1, which
      // poll ignores.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? p.out : p.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  // Only the time limit leaves descriptors open here; a pipe that reached its end was closed and
  // set to -1 in the loop.
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal is folded into the exit code the way shells do it: a program killed at the
  // time limit by SIGKILL, signal 9, gives 137.
  p.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return p;
}

// A file that can't be opened reads as an empty string, so comparing it with non-empty expected
// data fails without a separate check that it exists.
std::string ReadFile(const fs::path& p) {
  std::string out;
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[1 << 16];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Replaces what the file held. The stream's destructor flushes and closes it before the function
// returns, so a client started next sees the whole content.
void WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The same seed gives the same bytes on every run. Only whole 8-byte words are filled: with n = 20
// the bytes 16 to 19 stay zero. Varied content makes a block that lands twice, nowhere or in the
// wrong place show up as a difference.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    memcpy(&s[i], &v, 8);
  }
  return s;
}

// Records the engine's log records.
class Capture : public base::Handler, public std::enable_shared_from_this<Capture> {
 public:
  // Accepting each level matters because the tests also look for INFO events, not just warnings.
  bool Enabled(base::Level) const override { return true; }
  // Keeps the level name and the event text and drops the attributes, giving entries such as "WARN
  // Sign-in timeout". Has compares against exactly this form.
  void Handle(const base::Record& r) override {
    base::MutexLock lock(mu_);
    events_.push_back(std::string(base::LevelName(r.level)) + " " + std::string(r.event));
  }
  // Hands back this same object, so loggers derived with attributes still record into the one list
  // the tests read. shared_from_this needs the object to be owned by a shared_ptr, as the
  // fixture's capture_ is; the cast is there because the method is const.
  std::shared_ptr<base::Handler> WithAttrs(std::span<const base::Attr>) const override {
    return std::const_pointer_cast<Capture>(shared_from_this());
  }
  // Matches a whole entry, level included; part of an event text is not found.
  bool Has(const std::string& line) const {
    base::MutexLock lock(mu_);
    return std::find(events_.begin(), events_.end(), line) != events_.end();
  }
  std::string All() const {
    base::MutexLock lock(mu_);
    std::string s;
    for (auto& e : events_) s += e + "\n";
    return s;
  }

 private:
  // The server logs while the test thread reads, so both sides take this lock. It is mutable
  // because the readers are const.
  mutable base::Mutex mu_;
  std::vector<std::string> events_ VZ_GUARDED_BY(mu_);
};

// Plays the application's side of the engine: it supplies settings and TLS, knows two accounts,
// and records connections and file closes for the tests. The plain public fields are to be set
// before the server starts, while the atomics may be read or changed while it runs.
class TestDriver : public Driver {
 public:
  Settings settings;
  TLSContext tls;
  std::string root;
  // Shared by the file systems of all sign-ins, so one list covers a whole test. Its lines read
  // like "ok /a.bin" or "failed /big.bin: transfer aborted", with paths as the client sees them.
  std::shared_ptr<testing::CloseLog> closes = std::make_shared<testing::CloseLog>();
  // Read once per sign-in, in AuthUser. A change therefore reaches only sessions that sign in
  // afterwards, which suits the curl tests, as each curl run makes a connection of its own.
  std::atomic<std::chrono::milliseconds> slow_writes{};
  std::atomic<int> connected{0};
  std::atomic<int> disconnected{0};

  base::Result<Settings> GetSettings() override { return settings; }
  base::Result<TLSContext> GetTLSConfig() override {
    // Without a context the driver reports that TLS is not enabled. This is the state of the plain
    // tests, where AUTH TLS has to be answered with 534.
    if (!tls) return base::Error(kErrTLSNotEnabled);
    return tls;
  }
  base::Result<std::string> ClientConnected(
      const std::shared_ptr<ClientContext>& client) override {
    ++connected;
    // Stores the client's own ID in its slot, so that ClientDisconnected can tell whether the same
    // slot came back untouched.
    client->SetExtra(std::make_shared<uint32_t>(client->ID()));
    base::MutexLock lock(mu_);
    clients_.push_back(client);
    // This text becomes the greeting: clients see "220 Welcome". A client that has read it
    // therefore knows that this callback has run.
    return std::string("Welcome");
  }
  void ClientDisconnected(const std::shared_ptr<ClientContext>& client) override {
    // The slot still holds what ClientConnected put there.
    auto extra = std::static_pointer_cast<uint32_t>(client->Extra());
    // Only a disconnect whose slot holds the right ID is counted. A lost or mixed-up slot leaves
    // this number below `connected`, and the comparison in TearDown fails.
    if (extra && *extra == client->ID()) ++disconnected;
  }
  base::Result<std::shared_ptr<FileSystem>> AuthUser(const std::shared_ptr<ClientContext>&,
                                                     std::string_view user,
                                                     std::string_view pass) override {
    // Both accounts share one password and one home folder, so when bob is refused something alice
    // gets, the cause is the account and not the files.
    if ((user == "alice" || user == "bob") && pass == "secret")
      return testing::NewTestFS(root, closes, slow_writes.load());
    return base::Error("invalid username or password");
  }
  std::vector<std::shared_ptr<ClientContext>> Clients() {
    base::MutexLock lock(mu_);
    // Returns a copy made under the lock. Its shared pointers keep the contexts alive after their
    // sessions end, which lets a test call Close on a client that is long gone.
    return clients_;
  }

 private:
  base::Mutex mu_;
  // Entries are only added, so a client's position here stays valid after it disconnects.
  std::vector<std::shared_ptr<ClientContext>> clients_ VZ_GUARDED_BY(mu_);
};

// Shared by every Python script: connection details and checks.
constexpr std::string_view kPrelude = R"PY(
import ftplib, hashlib, io, os, socket, ssl, sys, threading, time
HOST = '127.0.0.1'
PORT = int(sys.argv[1])
ARGS = sys.argv[2:]
def check(cond, what):
    if not cond:
        print('FAIL:', what)
        sys.exit(1)
def fails(code, fn, *args, **kw):
    try:
        fn(*args, **kw)
    except (ftplib.Error, EOFError, OSError) as e:
        check(str(e).startswith(code), '%s%r gave %r, want %s' % (fn.__name__, args, str(e), code))
        return str(e)
    check(False, '%s%r did not fail (want %s)' % (fn.__name__, args, code))
def login(cls=ftplib.FTP, user='alice', **kw):
    f = cls(**kw)
    f.connect(HOST, PORT, timeout=10)
    f.login(user, 'secret')
    return f
def tls_context():
    c = ssl.create_default_context()
    c.check_hostname = False
    c.verify_mode = ssl.CERT_NONE
    return c
class FTPS(ftplib.FTP_TLS):
    """FTP_TLS whose data connections resume the control connection's TLS
    session, as curl, lftp and FileZilla do."""
    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        if self._prot_p:
            conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                            session=self.sock.session)
        return conn, size
def fetch(f, name, **kw):
    out = bytearray()
    f.retrbinary('RETR ' + name, out.extend, **kw)
    return bytes(out)
)PY";

// A throwaway self-signed certificate, made once for the whole suite.
struct Cert {
  std::string cert_pem;
  std::string key_pem;
};
const Cert& TestCert() {
  // A function-local static is initialised once even when several threads arrive together, so
  // openssl runs a single time, and only if some test needs TLS.
  static const Cert cert = [] {
    // The process ID in the name keeps test processes running side by side from writing over each
    // other's key.
    fs::path dir = fs::temp_directory_path() / ("vz-ftp-cert-" + std::to_string(getpid()));
    fs::create_directories(dir);
    Proc p = RunProcess({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                         "/CN=127.0.0.1", "-keyout", (dir / "key.pem").string(), "-out",
                         (dir / "cert.pem").string()});
    // Both files have to be read before the folder is removed on the next line.
    Cert c{ReadFile(dir / "cert.pem"), ReadFile(dir / "key.pem")};
    fs::remove_all(dir);
    // A fatal ASSERT would not compile in a lambda that returns a value, so a failed openssl run
    // is recorded as a plain failure together with its output.
    if (p.code != 0) ADD_FAILURE() << p.Describe();
    return c;
  }();
  return cert;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vz-ftp-engine-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    root_ = tmp_ / "home";
    fs::create_directories(root_);
    // Set before any sign-in, since AuthUser passes this path to each file system it makes.
    driver_.root = root_.string();
  }
  void TearDown() override {
    // Null when the test ended before it created a server. A test may also have stopped the server
    // itself, so Stop has to report success a second time.
    if (server_) {
      EXPECT_TRUE(server_->Stop().ok());
      // Checked after Stop, when no session may be left: each client announced by ClientConnected
      // must have been reported as gone exactly once.
      EXPECT_EQ(driver_.connected.load(), driver_.disconnected.load());
      server_.reset();
    }
    fs::remove_all(tmp_);
  }

  void StartServer(TLSRequirement tls = TLSRequirement::kClearOrEncrypted,
                   const std::function<void(Settings&)>& tweak = {}) {
    Settings s;
    // Port 0 lets the kernel pick a free port, so test processes can run next to each other; the
    // real number is read back from the server below.
    s.listen_address = "127.0.0.1:0";
    s.idle_timeout = 60s;
    s.connection_timeout = 5s;
    s.tls_required = tls;
    s.logger = base::Logger(capture_);
    // Runs after the defaults, so a test can override any of them. TLS is the exception: the
    // certificate below is chosen by the `tls` argument, so pass the mode there and don't change
    // tls_required in a tweak.
    if (tweak) tweak(s);
    driver_.settings = s;
    // The plain mode leaves the driver without a TLS context, and the tests of plain endpoints
    // rely on that.
    if (tls != TLSRequirement::kClearOrEncrypted) {
      auto ctx = NewServerTLSContext(TestCert().cert_pem, TestCert().key_pem);
      ASSERT_TRUE(ctx.ok()) << ctx.status().message();
      driver_.tls = *ctx;
    }
    // The order counts: the driver's settings and TLS context are in place before the server is
    // created, and Listen binds the port before Start lets clients be served.
    server_ = std::make_unique<Server>(&driver_);
    base::Status st = server_->Listen();
    ASSERT_TRUE(st.ok()) << st.message();
    ASSERT_TRUE(server_->Start().ok());
    std::string addr = server_->Addr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    ASSERT_GT(port_, 0);
  }

  // Runs a Python script (after the prelude) with the port and `args`; it
  // must print "OK" last.
  void Python(std::string_view script, const std::vector<std::string>& args = {}) {
    // With -c Python puts "-c" itself in sys.argv[0], so the port is argv[1] and `args` begin at
    // argv[2], just where the prelude looks for them. Prelude, script and final print become one
    // program, and a failed check exits with 1 before that print.
    std::vector<std::string> argv = {"/usr/bin/python3", "-c",
                                     std::string(kPrelude) + std::string(script) + "\nprint('OK')\n",
                                     std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    Proc p = RunProcess(argv);
    EXPECT_EQ(p.code, 0) << p.Describe() << "\nengine log:\n" << capture_->All();
    // Guards against a script that ends early with exit code 0, which the check above would
    // accept.
    EXPECT_NE(p.out.find("OK"), std::string::npos) << p.Describe();
  }

  Proc Curl(std::vector<std::string> args) {
    // curl's own limit of 30 s lies below the 60 s of RunProcess, so a stuck transfer ends with
    // curl's error message instead of a kill. -sS hides the progress meter but keeps errors.
    args.insert(args.begin(), {"/usr/bin/curl", "-sS", "--max-time", "30"});
    return RunProcess(args);
  }
  // `path` comes without a leading slash, and an empty one names the home folder. The name and
  // password are those AuthUser accepts.
  std::string Url(std::string_view scheme, std::string_view path) const {
    return std::string(scheme) + "://alice:secret@127.0.0.1:" + std::to_string(port_) + "/" +
           std::string(path);
  }

  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  TestDriver driver_;
  // Declared after driver_ so that it is destroyed first: the server holds a bare pointer to the
  // driver.
  std::unique_ptr<Server> server_;
  fs::path tmp_;
  fs::path root_;
  int port_ = 0;
};

// ---------------------------------------------------------------------------
// Sign-in and the command set over a plain endpoint.

TEST_F(EngineTest, PlainSessionCommands) {
  StartServer();
  // A name with a line break can't be listed without breaking the framing.
  WriteFile(root_ / "bad\nname", "x");
  // The steps form one session and depend on their order. a.bin starts with 300000 bytes, APPE
  // makes it 300004, and the listings expect that size before it is renamed and deleted. OPTS MLST
  // cuts the facts down for the rest of the session, so the checks on modify times come before it.
  // REIN signs the user out, so it has to come last.
  Python(R"PY(
ftp = ftplib.FTP()
ftp.connect(HOST, PORT, timeout=10)
check(ftp.getwelcome() == '220 Welcome', ftp.getwelcome())
fails('534', ftp.sendcmd, 'AUTH TLS')      # a plain endpoint has no TLS
fails('503', ftp.sendcmd, 'PBSZ 0')
fails('503', ftp.sendcmd, 'PASS secret')   # PASS before USER
fails('530', ftp.login, 'alice', 'wrong')
fails('530', ftp.sendcmd, 'PWD')
fails('530', ftp.sendcmd, 'RETR x')
ftp.login('alice', 'secret')
check(ftp.pwd() == '/', 'pwd')
feat = ftp.sendcmd('FEAT')
check(' MLST type*;size*;modify*;unix.mode*;' in feat and ' UTF8' in feat and 'REST STREAM' in feat, feat)
check('AUTH' not in feat, feat)

# folders, with a quote in the name (doubled in 257 replies)
check(ftp.mkd('dir "q"') == '/dir "q"', 'mkd')
fails('550', ftp.mkd, 'dir "q"')
ftp.cwd('dir "q"')
check(ftp.pwd() == '/dir "q"', ftp.pwd())
ftp.storbinary('STOR inner.txt', io.BytesIO(b'inner'))
ftp.sendcmd('CDUP')
check(ftp.pwd() == '/', 'cdup')
ftp.cwd('../../..')
check(ftp.pwd() == '/', 'no climbing above /')
fails('550', ftp.cwd, 'missing')
fails('550', ftp.cwd, 'bad')   # nothing there by that name

# transfers, restart, append, unique names
data = os.urandom(300000)
ftp.storbinary('STOR a.bin', io.BytesIO(data))
check(ftp.size('a.bin') == len(data), 'size')
check(fetch(ftp, 'a.bin') == data, 'retr')
check(fetch(ftp, 'a.bin', rest=100000) == data[100000:], 'rest retr')
ftp.storbinary('STOR part.bin', io.BytesIO(data[:1000]))
ftp.storbinary('STOR part.bin', io.BytesIO(data[1000:]), rest=1000)
check(fetch(ftp, 'part.bin') == data, 'rest stor')
ftp.storbinary('APPE a.bin', io.BytesIO(b'tail'))
check(fetch(ftp, 'a.bin') == data + b'tail', 'appe')
fails('501', ftp.sendcmd, 'REST -5')
fails('550', fetch, ftp, 'missing.bin')
fails('550', fetch, ftp, 'dir "q"')
check(ftp.storbinary('STOU', io.BytesIO(b'u1')).startswith('226'), 'stou')
ftp.storbinary('STOU', io.BytesIO(b'u2'))
check(fetch(ftp, 'ftp.upload') == b'u1' and fetch(ftp, 'ftp.upload.1') == b'u2', 'stou names')

# times
check(ftp.sendcmd('MFMT 20200102030405 a.bin') == '213 Modify=20200102030405; /a.bin', 'mfmt')
check(ftp.sendcmd('MDTM a.bin') == '213 20200102030405', 'mdtm')
fails('501', ftp.sendcmd, 'MFMT 20200231000000 a.bin')

# listings
names = ftp.nlst()
check(set(names) >= {'a.bin', 'dir "q"', 'part.bin'}, names)
check(not any('name' in n for n in names), names)
check(ftp.nlst('dir "q"') == ['dir "q"/inner.txt'], ftp.nlst('dir "q"'))
facts = dict(ftp.mlsd())
check(facts['a.bin']['type'] == 'file' and facts['a.bin']['size'] == str(len(data) + 4), facts)
check(facts['a.bin']['modify'] == '20200102030405' and facts['dir "q"']['type'] == 'dir', facts)
check(not any('\n' in n for n in facts), facts)
lines = []
ftp.retrlines('LIST -la', lines.append)
check(any(l.startswith('-rw') and l.endswith(' a.bin') for l in lines), lines)
check(any(l.startswith('d') and l.endswith(' dir "q"') for l in lines), lines)
lines = []
ftp.retrlines('LIST a.bin', lines.append)
check(len(lines) == 1 and lines[0].endswith(' a.bin'), lines)
fails('550', lambda: list(ftp.mlsd('a.bin')))
mlst = ftp.sendcmd('MLST a.bin')
check(mlst.startswith('250-') and ' type=file;size=' in mlst and mlst.endswith('250 End'), mlst)
check(ftp.sendcmd('OPTS MLST size;type;') == '200 MLST OPTS type;size;', 'opts mlst')
check(dict(ftp.mlsd())['a.bin'] == {'type': 'file', 'size': str(len(data) + 4)}, 'facts off')
stat = ftp.sendcmd('STAT /')
check(stat.startswith('213-') and ' a.bin' in stat, stat)

# renames and deletes
ftp.rename('a.bin', 'b.bin')
fails('550', ftp.size, 'a.bin')
fails('503', ftp.sendcmd, 'RNTO x')
fails('550', ftp.sendcmd, 'RNFR missing')
fails('550', ftp.delete, 'dir "q"')     # DELE is for files
fails('550', ftp.rmd, 'b.bin')          # RMD is for folders
fails('550', ftp.rmd, 'dir "q"')        # not empty
ftp.delete('dir "q"/inner.txt')
ftp.rmd('dir "q"')
ftp.delete('b.bin')
fails('550', ftp.delete, 'b.bin')

# the rest of the command set
fails('502', ftp.sendcmd, 'SITE CHMOD 777 part.bin')
fails('502', ftp.sendcmd, 'XYZZY')
for cmd, want in [('TYPE A', '200'), ('TYPE I', '200'), ('MODE S', '200'), ('STRU F', '200'),
                  ('NOOP', '200'), ('ALLO 10', '202'), ('OPTS UTF8 ON', '200'),
                  ('SYST', '215 UNIX Type: L8'), ('HELP', '214'), ('STAT', '211-'), ('XPWD', '257')]:
    check(ftp.sendcmd(cmd).startswith(want), cmd)
for cmd, want in [('TYPE E', '504'), ('MODE B', '504'), ('STRU R', '504'), ('AUTH KERBEROS', '504'),
                  ('PROT P', '503'), ('EPSV 2', '522')]:
    fails(want, ftp.sendcmd, cmd)
# A CR inside a name is refused, not split into two commands.
ftp.sock.sendall(b'MKD a\rb\r\n')
fails('501', ftp.getresp)
ftp.sendcmd('EPSV ALL')
fails('500', ftp.sendcmd, 'PASV')
check(ftp.sendcmd('REIN').startswith('220'), 'rein')
fails('530', ftp.sendcmd, 'PWD')
ftp.quit()
)PY");
  // Read after the script has quit. The entry shows that the engine closed a.bin as a complete
  // transfer, named by its path below the user's root and not by its place on disk.
  auto closes = driver_.closes->Lines();
  EXPECT_NE(std::find(closes.begin(), closes.end(), "ok /a.bin"), closes.end());
}

// ---------------------------------------------------------------------------
// Large transfers with curl: passive, extended passive, active, resume, append.
// Downloads go through sendfile here; the other tests' downloads, all to this
// machine, are copied.

TEST_F(EngineTest, LargeTransfersWithCurl) {
  StartServer(TLSRequirement::kClearOrEncrypted,
              [](Settings& s) { s.sendfile_to_local_clients = true; });
  std::string data = RandomBytes(32 << 20, 7);
  WriteFile(tmp_ / "src.bin", data);
  std::string src = (tmp_ / "src.bin").string();
  // The flags choose how the data connection is made: PASV, curl's default EPSV, or the server
  // connecting back to the client. They go in front of the arguments common to all three.
  struct Way {
    const char* name;
    std::vector<std::string> flags;
  } ways[] = {
      {"pasv", {"--disable-epsv"}},
      {"epsv", {}},
      {"active", {"--ftp-port", "127.0.0.1"}},
  };
  // Each way uploads under its own name and downloads that same file again. The files stay in
  // place, since the resume and append steps below need up_pasv and up_epsv.
  for (const auto& w : ways) {
    std::vector<std::string> up = w.flags;
    up.insert(up.end(), {"-T", src, Url("ftp", std::string("up_") + w.name)});
    Proc p = Curl(up);
    ASSERT_EQ(p.code, 0) << w.name << " upload: " << p.Describe();
    // Compared inside EXPECT_TRUE and not with EXPECT_EQ, which would print 32 MiB of binary data
    // on a mismatch.
    EXPECT_TRUE(ReadFile(root_ / (std::string("up_") + w.name)) == data) << w.name;
    std::string down = (tmp_ / (std::string("down_") + w.name)).string();
    std::vector<std::string> get = w.flags;
    get.insert(get.end(), {"-o", down, Url("ftp", std::string("up_") + w.name)});
    p = Curl(get);
    ASSERT_EQ(p.code, 0) << w.name << " download: " << p.Describe();
    EXPECT_TRUE(ReadFile(down) == data) << w.name;
  }
  // Resume a broken download, then append to the stored file.
  WriteFile(tmp_ / "partial", std::string_view(data).substr(0, 10 << 20));
  // With "-C -" curl takes the offset from the size of the local file, here 10 MiB, and asks for
  // the remaining 22 MiB. Serving the file from its start instead would put the wrong bytes after
  // the first 10 MiB.
  Proc p = Curl({"-C", "-", "-o", (tmp_ / "partial").string(), Url("ftp", "up_pasv")});
  ASSERT_EQ(p.code, 0) << p.Describe();
  EXPECT_TRUE(ReadFile(tmp_ / "partial") == data);
  WriteFile(tmp_ / "tail", "the end");
  p = Curl({"--append", "-T", (tmp_ / "tail").string(), Url("ftp", "up_epsv")});
  ASSERT_EQ(p.code, 0) << p.Describe();
  EXPECT_TRUE(ReadFile(root_ / "up_epsv") == data + "the end");
  // A disk that is behind: the upload's writes move to the pool and overlap
  // with the network, and must still land whole and in order.
  driver_.slow_writes = 30ms;
  // curl signs in anew here, so this session's file system is the first one made with the 30 ms
  // delay.
  p = Curl({"-T", src, Url("ftp", "up_slow")});
  ASSERT_EQ(p.code, 0) << p.Describe();
  EXPECT_TRUE(ReadFile(root_ / "up_slow") == data);
}

// Which path a plain download takes: copied to a client on this machine
// (one that connects from the server's own address), sent with sendfile to
// any other, another loopback address included. A copy from a disk that is
// behind moves its reads to the pool midway and must still arrive whole.
TEST_F(EngineTest, DownloadsUseSendfileOnlyForClientsElsewhere) {
  StartServer();
  std::string data = RandomBytes(4 << 20, 11);
  WriteFile(root_ / "f.bin", data);
  struct Case {
    const char* source;
    std::chrono::milliseconds slow_disk;
    bool sendfile;
  } cases[] = {{"127.0.0.1", 0ms, false}, {"127.0.0.1", 30ms, false}, {"127.0.0.2", 0ms, true}};
  int i = 0;
  for (const auto& c : cases) {
    driver_.slow_writes = c.slow_disk;
    // The counter runs on for the whole process, so only its growth during this one download means
    // anything. That needs the server to live in this process and no other transfer to run
    // alongside.
    int before = testing::SendToCalls();
    std::string out = (tmp_ / ("f_" + std::to_string(i++))).string();
    Proc p = Curl({"--interface", c.source, "-o", out, Url("ftp", "f.bin")});
    ASSERT_EQ(p.code, 0) << c.source << ": " << p.Describe();
    EXPECT_TRUE(ReadFile(out) == data) << c.source;
    EXPECT_EQ(testing::SendToCalls() > before, c.sendfile) << c.source;
  }
}

// ---------------------------------------------------------------------------
// FTPS

TEST_F(EngineTest, ExplicitTLSIsMandatory) {
  StartServer(TLSRequirement::kMandatoryEncryption);
  // The FTPS class from the prelude resumes the control connection's TLS session on each data
  // connection; Python's own FTP_TLS does not, which is why the `fresh` client gets 425. The
  // timing checks under 3 s make sure that a 521 comes straight away and not after the 5 s data
  // connection timeout.
  Python(R"PY(
plain = ftplib.FTP()
plain.connect(HOST, PORT, timeout=10)
fails('530', plain.login, 'alice', 'secret')   # no sign-in before AUTH TLS
plain.close()

ftps = login(FTPS, context=tls_context())
check(' AUTH TLS' in ftps.sendcmd('FEAT'), 'feat')
fails('521', ftps.nlst)                       # data needs PROT P
ftps.prot_p()
fails('534', ftps.prot_c)
t0 = time.monotonic()
fails('521', ftps.nlst)                       # and a refused PROT C asks for it again, at once
check(time.monotonic() - t0 < 3, 'refused PROT C answered at once')
ftps.prot_p()
data = os.urandom(5000000)
ftps.storbinary('STOR t.bin', io.BytesIO(data))
check(fetch(ftps, 't.bin') == data, 'tls retr')
check(fetch(ftps, 't.bin', rest=4000000) == data[4000000:], 'tls rest')
check('t.bin' in ftps.nlst(), 'tls nlst')
check(dict(ftps.mlsd())['t.bin']['size'] == str(len(data)), 'tls mlsd')
fails('503', ftps.sendcmd, 'AUTH TLS')
ftps.quit()

# A protected data connection with a TLS session of its own (not the control
# connection's) may be someone else's at the same address: refused.
# TLS 1.2 clients resume too: by ticket, and by session id without tickets.
for no_ticket in (False, True):
    ctx = tls_context()
    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    if no_ticket:
        ctx.options |= ssl.OP_NO_TICKET
    old = login(FTPS, context=ctx)
    old.prot_p()
    old.storbinary('STOR v12.bin', io.BytesIO(b'twelve' * 1000))
    check(fetch(old, 'v12.bin') == b'twelve' * 1000, 'tls 1.2 resumption %s' % no_ticket)
    old.quit()

fresh = login(ftplib.FTP_TLS, context=tls_context())
fresh.prot_p()
fails('425', fresh.nlst)
check(fresh.sendcmd('NOOP').startswith('200'), 'control connection still serves')
fresh.quit()

# AUTH SSL does not switch data protection on by itself: a client that goes
# on with clear data gets a clear 521 at once.
ssl_auth = FTPS(context=tls_context())
ssl_auth.connect(HOST, PORT, timeout=10)
check(ssl_auth.sendcmd('AUTH SSL').startswith('234'), 'auth ssl')
ssl_auth.sock = ssl_auth.context.wrap_socket(ssl_auth.sock, server_hostname=HOST)
ssl_auth.file = ssl_auth.sock.makefile('r', encoding=ssl_auth.encoding)
ssl_auth.login('alice', 'secret')
t0 = time.monotonic()
fails('521', ssl_auth.nlst)
check(time.monotonic() - t0 < 3, 'AUTH SSL clear data answered at once')
ssl_auth.quit()
)PY");
  std::string data = RandomBytes(24 << 20, 9);
  WriteFile(tmp_ / "src.bin", data);
  // --ssl-reqd makes curl give up if the connection stays plain, so success proves that TLS was
  // used. -k accepts the self-signed certificate.
  Proc p = Curl({"--ssl-reqd", "-k", "-T", (tmp_ / "src.bin").string(), Url("ftp", "c.bin")});
  ASSERT_EQ(p.code, 0) << p.Describe();
  EXPECT_TRUE(ReadFile(root_ / "c.bin") == data);
  p = Curl({"--ssl-reqd", "-k", "-o", (tmp_ / "back.bin").string(), Url("ftp", "c.bin")});
  ASSERT_EQ(p.code, 0) << p.Describe();
  EXPECT_TRUE(ReadFile(tmp_ / "back.bin") == data);
  // No file transfer in this test is cut short, so every close must be a clean one, those after a
  // restart and over TLS 1.2 included. Calling rfind with position 0 tests for a prefix.
  for (const auto& line : driver_.closes->Lines()) {
    EXPECT_EQ(line.rfind("ok ", 0), 0u) << line;
  }
}

// Clients with one TLS session cache for several control connections
// resume one connection's session on another's data connection: taken when
// both are signed in as the same account, also once a sign-in under way
// ends; refused for another account's session.
TEST_F(EngineTest, ProtectedDataMayResumeASessionOfTheSameAccount) {
  StartServer(TLSRequirement::kMandatoryEncryption);
  // In the lender cases the data connection arrives while the lender has not signed in, and the
  // answer may depend only on how that ends: alice gives the data, bob or a closed lender gives
  // 425. The half-second delays put the sign-in after the data connection, yet well within the 5 s
  // connection timeout.
  Python(R"PY(
ctx = tls_context()   # one context: its sessions may be resumed on any connection
class Borrower(FTPS):
    """Data connections resume the session of the connection `lender`."""
    lender = None
    def ntransfercmd(self, cmd, rest=None):
        conn, size = ftplib.FTP.ntransfercmd(self, cmd, rest)
        conn = self.context.wrap_socket(conn, server_hostname=self.host,
                                        session=self.lender.sock.session)
        return conn, size
def borrower(user, lender):
    f = login(Borrower, user=user, context=ctx)
    f.prot_p()
    f.lender = lender
    return f
def signing_in():
    """A connection with TLS that has not signed in yet."""
    f = FTPS(context=ctx)
    f.connect(HOST, PORT, timeout=10)
    f.auth()
    f.sendcmd('NOOP')   # takes the session tickets in
    return f

ann = login(FTPS, context=ctx)
ann.prot_p()
ann.storbinary('STOR s.bin', io.BytesIO(b'shared' * 1000))
same = borrower('alice', ann)
check(fetch(same, 's.bin') == b'shared' * 1000, 'same account, session of another connection')
other = borrower('bob', ann)
fails('425', fetch, other, 's.bin')
other.lender = other
check(fetch(other, 's.bin') == b'shared' * 1000, 'bob with his own session')

# The lender is still signing in when the data connection arrives.
for user, want in (('alice', 'ok'), ('bob', '425')):
    pending = signing_in()
    same.lender = pending
    got = {}
    def transfer():
        try:
            got['data'] = fetch(same, 's.bin')
        except ftplib.Error as e:
            got['error'] = str(e)
    t = threading.Thread(target=transfer)
    t.start()
    time.sleep(0.5)
    pending.login(user, 'secret')
    t.join(10)
    if want == 'ok':
        check(got.get('data') == b'shared' * 1000, got)
    else:
        check(got.get('error', '').startswith('425'), got)
    pending.quit()
# A lender that leaves without signing in lends nothing.
pending = signing_in()
same.lender = pending
threading.Timer(0.5, pending.close).start()
fails('425', fetch, same, 's.bin')
for f in (ann, same, other): f.quit()
)PY");
  // The 425 replies alone don't tell why a transfer was refused. This event shows that it was for
  // the TLS session and not, say, for a timeout.
  EXPECT_TRUE(capture_->Has("WARN Data connection without the control connection's TLS session refused"))
      << capture_->All();
}

TEST_F(EngineTest, ImplicitTLS) {
  StartServer(TLSRequirement::kImplicitEncryption);
  std::string data = RandomBytes(24 << 20, 11);
  WriteFile(tmp_ / "src.bin", data);
  Proc p = Curl({"-k", "-T", (tmp_ / "src.bin").string(), Url("ftps", "i.bin")});
  ASSERT_EQ(p.code, 0) << p.Describe();
  EXPECT_TRUE(ReadFile(root_ / "i.bin") == data);
  p = Curl({"-k", "-o", (tmp_ / "back.bin").string(), Url("ftps", "i.bin")});
  ASSERT_EQ(p.code, 0) << p.Describe();
  EXPECT_TRUE(ReadFile(tmp_ / "back.bin") == data);
  p = Curl({"-k", "--list-only", Url("ftps", "")});
  ASSERT_EQ(p.code, 0) << p.Describe();
  // The first name ends at the first CR or LF. The home folder is new for each test, so i.bin is
  // the only entry there.
  EXPECT_EQ(p.out.substr(0, p.out.find_first_of("\r\n")), "i.bin") << p.out;
  // A client speaking plain FTP to it gets no greeting.
  Python(R"PY(
s = socket.create_connection((HOST, PORT), timeout=10)
s.sendall(b'USER alice\r\n')
try:
    got = s.recv(100)
except OSError:
    got = b''
check(not got.startswith(b'2') and not got.startswith(b'3'), got)
)PY");
}

// ---------------------------------------------------------------------------
// Data connection rules

TEST_F(EngineTest, DataConnectionsOnlyWithTheClient) {
  StartServer();
  Python(R"PY(
ftp = login()
# No bounce: PORT and EPRT may only name the client itself, and no privileged port.
fails('500', ftp.sendcmd, 'PORT 127,0,0,2,200,10')
fails('500', ftp.sendcmd, 'EPRT |1|127.0.0.2|51210|')
fails('500', ftp.sendcmd, 'PORT 127,0,0,1,0,21')
fails('501', ftp.sendcmd, 'PORT 1,2,3')
fails('425', ftp.sendcmd, 'LIST')   # nothing set up
# Active mode to the client itself works.
ftp.set_pasv(False)
ftp.storbinary('STOR act.bin', io.BytesIO(b'x' * 100000))
check(fetch(ftp, 'act.bin') == b'x' * 100000, 'active')
ftp.set_pasv(True)
# Someone else reaching the passive port first gets nothing.
resp = ftp.sendcmd('EPSV')
port = int(resp.split('|||')[1].split('|')[0])
intruder = socket.create_connection((HOST, port), source_address=('127.0.0.2', 0), timeout=10)
time.sleep(0.1)
legit = socket.create_connection((HOST, port), timeout=10)
ftp.putcmd('RETR act.bin')
check(ftp.getresp().startswith('150'), '150')
got = b''
while True:
    chunk = legit.recv(65536)
    if not chunk:
        break
    got += chunk
check(got == b'x' * 100000, 'legit data')
check(ftp.voidresp().startswith('226'), '226')
try:
    stolen = intruder.recv(100)
except OSError:
    stolen = b''
check(stolen == b'', stolen)
ftp.quit()
)PY");
  EXPECT_TRUE(capture_->Has("WARN Data connection from a foreign address refused"))
      << capture_->All();
}

// `n` free neighbouring ports for a passive range; the first of them.
int FreePorts(int n) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Gives a start from 30000 to 49999. Even a range of 8 then ends at 50006 at most, well inside
    // 16 bits.
    int base = 30000 + static_cast<int>(rng() % 20000);
    bool ok = true;
    for (int p = base; p < base + n && ok; ++p) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(p));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // The port is only bound, never listened on or connected, so closing the socket frees it at
      // once for the server. The first port that is taken ends this attempt.
      ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      close(fd);
    }
    if (ok) return base;
  }
  // 0 means that 100 random starts found no free run; callers check for it before they build a
  // range.
  return 0;
}

TEST_F(EngineTest, ConcurrentSessionsShareThePassiveRange) {
  int base = FreePorts(2);
  ASSERT_GT(base, 0);
  StartServer(TLSRequirement::kClearOrEncrypted, [&](Settings& s) {
    // Both ends belong to the range, so there are exactly two ports. All three sessions are
    // alice's, and on so small a range an account would get just one listener by default; the
    // explicit limit of 2 lets sessions a and b hold one each, while c finds the range used up.
    s.passive_ports = PortRange{base, base + 1};
    s.passive_listeners_per_account = 2;
  });
  Python(R"PY(
lo, hi = int(ARGS[0]), int(ARGS[0]) + 1
a, b, c = login(), login(), login()
pa, pb = a.makepasv()[1], b.makepasv()[1]
check(pa != pb and lo <= pa <= hi and lo <= pb <= hi, (pa, pb))
fails('425', c.sendcmd, 'PASV')      # both ports are taken
a.sendcmd('ABOR')                   # gives its port back
c.makepasv()
c.sendcmd('ABOR')
blobs = {a: os.urandom(3000000), b: os.urandom(3000000)}
errors = []
def work(f, name):
    try:
        for i in range(3):
            f.storbinary('STOR %s%d' % (name, i), io.BytesIO(blobs[f]))
            if fetch(f, '%s%d' % (name, i)) != blobs[f]:
                errors.append(name)
    except Exception as e:
        errors.append(repr(e))
ts = [threading.Thread(target=work, args=(a, 'a')), threading.Thread(target=work, args=(b, 'b'))]
for t in ts: t.start()
for t in ts: t.join()
check(not errors, errors)
for f in (a, b, c): f.quit()
)PY",
         {std::to_string(base)});
}

// One account can't hold every passive port: on a 2-port range it gets
// one, a PASV past that waits briefly and is refused, and a listener no
// transfer takes up closes after the data-connection timeout.
TEST_F(EngineTest, PassiveListenersAreBoundedPerAccountAndExpire) {
  int base = FreePorts(2);
  ASSERT_GT(base, 0);
  StartServer(TLSRequirement::kClearOrEncrypted, [&](Settings& s) {
    s.passive_ports = PortRange{base, base + 1};
    // The script's times build on these 4 s. The refused PASV takes at least 1.5 s and the sleep
    // adds 2.5 s, so a's unused listener is more than 4 s old when the script expects its port to
    // be closed.
    s.connection_timeout = 4s;
  });
  Python(R"PY(
a, b = login(), login()
pa = a.makepasv()[1]
t0 = time.monotonic()
e = fails('425', b.sendcmd, 'PASV')   # the other port is the reserve of other accounts
check('too many passive' in e, e)
check(1.5 < time.monotonic() - t0 < 3.5, 'refused after a short wait')
time.sleep(2.5)                       # a's listener was never used: closed
s = socket.socket()
check(s.connect_ex((HOST, pa)) != 0, 'expired listener still accepts')
s.close()
fails('425', a.sendcmd, 'NLST')       # a must ask again
pb = b.makepasv()[1]
b.sendcmd('ABOR')
a.set_pasv(True)
check(a.nlst() == [], a.nlst())       # a fresh PASV right before the transfer works
for f in (a, b): f.quit()
)PY");
}

// An account may use all of the range but a reserve that only other
// accounts can take, and a PASV waits briefly for a port to come back.
TEST_F(EngineTest, PassiveRangeLeavesAReserveForOtherAccounts) {
  int base = FreePorts(8);
  ASSERT_GT(base, 0);
  StartServer(TLSRequirement::kClearOrEncrypted,
              [&](Settings& s) { s.passive_ports = PortRange{base, base + 7}; });
  // Six listeners of alice plus the reserve of 2 account for all 8 ports, so her seventh session
  // has to wait. In the second round alice[0] gives a port back after 0.5 s, inside a wait that
  // was just measured at over 1.5 s. Alice then holds six ports again, so bob's listing can only
  // be served from the reserve.
  Python(R"PY(
alice = [login() for _ in range(7)]
ports = {f.makepasv()[1] for f in alice[:6]}   # 8 ports less a reserve of 2
check(len(ports) == 6, ports)
t0 = time.monotonic()
fails('425', alice[6].sendcmd, 'PASV')
check(time.monotonic() - t0 > 1.5, 'refused only after a wait')
# A port that comes back within the wait is taken.
got = {}
def wait_for_port():
    got['reply'] = alice[6].sendcmd('PASV')
t = threading.Thread(target=wait_for_port)
t.start()
time.sleep(0.5)
alice[0].sendcmd('ABOR')
t.join(10)
check(got.get('reply', '').startswith('227'), got)
# The reserve is the other accounts'.
bob = login(user='bob')
check(bob.nlst() == [], 'bob lists')
for f in alice + [bob]: f.quit()
)PY");
}

TEST_F(EngineTest, AbortDuringDownload) {
  StartServer();
  // 64 MiB is far more than the socket buffers take, so the server is still sending when ABOR
  // arrives after the client's first read of at most 65536 bytes.
  WriteFile(root_ / "big.bin", RandomBytes(64 << 20, 3));
  // An abort brings two replies: 426 for the broken transfer, which abort() returns, then 226 for
  // ABOR itself. The script has to read both, or each later command would be matched with the
  // reply to the one before it.
  Python(R"PY(
ftp = login()
conn = ftp.transfercmd('RETR big.bin')
check(len(conn.recv(65536)) > 0, 'some data')
resp = ftp.abort()
check(resp.startswith('426'), resp)
conn.close()
check(ftp.getresp().startswith('226'), 'abor answer')
check(ftp.sendcmd('NOOP').startswith('200'), 'session goes on')
check(fetch(ftp, 'big.bin', rest=(64 << 20) - 10) is not None, 'transfer after abort')
ftp.quit()
)PY");
  auto closes = driver_.closes->Lines();
  ASSERT_FALSE(closes.empty());
  // The aborted download comes first in the log because the short one after it, the last 10 bytes
  // of the file, opens and closes later.
  EXPECT_EQ(closes.front(), "failed /big.bin: transfer aborted");
}

// ---------------------------------------------------------------------------
// Limits and time-outs

TEST_F(EngineTest, LimitsBeforeSignIn) {
  StartServer();
  // The 45 commands go out in one write, so the 42 expected lines are the greeting, 40 answers and
  // one 421, and the remaining commands get no reply. The 5000 bytes hold no line end, so the
  // server must give up on the length alone. In the last check the empty code matches any error
  // text, because only the fact of the closed connection counts.
  Python(R"PY(
def replies(sock):
    data = b''
    while True:
        try:
            chunk = sock.recv(65536)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    return data.decode().splitlines()
s = socket.create_connection((HOST, PORT), timeout=10)
s.sendall(b'NOOP\r\n' * 45)
lines = replies(s)
check(lines[0] == '220 Welcome' and lines[1:41] == ['200 NOOP ok'] * 40, lines[:3])
check(lines[41].startswith('421') and len(lines) == 42, lines[40:])

s = socket.create_connection((HOST, PORT), timeout=10)
s.sendall(b'A' * 5000)
lines = replies(s)
check(lines[-1] == '500 Command line too long', lines)

ftp = ftplib.FTP()
ftp.connect(HOST, PORT, timeout=10)
for i in range(3):
    fails('530', ftp.login, 'alice', 'nope')
fails('', ftp.sendcmd, 'NOOP')   # closed after the third failure
)PY");
}

TEST_F(EngineTest, IdleTimeout) {
  StartServer(TLSRequirement::kClearOrEncrypted, [](Settings& s) { s.idle_timeout = 1s; });
  // Twelve blocks at 0.2 s each make the first upload last about 2.4 s, more than twice the idle
  // time of 1 s, while no single gap between blocks reaches it. Only the 2.5 s of silence after it
  // may end that session.
  Python(R"PY(
ftp = login()
# A transfer that runs longer than the idle time keeps the session.
conn = ftp.transfercmd('STOR slow.bin')
for i in range(12):
    conn.sendall(b'x' * 1000)
    time.sleep(0.2)
conn.close()
check(ftp.voidresp().startswith('226'), 'slow upload')
time.sleep(2.5)
fails('421', ftp.sendcmd, 'NOOP')

# A transfer that stalls (no byte either way) is idle: the session ends,
# and what arrived stays.
ftp = login()
conn = ftp.transfercmd('STOR stalled.bin')
conn.sendall(b'y' * 5000)
t0 = time.monotonic()
ftp.sock.settimeout(10)
fails('4', ftp.getresp)
check(time.monotonic() - t0 < 5, 'cut within two idle periods')
conn.close()
)PY");
  EXPECT_TRUE(capture_->Has("INFO Client IDLE timeout")) << capture_->All();
  // 12 blocks of 1000 bytes. The stalled upload below must keep its 5000 bytes even though it ends
  // in an error.
  EXPECT_EQ(fs::file_size(root_ / "slow.bin"), 12000u);
  EXPECT_EQ(fs::file_size(root_ / "stalled.bin"), 5000u);
  bool stalled_failed = false;
  for (const auto& line : driver_.closes->Lines()) {
    // The text after the path is left open: what counts is that the file system learned that the
    // upload had failed, so that a partial file isn't taken for a complete one.
    stalled_failed |= line.rfind("failed /stalled.bin", 0) == 0;
  }
  EXPECT_TRUE(stalled_failed);
}

// A stalled transfer is cut an idle period after its last byte, however
// long it ran before.
TEST_F(EngineTest, IdleTimeoutCountsFromTheLastByte) {
  StartServer(TLSRequirement::kClearOrEncrypted, [](Settings& s) { s.idle_timeout = 2s; });
  // Sending goes on for 2.4 s, past the idle time of 2 s. A server that looked for silence only at
  // 2, 4 and 6 s after the start would cut about 3.6 s after the last byte, outside the window of
  // 1.8 to 2.8 s. The lower bound is below 2 because `last` is taken after the final 0.1 s pause.
  Python(R"PY(
ftp = login()
conn = ftp.transfercmd('STOR stalls.bin')
t0 = time.monotonic()
while time.monotonic() - t0 < 2.4:
    conn.sendall(b'z' * 1000)
    time.sleep(0.1)
last = time.monotonic()
ftp.sock.settimeout(10)
fails('421', ftp.getresp)
waited = time.monotonic() - last
check(1.8 < waited < 2.8, 'cut %.2f s after the last byte' % waited)
conn.close()
)PY");
}

TEST_F(EngineTest, SignInDeadline) {
  StartServer(TLSRequirement::kClearOrEncrypted, [](Settings& s) {
    // Far longer than the whole test, so any cut must come from the sign-in limit of 1 s.
    s.idle_timeout = 60s;
    s.login_timeout = 1s;
  });
  // The busy client sends for 1.6 s, past the 1 s limit, to show that commands don't extend the
  // deadline. It is excused from seeing the 421, since writing to a connection the server has
  // already closed can reset it and lose the unread reply.
  Python(R"PY(
start = time.monotonic()
# Silent after the greeting, and busy without signing in: both are cut.
silent = socket.create_connection((HOST, PORT), timeout=10)
busy = socket.create_connection((HOST, PORT), timeout=10)
check(silent.recv(100).startswith(b'220'), 'greeting')
check(busy.recv(100).startswith(b'220'), 'greeting')
try:
    for i in range(8):
        busy.sendall(b'NOOP\r\n')
        time.sleep(0.2)
except OSError:
    pass  # already cut
for sock in (silent, busy):
    data = b''
    while True:
        try:
            chunk = sock.recv(4096)
        except OSError:
            break
        if not chunk:
            break
        data += chunk
    check(b'421 Sign-in timeout' in data or sock is busy, data)
check(time.monotonic() - start < 8, 'cut in time')
# A signed-in session outlives the deadline; REIN starts it again.
ftp = login()
time.sleep(1.5)
check(ftp.sendcmd('NOOP').startswith('200'), 'signed in')
ftp.sendcmd('REIN')
time.sleep(1.5)
fails('421', ftp.sendcmd, 'NOOP')
)PY");
  EXPECT_TRUE(capture_->Has("WARN Sign-in timeout")) << capture_->All();
}

// ---------------------------------------------------------------------------
// Many small files with lftp, plain and over explicit TLS.

TEST_F(EngineTest, LftpMirror) {
  StartServer(TLSRequirement::kMandatoryEncryption);
  fs::path src = tmp_ / "src";
  for (int d = 0; d < 3; ++d) {
    fs::path dir = src / "d";
    // += appends to the name itself and gives "d0", where the / operator would start a new folder
    // level.
    dir += std::to_string(d);
    fs::create_directories(dir / "sub");
    for (int f = 0; f < 60; ++f) {
      fs::path file = dir / "f";
      file += std::to_string(f);
      // f stays below 60, so d * 100 + f never repeats: each of these files has content of its
      // own, and two files swapped by parallel transfers would be noticed.
      WriteFile(file, RandomBytes(4096, static_cast<uint32_t>(d * 100 + f)));
    }
    WriteFile(dir / "sub" / "leaf", "leaf");
  }
  fs::path down = tmp_ / "down";
  // One lftp run mirrors the tree up with four parallel transfers and then back down into a new
  // folder. ssl-force stops lftp from going on without TLS, and verification is off because the
  // certificate is self-signed. A single try per operation keeps retries from hiding an error.
  std::string script =
      "set net:max-retries 1; set net:timeout 10; set ftp:ssl-force true; "
      "set ftp:ssl-protect-data true; set ssl:verify-certificate no; "
      "open -u alice,secret ftp://127.0.0.1:" +
      std::to_string(port_) + "; mirror -R --parallel=4 " + src.string() + " /up; mirror " +
      "--parallel=4 /up " + down.string();
  Proc p = RunProcess({"/usr/bin/lftp", "-c", script}, {"HOME=" + tmp_.string()});
  ASSERT_EQ(p.code, 0) << p.Describe();
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    fs::path rel = fs::relative(e.path(), src);
    // The source files are not empty, so a missing copy, which ReadFile returns as an empty
    // string, fails here as well.
    EXPECT_TRUE(ReadFile(e.path()) == ReadFile(root_ / "up" / rel)) << rel;
    EXPECT_TRUE(ReadFile(e.path()) == ReadFile(down / rel)) << rel;
    ++files;
  }
  // Three folders with 60 files and one leaf each: 3 * 61 = 183. The count proves that the loop
  // above really compared the whole tree.
  EXPECT_EQ(files, 183);
}

// ---------------------------------------------------------------------------
// Driver callbacks, closing from outside, and stopping.

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    // A refused connection is an expected result too: after Stop, a test checks for this -1.
    return -1;
  }
  // Makes a recv give up after 10 s, so a server that stays silent fails the test instead of
  // hanging it.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  return fd;
}

// Everything the server sends until it closes the connection.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[1024];
  while (true) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    // An orderly close, a reset and the receive timeout all end the loop, and what arrived before
    // is returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST_F(EngineTest, ClientsClosedFromOutsideAndOnStop) {
  StartServer();
  int a = Connect(port_);
  int b = Connect(port_);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  char buf[64];
  // Waiting for both greetings makes sure that ClientConnected has run for each socket; before
  // that, the driver's list might be short.
  ASSERT_GT(recv(a, buf, sizeof(buf), 0), 0);
  ASSERT_GT(recv(b, buf, sizeof(buf), 0), 0);
  auto clients = driver_.Clients();
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_NE(clients[0]->ID(), clients[1]->ID());
  EXPECT_NE(clients[0]->ID(), 0u);
  // Only the address can be checked, as the kernel picks the client's port.
  EXPECT_EQ(clients[0]->RemoteAddr().rfind("127.0.0.1:", 0), 0u) << clients[0]->RemoteAddr();
  EXPECT_EQ(clients[0]->LocalAddr(), "127.0.0.1:" + std::to_string(port_));
  // Close from a thread of the driver's own.
  std::thread([c = clients[0]] { c->Close(); }).join();
  // The greeting was read above, so an empty rest means that the connection was closed without a
  // further reply.
  EXPECT_EQ(ReadToEnd(a), "");
  close(a);
  // The session is wound up outside this thread, so the test polls for up to 100 * 10 ms, about a
  // second, instead of expecting the count to drop at once.
  for (int i = 0; i < 100 && server_->ClientCount() != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->ClientCount(), 1u);
  EXPECT_EQ(driver_.disconnected.load(), 1);
  clients[0]->Close();  // harmless after the end
  // Stopping ends the remaining session and reports it.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(server_->Stop().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(ReadToEnd(b), "");
  close(b);
  // One for the client closed above and one for the session that Stop ended: its callback must
  // have run before Stop returns.
  EXPECT_EQ(driver_.disconnected.load(), 2);
  EXPECT_EQ(server_->ClientCount(), 0u);
  EXPECT_LT(Connect(port_), 0);  // the listener is gone
}

// A listener as a driver builds one: it refuses every second connection
// before a word is sent, and holds a ticket for each admitted one.
class RefusingListener : public Listener {
 public:
  RefusingListener(int fd, std::atomic<int>* released) : inner_(NewTCPListener(fd)), released_(released) {}
  int fd() const override { return inner_->fd(); }
  base::Result<Accepted> Accept() override {
    while (true) {
      auto a = inner_->Accept();
      // Whatever the inner listener reports instead of a connection goes straight to the caller;
      // the loop only repeats after a refusal.
      if (!a.ok()) return a;
      // Counts from 1, so the first connection is admitted, the second closed, the third admitted.
      // Refused ones count as well, which would name the admitted ones client-1, client-3 and so
      // on.
      if (++count_ % 2 == 0) {
        close(a->fd);
        continue;
      }
      // The deleter captures a copy of this pointer and not the listener, because a hold may
      // outlive the listener that issued it.
      std::atomic<int>* released = released_;
      // The ticket's content doesn't matter. Its deleter adds one to the counter when the last
      // copy of the hold goes away, so the test can see when the engine lets go of a connection.
      a->hold = std::shared_ptr<void>(new int(0), [released](void* p) {
        delete static_cast<int*>(p);
        ++*released;
      });
      a->remote = "client-" + std::to_string(count_);
      return a;
    }
  }

 private:
  std::unique_ptr<Listener> inner_;
  std::atomic<int>* released_;
  int count_ = 0;
};

TEST_F(EngineTest, DriverListenerAdmitsAndHolds) {
  // This test skips StartServer because it brings its own listener, so apart from the logger the
  // settings keep their defaults.
  driver_.settings.logger = base::Logger(capture_);
  auto fd = ListenSocket("127.0.0.1:0");
  ASSERT_TRUE(fd.ok()) << fd.status().message();
  // Lives on this test's stack, while the server runs on until TearDown. The wait at the end lets
  // the ticket of the one admitted connection be dropped before the counter goes out of scope.
  std::atomic<int> released{0};
  server_ = std::make_unique<Server>(&driver_);
  ASSERT_TRUE(server_->Listen(std::make_unique<RefusingListener>(*fd, &released)).ok());
  ASSERT_TRUE(server_->Start().ok());
  std::string addr = server_->Addr();
  port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  // connect returns once the kernel has queued the connection, so a is accepted first and
  // admitted, and b is the second one and refused.
  int a = Connect(port_);
  int b = Connect(port_);
  char buf[64];
  ssize_t n = recv(a, buf, sizeof(buf), 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "220 Welcome\r\n");
  EXPECT_EQ(ReadToEnd(b), "");  // refused: closed without a greeting
  ASSERT_EQ(driver_.Clients().size(), 1u);
  EXPECT_EQ(driver_.Clients()[0]->RemoteAddr(), "client-1");
  // The session is still open, so its ticket must not have been given back yet.
  EXPECT_EQ(released.load(), 0);
  send(a, "QUIT\r\n", 6, 0);
  EXPECT_EQ(ReadToEnd(a), "221 Goodbye\r\n");
  close(a);
  close(b);
  // The client can see its connection close before the engine has dropped the hold, so the counter
  // gets up to about a second to change.
  for (int i = 0; i < 100 && released.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(released.load(), 1);
}

}  // namespace
}  // namespace varuzozor::ftpd::engine
