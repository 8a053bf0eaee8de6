// The FTP and FTPS server engine.
//
// Owns: the FTP protocol (RFC 959, 2228, 2389, 2428, 3659, 4217, and the
// checksum commands HASH, XMD5, XSHA1, XSHA256 and XSHA512): the
// listener's accept loop, control connections, passive and active data
// connections, explicit and implicit TLS, the command table and its single
// sign-in check, replies, and the passive port ranges and per-account
// passive listener limits. It calls back into a
// Driver for settings, TLS, connect and disconnect, and sign-in, and serves
// every file request through the FileSystem the driver returns; that file
// system does the real confinement. The engine keeps the client's current
// folder as a clean virtual absolute path ("/...") and hands clean paths on.
//
// Safe defaults: on an endpoint that requires TLS, sign-in needs TLS first and
// data transfers need PROT P; a plain endpoint answers AUTH with a failure; a
// data connection must come from the control connection's address (or, behind a
// load balancer, from a trusted balancer with a header naming that address), and a
// protected one must resume a TLS session of the control connection or of another
// connection signed in as the same account; PORT and
// EPRT may only name the client's own address (no bounce); control lines are
// bounded, commands and failed sign-ins before sign-in are limited; one data
// connection per session at a time; names with CR, LF or NUL are refused.
//
// Uses: base, proxyproto, OpenSSL; Boost.Asio stays inside the engine's .cc files and its
// internal headers (session.h, connection.h, async.h).
// Thread safety: a Server's methods may be called from any thread, except
// Stop and Serve from inside a Driver callback. Driver callbacks come from the
// engine's threads, concurrently for different clients. A ClientContext may
// be used from any thread.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/checksum.h"
#include "base/log.h"
#include "base/status.h"
#include "base/timefmt.h"
#include "proxyproto/proxyproto.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace varuzozor::ftpd::engine {

// A server TLS context (OpenSSL SSL_CTX), shared by every connection that uses it.
using TLSContext = std::shared_ptr<ssl_ctx_st>;

// What a driver returns from GetTLSConfig when the endpoint has no TLS.
inline const base::Sentinel kErrTLSNotEnabled{"TLS is not enabled on this server"};

enum class TLSRequirement {
  kClearOrEncrypted,     // TLS optional (when the driver offers it)
  kMandatoryEncryption,  // explicit TLS: AUTH TLS before sign-in, PROT P for data
  kImplicitEncryption,   // TLS from the first byte; PROT P for data
};

// An inclusive range of TCP ports.
struct PortRange {
  int first = 0;
  int last = 0;
};

struct Settings {
  // Where Server::Listen() listens: "host:port", "[v6]:port" or ":port" (all
  // addresses). Unused when the driver hands over a Listener.
  std::string listen_address;
  // The IPv4 address (or a name resolved once at Listen) announced in PASV
  // replies; empty: the control connection's local address.
  std::string public_host;
  // The server's name in STAT replies.
  std::string banner = "Tarnwick";
  // Passive data ports; none: any free port. Each port is picked at random.
  std::optional<PortRange> passive_ports;
  // Passive listeners one account may hold at once (over all its sessions);
  // 0: all of the passive range but a reserve for other accounts of
  // max(2, range / 8) ports (at least 1), and no limit without a range (each
  // session holds at most one). A PASV or EPSV waits up to 2 s for a port
  // before it is refused. A listener that no transfer takes up within
  // connection_timeout is closed.
  int passive_listeners_per_account = 0;
  // An idle control connection (no command, no transfer) is cut after this.
  std::chrono::seconds idle_timeout{900};
  // A connection must sign in within this of its accept (or of the USER or
  // REIN that ended an earlier sign-in), whatever it sends meanwhile.
  std::chrono::seconds login_timeout{60};
  // Limit for opening a data connection and for TLS handshakes; also how
  // long a passive listener waits for the transfer that uses it.
  std::chrono::seconds connection_timeout{30};
  // Active-mode data connections may leave from any local port; when false
  // they leave from port 20 (needs the privilege to bind it).
  bool active_transfer_port_non_20 = true;
  // Behind a load balancer: a passive data connection from a peer for which
  // this answers true must open with a PROXY protocol header that names the
  // control connection's client; any other peer must be that client itself.
  // Null: no peer sends headers.
  std::function<bool(const sockaddr* peer, socklen_t len)> proxy_trusted;
  // SITE commands are refused; when false SITE CHMOD, CHOWN, MKDIR and RMDIR
  // work through the FileSystem.
  bool disable_site = true;
  // Downloads to a client on this machine are copied into the socket rather
  // than sent with sendfile, which costs such a client more (see
  // data_connection.cc); true uses sendfile for them too.
  bool sendfile_to_local_clients = false;
  TLSRequirement tls_required = TLSRequirement::kClearOrEncrypted;
  // The engine's own records: warnings and errors (the message text is the
  // event name) and the info record "Client IDLE timeout".
  base::Logger logger;

