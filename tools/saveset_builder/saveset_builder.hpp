// Writes VMS BACKUP savesets for tests: a summary, files with every attribute
// and their data, XOR groups, CRCs or none; the bytes of each block are there
// to damage afterwards, and reseal_block makes a changed block's CRC right.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ssbuild {

inline constexpr std::uint16_t OS_VAX = 0x0400;
inline constexpr std::uint16_t OS_ALPHA = 0x0800;

// An entry written as it is into a file or summary record.
struct raw_entry {
    std::uint16_t code = 0;
    std::vector<std::uint8_t> value;
};

struct file_id {
    std::uint32_t number = 0; // 24 bits
    std::uint16_t sequence = 1;
    std::uint8_t rvn = 0;
};

struct vms_file {
    std::string name; // as stored: "[DIR.SUB]NAME.TYPE;1"
    std::vector<std::uint8_t> contents;
    std::uint8_t record_format = 2; // VAR
    std::uint8_t organization = 0;
    std::uint8_t record_attributes = 2; // CR
    std::uint16_t record_size = 0;
    std::uint8_t vfc_size = 0;
    std::uint16_t max_record = 0;
    file_id fid{};       // number 0: one is given
    file_id directory{}; // number 0: [000000]'s (4,4,0)
    std::uint16_t owner_group = 1;
    std::uint16_t owner_member = 4;
    std::uint16_t protection = 0xFA00;
    std::uint32_t characteristics = 0;
    std::uint16_t revision = 1;
    std::uint64_t created = 0, revised = 0, expires = 0, backup = 0;
    // Sizes follow the contents unless set: end-of-file block and first free
    // byte as on a volume, blocks allocated the blocks used.
    std::optional<std::uint32_t> eof_block, first_free_byte, highest_block, allocation;
    bool save_data = true;           // false: the attribute record alone
    std::uint32_t record_blocks = 0; // data blocks per data record at most, 0: as many as fit
    bool name_entry = true;          // false: the record has no file name
    std::vector<raw_entry> extra;    // written after the usual entries
};

struct saveset_options {
    std::string name = "TEST.BCK";
    std::uint32_t block_size = 8192;
    std::uint32_t group_size = 10; // data blocks per XOR block; 0: none
    bool crc = true;
    std::uint16_t os = OS_VAX;
    bool summary = true;
    std::string command = "BACKUP [TEST...]*.*;* TAPE:TEST.BCK/SAVE_SET";
    std::string comment;
    std::string user = "SYSTEM";
    std::uint16_t uic_group = 1, uic_member = 4;
    std::uint64_t written = 0;
    std::string os_version = "V7.3";
    std::string node = "_TEST::";
    std::string device = "_MKA500:";
    std::string backup_version = "V7.3";
    std::optional<std::uint16_t> summary_group_size; // stated group size, when it should lie
};

struct saveset {
    std::string name;
    std::uint32_t block_size = 0;
    std::uint32_t blocks = 0; // XOR blocks counted
    std::vector<std::uint8_t> bytes;
};

[[nodiscard]] saveset build_saveset(const saveset_options& options,
                                    const std::vector<vms_file>& files);

// Where block number (from 1) starts in bytes.
[[nodiscard]] std::size_t block_offset(const saveset& s, std::uint32_t number);
// Writes the block's CRC again after a change (a saveset without CRCs too).
void reseal_block(saveset& s, std::uint32_t number);
// Flips one bit of block number at byte offset (its CRC left as it was).
void flip_bit(saveset& s, std::uint32_t number, std::size_t offset, unsigned bit = 0);

// A VMS time for a date and time (UTC).
[[nodiscard]] std::uint64_t vms_time(int year, unsigned month, unsigned day, unsigned hour = 0,
                                     unsigned minute = 0, unsigned second = 0);

// CRC-32 as zlib computes it (the builder's own).
[[nodiscard]] std::uint32_t crc32_of(const std::uint8_t* data, std::size_t n);

struct tape_options {
    bool labels = true;
    std::string volume = "TEST01";
    bool pad_odd = true; // a pad byte after an odd-length record
};

// A tape image of the savesets one after another (records framed by their
// lengths, tape marks, ANSI labels when asked), ending with two tape marks.
[[nodiscard]] std::vector<std::uint8_t> build_tape(const std::vector<saveset>& savesets,
                                                   const tape_options& options = {});

} // namespace ssbuild
