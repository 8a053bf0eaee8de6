#include "sftpd/request_server.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "base/random.h"
#include "sftpd/request_internal.h"
#include "sftpd/wire.h"

namespace varuzozor::sftpd {

Attrs ToAttrs(const vfs::FileInfo& fi) {
  Attrs a;
  a.flags = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_UIDGID | SSH_FILEXFER_ATTR_PERMISSIONS |
            SSH_FILEXFER_ATTR_ACMODTIME;
  a.size = static_cast<uint64_t>(fi.size);
  a.uid = fi.uid;
  a.gid = fi.gid;
  a.permissions = fi.mode;
  auto secs = [](base::SysTime t) {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  };
  a.atime = secs(fi.atime);
  a.mtime = secs(fi.mtime);
  return a;
}

namespace {

constexpr uint32_t kVersion = 3;
constexpr std::size_t kDirPage = 100;
// Longest write the limits extension advertises; a little under the packet
// limit so the request header fits.
constexpr uint64_t kMaxWriteLength = kMaxReadLength;

// The "ls -l" line OpenSSH's sftp shows for a listing entry.
std::string LongName(const vfs::FileInfo& fi) {
  char mode[11] = "----------";
  uint32_t m = fi.mode;
  mode[0] = S_ISDIR(m) ? 'd' : S_ISLNK(m) ? 'l' : S_ISREG(m) ? '-' : '?';
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    if (m & (0400u >> i)) mode[1 + i] = kRwx[i];
  }
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(fi.mtime));
  struct tm tm;
  localtime_r(&t, &tm);
  char date[32];
  std::time_t now = std::time(nullptr);
  if (t > now - 180 * 24 * 3600 && t < now + 24 * 3600) {
    std::strftime(date, sizeof date, "%b %e %H:%M", &tm);
  } else {
    std::strftime(date, sizeof date, "%b %e  %Y", &tm);
  }
  char line[128];
  std::snprintf(line, sizeof line, "%s %4llu %-8u %-8u %8lld %s ", mode,
                static_cast<unsigned long long>(fi.nlink), fi.uid, fi.gid,
                static_cast<long long>(fi.size), date);
  return std::string(line) + fi.name;
}

}  // namespace

uint32_t StatusCode(const base::Status& s) {
  if (s.ok()) return SSH_FX_OK;
  if (vfs::IsPermission(s)) return SSH_FX_PERMISSION_DENIED;
  if (vfs::IsNotExist(s)) return SSH_FX_NO_SUCH_FILE;
  return SSH_FX_FAILURE;
}

std::string CleanClientPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view e = path.substr(i, j - i);
    if (e == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!e.empty() && e != ".") {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) out.append("/").append(p);
  return out.empty() ? "/" : out;
}


const RequestServer::Route RequestServer::kRoutes[] = {
    {SSH_FXP_OPEN, "open", &RequestServer::Open},
    {SSH_FXP_CLOSE, "close", &RequestServer::Close},
    {SSH_FXP_READ, "read", &RequestServer::Read},
    {SSH_FXP_WRITE, "write", &RequestServer::Write},
    {SSH_FXP_LSTAT, "lstat", &RequestServer::Lstat},
    {SSH_FXP_FSTAT, "fstat", &RequestServer::Fstat},
    {SSH_FXP_SETSTAT, "setstat", &RequestServer::Setstat},
    {SSH_FXP_FSETSTAT, "fsetstat", &RequestServer::Fsetstat},
    {SSH_FXP_OPENDIR, "opendir", &RequestServer::Opendir},
    {SSH_FXP_READDIR, "readdir", &RequestServer::Readdir},
    {SSH_FXP_REMOVE, "remove", &RequestServer::Remove},
    {SSH_FXP_MKDIR, "mkdir", &RequestServer::Mkdir},
    {SSH_FXP_RMDIR, "rmdir", &RequestServer::Remove},
    {SSH_FXP_REALPATH, "realpath", &RequestServer::Realpath},
    {SSH_FXP_STAT, "stat", &RequestServer::Stat},
    {SSH_FXP_RENAME, "rename", &RequestServer::Rename},
    {SSH_FXP_READLINK, "readlink", &RequestServer::Unsupported},
    {SSH_FXP_SYMLINK, "symlink", &RequestServer::Unsupported},
    {SSH_FXP_EXTENDED, "extended", &RequestServer::Extended},
};

