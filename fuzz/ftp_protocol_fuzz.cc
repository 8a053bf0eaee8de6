// The FTP engine's argument parsers and reply formats: PORT and EPRT
// addresses, OPTS MLST facts, MDTM/MFMT times, the LIST operand, path
// cleaning and reply framing. Every parser's accepted result must format
// back to something it accepts again with the same meaning.
#include <arpa/inet.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "ftpd/engine/protocol.h"
#include "fuzz_util.h"
#include "vfs/path.h"

namespace vz = varuzozor;
namespace engine = vz::ftpd::engine;
using vz::fuzz::Check;

namespace {

// Runs one input through the protocol helpers in turn, with no stored expected output: the checks
// rebuild text from a result and parse it again, or test the output's shape. The entry point at
// the end passes the entire input to PortArgs, Facts, Times and ListOperand, splits it at the
// first tab for Paths, and derives a reply code from its first two bytes for Replies. Input that
// the PORT, EPRT or time parser refuses skips that parser's checks. The helpers share no state, so
// their order does not matter.
void PortArgs(std::string_view arg) {
  if (auto hp = engine::ParsePortArg(arg)) {
    unsigned char b[4];
    Check(inet_pton(AF_INET, hp->host.c_str(), b) == 1, "PORT gave a host that is no IPv4 address",
          arg);
    // Rebuilt from the address bytes, not the input text, with the port as high and low byte: 5001
    // becomes "19,137".
    std::string again = std::to_string(b[0]) + "," + std::to_string(b[1]) + "," +
                        std::to_string(b[2]) + "," + std::to_string(b[3]) + "," +
                        std::to_string(hp->port >> 8) + "," + std::to_string(hp->port & 0xff);
    auto hp2 = engine::ParsePortArg(again);
    Check(hp2 && hp2->host == hp->host && hp2->port == hp->port, "PORT does not round-trip", arg);
    std::string pasv = engine::FormatPasv(hp->host, hp->port);
    Check(pasv == "(" + again + ")", "FormatPasv differs from the PORT form", arg);
  }
  if (auto hp = engine::ParseEprtArg(arg)) {
    unsigned char b[16];
    bool v4 = inet_pton(AF_INET, hp->host.c_str(), b) == 1;
    bool v6 = inet_pton(AF_INET6, hp->host.c_str(), b) == 1;
    Check(v4 || v6, "EPRT gave a host that is no address", arg);
    Check(hp->port != 0, "EPRT accepted port 0", arg);
    std::string again =
        std::string("|") + (v4 ? "1" : "2") + "|" + hp->host + "|" + std::to_string(hp->port) + "|";
    auto hp2 = engine::ParseEprtArg(again);
    Check(hp2 && hp2->host == hp->host && hp2->port == hp->port, "EPRT does not round-trip", arg);
  }
}

void Facts(std::string_view arg) {
  engine::Facts f;
  std::string on = engine::SetFacts(f, arg);
  engine::Facts g;
  // A fresh Facts given the first reply as its argument must produce that same reply.
  Check(engine::SetFacts(g, on) == on, "OPTS MLST reply does not set the same facts", arg);
  Check(f.type == g.type && f.size == g.size && f.modify == g.modify && f.unix_mode == g.unix_mode,
        "OPTS MLST facts differ", arg);
  std::string feat = engine::FeatFacts(f);
  Check(feat.find('\r') == std::string::npos && feat.find('\n') == std::string::npos,
        "FEAT facts span lines", arg);
}

void Times(std::string_view arg) {
  auto t = engine::ParseTime14(arg);
  if (!t) return;
  // Longer arguments are not compared, since the output has just 14 digits, nor are those with
  // second 60, which need not come back as the same digits.
  if (arg.size() == 14 && arg.substr(12, 2) != "60") {
    Check(engine::FormatTime14(*t) == arg, "a 14-digit time does not format back", arg);
  }
}

// A clean absolute path: "/" or "/a/b", no empty, "." or ".." element, no backslash.
void CheckClean(std::string_view p, std::string_view input) {
  Check(!p.empty() && p.front() == '/', "clean path is not absolute", input);
  if (p == "/") return;
  Check(p.back() != '/', "clean path ends with a slash", input);
  Check(p.find('\\') == std::string_view::npos, "clean path holds a backslash", input);
  std::size_t start = 1;
  // For "/a/b" the elements start at 1 and 3, then start becomes 5 and passes the size of 4. A
  // double slash shows up as an empty element.
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view e = p.substr(start, end - start);
    Check(!e.empty() && e != "." && e != "..", "clean path has an empty, . or .. element", input);
    start = end + 1;
  }
}

