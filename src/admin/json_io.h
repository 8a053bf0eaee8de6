// Reading request bodies and writing answers as JSON.
//
// Owns: ReadJSON (one JSON value from a bounded body, unknown keys refused),
// WriteJSON and WriteError, the only ways endpoints produce JSON answers.
// Uses: base (the strict JSON parser and the escaping writer).
// Thread safety: free functions.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "admin/http.h"
#include "base/status.h"

namespace varuzozor::admin {

// Takes a decoded body into the endpoint's target. An error's message goes to
// the client after "request body: ".
using JsonDecoder = std::function<base::Status(const boost::json::value&)>;

// Decodes exactly one JSON value from the body with `decode`; what follows the
// first value is ignored. On failure (empty body, bad JSON, a key the target
// lacks, a body over the limit) answers 400 "request body: " + the reason and
// returns false.
bool ReadJSON(Response& w, const Request& r, const JsonDecoder& decode);

// One text key of a body: a string or null, or left out (stays as it is).
struct TextField {
  std::string_view key;
  std::string* out;
};
// ReadJSON of an object whose keys are all among `fields`.
bool ReadJSON(Response& w, const Request& r, std::initializer_list<TextField> fields);
// ReadJSON of any object, whose keys are ignored (for bodies an endpoint does
// not use).
bool ReadAnyObject(Response& w, const Request& r);

// Content-Type "application/json", the status, then `v` as JSON with one
// final line feed ("<", ">" and "&" in strings written as \u003c, \u003e, \u0026).
void WriteJSON(Response& w, int status, const boost::json::value& v);
// WriteJSON of {"error": message}.
void WriteError(Response& w, int status, std::string_view message);

}  // namespace varuzozor::admin
