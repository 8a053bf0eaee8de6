/*
 * Parses a command's flags straight into variables the caller owns. String and Bool store a
 * pointer to the variable and a text copy of its current value; Parse finds each flag by name,
 * writes through the pointer and leaves the remaining arguments in rest_. PrintUsage shows the
 * saved copies, so defaults must be set before registration, and stay correct after Parse has
 * changed the variables.
 */
#include "cmd/flags.h"

#include <algorithm>

#include "base/json.h"

namespace varuzozor::cmd {

void FlagSet::String(std::string* target, std::string name, std::string usage) {
  flags_.push_back(Flag{std::move(name), std::move(usage), false, target, nullptr, *target});
}

void FlagSet::Bool(bool* target, std::string name, std::string usage) {
  flags_.push_back(
      Flag{std::move(name), std::move(usage), true, nullptr, target, *target ? "true" : "false"});
}

// The first match wins if a name was registered twice. The pointer goes into flags_, so
// registering another flag may invalidate it.
FlagSet::Flag* FlagSet::Find(std::string_view name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void FlagSet::PrintUsage(std::ostream& os) const {
  os << "Usage of " << name_ << ":\n";
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    os << "  -" << f->name;
    if (!f->is_bool) os << " string";
    os << "\n    \t" << f->usage;
    if (f->is_bool) {
      if (f->default_text == "true") os << " (default true)";
    } else if (!f->default_text.empty()) {
      os << " (default " << base::Quote(f->default_text) << ")";
    }
    os << "\n";
  }
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& out,
                                std::ostream& err) {
  // Nothing is rolled back: {"-quiet", "-nope"} fails with the boolean already set.
  auto fail = [&](const std::string& msg) {
    err << msg << "\n";
    PrintUsage(err);
    return Outcome::kError;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" counts as a plain argument and ends the flags too.
    if (a.size() < 2 || a[0] != '-') break;
    std::string_view body = std::string_view(a).substr(1);
    if (body[0] == '-') {
      body.remove_prefix(1);
      if (body.empty()) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + a);
    std::string_view name = body;
    std::optional<std::string> value;
    // Splits at the first "=", so "-config=a=b" yields "a=b". "-config=" yields an empty value,
    // which is different from having none.
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
    }
    Flag* f = Find(name);
    // Looked up before the help names, so a command may define its own "h".
    if (f == nullptr) {
      if (name == "h" || name == "help") {
        PrintUsage(out);
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (f->is_bool) {
      if (!value || *value == "true" || *value == "1" || *value == "t" || *value == "T" ||
          *value == "TRUE" || *value == "True") {
        *f->flag = true;
      } else if (*value == "false" || *value == "0" || *value == "f" || *value == "F" ||
                 *value == "FALSE" || *value == "False") {
        *f->flag = false;
      } else {
        return fail("invalid boolean value " + base::Quote(*value) + " for -" +
                    std::string(name) + ": parse error");
      }
      continue;
    }
    if (!value) {
      // The next argument is taken whatever it looks like: {"-config", "-quiet"} stores "-quiet"
      // as the value.
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[++i];
    }
    *f->str = *value;
  }
  // Here i is the first unused argument, already past a "--". After help or an error rest_ is left
  // as it was.
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return Outcome::kOk;
}

}  // namespace varuzozor::cmd