void Paths(std::string_view cwd_arg, std::string_view arg, std::string_view input) {
  // The folder is cleaned first, so the argument is resolved against a clean absolute path.
  std::string cwd = engine::CleanPath("/", cwd_arg);
  CheckClean(cwd, input);
  std::string p = engine::CleanPath(cwd, arg);
  CheckClean(p, input);
  Check(engine::CleanPath("/", p) == p && engine::CleanPath(cwd, p) == p,
        "cleaning a clean path changes it", input);
  // The file system below resolves it to the same place or refuses it.
  auto local = vz::vfs::LocalPath(p);
  if (local) {
    // The local form is relative: "/" must become "." and "/a/b" must become "a/b".
    Check(*local == (p == "/" ? "." : p.substr(1)), "the file system reads a clean path otherwise",
          input);
  }
  std::string_view base = engine::BaseName(p);
  Check(base.find('/') == std::string_view::npos, "BaseName holds a slash", input);
  std::string q = engine::QuotePath(p);
  // The size test stops a single quote character from passing as both the opening and the closing
  // one.
  Check(q.size() >= 2 && q.front() == '"' && q.back() == '"', "QuotePath is not quoted", input);
  std::string inner = q.substr(1, q.size() - 2);
  std::string undoubled;
  // Each doubled quote collapses to one, so an inner a""b gives back a"b.
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '"') {
      Check(i + 1 < inner.size() && inner[i + 1] == '"', "a lone quote inside QuotePath", input);
      ++i;
    }
    undoubled.push_back(inner[i]);
  }
  Check(undoubled == p, "QuotePath loses the path", input);
}

void Replies(int code, std::string_view text) {
  std::string r = engine::FormatReply(code, text);
  std::string c = std::to_string(code);
  // Six is the shortest reply: three digits, a space and CRLF.
  Check(r.size() >= 6 && r.substr(r.size() - 2) == "\r\n", "reply does not end with CRLF", text);
  std::size_t at = 0;
  bool first = true;
  while (at < r.size()) {
    std::size_t nl = r.find("\r\n", at);
    Check(nl != std::string::npos, "reply line without CRLF", text);
    std::string_view line = std::string_view(r).substr(at, nl - at);
    Check(line.find_first_of("\r\n") == std::string_view::npos, "CR or LF inside a reply line",
          text);
    bool last = nl + 2 == r.size();
    if (first || last) {
      Check(line.size() >= 4 && line.substr(0, 3) == c, "reply line without its code", text);
      // A single-line reply is both first and last, and last decides, so it needs the space.
      Check(line[3] == (last ? ' ' : '-'), "wrong separator after the code", text);
    } else {
      // A middle line must not look like the end of the reply.
      Check(!(line.size() >= 4 && line.substr(0, 3) == c && line[3] == ' '),
            "a middle line ends the reply early", text);
      Check(line.empty() || !std::isdigit(static_cast<unsigned char>(line[0])),
            "a middle line starts with a digit", text);
    }
    first = false;
    at = nl + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size > 8192) return -1;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  PortArgs(in);
  Facts(in);
  Times(in);
  std::string_view operand = engine::ListOperand(in);
  Check(in.ends_with(operand), "the LIST operand is not the end of the argument", in);
  // A tab splits the input into a current folder and an argument.
  std::size_t tab = in.find('\t');
  if (tab == std::string_view::npos) {
    Paths("/", in, in);
  } else {
    Paths(in.substr(0, tab), in.substr(tab + 1), in);
  }
  // Codes run from 100 to 559, and empty input gives 100. Bytes 7 and 61 give 100 + 200 + 1 = 301.
  Replies(100 + (size > 0 ? data[0] % 5 : 0) * 100 + (size > 1 ? data[1] % 60 : 0), in);
  return 0;
}
