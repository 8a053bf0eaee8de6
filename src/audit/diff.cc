#include "audit/diff.h"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "base/json.h"

namespace varuzozor::audit {

namespace json = boost::json;

namespace {

constexpr std::string_view kHidden = "(hidden)";
constexpr std::string_view kKeyNames[] = {"username", "url", "id", "name", "label"};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

json::value Normalize(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64:
      return json::value(static_cast<double>(v.get_int64()));
    case json::kind::uint64:
      return json::value(static_cast<double>(v.get_uint64()));
    case json::kind::array: {
      json::array a;
      a.reserve(v.get_array().size());
      for (const json::value& e : v.get_array()) a.push_back(Normalize(e));
      return a;
    }
    case json::kind::object: {
      json::object o;
      o.reserve(v.get_object().size());
      for (const auto& kv : v.get_object()) o.emplace(kv.key(), Normalize(kv.value()));
      return o;
    }
    default:
      return v;
  }
}

// The shortest text that reads back as the same double, in exponent form
// for exponents below -4 or from 6 up.
std::string ShowNumber(double d) {
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);  // e.g. "-1.234567e+06"
  std::size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += eb;
  } else if (exp < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out.append(digits);
  } else {
    std::size_t int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out.append(digits);
      out.append(int_len - digits.size(), '0');
    } else {
      out.append(digits, 0, int_len);
      out.push_back('.');
      out.append(digits, int_len, std::string::npos);
    }
  }
  return out;
}

// Compact JSON with members in ascending name order.
void WriteSorted(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::object: {
      std::vector<std::pair<std::string_view, const json::value*>> members;
      for (const auto& kv : v.get_object()) members.emplace_back(kv.key(), &kv.value());
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      out.push_back('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i) out.push_back(',');
        base::WriteJsonString(out, members[i].first);
        out.push_back(':');
        WriteSorted(out, *members[i].second);
      }
      out.push_back('}');
      return;
    }
    case json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const json::value& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        WriteSorted(out, e);
      }
      out.push_back(']');
      return;
    }
    case json::kind::double_: {
      double d = v.get_double();
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e21) {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
        out.append(buf, r.ptr);
      } else {
        base::WriteJson(out, v);
      }
      return;
    }
    default:
      base::WriteJson(out, v);
  }
}

// The element of each key, when every element is an object with that member
// as a unique non-empty text; the first such member name of kKeyNames wins.
bool Keyed(const json::array& list, std::map<std::string, const json::value*>& out) {
  out.clear();
  if (list.empty()) return true;
  for (std::string_view name : kKeyNames) {
    out.clear();
    bool ok = true;
    for (const json::value& e : list) {
      const json::string* key = nullptr;
      if (e.is_object()) {
        if (auto it = e.get_object().find(name);
            it != e.get_object().end() && it->value().is_string()) {
          key = &it->value().get_string();
        }
      }
      if (key == nullptr || key->empty() || !out.emplace(std::string(*key), &e).second) {
        ok = false;
        break;
      }
    }
    if (ok) return true;
  }
  out.clear();
  return false;
}

std::string Member(const std::string& path, std::string_view name) {
  if (path.empty()) return std::string(name);
  return path + "." + std::string(name);
}

const json::value kNull = nullptr;

void Walk(const std::string& path, const json::value& a, const json::value& b,
          std::vector<Change>& out) {
  if (a == b) return;
  if (a.is_object() && b.is_object()) {
    std::set<std::string_view> names;
    for (const auto& kv : a.get_object()) names.insert(kv.key());
    for (const auto& kv : b.get_object()) names.insert(kv.key());
    for (std::string_view n : names) {
      const json::value* av = a.get_object().if_contains(n);
      const json::value* bv = b.get_object().if_contains(n);
      Walk(Member(path, n), av ? *av : kNull, bv ? *bv : kNull, out);
    }
    return;
  }
  std::map<std::string, const json::value*> ka, kb;
  if (a.is_array() && b.is_array() && Keyed(a.get_array(), ka) && Keyed(b.get_array(), kb)) {
    std::set<std::string> keys;
    for (const auto& kv : ka) keys.insert(kv.first);
    for (const auto& kv : kb) keys.insert(kv.first);
    for (const std::string& k : keys) {
      std::string p = path + "[" + k + "]";
      auto ia = ka.find(k);
      auto ib = kb.find(k);
      if (ia == ka.end()) {
        out.push_back(Change{p, "", "(added) " + Show(p, *ib->second)});
      } else if (ib == kb.end()) {
        out.push_back(Change{p, "(removed) " + Show(p, *ia->second), ""});
      } else {
        Walk(p, *ia->second, *ib->second, out);
      }
    }
    return;
  }
  out.push_back(Change{path, Show(path, a), Show(path, b)});
}

}  // namespace

bool IsSecret(std::string_view path) {
  std::size_t cut = path.find_last_of(".]");
  std::string last = Lower(cut == std::string_view::npos ? path : path.substr(cut + 1));
  if (last.starts_with("has_")) return false;
  // Recovery codes are stored as hashes of codes meant to be short enough to
  // type, so their hashes are kept out of the trail like every other secret.
  for (std::string_view word : {"password", "secret", "token", "private", "hash", "recovery"}) {
    if (last.find(word) != std::string::npos) return true;
  }
  return false;
}

json::value Redact(const json::value& v) {
  if (v.is_object()) {
    json::object o;
    for (const auto& kv : v.get_object()) {
      if (IsSecret(kv.key()) && !kv.value().is_null()) {
        o.emplace(kv.key(), kHidden);
      } else {
        o.emplace(kv.key(), Redact(kv.value()));
      }
    }
    return o;
  }
  if (v.is_array()) {
    json::array a;
    for (const json::value& e : v.get_array()) a.push_back(Redact(e));
    return a;
  }
  return v;
}

std::string Show(std::string_view path, const json::value& v) {
  if (v.is_null()) return "";
  if (IsSecret(path)) return std::string(kHidden);
  switch (v.kind()) {
    case json::kind::string:
      return std::string(v.get_string());
    case json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case json::kind::double_:
      return ShowNumber(v.get_double());
    case json::kind::int64:
      return ShowNumber(static_cast<double>(v.get_int64()));
    case json::kind::uint64:
      return ShowNumber(static_cast<double>(v.get_uint64()));
    default: {
      std::string out;
      WriteSorted(out, Redact(v));
      return out;
    }
  }
}

json::value RoundTrip(const json::value& v) {
  // Through text, so that whatever the JSON form leaves out is absent here too.
  auto parsed = base::ParseJson(base::ToJson(v));
  if (!parsed.ok()) return nullptr;  // a value that cannot be encoded counts as absent
  return Normalize(*parsed);
}

json::value RoundTrip(const config::Config& cfg) {
  auto parsed = base::ParseJson(config::Encode(cfg));
  if (!parsed.ok()) return nullptr;
  return Normalize(*parsed);
}

std::vector<Change> Diff(const json::value& before, const json::value& after) {
  std::vector<Change> out;
  Walk("", before, after, out);
  std::stable_sort(out.begin(), out.end(),
                   [](const Change& x, const Change& y) { return x.Path < y.Path; });
  return out;
}

std::vector<Change> Diff(const config::Config& before, const config::Config& after) {
  return Diff(RoundTrip(before), RoundTrip(after));
}

}  // namespace varuzozor::audit