RequestServer::RequestServer(std::shared_ptr<vfs::FS> fs, base::Logger log)
    : fs_(std::move(fs)), log_(std::move(log)), flow_(fs_->flow()) {
  if (!base::RandomBytes(&handle_key_, sizeof handle_key_).ok()) handle_key_ = 0;
}

RequestServer::~RequestServer() {
  End(base::Error("the connection ended with the file still open"));
}

std::size_t RequestServer::open_handles() const {
  return static_cast<std::size_t>(
      std::count_if(handles_.begin(), handles_.end(), [](const auto& h) { return h != nullptr; }));
}

void RequestServer::End(const base::Status& why) {
  checksum_.reset();
  if (closing_) {
    // The close goes on without us; its file system stays while it does.
    closing_.reset();
  }
  for (auto& h : handles_) {
    if (h && h->file) {
      h->file->TransferError(why);
      (void)h->file->Close();
    }
    h.reset();
  }
}

base::Result<std::size_t> RequestServer::Serve(std::string_view input, OutBuf& out,
                                               std::size_t out_limit) {
  std::size_t used = 0;
  while (input.size() - used >= 4 && out.size() < out_limit && !Busy()) {
    const auto* p = reinterpret_cast<const unsigned char*>(input.data() + used);
    uint32_t len = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    if (len == 0 || len > kMaxPacket) {
      return base::Error("sftp packet of " + std::to_string(len) + " bytes is out of bounds");
    }
    if (input.size() - used - 4 < len) break;
    if (flow_ != nullptr && (p[4] == SSH_FXP_READ || p[4] == SSH_FXP_WRITE)) {
      // Paid after the fact: the bytes of earlier requests decide when the
      // next one may go.
      auto wait = flow_->Delay(p[4] == SSH_FXP_READ ? rate::kDown : rate::kUp);
      if (wait.count() > 0) {
        paused_until_ = std::chrono::steady_clock::now() + wait;
        break;
      }
    }
    VZ_RETURN_IF_ERROR(ServeOne(input.substr(used + 4, len), out));
    used += 4 + len;
  }
  return used;
}

base::Status RequestServer::ServeOne(std::string_view packet, OutBuf& out) {
  Reader in(packet);
  uint8_t type = in.U8();
  if (!initialized_) {
    if (type != SSH_FXP_INIT) return base::Error("sftp session did not start with init");
    in.U32();  // the client's version; we answer with ours
    initialized_ = true;
    Writer w(out);
    w.Begin(SSH_FXP_VERSION);
    w.U32(kVersion);
    for (auto [name, version] : {std::pair{"posix-rename@openssh.com", "1"},
                                 std::pair{"statvfs@openssh.com", "2"},
                                 std::pair{"fsync@openssh.com", "1"},
                                 std::pair{"limits@openssh.com", "1"},
                                 std::pair{"expand-path@openssh.com", "1"},
                                 std::pair{"check-file-handle", "1"},
                                 std::pair{"check-file-name", "1"}}) {
      w.String(name);
      w.String(version);
    }
    w.End();
    return {};
  }
  uint32_t id = in.U32();
  if (!in.ok()) return base::Error("sftp packet too short");
  Request r{type, id, in, Writer(out)};
  for (const Route& route : kRoutes) {
    if (route.type == type) {
      (this->*route.fn)(r);
      return {};
    }
  }
  r.Status(SSH_FX_OP_UNSUPPORTED, "unsupported request");
  return {};
}

