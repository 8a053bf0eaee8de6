// The file client page, carried in the program (generated from ui/files/).
// Uses: web/api (Asset). Thread safety: a fresh map on each call.
#pragma once

#include <string>
#include <unordered_map>

#include "web/api.h"

namespace varuzozor::web {

// The page's files by the path they are served at ("/index.html", ...).
std::unordered_map<std::string, Asset> PageAssets();

}  // namespace varuzozor::web
