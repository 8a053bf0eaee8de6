// E-mail notices: selected events are collected for 30 seconds from the
// first one and sent as one plain-text digest over SMTP (STARTTLS, TLS from
// the start, or, when asked for, in clear; AUTH PLAIN when a user is set).
//
// Owns: the Mailer (at most one mail thread with a queue of 256 entries for
// the current settings), the digest and header formatting, and sending.
// Uses: base, config (EmailConfig), logbuf (Entry), libcurl through
// hooks/curl.h.
//
// Thread safety: every operation may be called from any thread. Deliver runs
// inside the event buffer's lock: it takes the mailer's reader lock, only
// queues, and counts what does not fit. Configure and Close never log and
// never wait while they hold the lock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/status.h"
#include "config/config.h"
#include "hooks/shared_entry.h"

namespace varuzozor::hooks {

// What tests change; the program uses the defaults.
struct MailerOptions {
  std::chrono::milliseconds window{30000};        // from the first event to the send
  std::chrono::milliseconds send_timeout{30000};  // the whole SMTP exchange
  std::chrono::milliseconds connect_timeout{15000};
  std::string ca_file;  // trusted roots instead of the system's
};

struct Digest {
  std::string subject;
  std::string body;
};

// At most this many entries of a batch are listed; the others are counted.
inline constexpr std::size_t kDigestListed = 100;
// The subject and body of a digest, for the computer named `host`: `listed`
// (the first entries of the batch, at most kDigestListed), `more` entries of
// the batch beyond them, and `dropped` entries that did not fit in the queue.
Digest MakeDigest(std::string_view host, const std::vector<logbuf::Entry>& listed, uint64_t more,
                  uint64_t dropped);
// CR and LF become spaces; more than 200 bytes are cut to 200 and "…".
std::string CleanLine(std::string_view text);
// CleanLine, then an RFC 2047 "Q" encoded word (utf-8) unless the text is
// printable ASCII.
std::string MimeHeader(std::string_view text);
// Whether two settings send the same mail to the same people for the same events.
bool SameMail(const config::EmailConfig& a, const config::EmailConfig& b);

struct MailAddress {
  std::string name;  // display name, may be empty
  std::string addr;  // local@domain
};
// One RFC 5322 address, with an optional display name.
base::Result<MailAddress> ParseAddress(std::string_view text);
// `"Name" <addr>` (the name quoted or encoded as needed), or `<addr>`.
std::string FormatAddress(const MailAddress& a);
// The RFC 1123 date with a numeric zone, in local time.
std::string MailDate(std::chrono::system_clock::time_point t);

namespace internal {
class CurlTransfer;
// The message as sent: the headers (the subject on one line, encoded when it
// is not printable ASCII), a blank line and the body.
std::string MessageText(const MailAddress& from, const std::vector<MailAddress>& to,
                        const Digest& digest, std::chrono::system_clock::time_point date);
// Sends one message; `transfer` is aborted from outside to stop it.
base::Status SmtpSend(CurlTransfer& transfer, const config::EmailConfig& cfg, const Digest& digest,
                      const MailerOptions& options);
}  // namespace internal

class Mailer {
 public:
  // `host` is this computer's name, shown in every subject.
  Mailer(std::string host, base::Logger log, MailerOptions options = {});
  // Closes without waiting.
  ~Mailer();
  Mailer(const Mailer&) = delete;
  Mailer& operator=(const Mailer&) = delete;

  // Starts, keeps, replaces or stops the mail thread for these settings
  // (none or disabled: no mail). Nothing after Close.
  void Configure(const std::optional<config::EmailConfig>& cfg) VZ_EXCLUDES(mu_);
  // Offers the entry to the mail thread, without waiting.
  void Deliver(SharedEntry& entry) VZ_EXCLUDES(mu_);
  void Deliver(const logbuf::Entry& entry);
  // Events a full queue could not take since the mailer was made; never reset.
  uint64_t Dropped() const { return dropped_total_.load(std::memory_order_relaxed); }
  // Sends what is collected within `limit`, then stops.
  void Close(std::chrono::milliseconds limit) VZ_EXCLUDES(mu_);

  class Worker;

 private:
  const std::string host_;
  const base::Logger log_;
  const MailerOptions options_;
  // Counted by the mail threads through their const view of the mailer.
  mutable std::atomic<uint64_t> dropped_total_{0};
  mutable base::SharedMutex mu_;
  std::shared_ptr<Worker> w_ VZ_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<Worker>> retired_ VZ_GUARDED_BY(mu_);
  bool closed_ VZ_GUARDED_BY(mu_) = false;
};

// This computer's host name, or "quellane" when it has none.
std::string MailHostName();

}  // namespace varuzozor::hooks
