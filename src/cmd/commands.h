// The command line: the dispatcher, run, and the commands that work on the
// configuration file alone (init, passwd, mfa-off, hash), token and service.
//
// Uses: base, config, core, logbuf. Thread safety: each call is one program
// invocation.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "base/status.h"
#include "core/version.h"

namespace varuzozor::cmd {

inline constexpr const char* kVersion = core::kVersion;

// Where a command reads and writes; the program passes its standard streams.
struct Io {
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// What a command returns: an error for the dispatcher to print (exit code 1),
// or an exit code of its own (0, or 2 after a flag problem it already printed).
struct Outcome {
  base::Status error;
  int code = 0;
};

// Runs the program with argv[1..]; returns the exit code. Output that can't
// be written makes a command that succeeded exit with 1.
int Dispatch(const std::vector<std::string>& args, Io io);
// Flushes `out`; an error when anything written to it was lost.
base::Status FlushOutput(std::ostream& out);
std::string UsageText();

// Starts the servers and keeps them running until SIGINT, SIGTERM or SIGHUP.
Outcome Run(const std::vector<std::string>& args, Io io);
Outcome Init(const std::vector<std::string>& args, Io io);
Outcome Passwd(const std::vector<std::string>& args, Io io);
Outcome MfaOff(const std::vector<std::string>& args, Io io);
Outcome Hash(const std::vector<std::string>& args, Io io);
// Makes, lists and revokes API tokens in the configuration file (token.cc).
Outcome Token(const std::vector<std::string>& args, Io io);
// Installs and controls the systemd unit that runs `run` (service.cc).
Outcome Service(const std::vector<std::string>& args, Io io);

// How a person runs this program again from where it was started: "tarnwickd"
// when that name on the PATH is this very program, else the path it was
// started by (argv[0], as SetStartedAs was given it).
std::string CommandName();
// Remembers argv[0] for CommandName; main calls it first.
void SetStartedAs(std::string argv0);

// The password on the first line of `in` (trailing CR/LF removed).
base::Result<std::string> ReadPassword(std::istream& in);
// 20 characters from an alphabet without look-alike letters and digits.
base::Result<std::string> RandomPassword();

}  // namespace varuzozor::cmd
