// Extracting the volume into a host directory: VMS directories as host
// directories, files written under a temporary name and renamed into place.
#pragma once

#include <sys/stat.h>

#include "odstar/options.hpp"
#include "odstar/pattern.hpp"

namespace odstar {

// Extracts the mounted volume below opts.output_dir; the exit status. The
// volume is what fstat said of its open descriptor: no host name that is the
// volume itself is ever replaced or removed.
[[nodiscard]] int extract_volume(const run_options& opts, const selection& chosen,
                                 const struct stat& volume_file);

} // namespace odstar