// A handle is its slot, the generation of the open that filled the slot, and
// the channel's key: a handle that was closed never names the file opened
// next in its slot.
std::string RequestServer::AddHandle(std::unique_ptr<Handle> h) {
  std::size_t slot = 0;
  while (slot < handles_.size() && handles_[slot]) ++slot;
  if (slot == handles_.size()) handles_.emplace_back();
  h->generation = ++generation_;
  char id[kHandleLength];
  uint32_t s = static_cast<uint32_t>(slot);
  std::memcpy(id, &s, 4);
  std::memcpy(id + 4, &h->generation, 4);
  std::memcpy(id + 8, &handle_key_, 8);
  handles_[slot] = std::move(h);
  return std::string(id, sizeof id);
}

RequestServer::Handle* RequestServer::FindHandle(std::string_view id) {
  if (id.size() != kHandleLength || std::memcmp(id.data() + 8, &handle_key_, 8) != 0) {
    return nullptr;
  }
  uint32_t slot, generation;
  std::memcpy(&slot, id.data(), 4);
  std::memcpy(&generation, id.data() + 4, 4);
  if (slot >= handles_.size() || !handles_[slot]) return nullptr;
  Handle* h = handles_[slot].get();
  return h->generation == generation ? h : nullptr;
}

void RequestServer::Open(Request& r) {
  std::string_view name = r.in.String();
  uint32_t pflags = r.in.U32();
  r.in.ReadAttrs();  // requested attributes are not applied: new files get 0644
  if (!r.in.ok()) {
    r.BadMessage();
    return;
  }
  if (open_handles() >= kMaxHandles) {
    r.Status(SSH_FX_FAILURE, "too many open handles");
    return;
  }
  int flags;
  bool writes = pflags & (SSH_FXF_WRITE | SSH_FXF_APPEND | SSH_FXF_CREAT | SSH_FXF_TRUNC);
  if (!writes) {
    flags = O_RDONLY;
  } else {
    flags = (pflags & SSH_FXF_READ) ? O_RDWR : O_WRONLY;
    if (pflags & SSH_FXF_CREAT) flags |= O_CREAT;
    if (pflags & SSH_FXF_TRUNC) flags |= O_TRUNC;
    if (pflags & SSH_FXF_EXCL) flags |= O_EXCL;
    if (pflags & SSH_FXF_APPEND) flags |= O_APPEND;
  }
  auto f = fs_->OpenFile(name, flags, 0644);
  if (!f.ok()) {
    r.Status(f.status());
    return;
  }
  auto h = std::make_unique<Handle>();
  h->file = *f;
  h->append = (flags & O_APPEND) != 0;
  h->is_dir = (*f)->IsDir();
  h->readable = (flags & O_ACCMODE) != O_WRONLY;
  h->path = std::string(name);
  std::string id = AddHandle(std::move(h));
  r.out.Begin(SSH_FXP_HANDLE);
  r.out.U32(r.id);
  r.out.String(id);
  r.out.End();
}

void RequestServer::Close(Request& r) {
  std::string_view id = r.in.String();
  if (!r.in.ok()) {
    r.BadMessage();
    return;
  }
  Handle* h = FindHandle(id);
  if (h == nullptr) {
    r.Status(SSH_FX_FAILURE, "invalid handle");
    return;
  }
  uint32_t slot;
  std::memcpy(&slot, id.data(), 4);
  if (h->file && h->file->ChecksOnClose()) {
    // The channel answers nothing else until this close is done, so replies
    // keep their order; the connection's other channels go on.
    auto pending = std::make_shared<PendingClose>();
    pending->id = r.id;
    std::shared_ptr<vfs::File> file = std::move(h->file);
    handles_[slot].reset();
    closing_ = pending;
    file->CloseThen([pending, wake = wake_](base::Status s) {
      {
        base::MutexLock l(pending->mu);
        pending->result = std::move(s);
        pending->done = true;
      }
      if (wake) wake();
    });
    return;
  }
  base::Status s;
  if (h->file) s = h->file->Close();
  handles_[slot].reset();
  r.Status(s);
}

