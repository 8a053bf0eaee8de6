# Writes the C++ source that carries the file client page (the folder
# ui/files/) in the program. Run as a script:
#   cmake -DPAGE_DIR=... -DOUT=... -P embed_page.cmake
file(GLOB_RECURSE files RELATIVE "${PAGE_DIR}" "${PAGE_DIR}/*")
list(SORT files)
set(arrays "")
set(entries "")
set(n 0)
foreach(f IN LISTS files)
  file(READ "${PAGE_DIR}/${f}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  set(type "application/octet-stream")
  if(f MATCHES "\\.html$")
    set(type "text/html; charset=utf-8")
  elseif(f MATCHES "\\.js$")
    set(type "text/javascript; charset=utf-8")
  elseif(f MATCHES "\\.css$")
    set(type "text/css; charset=utf-8")
  elseif(f MATCHES "\\.json$")
    set(type "application/json")
  elseif(f MATCHES "\\.svg$")
    set(type "image/svg+xml")
  endif()
  string(APPEND arrays "constexpr char kData${n}[] = {${bytes}'\\0'};\n")
  string(APPEND entries "  m[\"/${f}\"] = Asset{\"${type}\", std::string(kData${n}, ${size})};\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Generated from ui/files/ by embed_page.cmake; do not edit.
#include \"web/page.h\"

namespace varuzozor::web {
namespace {
${arrays}}  // namespace

std::unordered_map<std::string, Asset> PageAssets() {
  std::unordered_map<std::string, Asset> m;
${entries}  return m;
}

}  // namespace varuzozor::web
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
