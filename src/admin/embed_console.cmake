# Writes the C++ source that carries the browser console (the folder ui/) in
# the program. Run as a script:
#   cmake -DUI_DIR=... -DOUT=... [-DGZIP=...] [-DBROTLI=...] -P embed_console.cmake
#
# Every file but the pages (*.html) is served under a name that carries the
# first 12 hex digits of its SHA-256 (lib/api.js becomes lib/api.<hash>.js) and
# may be cached for good; the pages name them so and are revalidated by their
# ETag. A module's imports ("./dom.js") are rewritten to the hashed names before
# its own hash is taken, so a change in one module renames every module that
# imports it, directly or not; an import of a file that does not exist, or a
# cycle of imports, stops the build. Each file is also stored compressed with
# gzip and, when the brotli tool is there, with brotli, whenever that is smaller.
file(GLOB_RECURSE files RELATIVE "${UI_DIR}" "${UI_DIR}/*")
# ui/files/ is the file client of the web entry, carried by src/web.
list(FILTER files EXCLUDE REGEX "^files/")
list(SORT files)
set(pages "")
set(assets "")
foreach(f IN LISTS files)
  if(f MATCHES "\\.html$")
    list(APPEND pages "${f}")
  else()
    list(APPEND assets "${f}")
  endif()
endforeach()

get_filename_component(outdir "${OUT}" DIRECTORY)
set(stage "${outdir}/served")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}")

# The relative imports of a module: the paths as written, and the files
# of ui/ they name.
function(imports_of f imports_var targets_var)
  file(READ "${UI_DIR}/${f}" text)
  string(REGEX MATCHALL "(from|import)[ \t\r\n]*\"\\.\\.?/[^\"]+\"" found "${text}")
  get_filename_component(dir "${f}" DIRECTORY)
  set(imports "")
  set(targets "")
  foreach(m IN LISTS found)
    string(REGEX REPLACE "^(from|import)[ \t\r\n]*\"([^\"]+)\"$" "\\2" import "${m}")
    if(dir STREQUAL "")
      set(joined "${import}")
    else()
      set(joined "${dir}/${import}")
    endif()
    cmake_path(SET target NORMALIZE "${joined}")
    if(NOT EXISTS "${UI_DIR}/${target}" OR target MATCHES "^\\.\\./")
      message(FATAL_ERROR "ui/${f} imports ${import}, which is not a file of ui/")
    endif()
    list(APPEND imports "${import}")
    list(APPEND targets "${target}")
  endforeach()
  set(${imports_var} "${imports}" PARENT_SCOPE)
  set(${targets_var} "${targets}" PARENT_SCOPE)
endfunction()

# Hashed names, leaves of the import graph first.
set(pending "${assets}")
while(pending)
  set(progress FALSE)
  set(still "")
  foreach(f IN LISTS pending)
    set(imports "")
    set(targets "")
    if(f MATCHES "\\.js$")
      imports_of("${f}" imports targets)
    endif()
    set(ready TRUE)
    foreach(target IN LISTS targets)
      if(NOT DEFINED "hashed_${target}")
        set(ready FALSE)
      endif()
    endforeach()
    if(NOT ready)
      list(APPEND still "${f}")
      continue()
    endif()
    file(READ "${UI_DIR}/${f}" text)
    list(LENGTH imports count)
    if(count GREATER 0)
      math(EXPR last "${count} - 1")
      foreach(i RANGE ${last})
        list(GET imports ${i} import)
        list(GET targets ${i} target)
        get_filename_component(import_dir "${import}" DIRECTORY)
        get_filename_component(hashed_base "${hashed_${target}}" NAME)
        string(REPLACE "\"${import}\"" "\"${import_dir}/${hashed_base}\"" text "${text}")
      endforeach()
    endif()
    get_filename_component(dir "${f}" DIRECTORY)
    file(MAKE_DIRECTORY "${stage}/${dir}")
    file(WRITE "${stage}/${f}.tmp" "${text}")
    file(SHA256 "${stage}/${f}.tmp" sum)
    string(SUBSTRING "${sum}" 0 12 short)
    string(REGEX MATCH "^(.*)(\\.[a-z]+)$" _ "${f}")
    set(name "${CMAKE_MATCH_1}.${short}${CMAKE_MATCH_2}")
    file(RENAME "${stage}/${f}.tmp" "${stage}/${name}")
    set("hashed_${f}" "${name}")
    set(progress TRUE)
  endforeach()
  if(NOT progress)
    message(FATAL_ERROR "ui/: these files import each other in a cycle: ${still}")
  endif()
  set(pending "${still}")
endwhile()

foreach(p IN LISTS pages)
  file(READ "${UI_DIR}/${p}" page)
  foreach(f IN LISTS assets)
    string(REPLACE "\"${f}\"" "\"${hashed_${f}}\"" page "${page}")
  endforeach()
  file(WRITE "${stage}/${p}" "${page}")
endforeach()

set(entries "")
set(arrays "")
set(n 0)

# Appends the bytes of `path` as the array kData<n>; sets `ref` to its span.
function(emit_bytes path ref_var)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  set(arrays "${arrays}constexpr char kData${n}[] = {\n${bytes}'\\0'};\n" PARENT_SCOPE)
  set(${ref_var} "{kData${n}, ${size}}" PARENT_SCOPE)
  math(EXPR next "${n} + 1")
  set(n ${next} PARENT_SCOPE)
endfunction()

# The compressed form made by `tool` (gzip or brotli), when it is smaller.
function(compressed path tool args ref_var)
  set(${ref_var} "{}" PARENT_SCOPE)
  if(NOT tool)
    return()
  endif()
  execute_process(COMMAND "${tool}" ${args} INPUT_FILE "${path}" OUTPUT_FILE "${path}.z"
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${tool} failed on ${path}")
  endif()
  file(SIZE "${path}" plain)
  file(SIZE "${path}.z" packed)
  if(packed LESS plain)
    emit_bytes("${path}.z" ref)
    set(${ref_var} "${ref}" PARENT_SCOPE)
    set(arrays "${arrays}" PARENT_SCOPE)
    set(n ${n} PARENT_SCOPE)
  endif()
  file(REMOVE "${path}.z")
endfunction()

function(emit path name immutable)
  file(SHA256 "${path}" sum)
  string(SUBSTRING "${sum}" 0 16 etag)
  emit_bytes("${path}" plain)
  # -n: no name or time in the header, so a build gives the same bytes.
  compressed("${path}" "${GZIP}" "-9;-n;-c" gz)
  compressed("${path}" "${BROTLI}" "-q;11;-c" br)
  set(arrays "${arrays}" PARENT_SCOPE)
  set(n ${n} PARENT_SCOPE)
  set(entries "${entries}    {\"${name}\", ContentTypeFor(\"${name}\"), ${plain}, \"\\\"${etag}\\\"\", ${immutable}, ${gz}, ${br}},\n" PARENT_SCOPE)
endfunction()

foreach(f IN LISTS assets)
  emit("${stage}/${hashed_${f}}" "${hashed_${f}}" true)
endforeach()
foreach(p IN LISTS pages)
  emit("${stage}/${p}" "${p}" false)
endforeach()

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
