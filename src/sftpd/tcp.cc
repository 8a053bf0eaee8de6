#include "sftpd/tcp.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>

namespace varuzozor::sftpd {

void TuneAcceptedSocket(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Room in the kernel for all a client may send before it waits for our
  // next window adjustment: libssh grants a channel up to 1,280,000 bytes and
  // takes up to half as much again before it grows the window (1,920,000 in
  // all). The kernel's own sizing starts at a fraction of that and grows the
  // buffer while the upload runs; a buffer that holds the whole window from
  // the start took about an eighth less server CPU per uploaded GiB. The
  // kernel counts its own overhead in this figure, hence twice the window; it
  // caps the value at net.core.rmem_max and holds memory only for bytes that
  // have arrived and wait to be read, so idle connections cost nothing more.
  constexpr int kReceiveBuffer = 2 * 1920000;
  int current = 0;
  socklen_t len = sizeof current;
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &len) == 0 && current < kReceiveBuffer) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  }
}

bool KeyExchange(ssh_session ssh, int fd, std::chrono::steady_clock::time_point deadline) {
  // Clients that leave Nagle on (OpenSSH's sftp and scp, libssh) send their
  // KEXINIT and, right behind it, their key exchange message; the second
  // waits until our side acknowledges the first. We answer nothing to the
  // KEXINIT (ours went out already), so the kernel, which sees a
  // request-reply pattern, holds that acknowledgement back for its delayed-ACK
  // timer: about 40 ms lost on every sign-in. TCP_QUICKACK sends a pending
  // acknowledgement at once, but the kernel clears it as soon as we reply
  // again, so it is set anew before every step of the exchange.
  ssh_set_blocking(ssh, 0);
  for (;;) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    int rc = ssh_handle_key_exchange(ssh);
    if (rc == SSH_OK) return true;
    if (rc != SSH_AGAIN) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if ((ssh_get_poll_flags(ssh) & SSH_WRITE_PENDING) != 0) p.events |= POLLOUT;
    // A spurious wake-up only costs one more step; the deadline holds.
    (void)::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
  }
}

}  // namespace varuzozor::sftpd
