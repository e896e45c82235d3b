// A file's contents read from the volume and written to a host descriptor:
// converted by record format, its bytes to the end of file, or every block.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/content.hpp"

namespace odstar {

class messages;
class progress;

// The VBN ranges as "3-4,9", cut with ",..." to stay within limit bytes.
[[nodiscard]] std::string damaged_text(const std::vector<records::damaged_range>& ranges,
                                       std::size_t limit = std::string::npos);

// Writes what in gives to fd, through buffer. True when all of it was
// written; false after reporting why not (a read error, a map that ends
// before the end of file, a write error) under subject. A record cut short
// by the end of file is reported, and true: what the file held is kept; so
// is a file read with keep_partial, each range given as zeros reported.
// Bytes read from the volume go to progress.
[[nodiscard]] bool write_contents(records::content_reader& in, int fd,
                                  std::vector<std::uint8_t>& buffer, progress* shown,
                                  messages& said, std::string_view subject);

} // namespace odstar
