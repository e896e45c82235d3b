// The host side of VMS files, one rule each for every program: names read
// from a volume escaped for a terminal and for JSON, VMS names made host
// names, protection made modes, VMS times made host times.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <sys/types.h>
#include <time.h>

#include "ods2/attributes.hpp"

namespace host {

// The bytes as ls -b shows them: printable ASCII as it is, a backslash doubled,
// every other byte (controls, DEL, bytes above 127) as \ooo.
[[nodiscard]] std::string terminal_text(std::string_view bytes);

// The bytes as a JSON string's contents: quote, backslash and controls escaped,
// bytes above 127 that are not UTF-8 as \u00XX (the byte's value), so that the
// line stays valid JSON whatever the volume holds.
[[nodiscard]] std::string json_text(std::string_view bytes);

// Why a name from the volume cannot be a host file or directory name: it holds
// a slash or a NUL, is empty, "." or "..". Empty when it can.
[[nodiscard]] std::string unsafe_name_reason(std::string_view name);

// The host name of a VMS NAME.TYPE: as stored, or lower-cased (A-Z only); an
// empty type loses its dot ("README." gives "README").
[[nodiscard]] std::string host_file_name(std::string_view name_type, bool lower);

// The host name of one version of a file: its host name, ";" and the version.
[[nodiscard]] std::string versioned_name(std::string_view name_type, std::uint16_t version,
                                         bool lower);

// The host name of a directory file's entry NAME.DIR: NAME, as stored or lower-cased.
[[nodiscard]] std::string host_directory_name(std::string_view name_type, bool lower);

// A name with a-z made A-Z: how names are compared when case does not count.
[[nodiscard]] std::string upper_case(std::string_view name);

// The modes a VMS protection gives: read (and, for a directory, search) for
// owner, group and world where the protection allows reading. Nothing is
// writable: the volume is read only.
[[nodiscard]] mode_t host_mode(std::uint16_t protection, bool directory);

// The host path of a VMS-style device name: /dev/vms + the name, a leading
// "disk$" dropped once and "vms" not doubled ("DKA100" gives /dev/vmsDKA100,
// "disk$users" /dev/vmsusers).
[[nodiscard]] std::string device_path(std::string_view name);

// The UIC group a host group id stands for: its decimal digits read as octal,
// everything above the last two digits taken whole as the multiple of 64.
[[nodiscard]] std::int32_t uic_group_of(std::int32_t gid);

// The protection rule a host caller is held to: world read, the superuser,
// or the owner's group with group read.
[[nodiscard]] bool caller_may_read(std::uint16_t protection, std::uint16_t owner_group, uid_t uid,
                                   gid_t gid);

// A VMS time as a host time; zero when unknown.
[[nodiscard]] struct timespec host_time(const ods2::vms_time& t);

} // namespace host