void RequestServer::ContinueClose(OutBuf& out) {
  base::Status s;
  {
    // The check's end wakes the connection's loop (or, without a waker, the
    // loop looks in every few milliseconds): no waiting here.
    PendingClose& p = *closing_;
    base::MutexLock l(p.mu);
    if (!p.done) return;
    s = std::move(p.result);
  }
  Request r{SSH_FXP_CLOSE, closing_->id, Reader(std::string_view()), Writer(out)};
  closing_.reset();
  r.Status(s);
}

void RequestServer::Read(Request& r) {
  std::string_view id = r.in.String();
  uint64_t offset = r.in.U64();
  uint32_t len = r.in.U32();
  if (!r.in.ok()) {
    r.BadMessage();
    return;
  }
  Handle* h = FindHandle(id);
  if (h == nullptr || !h->file || h->is_dir) {
    r.Status(SSH_FX_FAILURE, "invalid handle");
    return;
  }
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    r.Status(SSH_FX_EOF, "EOF");
    return;
  }
  len = std::min(len, kMaxReadLength);
  // The data goes straight into the reply: header first, then read in place.
  OutBuf& buf = r.out.buffer();
  std::size_t start = buf.size();
  r.out.Begin(SSH_FXP_DATA);
  r.out.U32(r.id);
  r.out.U32(0);
  std::size_t data_at = buf.size();
  char* dst = buf.Extend(len);
  auto n = h->file->ReadAt(std::span<char>(dst, len), static_cast<int64_t>(offset));
  if (!n.ok() || *n == 0) {
    buf.Shrink(start);
    if (!n.ok()) {
      r.Status(n.status());
    } else {
      r.Status(SSH_FX_EOF, "EOF");
    }
    return;
  }
  buf.Shrink(data_at + *n);
  uint32_t got = static_cast<uint32_t>(*n);
  unsigned char* lp = reinterpret_cast<unsigned char*>(buf.data() + data_at - 4);
  lp[0] = static_cast<unsigned char>(got >> 24);
  lp[1] = static_cast<unsigned char>(got >> 16);
  lp[2] = static_cast<unsigned char>(got >> 8);
  lp[3] = static_cast<unsigned char>(got);
  r.out.End();
}

void RequestServer::Write(Request& r) {
  std::string_view id = r.in.String();
  uint64_t offset = r.in.U64();
  std::string_view data = r.in.String(kMaxPacket);
  if (!r.in.ok()) {
    r.BadMessage();
    return;
  }
  Handle* h = FindHandle(id);
  if (h == nullptr || !h->file || h->is_dir) {
    r.Status(SSH_FX_FAILURE, "invalid handle");
    return;
  }
  if (offset > static_cast<uint64_t>(INT64_MAX)) {
    r.Status(SSH_FX_FAILURE, "offset out of range");
    return;
  }
  // Appending ignores the offset: every write goes to the end.
  auto n = h->append ? h->file->Write(data)
                     : h->file->WriteAt(data, static_cast<int64_t>(offset));
  // The file now holds something other than what the client sent (a full
  // disk, a refusal): its close must report a failed upload, not a finished one.
  if (!n.ok()) h->file->TransferError(n.status());
  r.Status(n.ok() ? base::Status() : n.status());
}

void RequestServer::Lstat(Request& r) {
  std::string_view name = r.in.String();
  if (!r.in.ok()) {
    r.BadMessage();
    return;
  }
  auto fi = fs_->Lstat(name);
  if (!fi.ok()) {
    r.Status(fi.status());
    return;
  }
  r.Attributes(*fi);
}

void RequestServer::Stat(Request& r) {
  std::string_view name = r.in.String();
  if (!r.in.ok()) {
    r.BadMessage();
    return;
  }
  auto fi = fs_->Stat(name);
  if (!fi.ok()) {
    r.Status(fi.status());
    return;
  }
  r.Attributes(*fi);
}

