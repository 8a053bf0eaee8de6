// The one place that adapts libcurl: an easy handle driven through a multi
// handle of its own, so that a transfer in flight can be abandoned from
// another thread at once, and connections are kept alive between transfers.
//
// Uses: libcurl. Thread safety: one thread configures and performs; Abort may
// be called from any thread at any time.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <set>
#include <string>

namespace varuzozor::hooks::internal {

class CurlTransfer {
 public:
  CurlTransfer();
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // The easy handle, for setting options before Perform. The error buffer,
  // no signals and no proxy (the environment's proxy variables are not ours
  // to follow) are set already.
  CURL* easy() { return easy_; }

  struct Outcome {
    CURLcode code = CURLE_OK;
    std::string error;     // curl's detailed message; empty on success
    bool aborted = false;  // Abort ended it
  };
  // Runs the configured transfer to its end. Connections stay in this
  // object's cache for the next transfer.
  Outcome Perform();
  // Ends the transfer in flight and every later one at once.
  void Abort();
  bool Aborted() const { return aborted_.load(); }

 private:
  static curl_socket_t OpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int CloseSocket(void* self, curl_socket_t fd);

  CURLM* multi_;
  CURL* easy_;
  // The sockets libcurl holds open; touched only by the performing thread
  // (libcurl calls back from inside Perform and the destructor).
  std::set<int> sockets_;
  std::atomic<bool> aborted_{false};
  char errbuf_[CURL_ERROR_SIZE] = {};
};

// A fresh header list; frees itself.
class CurlList {
 public:
  CurlList() = default;
  ~CurlList() { curl_slist_free_all(list_); }
  CurlList(const CurlList&) = delete;
  CurlList& operator=(const CurlList&) = delete;
  // Returns false when libcurl could not take it (out of memory).
  bool Append(const std::string& line);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// `s` with every CR, LF and NUL replaced by a space, so that a value can never
// start a header or a protocol line of its own.
std::string OneLine(std::string s);

}  // namespace varuzozor::hooks::internal
