// Reading a file's blocks and bytes through its map.
#include "ods2/file_reader.hpp"

#include <algorithm>
#include <cstring>

#include "ods2/volume.hpp"

namespace ods2 {

file_reader::file_reader(const volume& v, const file_header& h, map_rules rules, file_extent extent)
{
    start(v, h, rules, extent);
}

// Restarting the map here lets one reader be reused for another file without carrying on the
// previous walk. size_ is file_size(h) for to_end_of_file, or hiblk(h) whole blocks times
// BLOCK_SIZE for allocated_blocks.
void file_reader::start(const volume& v, const file_header& h, map_rules rules, file_extent extent)
{
    volume_ = &v;
    header_ = &h;
    map_.start(v, h, rules);
    size_ =
        extent == file_extent::to_end_of_file ? file_size(h) : std::uint64_t{hiblk(h)} * BLOCK_SIZE;
}

error file_reader::read_blocks(std::uint64_t vbn, std::size_t max_blocks, std::uint8_t* out,
                               std::size_t& got)
{
    got = 0;
    extent run;
    if (error e = map_.find(vbn, run)) {
        // A map that ends before vbn is reported against the file and the VBN it could not reach,
        // not against whatever extension header ended it.
        if (e.code == errc::unmapped) {
            e.what = reading::file; // an extension header that names no file ends the map too
            e.block = vbn;
        }
        return e;
    }
    // A run can map more blocks than the caller has room for, so the device read is capped at
    // max_blocks.
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(run.count, max_blocks));
    error e = volume_->read_blocks(run.lbn, wanted, out, got);
    if (e)
        e.what = reading::file;
    return e;
}

// A block that the bytes wanted only partly cover goes through a block of
// scratch, so that out never receives more than it asked for.
error file_reader::read_partial_block(std::uint64_t vbn, std::size_t skip, std::uint8_t* out,
                                      std::size_t n)
{
    block scratch{};
    std::size_t got = 0;
    if (error e = read_blocks(vbn, 1, scratch.data(), got))
        return e;
    // The callers keep skip + n within one block, so the copy never reaches past scratch.
    std::memcpy(out, scratch.data() + skip, n);
    return {};
}

error file_reader::read(std::uint64_t offset, std::uint8_t* out, std::size_t n, std::size_t& got)
{
    // With room equal to n, a last block that n cuts short goes through scratch instead of into
    // out.
    return read(offset, out, n, n, got);
}

error file_reader::read(std::uint64_t offset, std::uint8_t* out, std::size_t n, std::size_t room,
                        std::size_t& got)
{
    got = 0;
    if (offset >= size_)
        return {};
    // n is clamped to the bytes left before size_, so a read past the end returns fewer bytes with
    // no error.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - offset));
    while (got < n) {
        const std::uint64_t at = offset + got;
        // VBNs count from 1, so byte offset at lies in block at / BLOCK_SIZE + 1.
        const std::uint64_t vbn = at / BLOCK_SIZE + 1;
        const std::size_t skip = static_cast<std::size_t>(at % BLOCK_SIZE);
        const std::size_t left = n - got;
        const std::size_t rounded = (left + BLOCK_SIZE - 1) / BLOCK_SIZE;
        // Whole blocks go straight into out: the last one too, when out
        // has room for all of it.
        const std::size_t whole =
            skip != 0 ? 0 : (room - got >= rounded * BLOCK_SIZE ? rounded : left / BLOCK_SIZE);
        error e;
        if (whole == 0) {
            const std::size_t piece = std::min(left, BLOCK_SIZE - skip);
            e = read_partial_block(vbn, skip, out + got, piece);
            if (!e)
                got += piece;
        } else {
            std::size_t blocks_read = 0;
            e = read_blocks(vbn, whole, out + got, blocks_read);
            // Only bytes up to n count toward got, even when the last block wrote more into out's
            // spare room.
            got += std::min(blocks_read * BLOCK_SIZE, left);
        }
        if (e) {
            if (e.code == errc::unmapped)
                e.count = blocks();
            return e;
        }
    }
    return {};
}

std::uint64_t file_reader::unreadable_blocks(std::uint64_t vbn, const error& e)
{
    // to_end is the count of blocks from vbn through the file's last block: with blocks() 10 and
    // vbn 7 it is 4; it is 0 when vbn lies outside the file.
    const std::uint64_t to_end = vbn >= 1 && vbn <= blocks() ? blocks() - vbn + 1 : 0;
    if (e.code == errc::read_failed || e.code == errc::boot_block)
        return std::min<std::uint64_t>(1, to_end);
    if (e.code == errc::past_end) {
        extent run;
        // Past the device's end, the whole run found for vbn is lost, at least one block; if the
        // map itself fails here, only vbn is counted.
        if (!map_.find(vbn, run))
            return std::min(std::max<std::uint64_t>(run.count, 1), to_end);
        return std::min<std::uint64_t>(1, to_end);
    }
    // Any other error, such as a map that cannot be followed, takes the rest of the file.
    return to_end;
}

} // namespace ods2
