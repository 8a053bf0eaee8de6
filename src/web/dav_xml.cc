/*
 * Parses small XML request bodies into a tree of elements with resolved namespaces, and escapes
 * text for XML answers. Parse refuses document types, then moves a Reader over the body: SkipMisc
 * passes what surrounds the root, and ElementAt reads the root and calls itself for each child.
 * The position and element count in Reader are shared by all these calls, and any failure makes
 * Parse return nothing, so no partial tree gets out.
 */
#include "web/dav_xml.h"

#include <cstdint>
#include <map>

namespace varuzozor::web::davxml {

// Looks at direct children only and returns the first match or null. The pointer leads into this
// element's own vector, so it is valid only while the element lives and its children don't change.
const Element* Element::Child(std::string_view n, std::string_view l) const {
  for (const Element& c : children) {
    if (c.Is(n, l)) return &c;
  }
  return nullptr;
}

namespace {

// The colon is included so that Name reads a prefixed name whole, leaving the split to Resolve.
// Bytes from 0x80 up let UTF-8 names through.
bool NameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Takes values up to 0x10FFFF, which Unescape ensures. For example, 0x20AC needs three bytes: E2
// 82 AC.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Replaces the predefined entities and character references; false for any
// other entity.
bool Unescape(std::string_view in, std::string& out) {
  // Appends to `out` without clearing it, because ElementAt collects an element's text in several
  // pieces.
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '&') {
      out += in[i];
      continue;
    }
    std::size_t semi = in.find(';', i);
    // Longer references are refused; the longest plain one, &#x10FFFF;, has its semicolon only 9
    // characters in.
    if (semi == std::string_view::npos || semi - i > 12) return false;
    std::string_view e = in.substr(i + 1, semi - i - 1);
    if (e == "amp") out += '&';
    else if (e == "lt") out += '<';
    else if (e == "gt") out += '>';
    else if (e == "quot") out += '"';
    else if (e == "apos") out += '\'';
    else if (e.size() > 1 && e[0] == '#') {
      uint32_t cp = 0;
      bool hex = e[1] == 'x';
      std::string_view digits = e.substr(hex ? 2 : 1);
      if (digits.empty()) return false;
      for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        // Checked after each digit, so cp can't overflow however many leading digits there are:
        // "#x41" runs through 4 to 65, the letter A.
        if (cp > 0x10FFFF) return false;
      }
      if (cp == 0) return false;
      AppendUtf8(out, cp);
    } else {
      return false;
    }
    i = semi;
  }
  return true;
}

// Its methods return false on malformed input and leave the position wherever they stopped, so a
// Reader can't be used further after a failure.
struct Reader {
  std::string_view s;
  std::size_t i = 0;
  int elements = 0;

  using Scope = std::map<std::string, std::string>;

  bool SkipMisc() {
    for (;;) {
      while (i < s.size() && Space(s[i])) ++i;
      if (s.substr(i).starts_with("<?")) {
        std::size_t e = s.find("?>", i);
        if (e == std::string_view::npos) return false;
        i = e + 2;
      } else if (s.substr(i).starts_with("<!--")) {
        // The search starts behind the four opening characters, so their dashes can't count as
        // part of the end.
        std::size_t e = s.find("-->", i + 4);
        if (e == std::string_view::npos) return false;
        i = e + 3;
      } else {
        return true;
      }
    }
  }

  bool Name(std::string& out) {
    std::size_t b = i;
    while (i < s.size() && NameChar(s[i])) ++i;
    out.assign(s.substr(b, i - b));
    return !out.empty();
  }

  // Splits a name at its colon and looks up the prefix: "D:prop" with D bound to "DAV:" gives that
  // namespace and "prop". An unbound prefix or a second colon fails, while an element without a
  // prefix and without a default namespace gets none.
  static bool Resolve(const std::string& qname, const Scope& scope, bool attr, std::string& ns,
                      std::string& local) {
    std::size_t colon = qname.find(':');
    std::string prefix = colon == std::string::npos ? "" : qname.substr(0, colon);
    local = colon == std::string::npos ? qname : qname.substr(colon + 1);
    if (local.empty() || local.find(':') != std::string::npos) return false;
    if (prefix.empty() && attr) {
      ns.clear();
      return true;
    }
    auto it = scope.find(prefix);
    if (it == scope.end()) {
      if (!prefix.empty()) return false;
      ns.clear();
      return true;
    }
    ns = it->second;
    return true;
  }

