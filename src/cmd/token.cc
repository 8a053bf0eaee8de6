// token: makes, lists and revokes API tokens in the configuration file
// itself. A running service notices the changed file within about half a
// second, so it needs no connection to one.
#include <time.h>

#include <algorithm>
#include <cstdio>

#include "base/json.h"
#include "cmd/commands.h"
#include "cmd/flags.h"
#include "config/config.h"
#include "core/admin_model.h"

namespace varuzozor::cmd {

using base::Error;

namespace {

constexpr std::string_view kUsage = "usage: tarnwickd token create|list|revoke [-config file] ...";
constexpr std::string_view kRevokeUsage = "usage: tarnwickd token revoke [-config file] <id>";

// "2024-03-07 09:05" in the machine's local time.
std::string LocalMinute(const base::Timestamp& t) {
  time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t.time));
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) return "?";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

// Pads `s` on the right to `width` characters (counting UTF-8 code points,
// so that labels in other scripts line up too).
std::string Pad(std::string s, std::size_t width) {
  std::size_t chars = 0;
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
  if (chars < width) s.append(width - chars, ' ');
  return s;
}

std::string Row(const std::string& id, const std::string& scope, const std::string& created,
                const std::string& used, const std::string& label) {
  return Pad(id, 10) + " " + Pad(scope, 6) + " " + Pad(created, 20) + " " + Pad(used, 20) + " " +
         label + "\n";
}

}  // namespace

Outcome Token(const std::vector<std::string>& args, Io io) {
  if (args.empty()) return {Error(std::string(kUsage))};
  const std::string& sub = args[0];
  std::string path = config::DefaultFile();
  std::string label;
  std::string scope = "read";
  FlagSet fs("token " + sub);
  fs.String(&path, "config", "configuration file");
  if (sub == "create") {
    fs.String(&label, "label", "what the token is for (required)");
    fs.String(&scope, "scope",
              "read (GET only), full, or central (lets another server take its settings from "
              "this one)");
  }
  // Help and flag problems both go to standard error.
  switch (fs.Parse(std::vector<std::string>(args.begin() + 1, args.end()), io.err, io.err)) {
    case FlagSet::Outcome::kOk: break;
    case FlagSet::Outcome::kHelp: return {{}, 0};
    case FlagSet::Outcome::kError: return {{}, 2};
  }

  // Loaded before the subcommand is judged: a misspelt one with a missing
  // file reports the file.
  auto loaded = config::Load(path);
  if (!loaded.ok()) return {loaded.status()};
  config::Config c = std::move(loaded).value();

  if (sub == "list") {
    if (c.tokens.empty()) {
      io.out << "No API tokens.\n";
      return {};
    }
    io.out << Row("ID", "SCOPE", "CREATED", "LAST USED", "LABEL");
    for (const config::TokenConfig& t : c.tokens) {
      io.out << Row(t.id, t.scope, LocalMinute(t.created),
                    t.last_used ? LocalMinute(*t.last_used) : "never", t.label);
    }
    return {};
  }

  if (sub == "create") {
    auto made = core::NewToken(label, scope);
    if (!made.ok()) {
      std::string_view m = made.status().message();
      constexpr std::string_view kPrefix = "invalid configuration";
      if (m.starts_with(kPrefix)) m.remove_prefix(kPrefix.size());
      if (m.starts_with(": ")) m.remove_prefix(2);
      return {Error(std::string(m))};
    }
    c.tokens.push_back(made->stored);
    if (base::Status s = c.Validate(); !s.ok()) return {s};
    if (base::Status s = c.Save(path); !s.ok()) return {s};
    const config::TokenConfig& t = made->stored;
    io.out << "Token " << t.id << " (" << t.label << ", " << t.scope
           << ") created. Copy it now, it is not shown again:\n\n"
           << made->token << "\n\n";
    return {};
  }

  if (sub == "revoke") {
    if (fs.Args().size() != 1) return {Error(std::string(kRevokeUsage))};
    const std::string& id = fs.Args()[0];
    auto before = c.tokens.size();
    std::erase_if(c.tokens, [&](const config::TokenConfig& t) { return t.id == id; });
    if (c.tokens.size() == before) {
      return {Error("no token with id " + base::Quote(id) + "; see: tarnwickd token list")};
    }
    if (base::Status s = c.Save(path); !s.ok()) return {s};
    io.out << "Revoked. A server that is running stops accepting it on its next request.\n";
    return {};
  }

  return {Error("unknown token command " + base::Quote(sub) + ": use create, list or revoke")};
}

}  // namespace varuzozor::cmd
