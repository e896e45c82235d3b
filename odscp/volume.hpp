// The mounted volume of the run: a VMS device name mapped to its /dev path,
// opened read-only as a volume handle, replaced when another device is named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ods2/error.hpp"
#include "ods2/file_header.hpp"
#include "ods2/layout.hpp"
#include "ods2/volume.hpp"

using ods2::block;
using ods2::BLOCK_SIZE;
using ods2::file_header;

// The longest device name accepted, in characters.
inline constexpr std::size_t MAX_DEVICE_NAME = 20;

struct volume_record {
    int fd = -1;         // the handle's descriptor; -1 while no volume is mounted
    char path[32] = {};  // the device path, for messages
    ods2::volume handle; // home block, index file and MFD headers
};

extern volume_record volume;

// Maps name to /dev/vms..., opens it read-only and reads the three blocks every
// later step starts from. 1, or 0 after reporting; on 0 no volume is mounted,
// except when the name was too long, which changes nothing. Whatever the caller
// holds from the volume mounted before (the current directory) it forgets itself.
[[nodiscard]] int open_volume(const char* name);

// Reads logical block lbn of the mounted volume into buffer; 1, or 0 after reporting.
[[nodiscard]] int read_lblock(std::uint64_t lbn, std::span<std::uint8_t, BLOCK_SIZE> buffer);

// Reads virtual block vbn (the first is 1) of the file into buffer. 1 when read;
// 0 when the file has no such block (no message) or the read failed (reported).
[[nodiscard]] int read_vblock(std::int64_t vbn, block& buffer, const file_header& header);

// Reads the header of file_number through the index file's map. 1 when read;
// 0 when the index file has no such block or the read failed (reported).
[[nodiscard]] int read_file_header(std::uint32_t file_number, file_header& into);

// Reports what a failed read of the volume gives: "Read error", "Bad block in
// file" for LBN 0, "File map too long"; nothing for a map that simply ends or
// one cut at the device's size (which the copy reports once it has written
// what came before).
void report_volume_error(const ods2::error& e);
