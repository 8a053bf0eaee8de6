// Addresses, the message and the SMTP exchange of an e-mail notice.
#include <time.h>

#include <cctype>
#include <cstring>

#include "hooks/curl.h"
#include "hooks/mail.h"

namespace varuzozor::hooks {

namespace {

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

bool IsAtext(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr || static_cast<unsigned char>(c) >= 0x80;
}

bool DotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      if (s[i + 1] == '.') return false;
    } else if (!IsAtext(s[i])) {
      return false;
    }
  }
  return true;
}

// The content of a quoted string, or nothing when `s` is not one.
std::optional<std::string> Unquote(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '\\') {
      if (++i + 1 >= s.size()) return std::nullopt;
      c = s[i];
    } else if (c == '"') {
      return std::nullopt;
    }
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    out += static_cast<char>(c);
  }
  return out;
}

bool AddrSpec(std::string_view s) {
  auto at = s.rfind('@');
  if (at == std::string_view::npos) return false;
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  if (!DotAtom(local) && !Unquote(local)) return false;
  if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
    for (char c : domain.substr(1, domain.size() - 2)) {
      if (c == '[' || c == ']' || c == '\\' || static_cast<unsigned char>(c) <= 0x20) return false;
    }
    return true;
  }
  return DotAtom(domain);
}

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string Pad(long v, int width) {
  std::string s = std::to_string(v);
  while (static_cast<int>(s.size()) < width) s = "0" + s;
  return s;
}

bool IsLocalHost(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

struct Reader {
  const std::string* data;
  std::size_t pos = 0;
  static size_t Read(char* buf, size_t size, size_t n, void* self) {
    auto* r = static_cast<Reader*>(self);
    std::size_t len = std::min(size * n, r->data->size() - r->pos);
    std::memcpy(buf, r->data->data() + r->pos, len);
    r->pos += len;
    return len;
  }
};

}  // namespace

base::Result<MailAddress> ParseAddress(std::string_view text) {
  std::string s = Trim(text);
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
      return base::Error("mail: control character in address");
    }
  }
  MailAddress a;
  if (!s.empty() && s.back() == '>') {
    auto lt = s.rfind('<');
    if (lt == std::string::npos) return base::Error("mail: missing '<' in address");
    std::string name = Trim(std::string_view(s).substr(0, lt));
    a.addr = s.substr(lt + 1, s.size() - lt - 2);
    if (!name.empty()) {
      if (auto q = Unquote(name)) {
        a.name = *q;
      } else {
        for (char c : name) {
          if (c != ' ' && c != '.' && !IsAtext(c)) {
            return base::Error("mail: invalid display name " + name);
          }
        }
        a.name = name;
      }
    }
  } else {
    a.addr = s;
  }
  if (!AddrSpec(a.addr)) return base::Error("mail: invalid address " + a.addr);
  return a;
}

std::string FormatAddress(const MailAddress& a) {
  if (a.name.empty()) return "<" + a.addr + ">";
  bool ascii = true;
  for (char c : a.name) {
    if (c < 0x20 || c > 0x7e) ascii = false;
  }
  if (!ascii) return MimeHeader(a.name) + " <" + a.addr + ">";
  std::string q = "\"";
  for (char c : a.name) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\" <" + a.addr + ">";
}

std::string MailDate(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  tm lt{};
  localtime_r(&secs, &lt);
  long off = lt.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return std::string(kDays[lt.tm_wday]) + ", " + Pad(lt.tm_mday, 2) + " " + kMonths[lt.tm_mon] +
         " " + Pad(lt.tm_year + 1900, 4) + " " + Pad(lt.tm_hour, 2) + ":" + Pad(lt.tm_min, 2) +
         ":" + Pad(lt.tm_sec, 2) + " " + sign + Pad(off / 60, 2) + Pad(off % 60, 2);
}

namespace internal {

std::string MessageText(const MailAddress& from, const std::vector<MailAddress>& to,
                        const Digest& digest, std::chrono::system_clock::time_point date) {
  std::string msg = "From: " + FormatAddress(from) + "\r\nTo: ";
  for (std::size_t i = 0; i < to.size(); ++i) msg += (i ? ", " : "") + to[i].addr;
  msg += "\r\nSubject: " + MimeHeader(digest.subject) + "\r\n";
  msg += "Date: " + MailDate(date) + "\r\n";
  msg += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n";
  msg += digest.body;
  return msg;
}

base::Status SmtpSend(CurlTransfer& transfer, const config::EmailConfig& cfg, const Digest& digest,
                      const MailerOptions& options) {
  const std::string& sec = cfg.security;
  bool implicit_tls = sec == "tls";
  bool clear = sec == "none";
  int64_t port = cfg.port != 0 ? cfg.port : implicit_tls ? 465 : clear ? 25 : 587;
  std::string host = cfg.host.find(':') != std::string::npos ? "[" + cfg.host + "]" : cfg.host;
  // The path names us in EHLO.
  std::string url = std::string(implicit_tls ? "smtps://" : "smtp://") + host + ":" +
                    std::to_string(port) + "/localhost";
  if (!cfg.username.empty() && clear && !IsLocalHost(cfg.host)) {
    return base::Error("unencrypted connection");
  }
  auto from = ParseAddress(cfg.from);
  if (!from.ok()) return from.status();
  std::vector<MailAddress> to;
  for (const std::string& t : cfg.to) {
    auto a = ParseAddress(t);
    if (!a.ok()) return a.status();
    to.push_back(*a);
  }

  std::string msg = MessageText(*from, to, digest, std::chrono::system_clock::now());

  CURL* c = transfer.easy();
  CurlList rcpt;
  for (const MailAddress& a : to) {
    if (!rcpt.Append("<" + a.addr + ">")) return base::Error("mail: out of memory");
  }
  std::string mail_from = "<" + from->addr + ">";
  Reader reader{&msg};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(clear ? CURLUSESSL_NONE : CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.send_timeout.count()));
  // One connection per digest, ended with QUIT.
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  if (!cfg.username.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, cfg.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, cfg.password.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  }
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &Reader::Read);
  curl_easy_setopt(c, CURLOPT_READDATA, &reader);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(msg.size()));
  CurlTransfer::Outcome out = transfer.Perform();
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, nullptr);
  if (out.aborted) return base::Error("stopped");
  if (out.code == CURLE_OK) return {};
  if (out.code == CURLE_USE_SSL_FAILED) {
    return base::Error(
        "the server does not offer STARTTLS; use security \"none\" only on a network you trust");
  }
  return base::Error(out.error);
}

}  // namespace internal

}  // namespace varuzozor::hooks
