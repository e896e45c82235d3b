// The wording of every error, and how much each matters.
#include "backup/error.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace backup {

namespace {

// "file NAME: " or nothing, as the start of a sentence about a file.
std::string file_prefix(const error& e)
{
    // An empty name (first byte NUL) gives no prefix, so the sentence starts with its subject.
    return e.file[0] == '\0' ? std::string() : std::string(e.file) + ": ";
}

// Equal ends give the singular: (7, 7) gives "block 7", and (3, 5) gives "blocks 3 to 5".
std::string blocks_text(std::uint32_t first, std::uint32_t last)
{
    if (first == last)
        return "block " + std::to_string(first);
    return "blocks " + std::to_string(first) + " to " + std::to_string(last);
}

// Returns an empty string for codes it does not word. Every code other than none is worded by
// exactly one of input_part, block_part and record_part, and describe() tries them in that order.
std::string input_part(const error& e)
{
    switch (e.code) {
    case error_code::open_failed:
        return std::string("cannot open the saveset: ") + std::strerror(e.sys_errno);
    case error_code::read_failed:
        return "read error at byte " + std::to_string(e.offset) + ": " + std::strerror(e.sys_errno);
    case error_code::not_a_saveset:
        return "not a BACKUP saveset or a tape image holding one";
    case error_code::not_seekable:
        return "the saveset cannot be read at random (a pipe or a tape): it must be a file";
    case error_code::saveset_not_found:
        return std::string("no saveset named ") + e.text + " on the tape";
    case error_code::tape_framing:
        return "tape image: the record at byte " + std::to_string(e.offset) +
               " has lengths that disagree; nothing after it can be read";
    case error_code::tape_record_bad:
        return "tape image: the record at byte " + std::to_string(e.offset) +
               " was read from tape with an error";
    case error_code::tape_record_size:
        return "tape image: the record at byte " + std::to_string(e.offset) + " holds " +
               std::to_string(e.value) + " bytes, not a block of " + std::to_string(e.expected);
    case error_code::next_volume:
        return "the saveset continues on another tape volume, which is not here";
    default:
        return {};
    }
}

std::string block_part(const error& e)
{
    switch (e.code) {
    case error_code::block_rebuilt:
        return "block " + std::to_string(e.block) + " rebuilt from its group's XOR block";
    case error_code::block_lost:
        // A value above 1 is the group's count of bad blocks; 3 gives "(3 blocks of its group are
        // bad)". A value of 0 or 1 means only this block was bad, so the XOR block must have been
        // missing or bad.
        return "block " + std::to_string(e.block) + " is damaged and could not be rebuilt" +
               (e.value > 1 ? " (" + std::to_string(e.value) + " blocks of its group are bad)"
                            : " (its group's XOR block is missing or bad)");
    case error_code::blocks_missing:
        return blocks_text(e.block, e.block_last) + (e.block == e.block_last ? " is" : " are") +
               " missing from the saveset";
    case error_code::xor_block_bad:
        return "XOR block " + std::to_string(e.block) +
               " is damaged or missing; no data was lost with it";
    case error_code::block_out_of_order:
        return "block " + std::to_string(e.block) + " comes after block " +
               std::to_string(e.value) + "; skipped";
    case error_code::truncated:
        return "the saveset ends early, after block " + std::to_string(e.block) +
               (e.file[0] != '\0' ? std::string("; the first file not whole is ") + e.file
                                  : std::string());
    default:
        return {};
    }
}

std::string record_part(const error& e)
{
    // Built before the switch, even for the cases that start with the file instead.
    const std::string at_block = "block " + std::to_string(e.block) + ": ";
    switch (e.code) {
    case error_code::record_past_block:
        return at_block + "a record at byte " + std::to_string(e.offset) +
               " runs past the end of the block; the rest of the block is skipped";
    case error_code::record_bad_size:
        return at_block + "a data record at byte " + std::to_string(e.offset) + " holds " +
               std::to_string(e.value) + " bytes, not whole 512-byte blocks; skipped";
    case error_code::attribute_past_record:
        return file_prefix(e) + "an attribute entry in block " + std::to_string(e.block) +
               " runs past its record; the attributes after it are unknown";
    case error_code::attribute_bad_size:
        return file_prefix(e) + "attribute code " + std::to_string(e.value) + " holds the wrong " +
               "number of bytes (" + std::to_string(e.expected) + " expected); ignored";
    case error_code::name_too_long:
        return at_block + "a file name of " + std::to_string(e.value) +
               " bytes is longer than the reader keeps; it is cut";
    case error_code::no_file_name:
        return at_block + "a file record without a file name; its data is skipped";
    case error_code::data_without_file:
        return at_block + "data records that follow no file record; skipped";
    case error_code::file_lost:
        return file_prefix(e) + "its attributes were in a lost block; its data is skipped";
    case error_code::data_out_of_order:
        return file_prefix(e) + blocks_text(e.vbn_first, e.vbn_last) +
               " come again after later blocks; skipped";
    case error_code::file_blocks_missing:
        return file_prefix(e) + blocks_text(e.vbn_first, e.vbn_last) +
               (e.vbn_first == e.vbn_last ? " is" : " are") + " missing from the saveset";
    case error_code::vbn_not_in_saveset:
        return file_prefix(e) + "block " + std::to_string(e.vbn_first) + " is not in the saveset";
    default:
        return {};
    }
}

} // namespace

// Codes not listed fall to damage, so a new code is counted as damage unless it is added to one of
// these lists.
severity severity_of(error_code code)
{
    switch (code) {
    case error_code::open_failed:
    case error_code::read_failed:
    case error_code::not_a_saveset:
    case error_code::not_seekable:
    case error_code::saveset_not_found:
        return severity::fatal;
    case error_code::none:
    case error_code::block_rebuilt:
    case error_code::xor_block_bad:
    case error_code::block_out_of_order:
    case error_code::attribute_bad_size:
    case error_code::name_too_long:
        return severity::note;
    default:
        return severity::damage;
    }
}

// The final return covers a value outside the three enumerators.
int exit_status_of(severity s)
{
    switch (s) {
    case severity::note:
        return 0;
    case severity::damage:
        return 1;
    case severity::fatal:
        return 2;
    }
    return 2;
}

std::string describe(const error& e)
{
    // none is handled here because none of the three parts words it.
    if (e.code == error_code::none)
        return "no error";
    std::string s = input_part(e);
    if (s.empty())
        s = block_part(e);
    if (s.empty())
        s = record_part(e);
    return s;
}

// Works like snprintf. With size 0 nothing is written; otherwise at most size - 1 characters are
// written, then a NUL. For example, a 30-character sentence with size 10 writes 9 characters and
// returns 30, so a return of size or more means the text was cut.
std::size_t describe(const error& e, char* out, std::size_t size)
{
    const std::string s = describe(e);
    if (size > 0) {
        const std::size_t n = std::min(s.size(), size - 1);
        std::memcpy(out, s.data(), n);
        out[n] = '\0';
    }
    return s.size();
}

// Names longer than MAX_FILE_NAME are cut to 511 bytes, and the field always ends in NUL. With
// length 0, name is never read, so it may be null.
void set_name(char (&field)[MAX_FILE_NAME + 1], const char* name, std::size_t length)
{
    const std::size_t n = std::min(length, MAX_FILE_NAME);
    if (n > 0)
        std::memcpy(field, name, n);
    field[n] = '\0';
}

} // namespace backup
