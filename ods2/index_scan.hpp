// The index file read once, in order: every header slot with its bit in the
// index file bitmap and what its header is (free, a sound primary header, an
// extension header, damaged). The one pass that the lost-file scan and the
// health report make over every header; fixed memory.
#pragma once

#include <cstdint>
#include <vector>

#include "ods2/error.hpp"
#include "ods2/file_header.hpp"
#include "ods2/file_reader.hpp"

namespace ods2 {

class volume;

// What a header slot holds.
enum class header_state {
    free,       // all zeros, or a file number of 0: never used, or deleted
    primary,    // a sound header that starts a file
    extension,  // a sound header that continues another's map (segment number not 0)
    damaged,    // its checksum fails, it holds another file number, or another structure level
    unreadable, // its block could not be read
};

// What a header read as file_number is: free, sound (primary or extension)
// or damaged (why says why when given).
[[nodiscard]] header_state classify_header(const file_header& h, std::uint32_t file_number,
                                           error* why = nullptr);

struct header_slot {
    std::uint32_t number = 0;
    header_state state = header_state::free;
    // The slot's bit in the index file bitmap: set when the file number is in
    // use. known is false when its bitmap block could not be read.
    bool marked = false;
    bool marked_known = false;
    file_header header{};  // as read, file_number set to the slot's
    std::uint64_t lbn = 0; // where it lies
    error failure{};       // unreadable or damaged: why
};

class index_scan {
  public:
    // v must outlive the scan.
    explicit index_scan(const volume& v);

    // The next slot, from file 1 to the last the index file holds (at most
    // as many as its bitmap has bits); false at the end. A map that ends
    // early ends the scan (ended_by says why).
    [[nodiscard]] bool next(header_slot& out);

    [[nodiscard]] const error& ended_by() const { return ended_by_; }
    // Slots the scan goes through at most.
    [[nodiscard]] std::uint32_t slots() const { return slots_; }

  private:
    [[nodiscard]] bool fill_run();
    [[nodiscard]] bool bitmap_bit(std::uint32_t number, bool& known);

    const volume& volume_;
    file_reader reader_;
    std::uint32_t slots_ = 0;
    std::uint32_t next_number_ = 1;
    // Headers read ahead: run_first_ is the file number of the first.
    std::vector<std::uint8_t> run_;
    std::uint32_t run_first_ = 0;
    std::size_t run_count_ = 0;
    // The bitmap block in hand.
    block bitmap_{};
    std::uint64_t bitmap_vbn_ = 0; // 0: none read
    bool bitmap_ok_ = false;
    error ended_by_{};
};

} // namespace ods2
