#include "hooks/curl.h"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

namespace varuzozor::hooks::internal {

namespace {
std::once_flag g_init;
}

CurlTransfer::CurlTransfer() {
  std::call_once(g_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &CurlTransfer::OpenSocket);
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETFUNCTION, &CurlTransfer::CloseSocket);
  curl_easy_setopt(easy_, CURLOPT_CLOSESOCKETDATA, this);
}

curl_socket_t CurlTransfer::OpenSocket(void* self, curlsocktype, curl_sockaddr* a) {
  int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  static_cast<CurlTransfer*>(self)->sockets_.insert(fd);
  return fd;
}

int CurlTransfer::CloseSocket(void* self, curl_socket_t fd) {
  static_cast<CurlTransfer*>(self)->sockets_.erase(fd);
  return ::close(fd);
}

CurlTransfer::~CurlTransfer() {
  curl_easy_cleanup(easy_);
  curl_multi_cleanup(multi_);
}

CurlTransfer::Outcome CurlTransfer::Perform() {
  Outcome out;
  if (aborted_.load()) {
    out.aborted = true;
    out.code = CURLE_ABORTED_BY_CALLBACK;
    out.error = "stopped";
    return out;
  }
  errbuf_[0] = 0;
  if (CURLMcode mc = curl_multi_add_handle(multi_, easy_); mc != CURLM_OK) {
    out.code = CURLE_FAILED_INIT;
    out.error = curl_multi_strerror(mc);
    return out;
  }
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) {
      out.code = CURLE_FAILED_INIT;
      out.error = curl_multi_strerror(mc);
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        out.code = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (running == 0) {  // should not happen without a DONE message
      out.code = CURLE_RECV_ERROR;
      break;
    }
    if (aborted_.load()) {
      out.aborted = true;
      out.code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    if (aborted_.load()) {
      out.aborted = true;
      out.code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
  }
  if (out.aborted) {
    // Taking the handle off ends its connection, and for SMTP that means a
    // QUIT and a wait for its answer under the transfer's own time limit. A
    // dead socket makes that wait end at once.
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  curl_multi_remove_handle(multi_, easy_);
  if (out.code != CURLE_OK && out.error.empty()) {
    out.error = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(out.code));
  }
  if (out.aborted) out.error = "stopped";
  return out;
}

void CurlTransfer::Abort() {
  aborted_.store(true);
  curl_multi_wakeup(multi_);
}

bool CurlList::Append(const std::string& line) {
  curl_slist* next = curl_slist_append(list_, line.c_str());
  if (!next) return false;
  list_ = next;
  return true;
}

std::string OneLine(std::string s) {
  for (char& c : s) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return s;
}

}  // namespace varuzozor::hooks::internal