void RequestServer::Fstat(Request& r) {
  std::string_view id = r.in.String();
  if (!r.in.ok()) {
    r.BadMessage();
    return;
  }
  Handle* h = FindHandle(id);
  if (h == nullptr || !h->file) {
    r.Status(SSH_FX_FAILURE, "invalid handle");
    return;
  }
  auto fi = h->file->Stat();
  if (!fi.ok()) {
    r.Status(fi.status());
    return;
  }
  r.Attributes(*fi);
}

void RequestServer::ApplySetstat(Request& r, std::string_view name) {
  Attrs a = r.in.ReadAttrs();
  if (!r.in.ok()) {
    r.BadMessage();
    return;
  }
  base::Status s;
  if (a.flags & SSH_FILEXFER_ATTR_SIZE) {
    s = a.size > static_cast<uint64_t>(INT64_MAX)
            ? base::Error("size out of range")
            : fs_->Truncate(name, static_cast<int64_t>(a.size));
  }
  if (s.ok() && (a.flags & SSH_FILEXFER_ATTR_PERMISSIONS)) {
    s = fs_->Chmod(name, a.permissions & 0777);
  }
  if (s.ok() && (a.flags & SSH_FILEXFER_ATTR_ACMODTIME)) {
    auto at = base::SysTime(std::chrono::seconds(a.atime));
    auto mt = base::SysTime(std::chrono::seconds(a.mtime));
    s = fs_->Chtimes(name, at, mt);
  }
  r.Status(s);
}

void RequestServer::Setstat(Request& r) {
  std::string name(r.in.String());
  ApplySetstat(r, name);
}

void RequestServer::Fsetstat(Request& r) {
  std::string_view id = r.in.String();
  Handle* h = r.in.ok() ? FindHandle(id) : nullptr;
  if (h == nullptr) {
    if (!r.in.ok()) {
      r.BadMessage();
    } else {
      r.Status(SSH_FX_FAILURE, "invalid handle");
    }
    return;
  }
  ApplySetstat(r, h->path);
}

void RequestServer::Opendir(Request& r) {
  std::string_view name = r.in.String();
  if (!r.in.ok()) {
    r.BadMessage();
    return;
  }
  if (open_handles() >= kMaxHandles) {
    r.Status(SSH_FX_FAILURE, "too many open handles");
    return;
  }
  // The folder stays open and is read one page per READDIR, so a handle
  // holds one page, not a copy of the listing; it takes an open-file slot
  // like any open file, which bounds how many one sign-in may hold.
  auto dir = fs_->OpenFile(name, O_RDONLY, 0);
  if (!dir.ok()) {
    r.Status(dir.status());
    return;
  }
  if (!(*dir)->IsDir()) {
    (void)(*dir)->Close();
    r.Status(SSH_FX_FAILURE, "opendir " + std::string(name) + ": not a directory");
    return;
  }
  auto h = std::make_unique<Handle>();
  h->file = std::move(*dir);
  h->is_dir = true;
  h->listing = true;
  h->path = std::string(name);
  std::string id = AddHandle(std::move(h));
  r.out.Begin(SSH_FXP_HANDLE);
  r.out.U32(r.id);
  r.out.String(id);
  r.out.End();
}

void RequestServer::Readdir(Request& r) {
  std::string_view id = r.in.String();
  if (!r.in.ok()) {
    r.BadMessage();
    return;
  }
  Handle* h = FindHandle(id);
  if (h == nullptr || !h->listing) {
    r.Status(SSH_FX_FAILURE, "invalid handle");
    return;
  }
  auto page = h->file->Readdir(static_cast<int>(kDirPage));
  if (!page.ok()) {
    r.Status(page.status());
    return;
  }
  if (page->empty()) {
    r.Status(SSH_FX_EOF, "EOF");
    return;
  }
  r.out.Begin(SSH_FXP_NAME);
  r.out.U32(r.id);
  r.out.U32(static_cast<uint32_t>(page->size()));
  for (const vfs::FileInfo& fi : *page) {
    r.out.String(fi.name);
    r.out.String(LongName(fi));
    r.out.WriteAttrs(ToAttrs(fi));
  }
  r.out.End();
}

