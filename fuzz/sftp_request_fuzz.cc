// The SFTP request server on a real confined file system: packet framing,
// request decoding and every handler, with the replies and the JSON events
// checked for well-formedness.
//
// Input: one byte of account settings (permissions, upload limit), then the
// byte stream a client sends after the SFTP subsystem starts (an init packet
// is put in front). A 12-byte string "HH<k>..." in a request is replaced by
// the k-th handle the server has handed out, so that the fuzzer can reach
// the handle-based requests despite the random handle key.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "fuzz_util.h"
#include "logbuf/console.h"
#include "sftpd/request_server.h"
#include "sftpd/wire.h"
#include "vfs/vfs.h"

namespace vz = varuzozor;
using vz::fuzz::Check;

namespace {

std::string g_dir;   // holds only "home"
std::string g_home;  // the account's home

// Every event must be one JSON object on one line.
class CheckingSink : public vz::logbuf::Sink {
 public:
  void Write(std::string_view line) override {
    Check(!line.empty() && line.back() == '\n', "event line without its line feed", line);
    std::string_view body = line.substr(0, line.size() - 1);
    Check(body.find('\n') == std::string_view::npos, "event spans lines", line);
    auto v = vz::base::ParseJson(body);
    Check(v.ok() && v->is_object(), "event is not a JSON object", line);
  }
};

uint32_t U32At(std::string_view s, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Checks the framing of the replies in out[from:] and collects new handles.
void CheckReplies(std::string_view out, std::vector<std::string>& handles) {
  std::size_t at = 0;
  while (at < out.size()) {
    Check(out.size() - at >= 9, "truncated reply header", out.substr(at));
    uint32_t len = U32At(out, at);
    Check(len >= 5 && len <= out.size() - at - 4, "reply length out of bounds", out.substr(at));
    uint8_t type = static_cast<uint8_t>(out[at + 4]);
    Check(type == vz::sftpd::SSH_FXP_VERSION ||
              (type >= vz::sftpd::SSH_FXP_STATUS && type <= vz::sftpd::SSH_FXP_ATTRS) ||
              type == vz::sftpd::SSH_FXP_EXTENDED_REPLY,
          "unknown reply type", out.substr(at));
    if (type == vz::sftpd::SSH_FXP_HANDLE) {
      constexpr uint32_t kLen = vz::sftpd::kHandleLength;
      Check(len == 1 + 4 + 4 + kLen && U32At(out, at + 9) == kLen, "malformed handle reply",
            out.substr(at));
      if (handles.size() < 64) handles.emplace_back(out.substr(at + 13, kLen));
    }
    at += 4 + len;
  }
}

// Replaces each 12-byte string "HH<k>...." in the body with handle k; the
// packet's length grows by what the handle is longer.
void SubstituteHandles(std::string& packet, const std::vector<std::string>& handles) {
  if (handles.empty() || packet.size() < 4) return;
  static constexpr char kMark[] = {0, 0, 0, 12, 'H', 'H'};
  uint32_t grown = 0;
  for (std::size_t at = 4; at + 4 + 12 <= packet.size(); ++at) {
    if (std::memcmp(packet.data() + at, kMark, sizeof kMark) != 0) continue;
    const std::string& h = handles[static_cast<unsigned char>(packet[at + 6]) % handles.size()];
    const auto n = static_cast<uint32_t>(h.size());
    const char prefix[] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                           static_cast<char>(n >> 8), static_cast<char>(n)};
    packet.replace(at, 4 + 12, std::string(prefix, 4) + h);
    grown += n - 12;
    at += 4 + n - 1;
  }
  uint32_t len = U32At(packet, 0) + grown;
  for (int i = 0; i < 4; ++i) packet[i] = static_cast<char>(len >> (24 - 8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = vz::fuzz::PrivateWorkDir("sftp", 256 << 20);
  g_home = g_dir + "/home";
  Check(mkdir(g_home.c_str(), 0755) == 0, "mkdir home");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return -1;
  uint8_t setup = data[0];
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  vz::vfs::Perms perms{.Read = (setup & 1) != 0,
                       .Write = (setup & 2) != 0,
                       .Delete = (setup & 4) != 0,
                       .List = (setup & 8) != 0};
  static const int64_t kLimits[] = {0, 10, 4096, 1 << 20};
  auto home = vz::vfs::OpenHome(g_dir, "home");
  Check(home.ok(), "OpenHome");
  vz::base::Logger log(vz::logbuf::NewJsonHandler(std::make_shared<CheckingSink>()));
  auto fs = vz::vfs::New(std::move(*home), perms,
                         log.With({{"proto", "sftp"}, {"remote", "192.0.2.1"}, {"user", "u"}}));
  fs->SetMaxFileSize(kLimits[(setup >> 4) & 3]);
  {
    vz::sftpd::RequestServer rs(fs, log);
    vz::sftpd::OutBuf out;
    std::vector<std::string> handles;
    static const char kInit[] = {0, 0, 0, 5, vz::sftpd::SSH_FXP_INIT, 0, 0, 0, 3};
    std::string pending(kInit, sizeof kInit);
    std::size_t at = 0;
    // Feed the stream a packet at a time, as the channel would after a read.
    while (true) {
      auto used = rs.Serve(pending, out);
      if (!used.ok()) break;  // a framing error closes the channel
      Check(*used <= pending.size(), "Serve used more than it was given");
      pending.erase(0, *used);
      CheckReplies(std::string_view(out.data(), out.size()), handles);
      out.clear();
      if (at + 4 > stream.size()) break;
      uint32_t len = U32At(stream, at);
      std::size_t take = std::min<std::size_t>(std::size_t{4} + len, stream.size() - at);
      std::string packet(stream.substr(at, take));
      at += take;
      SubstituteHandles(packet, handles);
      pending += packet;
    }
    rs.End(vz::base::Error("the channel ended"));
  }
  (void)fs->Close();
  fs.reset();
  Check(vz::fuzz::ListNames(g_dir) == "home\n", "something appeared beside the home folder");
  vz::fuzz::EmptyFolder(g_home);
  return 0;
}
