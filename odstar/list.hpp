// Listing the volume: one line a file, the long format, or one JSON object a file.
#pragma once

#include "odstar/options.hpp"
#include "odstar/pattern.hpp"
#include "sources/source.hpp"

namespace odstar {

class messages;

// Lists the files of a volume or saveset to standard output; the exit status.
[[nodiscard]] int list_volume(sources::source& files, const run_options& opts, selection& chosen,
                              messages& said);

} // namespace odstar
