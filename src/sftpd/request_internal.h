// The request server's own records, shared by its files: an open handle,
// one decoded request with its reply, a checksum and a checked close under
// way.
// Internal to sftpd. Thread safety: owned by the channel's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/checksum.h"
#include "base/mutex.h"
#include "base/status.h"
#include "sftpd/request_server.h"
#include "sftpd/wire.h"
#include "vfs/checksum.h"
#include "vfs/vfs.h"

namespace varuzozor::sftpd {

// The attributes of a file as SFTP version 3 sends them.
Attrs ToAttrs(const vfs::FileInfo& fi);

struct RequestServer::Handle {
  std::shared_ptr<vfs::File> file;  // an open file or folder
  bool append = false;
  bool is_dir = false;      // a folder (neither read nor written)
  bool readable = false;    // opened with read access
  bool listing = false;     // opened by OPENDIR: READDIR reads it page by page
  uint32_t generation = 0;  // tells this handle from earlier ones in its slot
  std::string path;         // the client path it was opened by
};

// A checked close under way; the checker's pool fills in its result.
struct RequestServer::PendingClose {
  uint32_t id = 0;
  base::Mutex mu;
  bool done VZ_GUARDED_BY(mu) = false;
  base::Status result VZ_GUARDED_BY(mu);
};

// One decoded request: its id, its fields, and where its reply goes.
struct RequestServer::Request {
  uint8_t type;
  uint32_t id;
  Reader in;
  Writer out;

  void Status(uint32_t code, std::string_view message) {
    out.Begin(SSH_FXP_STATUS);
    out.U32(id);
    out.U32(code);
    out.String(message);
    out.String("");
    out.End();
  }
  void Status(const base::Status& s) {
    uint32_t code = StatusCode(s);
    Status(code, code == SSH_FX_OK ? "Success" : std::string_view(s.message()));
  }
  void Attributes(const vfs::FileInfo& fi) {
    out.Begin(SSH_FXP_ATTRS);
    out.U32(id);
    out.WriteAttrs(ToAttrs(fi));
    out.End();
  }
  void Name(std::string_view name) {
    out.Begin(SSH_FXP_NAME);
    out.U32(id);
    out.U32(1);
    out.String(name);
    out.String(name);
    out.U32(0);
    out.End();
  }
  bool BadMessage() {
    Status(SSH_FX_BAD_MESSAGE, "malformed request");
    return false;
  }
};

// A "check-file" request being hashed, a bounded step at a time on
// base::ChecksumPool. While a step runs there, the pool thread alone uses
// `sum` and `result`; `running` hands them back (release on the pool,
// acquire on the channel's thread).
struct RequestServer::Checksum {
  uint32_t id;
  // Holds the file read; for check-file-name one opened for this request
  // alone, closed when the checksum ends.
  std::unique_ptr<vfs::Checksum> sum;
  std::atomic<bool> running{false};
  std::optional<base::Result<bool>> result;  // of the last step
};

}  // namespace varuzozor::sftpd
