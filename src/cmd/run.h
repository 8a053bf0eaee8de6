// The run command's flags, apart from the program they start, so that they
// can be checked without starting anything.
//
// Uses: base, config. Thread safety: one invocation at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cmd/commands.h"

namespace varuzozor::cmd {

struct RunFlags {
  std::string config;
  std::string log = "json";
  std::string node;
};

// Parses the flags of run into `flags`. The configuration file defaults to
// DefaultFile and the node name to the environment variable QL_NODE. Gives
// the outcome to end with when parsing ended the command (help, a bad flag).
std::optional<Outcome> ParseRunFlags(const std::vector<std::string>& args, Io io, RunFlags& flags);

// Raises the soft limit on open descriptors to the hard limit, as far as the
// system allows. The soft limit handed down by a shell or service manager
// (often 1024) would otherwise refuse connections long before the
// configured connection limits. Returns the soft limit now in force.
uint64_t RaiseDescriptorLimit();

}  // namespace varuzozor::cmd
