// Internal to the cluster module: the status record of a node and the
// decoders of the records read from the shared folder.
#pragma once

#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "cluster/lease.h"

namespace varuzozor::cluster {

// A node's status record ("nodes/<id>.json").
struct NodeFile {
  std::string ID;
  std::string Name;
  std::string Role;
  uint64_t Beat = 0;
  base::SysTime Written{};

  // {"id", "name", "role", "beat", "written"}
  boost::json::value ToJson() const;
};

// The record, or nothing when `v` is not one (wrong shape or types, or a
// missing id, epoch, beat or written time).
std::optional<Info> DecodeInfo(const boost::json::value& v);
// The record, or nothing when `v` is not one or names no id.
std::optional<NodeFile> DecodeNodeFile(const boost::json::value& v);

// Replaces the file at `path` atomically with the compact JSON of `v`, owner
// only; refuses to write through a symbolic link at `path`.
base::Status WriteJsonFile(const std::string& path, const boost::json::value& v);

}  // namespace varuzozor::cluster
