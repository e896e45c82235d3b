// Reading a file's contents in order, as bytes or converted to lines.
#include "records/content.hpp"

#include <algorithm>
#include <cstring>

#include "ods2/volume.hpp"

namespace records {

using namespace ods2;

void volume_input::start(const volume& v, const file_header& h, content_mode mode, map_rules rules)
{
    // In blocks mode the reader spans every allocated block; bytes and text modes stop at the end
    // of file.
    reader_.start(v, h, rules,
                  mode == content_mode::blocks ? file_extent::allocated_blocks
                                               : file_extent::to_end_of_file);
    // Cleared so that unreadable_from gives 0 until a read of this file fails.
    last_ = {};
}

read_error volume_input::read(std::uint64_t offset, std::uint8_t* out, std::size_t n,
                              std::size_t& got)
{
    return read_with_room(offset, out, n, n, got);
}

read_error volume_input::read_with_room(std::uint64_t offset, std::uint8_t* out, std::size_t n,
                                        std::size_t room, std::size_t& got)
{
    last_ = reader_.read(offset, out, n, room, got);
    // When the image ends inside a block the reader reached (past_end with a nonzero count), the
    // bytes that block still holds are added after the whole blocks read; the error is still
    // returned.
    if (last_.code == errc::past_end && last_.count > 0)
        got += salvage_cut_block(offset + got, out + got, n - got);
    return last_ ? read_error{describe(last_)} : read_error{};
}

// The bytes that a block cut by the end of the image still holds, from
// offset (inside it) on: they are the file's too.
std::size_t volume_input::salvage_cut_block(std::uint64_t offset, std::uint8_t* out, std::size_t n)
{
    block b{};
    const error e = reader_.source().read_block(last_.block, b);
    // skip is offset's place inside its block; if the image holds no more of the block than skip
    // bytes, none of the wanted part exists and 0 is returned.
    const auto skip = static_cast<std::size_t>(offset % BLOCK_SIZE);
    if (e.code != errc::past_end || e.count <= skip)
        return 0;
    const std::size_t take = std::min(n, static_cast<std::size_t>(e.count) - skip);
    std::memcpy(out, b.data() + skip, take);
    return take;
}

std::uint64_t volume_input::unreadable_from(std::uint64_t offset)
{
    if (!last_ || offset >= size())
        return 0;
    // VBNs count from 1, so offsets 0 to BLOCK_SIZE - 1 are VBN 1; the end is clipped to size(),
    // so a run reaching past the end of file counts only up to it.
    const std::uint64_t vbn = offset / BLOCK_SIZE + 1;
    const std::uint64_t blocks = reader_.unreadable_blocks(vbn, last_);
    const std::uint64_t end = std::min(size(), (vbn - 1 + blocks) * BLOCK_SIZE);
    return end > offset ? end - offset : 0;
}

content_reader::content_reader(std::size_t input_blocks) : input_buffer_(input_blocks * BLOCK_SIZE)
{
}

void content_reader::start(byte_input& input, const file_attributes& a, content_mode mode)
{
    input_ = &input;
    attributes_ = &a;
    convert_ = mode == content_mode::text;
    restart();
}

void content_reader::start(const volume& v, const file_header& h, const file_attributes& a,
                           content_mode mode, map_rules rules)
{
    // The volume's file is read through own_input_, which volume_file later checks for.
    own_input_.start(v, h, mode, rules);
    start(own_input_, a, mode);
}

void content_reader::restart()
{
    // Every counter and the damage record go back to zero, so a seek behind the position replays
    // the file from its first byte.
    start_conversion(converter_, *attributes_, convert_ ? CONVERT_AUTO : CONVERT_RAW);
    input_offset_ = 0;
    input_length_ = 0;
    in_offset_ = 0;
    out_offset_ = 0;
    finished_ = false;
    zeros_until_ = 0;
    damaged_.clear();
    damaged_not_kept_ = 0;
}

// Adds the bytes from offset on to the damaged ranges, in blocks.
void content_reader::note_damage(std::uint64_t offset, std::uint64_t bytes, const read_error& why)
{
    const std::uint64_t first = offset / BLOCK_SIZE + 1;
    const std::uint64_t last = (offset + bytes - 1) / BLOCK_SIZE + 1;
    // A range touching or overlapping the last one (previous 5..7, new 8..9) extends it to 5..9
    // instead of adding a range, and it keeps the reason of its first block.
    if (!damaged_.empty() && damaged_.back().last_vbn + 1 >= first) {
        damaged_.back().last_vbn = std::max(damaged_.back().last_vbn, last);
        return;
    }
    if (damaged_.size() >= MAX_DAMAGED_RANGES) {
        ++damaged_not_kept_;
        return;
    }
    damaged_.push_back({first, last, why});
}

// Reads from the input; with keep_partial, what cannot be read is given as
// zeros and the reading goes on after it.
read_error content_reader::read_input(std::uint64_t offset, std::uint8_t* out, std::size_t n,
                                      std::size_t room, std::size_t& got)
{
    got = 0;
    while (got < n) {
        const std::uint64_t at = offset + got;
        // Bytes below zeros_until_ were already found unreadable; they are given as zeros without
        // asking the input again.
        if (at < zeros_until_) {
            const auto take =
                static_cast<std::size_t>(std::min<std::uint64_t>(n - got, zeros_until_ - at));
            std::memset(out + got, 0, take);
            got += take;
            continue;
        }
        std::size_t part = 0;
        read_error e = input_->read_with_room(at, out + got, n - got, room - got, part);
        got += part;
        if (!e)
            break;
        // offset + got is where the failing read stopped. Without keep_partial, or when the input
        // cannot say how far the damage goes, the error ends the read with got counting only real
        // bytes.
        const std::uint64_t skip = keep_partial_ ? input_->unreadable_from(offset + got) : 0;
        if (skip == 0)
            return e;
        note_damage(offset + got, skip, e);
        // The next pass fills those skip bytes with zeros and then reads on after them; a failure
        // recovered this way returns no error and shows only in damaged().
        zeros_until_ = offset + got + skip;
    }
    return {};
}

// Reads the file from in_offset_ on into the input buffer, as far as it holds.
read_error content_reader::fill_input()
{
    input_offset_ = in_offset_;
    input_length_ = 0;
    // Capped at the bytes left in the file, so the buffer is never asked to hold more than the
    // input has.
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(input_buffer_.size(), input_->size() - in_offset_));
    return read_input(in_offset_, input_buffer_.data(), want, input_buffer_.size(), input_length_);
}

