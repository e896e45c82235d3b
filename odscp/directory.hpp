// Directory files of the run's volume: the one scan that searching and
// listing share, finding one name and version, listing every name and version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ods2/directory.hpp"
#include "odscp/filespec.hpp"
#include "odscp/volume.hpp"

extern ods2::dir_scan_state dir_scan;

// The record after the current one of dir_scan, or the first when reset is
// set; none when the walk has ended (a read that failed has been reported).
[[nodiscard]] std::optional<std::size_t> next_record(const file_header& dir, bool reset);

// The file number of the entry for key in the directory; 0 when there is none.
[[nodiscard]] std::uint32_t find_entry(const file_header& dir, const lookup_key& key);

// Prints NAME.TYPE;VERSION for every entry of dir to standard output.
void list_directory(const file_header& dir);

// One listing line: the record's name as stored, ";", the entry's version.
void print_entry(std::size_t record, std::size_t entry);
