// Opening the host file or device that holds a volume: read-only, never
// waiting on a FIFO, and only what can hold blocks.
#pragma once

#include "ods2/error.hpp"

namespace ods2 {

// Opens path read-only without waiting (a FIFO would hold the open forever)
// and keeps the descriptor in fd only when it is a regular file or a block or
// character device, in blocking mode. errc::open_failed, is_directory or
// not_a_volume_file otherwise, with fd -1.
[[nodiscard]] error open_device_file(const char* path, int& fd);

// Whether the open descriptor can hold a volume's blocks, as open_device_file
// requires.
[[nodiscard]] error check_device_file(int fd);

} // namespace ods2
