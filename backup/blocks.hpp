// The block layer: a saveset's blocks in order, each checked against its CRC;
// a damaged block rebuilt from its group's XOR block when the rest of the
// group is sound; lost blocks handed on as such, so that the records after
// them are read knowing what is missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "backup/events.hpp"
#include "backup/tape.hpp"

namespace backup {

enum class block_state {
    sound,   // read whole, its CRC right (or the saveset has none)
    rebuilt, // damaged or missing, rebuilt from its group's XOR block
    lost,    // blocks number..last could not be read nor rebuilt
};

struct block_view {
    block_state state = block_state::lost;
    std::uint32_t number = 0;
    std::uint32_t last = 0;              // lost: the last block of the range
    std::span<const std::uint8_t> bytes; // sound and rebuilt: the whole block
    std::uint64_t offset = 0;            // sound: where its record starts in the input
};

// Whether a block is sound: whole, its header what a header holds, its CRC
// right unless the saveset has none.
[[nodiscard]] bool block_is_sound(std::span<const std::uint8_t> b, std::uint32_t block_size,
                                  bool saveset_has_crc);

class block_stream {
  public:
    void start(record_source& source, std::uint32_t block_size);
    // Data blocks per XOR block, as the summary states it (0: no XOR blocks).
    void set_group_size(std::uint32_t n);
    // The next data block, rebuilt or lost range; false at the end of the
    // saveset. bytes stay valid until the next call.
    [[nodiscard]] bool next(block_view& out, event_queue& events);
    // The saveset ended without its last XOR block, or inside a block.
    [[nodiscard]] bool ended_early() const { return ended_early_; }
    [[nodiscard]] std::uint32_t last_number() const { return expected_ - 1; }
    [[nodiscard]] bool has_crc() const { return has_crc_; }
    // Data blocks per XOR block, as stated or as seen; 0 when unknown or none.
    [[nodiscard]] std::uint32_t group_size() const { return group_size_; }

  private:
    struct member {
        block_state state = block_state::sound;
        std::uint32_t number = 0;
        std::uint32_t last = 0; // lost ranges
        bool xor_block = false;
        bool damaged = false;     // read, but not sound
        std::uint64_t offset = 0; // of its record in the input
    };
    bool read_member(member& m, event_queue& events);
    void place(const member& m, event_queue& events);
    void start_group(std::uint32_t number);
    void resolve(const member* xor_member, event_queue& events);
    bool rebuild(std::size_t bad, std::size_t xor_index);
    void report_unrebuilt(std::size_t bad_members, event_queue& events);
    bool deliver(block_view& out);
    std::uint8_t* slot(std::size_t i);
    [[nodiscard]] bool belongs_to_group(std::uint32_t number) const;
    [[nodiscard]] bool at_xor_position(std::uint32_t number) const;
    void finish(event_queue& events);

    record_source* source_ = nullptr;
    std::uint32_t block_size_ = 0;
    std::uint32_t group_size_ = 0;
    bool group_size_known_ = false;
    bool has_crc_ = true;
    bool first_block_ = true;
    bool ended_ = false;
    bool ended_early_ = false;
    std::uint32_t expected_ = 1; // number of the next block
    std::uint32_t group_start_ = 1;
    std::vector<member> group_;                    // the current group's blocks, in order
    std::vector<std::vector<std::uint8_t>> slots_; // group_[i]'s bytes in slots_[i]
    std::size_t delivered_ = 0;                    // group_[0, delivered_) handed out
    bool damaged_ = false;                         // the group holds a block not yet rebuilt
    bool resolved_ = false;                        // the group's fate is known: hand out the rest
    bool carry_ = false;                           // a block read that opens the next group
    member carried_;                               // its bytes in slots_[group_.size()]
    bool last_was_xor_ = false;
    bool cut_short_ = false; // the last record read was not a whole block
};

} // namespace backup
