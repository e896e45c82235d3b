// Reading a file of the volume: whole blocks from any VBN, or its bytes at any
// offset up to its end of file, through one walk of its map.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ods2/error.hpp"
#include "ods2/file_header.hpp"

namespace ods2 {

class volume;

// How much of a file is read: its bytes to the end of file (whole blocks
// before its end-of-file block, then the first free byte of that block, at
// most a block; the end-of-file block is read only when it holds some), or
// every block allocated to it, whole.
enum class file_extent { to_end_of_file, allocated_blocks };

// A reader of one file; owned by the caller, it allocates nothing. The volume
// and the header must outlive it.
class file_reader {
  public:
    file_reader() = default;
    file_reader(const volume& v, const file_header& h, map_rules rules = {},
                file_extent extent = file_extent::to_end_of_file);

    void start(const volume& v, const file_header& h, map_rules rules = {},
               file_extent extent = file_extent::to_end_of_file);

    // The bytes read, as the extent chose.
    [[nodiscard]] std::uint64_t size() const { return size_; }
    // The blocks that hold them.
    [[nodiscard]] std::uint64_t blocks() const { return (size_ + BLOCK_SIZE - 1) / BLOCK_SIZE; }

    // Reads up to max_blocks consecutive blocks from vbn into out, as many as
    // the map gives in one run, with one system call; got is how many. An
    // error only when not even the block at vbn could be read: a run cut
    // short leaves the error to the next call, at the block that failed.
    [[nodiscard]] error read_blocks(std::uint64_t vbn, std::size_t max_blocks, std::uint8_t* out,
                                    std::size_t& got);

    // Reads n bytes of the file from offset on into out (no further than
    // size()); got is how many were read, all of them unless an error
    // says why the rest could not be. Reads a run at a time: out needs no
    // room beyond n.
    [[nodiscard]] error read(std::uint64_t offset, std::uint8_t* out, std::size_t n,
                             std::size_t& got);
    // The same where out has room for room >= n bytes: a last block that n
    // cuts is read whole in place, with the blocks before it, in one call
    // (what lies past n in out is then the rest of that block).
    [[nodiscard]] error read(std::uint64_t offset, std::uint8_t* out, std::size_t n,
                             std::size_t room, std::size_t& got);

    // After e, met reading the block at vbn: how many blocks from vbn on
    // cannot be read for the same reason, at least one while vbn lies
    // inside the file. A block the device could not read is one; a run past
    // the device's end is the rest of that run; a map that cannot be
    // followed past vbn leaves the rest of the file.
    [[nodiscard]] std::uint64_t unreadable_blocks(std::uint64_t vbn, const error& e);

    // The run of blocks from vbn on (for a program that copies them itself).
    [[nodiscard]] error find(std::uint64_t vbn, extent& out) { return map_.find(vbn, out); }

    [[nodiscard]] const file_header& header() const { return *header_; }
    [[nodiscard]] const volume& source() const { return *volume_; }

  private:
    [[nodiscard]] error read_partial_block(std::uint64_t vbn, std::size_t skip, std::uint8_t* out,
                                           std::size_t n);

    const volume* volume_ = nullptr;
    const file_header* header_ = nullptr;
    file_map map_;
    std::uint64_t size_ = 0;
};

} // namespace ods2
