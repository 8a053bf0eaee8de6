// The SFTP request server of one session channel: decodes SFTP version 3
// requests, maps each through one table onto the connection's confined file
// system, and encodes the replies.
//
// Every client path goes to vfs::FS, which does all permission checks; this
// layer only bounds and decodes untrusted bytes and keeps the channel's open
// handles. Uses: base, vfs. Thread safety: one channel is served by one
// thread (checksum steps run on base::ChecksumPool, see Continue); the FS may
// be shared with the connection's other channels.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/status.h"
#include "sftpd/wire.h"
#include "vfs/vfs.h"

namespace varuzozor::sftpd {

// Open handles per channel; the FS limits open files (folders included) on
// its own.
inline constexpr std::size_t kMaxHandles = 256;
// Bytes of a handle: slot, generation and the channel's key.
inline constexpr std::size_t kHandleLength = 16;

class RequestServer {
 public:
  RequestServer(std::shared_ptr<vfs::FS> fs, base::Logger log);
  // Ends every transfer still open as failed (see End).
  ~RequestServer();
  RequestServer(const RequestServer&) = delete;
  RequestServer& operator=(const RequestServer&) = delete;

  // Serves every complete request at the front of `input`, appending the
  // replies to `out`. Returns how many input bytes were used; the rest is an
  // incomplete request, or requests held back by a bandwidth limit (see
  // paused_until). A malformed or oversized packet is an error, after
  // which the channel must be closed.
  base::Result<std::size_t> Serve(std::string_view input, OutBuf& out, std::size_t out_limit = SIZE_MAX);
  // Closes every handle still open; files still being transferred record
  // `why` as the reason their transfer failed.
  void End(const base::Status& why);

  std::size_t open_handles() const;
  // Until when a bandwidth limit holds the next read or write request back;
  // Serve takes no request before that time (a past time: none held).
  std::chrono::steady_clock::time_point paused_until() const { return paused_until_; }

  // Whether a long request (a checksum, a checked close) is under way. Until
  // it is done the channel serves no other request, so replies keep their
  // order; the caller drives it with Continue between its other work.
  bool Busy() const { return checksum_ != nullptr || closing_ != nullptr; }
  // Moves the request under way on without waiting: hands a checksum's next
  // step to base::ChecksumPool (unless a step is running there, or the
  // download limit holds it back until paused_until), and appends its reply
  // to `out` once it is done; the same for a checked close, whose check runs
  // on the checker's pool.
  void Continue(OutBuf& out);
  // Called from a pool thread each time a step of the request under way
  // ends (a checksum step, the check of a close), so that the channel's
  // thread calls Continue again. It must stay callable after this server is
  // gone.
  void SetWake(std::function<void()> wake) { wake_ = std::move(wake); }

 private:
  struct Handle;
  struct Request;
  struct Checksum;
  struct PendingClose;
  // The close of an upload that is checked before it is published runs on
  // the checker's pool; answers it once that is done, never waiting for it.
  void ContinueClose(OutBuf& out);
  void ContinueChecksum(OutBuf& out);
  using HandlerFn = void (RequestServer::*)(Request&);
  struct Route {
    uint8_t type;
    const char* name;
    HandlerFn fn;
  };
  static const Route kRoutes[];

  base::Status ServeOne(std::string_view packet, OutBuf& out);

  void Open(Request& r);
  void Close(Request& r);
  void Read(Request& r);
  void Write(Request& r);
  void Lstat(Request& r);
  void Fstat(Request& r);
  void Stat(Request& r);
  void Setstat(Request& r);
  void Fsetstat(Request& r);
  void Opendir(Request& r);
  void Readdir(Request& r);
  void Remove(Request& r);
  void Mkdir(Request& r);
  void Realpath(Request& r);
  void Rename(Request& r);
  void Unsupported(Request& r);
  void Extended(Request& r);
  // "check-file-handle" and "check-file-name" (check_file.cc).
  void CheckFile(Request& r, bool by_handle);

  std::string AddHandle(std::unique_ptr<Handle> h);
  Handle* FindHandle(std::string_view id);
  void ApplySetstat(Request& r, std::string_view name);

  std::shared_ptr<vfs::FS> fs_;
  base::Logger log_;
  bool initialized_ = false;
  std::vector<std::unique_ptr<Handle>> handles_;  // index is part of the handle id
  uint64_t handle_key_;                           // random per channel
  uint32_t generation_ = 0;                       // of the last handle made
  // The request under way, if any; shared with its step on the pool.
  std::shared_ptr<Checksum> checksum_;
  std::shared_ptr<PendingClose> closing_;  // a checked close under way, if any
  std::function<void()> wake_;
  rate::Flow* flow_ = nullptr;                    // the FS's bandwidth flow
  std::chrono::steady_clock::time_point paused_until_{};
};

// The SFTP status code for an FS error.
uint32_t StatusCode(const base::Status& s);
// A client path made absolute and clean ("/" for empty or ".").
std::string CleanClientPath(std::string_view path);

}  // namespace varuzozor::sftpd
