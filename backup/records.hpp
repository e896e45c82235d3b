// The record layer's decoding: a block's records, the saveset summary and a
// file's attribute record, each from bytes already read, bounds-checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "backup/error.hpp"
#include "backup/events.hpp"
#include "ods2/attributes.hpp"

namespace backup {

// A file's attributes come out in the volume library's record.
using ods2::file_attributes;
using ods2::file_id;
using ods2::to_vms_time;
using ods2::uic;
using ods2::vms_time;

// The saveset summary: who wrote it, when, where and how.
struct summary {
    bool known = false; // a summary record was read
    char saveset[32] = {};
    char command[1024] = {}; // cut to fit, as every text field
    char comment[256] = {};
    char user[32] = {}; // trailing blanks removed
    uic owner;
    vms_time written;
    std::uint16_t os = 0; // OS_VAX, OS_ALPHA
    char os_version[16] = {};
    char node[32] = {};
    char device[64] = {};
    char backup_version[16] = {};
    std::uint32_t block_size = 0;
    std::uint16_t group_size = 0;
    bool group_size_known = false;
};

// One file of the saveset as its attribute record describes it.
struct entry {
    char name[MAX_FILE_NAME + 1] = {}; // as stored: "[DIR.SUB]NAME.TYPE;V"
    std::size_t name_length = 0;
    std::size_t directory_length = 0; // bytes of "[DIR.SUB]" at the start of name
    // Identification, record format and attributes, sizes, owner, protection,
    // characteristics, dates; name holds NAME.TYPE;V when it fits.
    // back_link is the directory's file id.
    file_attributes attributes;
    std::uint32_t allocation = 0;    // blocks allocated, as the saveset records it
    bool size_known = false;         // the record attributes were present
    bool attributes_complete = true; // false when the record was cut short
    std::uint32_t block = 0;         // the saveset block holding its attribute record
};

// Records in a block: a record header and where its bytes lie.
struct record_ref {
    std::uint16_t type = 0;
    std::uint32_t flags = 0;
    std::uint32_t address = 0;
    std::size_t offset = 0; // of the record's header, in the block
    std::span<const std::uint8_t> bytes;
};

enum class record_step { record, end, past_block };

// The record at offset in block (offset at least the header size): past_block
// when its header or bytes run past the block. Null records end the block.
[[nodiscard]] record_step record_at(std::span<const std::uint8_t> block, std::size_t offset,
                                    record_ref& out);

// Reads the summary record's entries into out.
void read_summary(std::span<const std::uint8_t> record, summary& out);

// Reads a file record into out; events name the block. false when it holds
// no file name (the file cannot be named, nor its data placed).
[[nodiscard]] bool read_file_record(std::span<const std::uint8_t> record, std::uint32_t block,
                                    entry& out, event_queue& events);

} // namespace backup
