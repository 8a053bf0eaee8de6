// TCP-level handling of an SSH connection's socket: the options an accepted
// socket gets, and the key exchange driven so that our side acknowledges the
// client's packets at once. Internal to the sftpd module; used by the
// connection's own thread only.
#pragma once

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <chrono>

namespace varuzozor::sftpd {

// Sets the options every accepted SSH socket gets (no Nagle delay on our
// replies, receive buffer sized for bulk uploads).
void TuneAcceptedSocket(int fd);

// Runs the server side of the key exchange until it is done (true), fails or
// the deadline passes (false). Leaves the session in non-blocking mode.
bool KeyExchange(ssh_session ssh, int fd, std::chrono::steady_clock::time_point deadline);

}  // namespace varuzozor::sftpd