// The bytes as they are need no conversion: they are read straight into out.
read_error content_reader::read_bytes(std::uint8_t* out, std::size_t capacity, std::size_t& got)
{
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(capacity, input_->size() - in_offset_));
    read_error e = read_input(in_offset_, out, want, capacity, got);
    in_offset_ += got;
    out_offset_ += got;
    // Finished only when nothing failed and the whole input has been taken.
    finished_ = !e && in_offset_ >= input_->size();
    return e;
}

ods2::file_reader* content_reader::volume_file()
{
    // Offered only for the reader's own volume input, unconverted, before any byte has been read
    // or zeroed.
    const bool untouched = in_offset_ == 0 && zeros_until_ == 0 && !finished_;
    return input_ == &own_input_ && !convert_ && untouched ? &own_input_.reader() : nullptr;
}

void content_reader::skip_copied(std::uint64_t to)
{
    // Ignored when converting, because out_offset_ is set equal to in_offset_, which holds only
    // for unconverted contents; a target behind the current place is ignored as well.
    if (convert_ || to <= in_offset_)
        return;
    in_offset_ = std::min(to, input_->size());
    out_offset_ = in_offset_;
    finished_ = in_offset_ >= input_->size();
}

read_error content_reader::read(std::uint8_t* out, std::size_t capacity, std::size_t& got)
{
    got = 0;
    if (!convert_)
        return finished_ ? read_error{} : read_bytes(out, capacity, got);
    while (got < capacity && !finished_) {
        if (in_offset_ >= input_->size()) {
            const std::size_t n = finish_conversion(converter_, out + got, capacity - got);
            // If the flushed tail filled all the room that was left, finished_ stays false, so the
            // next call flushes more.
            finished_ = n < capacity - got;
            got += n;
            break;
        }
        const std::uint64_t held_end = input_offset_ + input_length_;
        if (in_offset_ < input_offset_ || in_offset_ >= held_end) {
            read_error e = fill_input();
            // The refill brought nothing, so the contents stop here with whatever error fill_input
            // gave, possibly none.
            if (input_length_ == 0) {
                out_offset_ += got;
                return e;
            }
        }
        const auto skip = static_cast<std::size_t>(in_offset_ - input_offset_);
        std::size_t taken = 0;
        const std::size_t n = convert_bytes(converter_, input_buffer_.data() + skip,
                                            input_length_ - skip, taken, out + got, capacity - got);
        in_offset_ += taken;
        got += n;
        // The conversion took nothing and gave nothing: out has no room for its next piece.
        if (taken == 0 && n == 0)
            break; // out is full
    }
    out_offset_ += got;
    return {};
}

read_error content_reader::seek(std::uint64_t position, std::vector<std::uint8_t>& scratch)
{
    if (position < out_offset_)
        restart();
    scratch.resize(std::max<std::size_t>(scratch.size(), input_buffer_.size()));
    // This stops at finished_, so a position past the end leaves the reader at the contents' end
    // without an error.
    while (out_offset_ < position && !finished_) {
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(scratch.size(), position - out_offset_));
        std::size_t got = 0;
        if (read_error e = read(scratch.data(), want, got))
            return e;
    }
    return {};
}

} // namespace records