  // Limits before sign-in: more command lines, or more failed sign-ins, close
  // the connection.
  int max_commands_before_login = 40;
  int max_login_failures = 3;
  // Threads running the connections, and threads for blocking file calls.
  int io_threads = 2;
  int file_threads = 4;
};

// Attributes of a file or folder, as the FileSystem reports them.
struct FileInfo {
  std::string name;   // last element of the path
  int64_t size = 0;
  uint32_t mode = 0;  // type and permission bits, as st_mode
  base::SysTime mtime{};
  uint64_t nlink = 1;

  bool IsDir() const { return S_ISDIR(mode); }
  bool IsRegular() const { return S_ISREG(mode); }
  bool IsSymlink() const { return S_ISLNK(mode); }
};

// A checksum of part of a file under way, computed a bounded step at a time
// on base::ChecksumPool. Used by one thread at a time.
class FileHash {
 public:
  virtual ~FileHash() = default;
  // Hashes one bounded step; true once done, digests() then holds the result.
  virtual base::Result<bool> Step() = 0;
  // Bytes hashed so far.
  virtual int64_t hashed() const = 0;
  virtual const std::string& digests() const = 0;
};

// One open file of a transfer. The engine uses one File from one task at a
// time and always closes it; when a transfer fails it calls TransferError
// first, so that the close reports the failure.
class File {
 public:
  virtual ~File() = default;
  // Reads at `offset`; 0 at the end of the file.
  virtual base::Result<std::size_t> ReadAt(std::span<char> buf, int64_t offset) = 0;
  // Writes all of `data` at the position (at the end when opened with O_APPEND).
  virtual base::Result<std::size_t> Write(std::string_view data) = 0;
  // Moves the position (SEEK_SET, SEEK_CUR, SEEK_END).
  virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual base::Result<FileInfo> Stat() = 0;
  // Whether SendTo works; the engine then sends plain downloads with it.
  virtual bool CanSendTo() const { return false; }
  // Sends up to `count` bytes from `offset` to the socket `out_fd` (as
  // sendfile(2); counted as read). A full non-blocking socket gives an error
  // whose base::ErrnoOf is EAGAIN; 0 at the end of the file.
  virtual base::Result<std::size_t> SendTo(int out_fd, int64_t offset, std::size_t count);
  // Whether WriteFrom works; the engine then receives plain uploads with it.
  virtual bool CanWriteFrom() const { return false; }
  // Writes the `count` bytes waiting in the pipe `pipe_fd` at the position,
  // as Write does (splice(2); counted as written).
  virtual base::Result<std::size_t> WriteFrom(int pipe_fd, std::size_t count);
  // Why the transfer on this file failed.
  virtual void TransferError(base::Status err) = 0;
  // Starts a checksum of the bytes [start, end) of this file (one from
  // OpenForChecksum; end not past its size). A refusal's errno picks the
  // reply (EBUSY: too many at once, 450). The default reads with ReadAt.
  virtual base::Result<std::unique_ptr<FileHash>> StartHash(base::HashAlgorithm alg, int64_t start,
                                                            int64_t end);
  // That `bytes` bytes of this file were hashed with `algorithm` ("sha256")
  // for a client; called on files from OpenForChecksum.
  virtual void Checksummed(std::string_view algorithm, int64_t bytes) {}
  virtual base::Status Close() = 0;
  // Whether Close may take long (the upload is checked before it is
  // published): the engine then closes off its event loop.
  virtual bool ChecksOnClose() const { return false; }
};