  // One element starting at '<'.
  bool ElementAt(Scope scope, int depth, Element& out) {
    // Depth limits the recursion and the count limits the whole document, siblings included.
    if (depth > kMaxDepth || ++elements > kMaxElements) return false;
    if (i >= s.size() || s[i] != '<') return false;
    ++i;
    std::string qname;
    if (!Name(qname)) return false;
    bool empty = false;
    for (;;) {
      while (i < s.size() && Space(s[i])) ++i;
      if (i >= s.size()) return false;
      if (s[i] == '>') {
        ++i;
        break;
      }
      if (s.substr(i).starts_with("/>")) {
        i += 2;
        empty = true;
        break;
      }
      std::string an;
      if (!Name(an)) return false;
      while (i < s.size() && Space(s[i])) ++i;
      if (i >= s.size() || s[i] != '=') return false;
      ++i;
      while (i < s.size() && Space(s[i])) ++i;
      if (i >= s.size() || (s[i] != '"' && s[i] != '\'')) return false;
      char q = s[i++];
      // The value ends at the same kind of quote that opened it, so the other kind may occur
      // inside.
      std::size_t e = s.find(q, i);
      if (e == std::string_view::npos) return false;
      std::string value;
      if (!Unescape(s.substr(i, e - i), value)) return false;
      i = e + 1;
      // The scope is this element's own copy: declarations reach its children but not its
      // siblings. Other attributes are checked for form and dropped.
      if (an == "xmlns") scope[""] = value;
      else if (an.starts_with("xmlns:")) scope[an.substr(6)] = value;
    }
    // Resolved only after all attributes, as the element may declare its own prefix.
    if (!Resolve(qname, scope, false, out.ns, out.local)) return false;
    if (empty) return true;
    for (;;) {
      std::size_t lt = s.find('<', i);
      if (lt == std::string_view::npos) return false;
      // Text before, between and after children is joined into one string.
      if (!Unescape(s.substr(i, lt - i), out.text)) return false;
      i = lt;
      std::string_view rest = s.substr(i);
      if (rest.starts_with("</")) {
        i += 2;
        std::string close;
        // The closing name must match as written, prefix included.
        if (!Name(close) || close != qname) return false;
        while (i < s.size() && Space(s[i])) ++i;
        if (i >= s.size() || s[i] != '>') return false;
        ++i;
        return true;
      }
      if (rest.starts_with("<!--")) {
        std::size_t e = s.find("-->", i + 4);
        if (e == std::string_view::npos) return false;
        i = e + 3;
        continue;
      }
      if (rest.starts_with("<![CDATA[")) {
        std::size_t e = s.find("]]>", i + 9);
        if (e == std::string_view::npos) return false;
        // CDATA is taken literally, so it skips Unescape.
        out.text.append(s.substr(i + 9, e - i - 9));
        i = e + 3;
        continue;
      }
      if (rest.starts_with("<!") || rest.starts_with("<?")) return false;
      Element child;
      if (!ElementAt(scope, depth + 1, child)) return false;
      out.children.push_back(std::move(child));
    }
  }
};

}  // namespace

std::optional<Element> Parse(std::string_view body) {
  // Searched in the whole body, so these words are refused even inside a comment or CDATA.
  if (body.find("<!DOCTYPE") != std::string_view::npos ||
      body.find("<!ENTITY") != std::string_view::npos) {
    return std::nullopt;
  }
  // A UTF-8 byte order mark would otherwise stop the reader, which expects the root's opening
  // bracket.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  Reader r{body};
  if (!r.SkipMisc()) return std::nullopt;
  Element root;
  if (!r.ElementAt({}, 0, root)) return std::nullopt;
  // After the root, only space, comments and processing instructions may follow.
  if (!r.SkipMisc() || r.i != body.size()) return std::nullopt;
  return root;
}

// Fits element text and attributes in double quotes; single quotes are not escaped, so the result
// doesn't belong in a single-quoted attribute.
std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace varuzozor::web::davxml
