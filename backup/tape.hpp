// The tape layer: the records of one saveset at a time, from a saveset file
// (its blocks one after another) or a tape image (framed records, tape marks,
// ANSI labels), with the saveset's name and block length.
#pragma once

#include <cstddef>
#include <cstdint>

#include "backup/detect.hpp"
#include "backup/events.hpp"
#include "backup/input.hpp"

namespace backup {

inline constexpr std::size_t MAX_SAVESET_NAME = 31;

struct saveset_start {
    char name[MAX_SAVESET_NAME + 1] = {}; // from HDR1, else from the first block header
    std::uint32_t block_size = 0;         // 0 when no block could be read
    bool labelled = false;                // the tape's labels named it
    std::uint64_t offset = 0;             // where its first block starts in the input
    std::uint32_t record_overhead = 0;    // bytes around each record: 8 in a tape image
};

enum class record_kind {
    block, // a record of the saveset's block size
    bad,   // a record that is not a sound block record (wrong size, marked bad, cut short)
    end,   // the saveset ends here (tape mark, end of input, or the framing is lost)
};

struct tape_record {
    record_kind kind = record_kind::end;
    std::size_t length = 0;   // bytes placed in the buffer
    std::uint64_t offset = 0; // where the record's bytes start in the input
};

class record_source {
  public:
    void start(input& in, source_kind kind);
    // Moves to the next saveset; false at the end of the tape (or after the
    // one saveset of a saveset file).
    [[nodiscard]] bool next_saveset(saveset_start& s, event_queue& events);
    // The next record of the current saveset, into dst (capacity at least the
    // block size).
    tape_record next_record(std::uint8_t* dst, std::size_t capacity, event_queue& events);
    // Passes over the rest of the current saveset's records.
    void skip_saveset(event_queue& events);
    [[nodiscard]] bool tape() const { return kind_ != source_kind::saveset; }

  private:
    struct frame {
        bool ok = false;        // false: end of input, or framing lost
        std::uint32_t word = 0; // the length word as read
        std::size_t length = 0; // bytes of the record
    };
    bool begin_saveset_file(saveset_start& s);
    bool begin_saveset_tape(saveset_start& s, event_queue& events);
    frame read_length(event_queue& events);
    frame next_length(std::uint64_t& at, event_queue& events);
    bool finish_record(const frame& f, std::uint64_t at, event_queue& events);
    tape_record next_tape_record(std::uint8_t* dst, std::size_t capacity, event_queue& events);
    void read_trailer(event_queue& events);
    void framing_lost(std::uint64_t at, event_queue& events);

    input* in_ = nullptr;
    source_kind kind_ = source_kind::none;
    std::uint32_t block_size_ = 0;
    bool started_ = false;    // a saveset file's one saveset has begun
    bool in_saveset_ = false; // records are the current saveset's
    bool end_of_tape_ = false;
    bool pending_ = false; // a data record's length word has been read
    frame pending_frame_;
    std::uint64_t pending_offset_ = 0;
};

} // namespace backup
