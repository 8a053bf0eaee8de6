// The console log handlers: JSON lines or key=value text.
//
// Owns: the two handlers `run -log json|text` chooses between, and the sinks
// they write to (standard output in the program, a capture in tests).
// JSON lines look like {"time":"...","level":"INFO","msg":"login","proto":"sftp"};
// text lines like time=2024-05-01T08:30:00.123+02:00 level=INFO msg=login proto=sftp,
// with a value quoted (Go %q style) when it is empty or holds spaces, '=',
// quotes or invisible characters. Context attributes come first, then the
// record's own, each as logged (a repeated key appears twice).
// Uses: base. Thread safety: handlers and sinks may be used from any thread;
// each line reaches the sink in one Write call.
#pragma once

#include <memory>
#include <string_view>

#include "base/log.h"
#include "base/status.h"

namespace varuzozor::logbuf {

// Where console lines go.
class Sink {
 public:
  virtual ~Sink() = default;
  // Takes one whole line, line feed included. Called from any thread.
  virtual void Write(std::string_view line) = 0;
};

// Writes each line to `fd` with one write call under a lock, so that lines
// from different threads never mix. Lines that cannot be written are dropped.
std::shared_ptr<Sink> FdSink(int fd);
// Standard output.
std::shared_ptr<Sink> StdoutSink();
// Drops every line.
std::shared_ptr<Sink> DiscardSink();

// Handlers that pass records of `min_level` and above to `sink`.
std::shared_ptr<base::Handler> NewJsonHandler(std::shared_ptr<Sink> sink,
                                              base::Level min_level = base::Level::kInfo);
std::shared_ptr<base::Handler> NewTextHandler(std::shared_ptr<Sink> sink,
                                              base::Level min_level = base::Level::kInfo);

// The handler for the format name "json" or "text"; any other name gives the
// error -log: "<name>" is not "json" or "text".
base::Result<std::shared_ptr<base::Handler>> NewConsoleHandler(std::string_view format,
                                                               std::shared_ptr<Sink> sink);

}  // namespace varuzozor::logbuf
