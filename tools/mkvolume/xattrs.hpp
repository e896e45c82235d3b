// The VMS attributes a host file carries as user.vms.* extended attributes (what
// odstar -x writes), read back so that a rescued tree becomes a volume again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/attributes.hpp"

namespace mkvolume {

// How the host file holds the VMS file's contents (user.vms.contents).
enum class held_as { unknown, text, bytes, blocks };

// Each attribute the file carries, read and checked; unknown names are left alone.
struct vms_xattrs {
    bool any = false; // the file carries at least one user.vms.* attribute
    std::optional<host::record_format_text> format{};
    std::optional<std::uint16_t> record_size{};
    std::optional<std::uint8_t> vfc_size{};
    std::optional<ods2::uic> owner{};
    std::optional<std::uint16_t> protection{};
    std::optional<std::uint64_t> created{}, revised{}, expires{}, backup{}; // VMS ticks
    std::optional<std::uint16_t> revision_count{};
    std::optional<std::uint32_t> characteristics{};
    held_as contents = held_as::unknown;
};

// Reads the attributes of the open file or directory fd. Every value that is not in
// its form adds "user.vms.NAME 'value' is not ..." to problems; a failure to read
// them adds its reason.
[[nodiscard]] vms_xattrs read_vms_xattrs(int fd, std::vector<std::string>& problems);

} // namespace mkvolume
