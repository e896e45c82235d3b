// Reading VMS BACKUP savesets as a stream of entries: open a saveset file, a
// tape image or a descriptor (a pipe will do); for each saveset its summary;
// for each file its VMS name and attributes, then its data as pieces in VBN
// order. Damage comes out as errors the caller drains with next_event, and
// decides the exit status; nothing is printed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "backup/detect.hpp"
#include "backup/error.hpp"
#include "backup/records.hpp"

namespace backup {

class input;

struct reader_options {
    const char* saveset = nullptr; // tapes: read only savesets of this name (case ignored)
    bool whole_blocks = false;     // hand out data as stored, not cut at the end of file
};

struct saveset_info {
    char name[32] = {};        // from the tape's HDR1 label, else from the block headers
    std::uint32_t ordinal = 0; // 1 for the input's first saveset (counting those skipped)
    std::uint32_t block_size = 0;
    std::uint16_t os = 0; // OS_VAX, OS_ALPHA: from the first block's header
    bool has_crc = true;
    bool labelled = false;  // ANSI labels on the tape named it
    struct summary summary; // known is false when block 1 was lost
};

// A run of a file's bytes: whole 512-byte blocks from vbn, the last cut at the
// end of file unless whole_blocks was asked for.
struct data_piece {
    std::uint32_t vbn = 0;
    std::uint64_t offset = 0;            // (vbn - 1) * 512: where the bytes go in the file
    std::span<const std::uint8_t> bytes; // valid until the reader's next call
};

enum class step {
    item,   // out holds the next saveset, entry or piece
    end,    // no more: of the input, of the saveset, of the file's data
    failed, // the input cannot be read on (the reason is among the events)
};

// Where the current entry's records lie, for an index.
struct entry_location {
    std::uint32_t file_block = 0; // block holding its attribute record
    std::size_t file_offset = 0;  // the record's offset in that block
    std::uint32_t last_block = 0; // block holding its last data record (file_block if none)
    std::uint64_t vbn_end = 1;    // one past the last VBN of its data read so far
};

// How a saveset's blocks lie in the input: block n at first_offset + (n - 1) *
// stride, except where the input broke that rule (damage): from a break's
// block on, blocks lie at its offset.
struct block_geometry {
    std::uint64_t first_offset = 0;
    std::uint64_t stride = 0;
    std::uint32_t block_size = 0;
    std::uint32_t group_size = 0;
    bool has_crc = true;
    struct brk {
        std::uint32_t number;
        std::uint64_t offset;
    };
    std::vector<brk> breaks; // by number; grows only where the input is damaged
    [[nodiscard]] std::uint64_t offset_of(std::uint32_t number) const;
};

class reader {
  public:
    reader();
    ~reader();
    reader(reader&&) noexcept;
    reader& operator=(reader&&) noexcept;
    reader(const reader&) = delete;
    reader& operator=(const reader&) = delete;

    // Opens path read-only. An error with code none when it is a saveset or a
    // tape image holding one.
    [[nodiscard]] error open(const char* path, const reader_options& options = {});
    // Reads fd from where it stands; the descriptor stays the caller's.
    [[nodiscard]] error open(int fd, const reader_options& options = {});
    void close();
    [[nodiscard]] source_kind kind() const;

    // The next saveset: its name, block size, summary. A saveset file holds one.
    step next_saveset(saveset_info& out);
    // The next file of the current saveset (the first saveset's when no
    // saveset was asked for yet); the data the previous one left unread is
    // passed over, its damage still reported.
    step next_entry(entry& out);
    // The next piece of the current file's data.
    step read_data(data_piece& out);
    // After read_data has said end: every block to the end of file was there.
    [[nodiscard]] bool file_whole() const;
    [[nodiscard]] entry_location location() const;
    [[nodiscard]] const block_geometry& geometry() const;

    // The next error met, oldest first.
    [[nodiscard]] bool next_event(error& out);
    // 0 all read clean (rebuilt blocks count as clean), 1 some file could
    // not be read whole, 2 not a saveset or not readable.
    [[nodiscard]] int exit_status() const;

    struct state;

  private:
    friend input& reader_input(reader& r);
    std::unique_ptr<state> s_;
};

// The reader's input, for the index's reads at an offset.
input& reader_input(reader& r);

} // namespace backup