// The confined file system of one signed-in client. Paths are clean virtual
// absolute paths ("/", "/a/b"). Errors are base::Status; the engine picks its
// reply by base::ErrnoOf (ENOENT, EACCES, EEXIST, EFBIG, ...) and shows the
// message, so messages must name client paths only.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Opens for reading.
  virtual base::Result<std::shared_ptr<File>> Open(const std::string& path) {
    return OpenFile(path, O_RDONLY, 0);
  }
  // Opens a file to compute its checksum: read access as for a download,
  // but neither counted nor logged as one.
  virtual base::Result<std::shared_ptr<File>> OpenForChecksum(const std::string& path) {
    return Open(path);
  }
  // `flags`: O_RDONLY or O_WRONLY with O_CREAT, O_EXCL, O_TRUNC, O_APPEND.
  virtual base::Result<std::shared_ptr<File>> OpenFile(const std::string& path, int flags,
                                                       uint32_t mode) = 0;
  virtual base::Result<FileInfo> Stat(const std::string& path) = 0;
  virtual base::Result<FileInfo> Lstat(const std::string& path) = 0;
  // The entries of a folder (links not followed), without "." and "..".
  virtual base::Result<std::vector<FileInfo>> ReadDir(const std::string& path) = 0;
  virtual base::Status Mkdir(const std::string& path, uint32_t mode) = 0;
  virtual base::Status MkdirAll(const std::string& path, uint32_t mode) = 0;
  // A file, link or empty folder / a folder and all it holds.
  virtual base::Status Remove(const std::string& path) = 0;
  virtual base::Status RemoveAll(const std::string& path) = 0;
  virtual base::Status Rename(const std::string& from, const std::string& to) = 0;
  virtual base::Status Chmod(const std::string& path, uint32_t mode) = 0;
  virtual base::Status Chtimes(const std::string& path, base::SysTime atime,
                               base::SysTime mtime) = 0;
  virtual base::Status Chown(const std::string& path, int uid, int gid) = 0;
  // Bandwidth: how long a transfer in this direction must wait before it
  // moves more bytes (zero: go on), or nothing when no limit applies, which
  // also lets the transfer use its large chunks. Asked before every chunk.
  virtual std::optional<std::chrono::nanoseconds> Pace(bool upload) { return std::nullopt; }
};

// The engine's view of one control connection, given to the driver.
class ClientContext {
 public:
  virtual ~ClientContext() = default;
  // Unique for the life of the Server; never 0.
  virtual uint32_t ID() const = 0;
  // The peer as "192.0.2.7:50123" or "[2001:db8::7]:50123" (IPv4-mapped
  // addresses shown as IPv4).
  virtual const std::string& RemoteAddr() const = 0;
  virtual const std::string& LocalAddr() const = 0;
  // Ends the session (and any transfer). Safe from any thread, at any time,
  // also after the client has left.
  virtual void Close() = 0;
  // Whether the connection has ended or is ending (either side closed it, a
  // limit cut it, the server is stopping): nobody waits for an answer to it
  // any more.
  virtual bool Closed() const = 0;
  // A slot for the driver's own per-client value.
  virtual std::shared_ptr<void> Extra() const = 0;
  virtual void SetExtra(std::shared_ptr<void> value) = 0;
};

