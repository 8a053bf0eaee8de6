# Writes the C++ source that carries the browser console (the folder ui/) in
# the program. Run as a script: cmake -DUI_DIR=... -DOUT=... -P embed_console.cmake
#
# Every file but index.html is served under a name that carries the first 12
# hex digits of its SHA-256 (app.js becomes app.<hash>.js) and may be cached
# for good; index.html names them so and is revalidated by its ETag.
file(GLOB_RECURSE files RELATIVE "${UI_DIR}" "${UI_DIR}/*")
# ui/files/ is the file client of the web entry, carried by src/web.
list(FILTER files EXCLUDE REGEX "^files/")
list(SORT files)
list(REMOVE_ITEM files "index.html")

file(READ "${UI_DIR}/index.html" index)
set(entries "")
set(arrays "")
set(n 0)

function(emit path name immutable)
  file(READ "${path}" hex HEX)
  file(SHA256 "${path}" sum)
  string(SUBSTRING "${sum}" 0 16 etag)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  set(arrays "${arrays}constexpr char kData${n}[] = {\n${bytes}'\\0'};\n" PARENT_SCOPE)
  set(entries "${entries}    {\"${name}\", ContentTypeFor(\"${name}\"), {kData${n}, ${size}}, \"\\\"${etag}\\\"\", ${immutable}},\n" PARENT_SCOPE)
  math(EXPR next "${n} + 1")
  set(n ${next} PARENT_SCOPE)
endfunction()

foreach(f IN LISTS files)
  file(SHA256 "${UI_DIR}/${f}" sum)
  string(SUBSTRING "${sum}" 0 12 short)
  string(REGEX MATCH "^(.*)(\\.[a-z]+)$" _ "${f}")
  set(hashed "${CMAKE_MATCH_1}.${short}${CMAKE_MATCH_2}")
  string(REPLACE "\"${f}\"" "\"${hashed}\"" index "${index}")
  emit("${UI_DIR}/${f}" "${hashed}" true)
endforeach()

get_filename_component(outdir "${OUT}" DIRECTORY)
file(WRITE "${outdir}/index.html" "${index}")
emit("${outdir}/index.html" "index.html" false)

file(WRITE "${OUT}.tmp" "// Generated from ui/ by embed_console.cmake; do not edit.
#include \"admin/static_files.h\"

namespace varuzozor::admin {
namespace {
${arrays}}  // namespace

std::span<const StaticFile> ConsoleFiles() {
  static const StaticFile kFiles[] = {
${entries}  };
  return kFiles;
}

}  // namespace varuzozor::admin
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
