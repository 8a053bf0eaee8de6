// The XML of WebDAV request bodies, read with hard limits.
//
// Owns: a small reader for the bodies clients send (PROPFIND and the like):
// elements with namespaces resolved, text kept, attributes other than
// namespace declarations ignored. No DTD, no entity declarations, no
// processing beyond the five predefined entities and character references:
// a body that has them is refused, so no body can make the reader fetch,
// expand or grow anything. Bodies are bounded by the caller (kMaxJsonBody).
// Uses: base. Thread safety: free functions on values.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varuzozor::web::davxml {

// Elements nested deeper are refused.
inline constexpr int kMaxDepth = 32;
// Elements in one body, at most.
inline constexpr int kMaxElements = 4096;

struct Element {
  std::string ns;     // namespace name ("DAV:"), "" for none
  std::string local;  // local name
  std::string text;   // the character data directly inside
  std::vector<Element> children;

  bool Is(std::string_view n, std::string_view l) const { return ns == n && local == l; }
  const Element* Child(std::string_view n, std::string_view l) const;
};

// The root element, or nothing for a body that is not well-formed or breaks
// a limit.
std::optional<Element> Parse(std::string_view body);

// Escapes &, <, >, " for text and attribute values.
std::string Escape(std::string_view s);

}  // namespace varuzozor::web::davxml
