// SFTP version 3 wire format: packet framing, a bounded reader for untrusted
// bytes and a writer that builds replies in place.
//
// Uses: nothing of ours. Thread safety: values owned by one connection.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <algorithm>
#include <string>
#include <string_view>

namespace varuzozor::sftpd {

// Packet types.
enum : uint8_t {
  SSH_FXP_INIT = 1,
  SSH_FXP_VERSION = 2,
  SSH_FXP_OPEN = 3,
  SSH_FXP_CLOSE = 4,
  SSH_FXP_READ = 5,
  SSH_FXP_WRITE = 6,
  SSH_FXP_LSTAT = 7,
  SSH_FXP_FSTAT = 8,
  SSH_FXP_SETSTAT = 9,
  SSH_FXP_FSETSTAT = 10,
  SSH_FXP_OPENDIR = 11,
  SSH_FXP_READDIR = 12,
  SSH_FXP_REMOVE = 13,
  SSH_FXP_MKDIR = 14,
  SSH_FXP_RMDIR = 15,
  SSH_FXP_REALPATH = 16,
  SSH_FXP_STAT = 17,
  SSH_FXP_RENAME = 18,
  SSH_FXP_READLINK = 19,
  SSH_FXP_SYMLINK = 20,
  SSH_FXP_STATUS = 101,
  SSH_FXP_HANDLE = 102,
  SSH_FXP_DATA = 103,
  SSH_FXP_NAME = 104,
  SSH_FXP_ATTRS = 105,
  SSH_FXP_EXTENDED = 200,
  SSH_FXP_EXTENDED_REPLY = 201,
};

// Status codes.
enum : uint32_t {
  SSH_FX_OK = 0,
  SSH_FX_EOF = 1,
  SSH_FX_NO_SUCH_FILE = 2,
  SSH_FX_PERMISSION_DENIED = 3,
  SSH_FX_FAILURE = 4,
  SSH_FX_BAD_MESSAGE = 5,
  SSH_FX_NO_CONNECTION = 6,
  SSH_FX_CONNECTION_LOST = 7,
  SSH_FX_OP_UNSUPPORTED = 8,
};

// Open flags.
enum : uint32_t {
  SSH_FXF_READ = 0x01,
  SSH_FXF_WRITE = 0x02,
  SSH_FXF_APPEND = 0x04,
  SSH_FXF_CREAT = 0x08,
  SSH_FXF_TRUNC = 0x10,
  SSH_FXF_EXCL = 0x20,
};

// Attribute flags.
enum : uint32_t {
  SSH_FILEXFER_ATTR_SIZE = 0x01,
  SSH_FILEXFER_ATTR_UIDGID = 0x02,
  SSH_FILEXFER_ATTR_PERMISSIONS = 0x04,
  SSH_FILEXFER_ATTR_ACMODTIME = 0x08,
  SSH_FILEXFER_ATTR_EXTENDED = 0x80000000,
};

// Limits on what a client may send.
inline constexpr uint32_t kMaxPacket = 256 * 1024 + 1024;  // a 256 KiB write plus its header
inline constexpr uint32_t kMaxName = 4096;
inline constexpr uint32_t kMaxReadLength = 256 * 1024;
inline constexpr uint32_t kMaxExtendedAttrs = 64;

struct Attrs {
  uint32_t flags = 0;
  uint64_t size = 0;
  uint32_t uid = 0, gid = 0;
  uint32_t permissions = 0;
  uint32_t atime = 0, mtime = 0;
};

// Reads fields from one packet body; every read is checked against the end,
// and a failed read poisons the reader so callers can check once at the end.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool ok() const { return ok_; }
  bool AtEnd() const { return ok_ && pos_ == data_.size(); }
  std::size_t remaining() const { return ok_ ? data_.size() - pos_ : 0; }

