// What can go wrong reading a saveset, as values: a code and the details that
// go with it (blocks, VBNs, the file concerned). The library never prints;
// describe() words an error as an English sentence for a program to show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace backup {

enum class error_code {
    none,
    // The input as a whole.
    open_failed,       // sys_errno
    read_failed,       // sys_errno, offset
    not_a_saveset,     // nothing here is a saveset or a tape image holding one
    not_seekable,      // random access asked of a pipe or tape
    saveset_not_found, // text: the name asked for
    // Tape images.
    tape_framing,     // offset: a record's two lengths disagree; the rest is unreadable
    tape_record_bad,  // offset: the image marks this record as read with an error
    tape_record_size, // offset, value: a record that is not one block (expected)
    next_volume,      // the saveset continues on another tape volume
    // Blocks.
    block_rebuilt,  // block: rebuilt from its group's XOR block
    block_lost,     // block: damaged, and its group could not rebuild it (value: bad blocks in the
                    // group)
    blocks_missing, // block..block_last: absent from the input
    xor_block_bad,  // block: an XOR block was damaged; no data is lost with it
    block_out_of_order, // block, value: a block that comes after a later one; skipped
    truncated,          // block: the last block read; file: the first file not whole
    // Records.
    record_past_block,     // block, offset: a record runs past the end of its block
    record_bad_size,       // block, offset, value: a data record that is not whole 512-byte blocks
    attribute_past_record, // block, file: an entry runs past its record
    attribute_bad_size,    // file, value: code, expected: the size it should have
    name_too_long,         // block, value: a file name longer than the reader keeps
    no_file_name,          // block: a file record without a name; its data is skipped
    data_without_file,     // block: data records before any file record; skipped
    file_lost,             // file (from a block header): its file record was in a lost block
    data_out_of_order,     // file, vbn_first..vbn_last: data for blocks already passed; skipped
    file_blocks_missing,   // file, vbn_first..vbn_last: blocks of the file the saveset lacks
    vbn_not_in_saveset,    // file, vbn_first: a random read of a block the saveset lacks
};

// How much an error matters to a run's outcome.
enum class severity {
    note,   // everything was still read (a rebuilt block, an XOR block lost)
    damage, // some file could not be read whole
    fatal,  // the input is not a saveset, or cannot be read at all
};

inline constexpr std::size_t MAX_FILE_NAME = 511; // longest VMS name kept, in bytes
inline constexpr std::size_t MAX_ERROR_TEXT = 127;

struct error {
    error_code code = error_code::none;
    int sys_errno = 0;
    std::uint32_t block = 0;      // saveset block number
    std::uint32_t block_last = 0; // last block of a range
    std::uint32_t vbn_first = 0;  // a file's virtual blocks, from 1
    std::uint32_t vbn_last = 0;
    std::uint64_t offset = 0; // byte offset: in the input, or in a block
    std::uint32_t value = 0;  // a count, size or code the message names
    std::uint32_t expected = 0;
    char file[MAX_FILE_NAME + 1] = {};  // the VMS name concerned, "" when none
    char text[MAX_ERROR_TEXT + 1] = {}; // a saveset name asked for
};

[[nodiscard]] severity severity_of(error_code code);
// 0 nothing worse than a note, 1 some damage, 2 fatal.
[[nodiscard]] int exit_status_of(severity s);

// Words the error as one sentence without a final newline, NUL-terminated in
// out (cut to size - 1 bytes). Returns the sentence's full length, as snprintf.
std::size_t describe(const error& e, char* out, std::size_t size);
[[nodiscard]] std::string describe(const error& e);

// Copies a name into an error's (or entry's) field, cut to fit.
void set_name(char (&field)[MAX_FILE_NAME + 1], const char* name, std::size_t length);

} // namespace backup
