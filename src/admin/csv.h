// The activity log as a spreadsheet-safe CSV file.
//
// Owns: the cell rules of the export (quoting, the formula guard), the header
// row, the cells of one event and the export's file name. Pure functions: the
// endpoint streams what they produce.
// Uses: logbuf (the entry), base (time formats, JSON strings).
// Thread safety: free functions, no shared state.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "logbuf/entry.h"

namespace varuzozor::admin {

// The first row of every export, with its line feed.
inline constexpr std::string_view kCsvHeader =
    "time,level,event,proto,user,remote,path,target,bytes,error,other\n";

// The cells of one event row, in header order.
using CsvRow = std::array<std::string, 11>;

// Puts an apostrophe in front of a cell that begins with "=", "+", "-", "@",
// a tab or a carriage return, so that spreadsheets show it as text instead of
// running it as a formula.
std::string InertCell(std::string cell);

// Appends one cell: an empty cell as nothing; a cell holding a comma, a
// double quote, a carriage return or a line feed, one that begins with white
// space, or exactly "\." in double quotes with inner quotes doubled; any
// other as it is.
void AppendCsvCell(std::string& out, std::string_view cell);

// Appends the cells separated by commas and ended by one line feed.
void AppendCsvRow(std::string& out, const CsvRow& row);

// The cells of `e`: its time to the second with its own UTC offset, level,
// event name, the attributes proto, user, remote, path, target, bytes and
// error in plain text (empty when absent), and the remaining attributes as one
// JSON object with sorted keys (empty when none remain); every cell guarded
// by InertCell.
CsvRow EventCells(const logbuf::Entry& e);

// "tarnwick-log-YYYYMMDD-HHMMSS.csv" for the local time `now`.
std::string CsvFileName(const base::Timestamp& now);

}  // namespace varuzozor::admin
