// Client paths: how a path a client sends becomes a path below its home.
//
// Owns: the lexical rules only (separators, cleaning, refused names); the
// confined file system (vfs.h) applies them before any call reaches the disk.
// Uses: nothing of ours. Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varuzozor::vfs {

// The path below the home folder that a client path names: relative, with "/"
// between elements, no "." or ".." elements, "." for the home itself. Both
// "/" and "\" separate elements, and ".." never climbs above the home. Returns
// nothing when the path must be refused: it holds a colon (drive letters,
// alternate data streams), a NUL byte, or an element that is a reserved device
// name, because such names can't be used by the Windows clients that share
// these folders, or an element that names where uploads in progress are kept
// (IsPartialName).
std::optional<std::string> LocalPath(std::string_view client);

// Whether one path element is a reserved device name (CON, PRN, AUX, NUL,
// COM1-COM9, LPT1-LPT9, CONIN$, CONOUT$), letter case ignored.
bool IsReservedName(std::string_view element);

// Where uploads in progress are written: the folder kPartialDir at the root,
// and, for a home on another file system than the root, names with this
// prefix beside the target for the instant between linking and renaming.
inline constexpr std::string_view kPartialPrefix = ".tarnwick-partial";
inline constexpr const char* kPartialDir = ".tarnwick-partial";
// Whether a path element names one of them; no client path may reach them.
bool IsPartialName(std::string_view element);

}  // namespace varuzozor::vfs