void RequestServer::Remove(Request& r) {
  std::string_view name = r.in.String();
  if (!r.in.ok()) {
    r.BadMessage();
    return;
  }
  r.Status(fs_->Remove(name));
}

void RequestServer::Mkdir(Request& r) {
  std::string_view name = r.in.String();
  r.in.ReadAttrs();  // the requested mode is not applied
  if (!r.in.ok()) {
    r.BadMessage();
    return;
  }
  r.Status(fs_->Mkdir(name, 0755));
}

void RequestServer::Realpath(Request& r) {
  std::string_view name = r.in.String();
  if (!r.in.ok()) {
    r.BadMessage();
    return;
  }
  r.Name(CleanClientPath(name));
}

void RequestServer::Rename(Request& r) {
  std::string_view from = r.in.String();
  std::string_view to = r.in.String();
  if (!r.in.ok()) {
    r.BadMessage();
    return;
  }
  // The plain rename of version 3 never replaces an existing name; the
  // kernel refuses one in the same step that renames.
  r.Status(fs_->RenameNoReplace(from, to));
}

void RequestServer::Unsupported(Request& r) { r.Status(SSH_FX_OP_UNSUPPORTED, "unsupported request"); }

void RequestServer::Extended(Request& r) {
  std::string_view ext = r.in.String(256);
  if (!r.in.ok()) {
    r.BadMessage();
    return;
  }
  if (ext == "posix-rename@openssh.com") {
    std::string_view from = r.in.String();
    std::string_view to = r.in.String();
    if (!r.in.ok()) {
      r.BadMessage();
      return;
    }
    r.Status(fs_->Rename(from, to));
  } else if (ext == "limits@openssh.com") {
    r.out.Begin(SSH_FXP_EXTENDED_REPLY);
    r.out.U32(r.id);
    r.out.U64(kMaxPacket);
    r.out.U64(kMaxReadLength);
    r.out.U64(kMaxWriteLength);
    r.out.U64(kMaxHandles);
    r.out.End();
  } else if (ext == "expand-path@openssh.com") {
    std::string_view path = r.in.String();
    if (!r.in.ok()) {
      r.BadMessage();
      return;
    }
    // "~" is the home folder, which is the client's root.
    std::string p(path);
    if (p == "~" || p.starts_with("~/")) p[0] = '/';
    r.Name(CleanClientPath(p));
  } else if (ext == "statvfs@openssh.com") {
    std::string_view path = r.in.String();
    if (!r.in.ok()) {
      r.BadMessage();
      return;
    }
    auto st = fs_->StatFs(path);
    if (!st.ok()) {
      r.Status(st.status());
      return;
    }
    r.out.Begin(SSH_FXP_EXTENDED_REPLY);
    r.out.U32(r.id);
    r.out.U64(st->f_bsize);
    r.out.U64(st->f_frsize);
    r.out.U64(st->f_blocks);
    r.out.U64(st->f_bfree);
    r.out.U64(st->f_bavail);
    r.out.U64(st->f_files);
    r.out.U64(st->f_ffree);
    r.out.U64(st->f_favail);
    r.out.U64(st->f_fsid);
    r.out.U64(st->f_flag & 0x3);  // read-only and nosuid are the two flags defined
    r.out.U64(st->f_namemax);
    r.out.End();
  } else if (ext == "check-file-handle" || ext == "check-file") {
    // paramiko names the handle form plain "check-file".
    CheckFile(r, true);
  } else if (ext == "check-file-name") {
    CheckFile(r, false);
  } else if (ext == "fsync@openssh.com") {
    std::string_view id = r.in.String();
    if (!r.in.ok()) {
      r.BadMessage();
      return;
    }
    Handle* h = FindHandle(id);
    if (h == nullptr || !h->file) {
      r.Status(SSH_FX_FAILURE, "invalid handle");
      return;
    }
    r.Status(h->file->Sync());
  } else {
    r.Status(SSH_FX_OP_UNSUPPORTED, "unsupported extension");
  }
}

}  // namespace varuzozor::sftpd
