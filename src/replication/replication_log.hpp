#pragma once
// Replication's diagnostics: one line per event on standard error (standard output carries the
// headless host's replies), peer-supplied text with its control characters escaped so that a frame
// cannot forge log lines.
#include <string>
#include <string_view>

namespace kalvoro::local_sync {

// `text` with every control character (and DEL) written as \xNN.
std::string shown(std::string_view text);

// Writes `line` and a line feed to standard error in one write.
void log_line(std::string_view line);

}  // namespace kalvoro::local_sync
