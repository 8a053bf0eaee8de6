// Binding FTPS data connections to their control connection.
//
// A control connection gives its TLS sessions a random tag (in the session's
// ticket data, so the tag also survives stateless tickets); a protected data
// connection is accepted only when it resumed a session with the same tag.
// Anyone else who reaches the passive port first, from the same address,
// can't present such a session: it would need the control connection's keys.
// Uses: OpenSSL. Thread safety: free functions on one SSL at a time.
#pragma once

#include <string>

struct ssl_st;  // OpenSSL's SSL

namespace varuzozor::ftpd::engine {

// Before a control connection's handshake: the sessions it makes carry `tag`,
// which must outlive the SSL.
void SetSessionTag(ssl_st* ssl, const std::string* tag);
// After the control connection's handshake: tags the session it uses.
void TagSession(ssl_st* ssl, const std::string& tag);
// After a data connection's handshake: whether it resumed a session tagged `tag`.
bool ResumedTaggedSession(ssl_st* ssl, const std::string& tag);

}  // namespace varuzozor::ftpd::engine
