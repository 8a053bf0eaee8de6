#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>

#include "cmd/commands.h"
#include "cmd/fd_output.h"

namespace {

// A process started with descriptor 0, 1 or 2 closed would hand that number
// to the first file or socket it opens, and the console log or an error
// message would then land in an upload or a client's connection. /dev/null
// fills each gap before anything else is opened.
// Returns whether descriptor 1 was among them.
bool FillStandardDescriptors() {
  bool stdout_closed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) continue;
    if (fd == 1) stdout_closed = true;
    // The descriptors below fd are open by now, so open gives fd itself.
    int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened < 0) _exit(127);  // not even /dev/null: nothing is safe to write
    if (opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  return stdout_closed;
}

}  // namespace

int main(int argc, char** argv) {
  const bool stdout_closed = FillStandardDescriptors();
  // A reader that went away (init | head -1) must give a write error the
  // command can act on, not end the process halfway.
  ::signal(SIGPIPE, SIG_IGN);
  std::ios::sync_with_stdio(false);
  // What a command prints to a closed standard output is lost, not shown:
  // init's passwords must not vanish into /dev/null with exit code 0.
  varuzozor::cmd::FdOutput out_buffer(1, stdout_closed ? EBADF : 0);
  std::ostream out(&out_buffer);
  if (argc > 0) varuzozor::cmd::SetStartedAs(argv[0]);
  std::vector<std::string> args(argv + 1, argv + argc);
  return varuzozor::cmd::Dispatch(args, {std::cin, out, std::cerr});
}
