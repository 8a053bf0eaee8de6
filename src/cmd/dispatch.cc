/*
 * Turns the argument list into an exit code. Dispatch passes it to DispatchCommand, which answers
 * help and version requests itself and looks other names up in a table of handlers. An error from
 * a handler becomes a message and code 1. The output is flushed only after that, because a
 * buffered write can still fail once the command has returned.
 */
#include <functional>
#include <map>

#include "base/json.h"
#include "cmd/commands.h"
#include "cmd/fd_output.h"

namespace varuzozor::cmd {

namespace {

// The prefix "  varuzozor " takes 12 of these, so a synopsis needs fewer than 42 characters to
// leave a gap before its description.
constexpr std::size_t kDescriptionColumn = 54;  // 0-based: column 55

// Pads up to the description column: "  varuzozor hash" is 16 characters long and gets 38 spaces.
void Line(std::string& out, const std::string& synopsis, const std::string& description) {
  std::string l = "  varuzozor " + synopsis;
  if (!description.empty()) {
    if (l.size() < kDescriptionColumn) l.append(kDescriptionColumn - l.size(), ' ');
    l += description;
  }
  out += l + "\n";
}

void Continuation(std::string& out, const std::string& text) {
  out += std::string(kDescriptionColumn, ' ') + text + "\n";
}

}  // namespace

base::Status FlushOutput(std::ostream& out) {
  out.flush();
  if (out.good()) return {};
  // A stream records only that it failed; the errno is available when its buffer is an FdOutput.
  // Other buffers get the general message below.
  auto* fd_output = dynamic_cast<FdOutput*>(out.rdbuf());
  if (fd_output != nullptr && fd_output->error() != 0) {
    return base::ErrnoError("writing to standard output", fd_output->error());
  }
  return base::Error("writing to standard output failed");
}

std::string UsageText() {
  std::string u = "varuzozor - FTP, FTPS and SFTP server\n\nUsage:\n";
  Line(u, "run    [-config file] [-log json|text]", "start the servers and the administration page");
  Line(u, "init   [-config file] [-root folder]", "write a starting configuration");
  Continuation(u, "(more options: tarnwickd init -h)");
  Line(u, "passwd [-config file]", "set the administrator password, read from standard input");
  Line(u, "mfa-off [-config file] [-user name]",
       "turn off two-factor sign-in (lost phone and recovery codes)");
  Line(u, "hash", "read a password from standard input, print its hash");
  Line(u, "token create|list|revoke [-config file]", "manage API tokens for scripts");
  Continuation(u, "(more options: tarnwickd token create -h)");
  Line(u, "version", "print the version");
  // With its prefix this synopsis is 63 characters long, past the description column, so the
  // description goes on lines of its own.
  Line(u, "service install|uninstall|start|stop|restart|status", "");
  Continuation(u, "run in the background and start with the system");
  Continuation(u, "(see: tarnwickd service help)");
  u += "\nThe default configuration file is tarnwick.json in the current folder (or quellane.json "
       "if only that exists).\n";
  return u;
}

namespace {

int DispatchCommand(const std::vector<std::string>& args, Io io) {
  // Usage shown for a missing command is an error, on the error stream with code 2; usage that was
  // asked for goes to the output with code 0.
  if (args.empty()) {
    io.err << UsageText();
    return 2;
  }
  const std::string& command = args[0];
  if (command == "-h" || command == "help" || command == "--help") {
    io.out << UsageText();
    return 0;
  }
  if (command == "-v" || command == "version" || command == "--version") {
    io.out << "varuzozor " << kVersion << "\n";
    return 0;
  }
  using Command = std::function<Outcome(const std::vector<std::string>&, Io)>;
  static const std::map<std::string, Command> kCommands = {
      {"run", Run},
      {"init", Init},
      {"passwd", Passwd},
      {"mfa-off", MfaOff},
      {"hash", Hash},
      {"token", Token},
      {"service", Service},
  };
  auto it = kCommands.find(command);
  if (it == kCommands.end()) {
    io.err << "varuzozor: unknown command " << base::Quote(command) << "\n\n" << UsageText();
    return 2;
  }
  // The handler doesn't see its own name: {"init", "-h"} reaches Init as {"-h"}.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  Outcome o = it->second(rest, io);
  // An error outranks the handler's own code, which is then ignored.
  if (!o.error.ok()) {
    io.err << "varuzozor: " << o.error.message() << "\n";
    return 1;
  }
  return o.code;
}

}  // namespace

int Dispatch(const std::vector<std::string>& args, Io io) {
  int code = DispatchCommand(args, io);
  // Output that never arrived (a full disk, a closed pipe) is a failure of a
  // command that believed it was done. A failed command said so already.
  base::Status flushed = FlushOutput(io.out);
  // A code other than 0 is kept, so a flag problem still exits with 2 when output was lost as
  // well.
  if (code == 0 && !flushed.ok()) {
    io.err << "varuzozor: " << flushed.message() << "\n";
    code = 1;
  }
  io.err.flush();
  return code;
}

}  // namespace varuzozor::cmd
