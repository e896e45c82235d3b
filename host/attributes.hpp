// The VMS attributes of a file in one vocabulary for every program: the same
// names and text forms in odstar's JSON listing, in the user.vms.* extended
// attributes that odstar -x writes and odsfs shows, and in what mkvolume
// reads back. A date that is not known has no attribute (null in JSON).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ods2/attributes.hpp"

namespace host {

// The prefix of the extended attributes.
inline constexpr std::string_view XATTR_PREFIX = "user.vms.";

// How a file's contents were given: converted to lines, its bytes to the end
// of file, or every allocated block.
inline constexpr std::string_view CONTENTS_TEXT = "text";
inline constexpr std::string_view CONTENTS_BYTES = "bytes";
inline constexpr std::string_view CONTENTS_BLOCKS = "blocks";

struct named_value {
    std::string name;  // without the prefix: "record_format"
    std::string value; // its text form: "VAR CR"
};

// The attributes a file carries, in this order:
//   fid            "(12,3,0)"        the header's file id: number, sequence, RVN
//   back_link      "(4,4,0)"         the directory's file id
//   owner          "[1,4]"           the owner UIC, in octal
//   protection     "(RWED,RWED,RE,)" system, owner, group, world
//   record_format  "VAR CR"          format, size (FIX, VFC), attributes, organization
//   record_size    "512"
//   vfc_size       "2"               VFC fixed control bytes (0 stands for 2)
//   created, revised, expires, backup  "2026-12-10T11:51:00.25Z", when known
//   revision_count "3"
//   file_characteristics "8192"      the header's characteristic bits
// and, when contents is given, contents ("text", "bytes" or "blocks").
[[nodiscard]] std::vector<named_value> vms_attributes(const ods2::file_attributes& a,
                                                      std::string_view contents = {});

// Every name of the vocabulary, in the order above.
inline constexpr std::string_view ATTRIBUTE_NAMES[] = {"fid",
                                                       "back_link",
                                                       "owner",
                                                       "protection",
                                                       "record_format",
                                                       "record_size",
                                                       "vfc_size",
                                                       "created",
                                                       "revised",
                                                       "expires",
                                                       "backup",
                                                       "revision_count",
                                                       "file_characteristics",
                                                       "contents"};

// Whether the attribute's value is a decimal number (a JSON number; every
// other value is a JSON string, or null for a date not known).
[[nodiscard]] bool numeric_attribute(std::string_view name);

// The text forms read back (what mkvolume takes from a host file). Each is
// empty (nullopt) when the text is not that form.
[[nodiscard]] std::optional<std::uint16_t> parse_protection(std::string_view text);
[[nodiscard]] std::optional<ods2::uic> parse_uic(std::string_view text);
// A time "YYYY-MM-DDTHH:MM:SS[.fraction]Z" as VMS ticks (100 ns since 1858-11-17).
[[nodiscard]] std::optional<std::uint64_t> parse_time(std::string_view text);
[[nodiscard]] std::optional<ods2::file_id> parse_fid(std::string_view text);

// A record format text: the format and organization (the record type byte),
// the record attributes byte, and the size it names (FIX: record size; VFC:
// fixed control bytes).
struct record_format_text {
    std::uint8_t record_format = 0;
    std::uint8_t organization = 0;
    std::uint8_t record_attributes = 0;
    std::uint16_t size = 0;
};
[[nodiscard]] std::optional<record_format_text> parse_record_format(std::string_view text);

} // namespace host
