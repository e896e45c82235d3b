// Reading a file's contents in order, as bytes or converted to lines.
#include "records/content.hpp"

#include <algorithm>
#include <cstring>

namespace records {

using namespace ods2;

content_reader::content_reader(std::size_t input_blocks) : input_(input_blocks * BLOCK_SIZE) {}

void content_reader::start(const volume& v, const file_header& h, const file_attributes& a,
                           content_mode mode, map_rules rules)
{
    reader_.start(v, h, rules,
                  mode == content_mode::blocks ? file_extent::allocated_blocks
                                               : file_extent::to_end_of_file);
    attributes_ = &a;
    convert_ = mode == content_mode::text;
    restart();
}

void content_reader::restart()
{
    start_conversion(converter_, *attributes_, convert_ ? CONVERT_AUTO : CONVERT_RAW);
    input_offset_ = 0;
    input_length_ = 0;
    in_offset_ = 0;
    out_offset_ = 0;
    finished_ = false;
}

// Reads the file from in_offset_ on into the input buffer, as far as it holds.
error content_reader::fill_input()
{
    input_offset_ = in_offset_;
    input_length_ = 0;
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(input_.size(), reader_.size() - in_offset_));
    return reader_.read(in_offset_, input_.data(), want, input_length_);
}

// The bytes as they are need no conversion: they are read straight into out.
error content_reader::read_bytes(std::uint8_t* out, std::size_t capacity, std::size_t& got)
{
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(capacity, reader_.size() - in_offset_));
    error e = reader_.read(in_offset_, out, want, got);
    in_offset_ += got;
    out_offset_ += got;
    finished_ = !e && in_offset_ >= reader_.size();
    return e;
}

error content_reader::read(std::uint8_t* out, std::size_t capacity, std::size_t& got)
{
    got = 0;
    if (!convert_)
        return finished_ ? error{} : read_bytes(out, capacity, got);
    while (got < capacity && !finished_) {
        if (in_offset_ >= reader_.size()) {
            const std::size_t n = finish_conversion(converter_, out + got, capacity - got);
            finished_ = n < capacity - got;
            got += n;
            break;
        }
        const std::uint64_t held_end = input_offset_ + input_length_;
        if (in_offset_ < input_offset_ || in_offset_ >= held_end) {
            error e = fill_input();
            if (input_length_ == 0) {
                out_offset_ += got;
                return e;
            }
        }
        const auto skip = static_cast<std::size_t>(in_offset_ - input_offset_);
        std::size_t taken = 0;
        const std::size_t n = convert_bytes(converter_, input_.data() + skip, input_length_ - skip,
                                            taken, out + got, capacity - got);
        in_offset_ += taken;
        got += n;
        if (taken == 0 && n == 0)
            break; // out is full
    }
    out_offset_ += got;
    return {};
}

error content_reader::seek(std::uint64_t position, std::vector<std::uint8_t>& scratch)
{
    if (position < out_offset_)
        restart();
    scratch.resize(std::max<std::size_t>(scratch.size(), input_.size()));
    while (out_offset_ < position && !finished_) {
        const auto want = static_cast<std::size_t>(
            std::min<std::uint64_t>(scratch.size(), position - out_offset_));
        std::size_t got = 0;
        if (error e = read(scratch.data(), want, got))
            return e;
    }
    return {};
}

} // namespace records