// What the engine calls back into.
class Driver {
 public:
  virtual ~Driver() = default;
  // Read once by Server::Listen.
  virtual base::Result<Settings> GetSettings() = 0;
  // The TLS context for AUTH TLS, implicit TLS and protected data
  // connections; kErrTLSNotEnabled when the endpoint has none.
  virtual base::Result<TLSContext> GetTLSConfig() = 0;
  // A new control connection; returns the welcome text of the 220 greeting,
  // or an error whose message is sent with 421 before the connection closes.
  virtual base::Result<std::string> ClientConnected(
      const std::shared_ptr<ClientContext>& client) = 0;
  // Called once for every connected client, after its last file call.
  virtual void ClientDisconnected(const std::shared_ptr<ClientContext>& client) = 0;
  // The client's sign-in ended without the connection ending (USER after a
  // sign-in, REIN): the driver lets go of the account's file system. The
  // engine has dropped the FileSystem the sign-in returned.
  virtual void ClientSignedOut(const std::shared_ptr<ClientContext>& /*client*/) {}
  // Signs a client in; the error's message is the text of the 530 reply.
  virtual base::Result<std::shared_ptr<FileSystem>> AuthUser(
      const std::shared_ptr<ClientContext>& client, std::string_view user,
      std::string_view pass) = 0;
  using AuthAnswer = std::optional<base::Result<std::shared_ptr<FileSystem>>>;
  // Starts a sign-in that runs off the engine's threads and returns true;
  // `done` is then called exactly once, from any thread, with what AuthUser
  // would return, or with nothing when no answer was made (the client had
  // left before its turn, or too many sign-ins are waiting; the engine then
  // closes the connection). The check should look at client->Closed() before
  // it does any costly work. False: the driver has no such sign-in, `done` is
  // never called, and the engine runs AuthUser on its file pool.
  virtual bool AuthUserAsync(const std::shared_ptr<ClientContext>& /*client*/,
                             std::string_view /*user*/, std::string_view /*pass*/,
                             std::function<void(AuthAnswer)> /*done*/) {
    return false;
  }
};

// A client that a load balancer's PROXY protocol header named, admitted.
struct Admission {
  std::string remote;          // the client's address text ("192.0.2.7:50123")
  std::shared_ptr<void> hold;  // kept until the connection ends (e.g. a guard ticket)
};

// One connection taken from a Listener.
struct Accepted {
  int fd = -1;                 // the connected socket; now the engine's
  std::string remote;          // the peer's address text; empty: the engine reads it
  std::shared_ptr<void> hold;  // kept until the connection ends (e.g. a guard ticket)
  // Set for a connection from a load balancer: before anything is sent the
  // engine reads its PROXY protocol header (within
  // proxyproto::kHeaderTimeout) and passes it, or the reason there is none,
  // to this. The Admission it returns replaces `remote` and `hold`, and its
  // address is the client's from then on (data connections, PORT checks); an
  // error closes the connection without a word.
  std::function<base::Result<Admission>(const base::Result<proxyproto::Header>&)> admit;
};

// Where connections come from. The engine waits until fd() is readable and
// then calls Accept until it reports EAGAIN; it never accepts on fd() itself.
class Listener {
 public:
  virtual ~Listener() = default;
  // The listening socket, non-blocking; the Listener owns it.
  virtual int fd() const = 0;
  // The next admitted connection; an error whose base::ErrnoOf is EAGAIN when
  // none is waiting. A Listener that refuses a connection closes it itself.
  virtual base::Result<Accepted> Accept() = 0;
};

// A listening TCP socket for `address` ("host:port", "[v6]:port", ":port";
// ":port" listens on IPv6 and IPv4 when the host has IPv6): non-blocking,
// close-on-exec, SO_REUSEADDR, with the system's largest accept backlog.
base::Result<int> ListenSocket(std::string_view address);
// A Listener that owns `fd` and admits every connection.
std::unique_ptr<Listener> NewTCPListener(int fd);

// A server TLS context with the engine's defaults: TLS 1.2 or later, a
// session cache and tickets that name the control connection that made them,
// so that protected data connections can resume (and are required to resume)
// a session of their client (see tls.h). The caller installs the certificate
// and key. Protected data connections work only with a context made here.
base::Result<TLSContext> NewServerTLSContext();
// The same with a certificate chain and key from PEM texts.
base::Result<TLSContext> NewServerTLSContext(std::string_view cert_pem, std::string_view key_pem);

// One FTP endpoint.
class Server {
 public:
  // `driver` must outlive the Server.
  explicit Server(Driver* driver);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Reads the settings and listens on their listen address.
  base::Status Listen();
  // Reads the settings and takes connections from `listener`.
  base::Status Listen(std::unique_ptr<Listener> listener);
  // Serves until Stop; OK after Stop.
  base::Status Serve();
  // Serves from background threads and returns.
  base::Status Start();
  // Stops accepting, ends every session (each gets ClientDisconnected) and
  // waits for them; idempotent.
  base::Status Stop();
  // The address listened on ("127.0.0.1:2121"); empty before Listen.
  std::string Addr() const;
  // Control connections being served.
  std::size_t ClientCount() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace varuzozor::ftpd::engine