  uint8_t U8() {
    if (!Need(1)) return 0;
    return static_cast<uint8_t>(data_[pos_++]);
  }
  uint32_t U32() {
    if (!Need(4)) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
    pos_ += 4;
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  }
  uint64_t U64() {
    uint64_t hi = U32();
    return hi << 32 | U32();
  }
  // A length-prefixed string of at most `max` bytes, as a view into the packet.
  std::string_view String(uint32_t max = kMaxName) {
    uint32_t n = U32();
    if (!ok_ || n > max || !Need(n)) {
      ok_ = false;
      return {};
    }
    std::string_view s = data_.substr(pos_, n);
    pos_ += n;
    return s;
  }
  Attrs ReadAttrs() {
    Attrs a;
    a.flags = U32();
    if (a.flags & SSH_FILEXFER_ATTR_SIZE) a.size = U64();
    if (a.flags & SSH_FILEXFER_ATTR_UIDGID) {
      a.uid = U32();
      a.gid = U32();
    }
    if (a.flags & SSH_FILEXFER_ATTR_PERMISSIONS) a.permissions = U32();
    if (a.flags & SSH_FILEXFER_ATTR_ACMODTIME) {
      a.atime = U32();
      a.mtime = U32();
    }
    if (a.flags & SSH_FILEXFER_ATTR_EXTENDED) {
      uint32_t count = U32();
      if (count > kMaxExtendedAttrs) ok_ = false;
      for (uint32_t i = 0; ok_ && i < count; ++i) {
        String(kMaxName);
        String(kMaxName);
      }
    }
    return a;
  }

 private:
  bool Need(std::size_t n) {
    if (!ok_ || data_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// A byte buffer that can grow without zero-filling, so file data can be read
// straight into a reply.
class OutBuf {
 public:
  OutBuf() = default;
  OutBuf(OutBuf&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)) {}
  OutBuf& operator=(OutBuf&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
    return *this;
  }
  ~OutBuf() { std::free(data_); }

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  // Adds n bytes of unspecified content and returns where they start.
  char* Extend(std::size_t n) {
    if (size_ + n > cap_) Reserve(std::max(size_ + n, cap_ * 2));
    char* p = data_ + size_;
    size_ += n;
    return p;
  }
  void Shrink(std::size_t size) { size_ = size; }
  void append(const char* p, std::size_t n) {
    if (n) std::memcpy(Extend(n), p, n);
  }
  void append(std::string_view s) { append(s.data(), s.size()); }
  void push_back(char c) { *Extend(1) = c; }
  // Gives memory back after a burst (a large listing or many reads).
  void Trim(std::size_t keep) {
    if (size_ == 0 && cap_ > keep) {
      std::free(data_);
      data_ = nullptr;
      cap_ = 0;
    }
  }

 private:
  void Reserve(std::size_t cap) {
    char* p = static_cast<char*>(std::realloc(data_, cap));
    if (p == nullptr) std::abort();
    data_ = p;
    cap_ = cap;
  }
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

// Appends one reply packet to an output buffer: Begin() reserves the length,
// End() fills it in.
class Writer {
 public:
  explicit Writer(OutBuf& out) : out_(out) {}

  void Begin(uint8_t type) {
    start_ = out_.size();
    U32(0);
    U8(type);
  }
  void End() {
    uint32_t len = static_cast<uint32_t>(out_.size() - start_ - 4);
    unsigned char* p = reinterpret_cast<unsigned char*>(out_.data() + start_);
    p[0] = static_cast<unsigned char>(len >> 24);
    p[1] = static_cast<unsigned char>(len >> 16);
    p[2] = static_cast<unsigned char>(len >> 8);
    p[3] = static_cast<unsigned char>(len);
  }
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U32(uint32_t v) {
    char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                 static_cast<char>(v >> 8), static_cast<char>(v)};
    out_.append(b, 4);
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v >> 32));
    U32(static_cast<uint32_t>(v));
  }
  void String(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    out_.append(s);
  }
  void WriteAttrs(const Attrs& a) {
    U32(a.flags);
    if (a.flags & SSH_FILEXFER_ATTR_SIZE) U64(a.size);
    if (a.flags & SSH_FILEXFER_ATTR_UIDGID) {
      U32(a.uid);
      U32(a.gid);
    }
    if (a.flags & SSH_FILEXFER_ATTR_PERMISSIONS) U32(a.permissions);
    if (a.flags & SSH_FILEXFER_ATTR_ACMODTIME) {
      U32(a.atime);
      U32(a.mtime);
    }
  }
  OutBuf& buffer() { return out_; }

 private:
  OutBuf& out_;
  std::size_t start_ = 0;
};

}  // namespace varuzozor::sftpd
