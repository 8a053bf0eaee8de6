// Command-line flags: a dash and a name, then the value as the next argument
// or after "="; a boolean by its name alone. Parsing stops at the first
// argument that is not a flag, or after "--".
//
// Uses: base. Thread safety: a FlagSet belongs to one command invocation.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace varuzozor::cmd {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // The pointers must outlive Parse; they hold the defaults on entry.
  void String(std::string* target, std::string name, std::string usage);
  void Bool(bool* target, std::string name, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // Parses args. On kHelp the flag list went to `out`; on kError the parser's
  // message and the flag list went to `err`.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of <name>:" and every flag with its description and default.
  void PrintUsage(std::ostream& os) const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    bool is_bool;
    std::string* str;
    bool* flag;
    std::string default_text;
  };
  Flag* Find(std::string_view name);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace varuzozor::cmd
