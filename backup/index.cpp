// The mount index and random reads of a file's bytes through it.
#include "backup/index.hpp"

#include <algorithm>
#include <cstring>

#include "backup/blocks.hpp"
#include "backup/crc32.hpp"
#include "backup/input.hpp"
#include "backup/layout.hpp"
#include "backup/records.hpp"
#include "ods2/layout.hpp"

namespace backup {

namespace {

// Probes of one binary search: enough for any block count that fits 32 bits.
constexpr int MAX_PROBES = 64;

} // namespace

std::uint64_t indexed_file::readable_size() const
{
    if (size_known)
        return attributes.size_bytes;
    return (location.vbn_end - 1) * VMS_BLOCK;
}

error saveset_index::build(reader& r, const std::function<void(const error&)>& tell)
{
    *this = saveset_index{};
    const auto hand_over = [&] {
        error e;
        while (tell && r.next_event(e))
            tell(e);
    };
    error failed;
    const step s = r.next_saveset(info_);
    hand_over();
    if (s != step::item) {
        failed.code = s == step::end ? error_code::not_a_saveset : error_code::read_failed;
        return failed;
    }
    entry e;
    // Each pass takes a file of the saveset.
    while (r.next_entry(e) == step::item) {
        data_piece ignored;
        while (r.read_data(ignored) == step::item) {
        }
        indexed_file f;
        f.name.assign(e.name, e.name_length);
        f.directory_length = e.directory_length;
        f.attributes = e.attributes;
        f.allocation = e.allocation;
        f.size_known = e.size_known;
        f.whole = r.file_whole();
        f.location = r.location();
        files_.push_back(std::move(f));
        hand_over();
    }
    hand_over();
    geometry_ = r.geometry();
    return failed;
}

bool saveset_index::read_raw(reader& r, std::uint32_t number, std::vector<std::uint8_t>& into)
{
    into.resize(geometry_.block_size);
    return reader_input(r).read_at(geometry_.offset_of(number), into.data(), into.size());
}

// A block the input lost or damaged: the exclusive or of the rest of its
// group and the group's XOR block, when all of them are sound.
bool saveset_index::rebuild_block(reader& r, std::uint32_t number)
{
    const std::uint32_t n = geometry_.group_size;
    if (n == 0)
        return false;
    const std::uint32_t first = (number - 1) / (n + 1) * (n + 1) + 1;
    sum_.assign(geometry_.block_size, 0);
    for (std::uint32_t m = first; m <= first + n; ++m) {
        if (m == number)
            continue;
        if (!read_raw(r, m, scratch_) ||
            !block_is_sound(scratch_, geometry_.block_size, geometry_.has_crc) ||
            get_u32_le(scratch_, BH_NUMBER) != m)
            return false;
        for (std::size_t i = 0; i < sum_.size(); ++i)
            sum_[i] ^= scratch_[i];
        if (get_u16_le(scratch_, BH_KIND) == BLOCK_XOR) {
            put_u16_le(sum_.data(), BH_SIZE, BLOCK_HEADER_SIZE);
            put_u16_le(sum_.data(), BH_OS, get_u16_le(scratch_, BH_OS));
            put_u16_le(sum_.data(), BH_SUBSYSTEM, get_u16_le(scratch_, BH_SUBSYSTEM));
            put_u16_le(sum_.data(), BH_KIND, BLOCK_DATA);
            put_u32_le(sum_.data(), BH_NUMBER, number);
            if (!looks_like_block_header(sum_) ||
                get_u32_le(sum_, BH_BLOCK_SIZE) != geometry_.block_size)
                return false;
            block_.swap(sum_);
            return true;
        }
    }
    return false;
}

bool saveset_index::load_block(reader& r, std::uint32_t number, error& e)
{
    if (number == block_number_ && number != 0)
        return true;
    block_number_ = 0;
    if (!read_raw(r, number, block_) ||
        !block_is_sound(block_, geometry_.block_size, geometry_.has_crc) ||
        get_u32_le(block_, BH_NUMBER) != number) {
        if (!rebuild_block(r, number)) {
            e.code = error_code::block_lost;
            e.block = number;
            return false;
        }
    }
    block_number_ = number;
    return true;
}

// Where f's records start in the loaded block: after its file record in the
// block holding that, else after the header.
std::size_t saveset_index::start_in_block(const indexed_file& f, std::uint32_t number) const
{
    if (number != f.location.file_block)
        return BLOCK_HEADER_SIZE;
    record_ref rec;
    if (record_at(block_, f.location.file_offset, rec) != record_step::record)
        return block_.size();
    return rec.offset + RECORD_HEADER_SIZE + rec.bytes.size();
}

// The VBNs of f's data that the loaded block holds: its records after f's own
// file record (in the block that has it) up to the next file record.
bool saveset_index::file_range(const indexed_file& f, std::uint32_t number, vbn_range& out) const
{
    if (get_u16_le(block_, BH_KIND) != BLOCK_DATA)
        return false;
    out = vbn_range{};
    bool any = false;
    std::size_t at = start_in_block(f, number);
    record_ref rec;
    // Each pass moves past a record: at least its header.
    while (record_at(block_, at, rec) == record_step::record) {
        at = rec.offset + RECORD_HEADER_SIZE + rec.bytes.size();
        if (rec.type == REC_FILE)
            break;
        if (rec.type != REC_DATA || rec.bytes.empty() || rec.bytes.size() % VMS_BLOCK != 0)
            continue;
        const std::uint64_t end = std::uint64_t{rec.address} + rec.bytes.size() / VMS_BLOCK;
        out.first = any ? std::min<std::uint64_t>(out.first, rec.address) : rec.address;
        out.end = std::max(out.end, end);
        any = true;
    }
    return any;
}

// Loads the block of f's data holding vbn: a binary search over the blocks
// between f's file record and its last data record, which hold its data in
// VBN order.
bool saveset_index::find_block(reader& r, const indexed_file& f, std::uint64_t vbn, error& e)
{
    vbn_range range;
    if (block_number_ >= f.location.file_block && block_number_ <= f.location.last_block &&
        file_range(f, block_number_, range) && vbn >= range.first && vbn < range.end)
        return true;
    std::uint64_t lo = f.location.file_block;
    std::uint64_t hi = f.location.last_block;
    for (int probe = 0; probe < MAX_PROBES && lo <= hi; ++probe) {
        const std::uint64_t k = lo + (hi - lo) / 2;
        std::uint64_t j = k;
        // XOR blocks (and blocks of the file lost) hold none of its data: the
        // next that does stands for them.
        error ignored;
        while (j <= hi && !(load_block(r, static_cast<std::uint32_t>(j), ignored) &&
                            file_range(f, static_cast<std::uint32_t>(j), range)))
            ++j;
        if (j > hi || vbn < range.first) {
            if (k == 0)
                break;
            hi = k - 1;
        } else if (vbn >= range.end) {
            lo = j + 1;
        } else {
            return true;
        }
    }
    e.code = error_code::vbn_not_in_saveset;
    e.vbn_first = static_cast<std::uint32_t>(std::min<std::uint64_t>(vbn, 0xFFFFFFFF));
    set_name(e.file, f.name.data(), f.name.size());
    return false;
}

// Copies from the loaded block the bytes of f at offset that it holds.
std::size_t saveset_index::copy_from_block(const indexed_file& f, std::uint64_t offset,
                                           std::span<std::uint8_t> out) const
{
    const std::uint64_t vbn = offset / VMS_BLOCK + 1;
    std::size_t at = start_in_block(f, block_number_);
    record_ref rec;
    while (record_at(block_, at, rec) == record_step::record) {
        at = rec.offset + RECORD_HEADER_SIZE + rec.bytes.size();
        if (rec.type == REC_FILE)
            break;
        if (rec.type != REC_DATA || rec.bytes.size() % VMS_BLOCK != 0)
            continue;
        const std::uint64_t first = rec.address;
        const std::uint64_t end = first + rec.bytes.size() / VMS_BLOCK;
        if (vbn < first || vbn >= end)
            continue;
        const std::uint64_t skip = offset - (first - 1) * VMS_BLOCK;
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), rec.bytes.size() - skip));
        std::memcpy(out.data(), rec.bytes.data() + skip, n);
        return n;
    }
    return 0;
}

std::size_t saveset_index::read(reader& r, std::size_t i, std::uint64_t offset,
                                std::span<std::uint8_t> out, error& e)
{
    e = error{};
    if (i >= files_.size())
        return 0;
    if (!reader_input(r).seekable()) {
        e.code = error_code::not_seekable;
        return 0;
    }
    const indexed_file& f = files_[i];
    const std::uint64_t end = f.readable_size();
    if (offset >= end)
        return 0;
    out = out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), end - offset)));
    std::size_t done = 0;
    // Each pass copies at least a byte, or stops on an error.
    while (done < out.size()) {
        const std::uint64_t at = offset + done;
        if (!find_block(r, f, at / VMS_BLOCK + 1, e))
            break;
        const std::size_t n = copy_from_block(f, at, out.subspan(done));
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

} // namespace backup
