// Blocks in order: CRCs checked, groups tracked, damaged blocks rebuilt.
#include "backup/blocks.hpp"

#include <algorithm>
#include <cstring>

#include "backup/crc32.hpp"
#include "backup/detect.hpp"
#include "backup/layout.hpp"
#include "ods2/layout.hpp"

namespace backup {

namespace {

// Block numbers this close to the top cannot be counted past; such a header is
// taken as damaged.
constexpr std::uint32_t LAST_USABLE_NUMBER = 0xFFFFFF00;
// Blocks a group may hold while its end is unknown, its XOR block included.
constexpr std::size_t MAX_GROUP_MEMBERS = MAX_GROUP_SIZE + 1;

void xor_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        dst[i] ^= src[i];
}

// The fields every block keeps for itself, XOR blocks too: the header size
// and a known kind.
bool own_fields_plausible(std::span<const std::uint8_t> b)
{
    if (!fits(b.size(), 0, BH_OWN_FIELDS_END))
        return false;
    const std::uint16_t kind = get_u16_le(b, BH_KIND);
    return get_u16_le(b, BH_SIZE) == BLOCK_HEADER_SIZE && (kind == BLOCK_DATA || kind == BLOCK_XOR);
}

} // namespace

bool block_is_sound(std::span<const std::uint8_t> b, std::uint32_t block_size, bool saveset_has_crc)
{
    // An XOR block's header past its own fields is the exclusive or of its
    // group's headers: its level and size fields are zero for an even group.
    const bool header_ok =
        b.size() == block_size && fits(b.size(), 0, BLOCK_HEADER_SIZE) &&
        (own_fields_plausible(b) && get_u16_le(b, BH_KIND) == BLOCK_XOR
             ? true
             : looks_like_block_header(b) && get_u32_le(b, BH_BLOCK_SIZE) == block_size);
    if (!header_ok)
        return false;
    if (get_u16_le(b, BH_KIND) == BLOCK_XOR) // its flags are its group's, exclusive-ored
        return !saveset_has_crc || block_crc(b) == get_u32_le(b, BH_CRC);
    const std::uint32_t number = get_u32_le(b, BH_NUMBER);
    if (number == 0 || number > LAST_USABLE_NUMBER)
        return false;
    // A block of a saveset written with CRCs is checked even when its flag
    // says it has none: the flag may be the damage.
    const bool checked = saveset_has_crc || (get_u32_le(b, BH_FLAGS) & BHF_NO_CRC) == 0;
    return !checked || block_crc(b) == get_u32_le(b, BH_CRC);
}

void block_stream::start(record_source& source, std::uint32_t block_size)
{
    *this = block_stream{};
    source_ = &source;
    block_size_ = block_size;
}

void block_stream::set_group_size(std::uint32_t n)
{
    if (group_size_known_)
        return;
    group_size_ = std::min(n, MAX_GROUP_SIZE);
    group_size_known_ = true;
    if (group_.empty())
        group_start_ = expected_;
}

std::uint8_t* block_stream::slot(std::size_t i)
{
    while (slots_.size() <= i)
        slots_.emplace_back(block_size_);
    return slots_[i].data();
}

bool block_stream::belongs_to_group(std::uint32_t number) const
{
    if (!group_size_known_ || group_size_ == 0)
        return true;
    return number <= group_start_ + group_size_;
}

bool block_stream::at_xor_position(std::uint32_t number) const
{
    return group_size_known_ && group_size_ > 0 && number == group_start_ + group_size_;
}

void block_stream::start_group(std::uint32_t number)
{
    group_.clear();
    delivered_ = 0;
    damaged_ = false;
    resolved_ = false;
    group_start_ = number;
    if (group_size_known_ && group_size_ > 0 && number > 0)
        group_start_ = (number - 1) / (group_size_ + 1) * (group_size_ + 1) + 1;
}

bool block_stream::read_member(member& m, event_queue& events)
{
    const std::size_t index = group_.size();
    const tape_record r = source_->next_record(slot(index), block_size_, events);
    if (r.kind == record_kind::end)
        return false;
    const std::span<const std::uint8_t> b(slot(index), r.length);
    if (first_block_ && looks_like_block_header(b))
        has_crc_ = (get_u32_le(b, BH_FLAGS) & BHF_NO_CRC) == 0;
    first_block_ = false;
    cut_short_ = r.kind == record_kind::bad && !source_->tape();
    m = member{};
    m.offset = r.offset;
    if (r.kind == record_kind::block && block_is_sound(b, block_size_, has_crc_)) {
        m.number = m.last = get_u32_le(b, BH_NUMBER);
        m.xor_block = get_u16_le(b, BH_KIND) == BLOCK_XOR;
        return true;
    }
    // Damaged: where it stands is where the next block should; its kind is
    // what its header says when the header still names that place.
    m.damaged = true;
    m.number = m.last = expected_;
    if (own_fields_plausible(b) && get_u32_le(b, BH_NUMBER) == expected_)
        m.xor_block = get_u16_le(b, BH_KIND) == BLOCK_XOR;
    else
        m.xor_block = at_xor_position(expected_);
    return true;
}

void block_stream::place(const member& m, event_queue& events)
{
    if (!m.damaged && m.number < expected_) {
        error e;
        e.code = error_code::block_out_of_order;
        e.block = m.number;
        e.value = expected_ - 1;
        events.push(e);
        return;
    }
    if (!m.damaged && m.number > expected_) {
        // Blocks the input lacks: a lost member stands for them, ahead of m
        // (whose bytes move up a slot with it).
        member gap;
        gap.state = block_state::lost;
        gap.number = expected_;
        gap.last = m.number - 1;
        gap.xor_block = gap.number == gap.last && at_xor_position(gap.number);
        const std::size_t index = group_.size();
        slot(index + 1);
        std::swap(slots_[index], slots_[index + 1]);
        place(gap, events);
        if (resolved_) {
            carry_ = true;
            carried_ = m;
            std::swap(slots_[index + 1], slots_[group_.size()]);
            return;
        }
    }
    if (!belongs_to_group(m.number) && !group_.empty()) {
        // The group's XOR block never came: its fate is known without it.
        resolve(nullptr, events);
        carry_ = true;
        carried_ = m;
        return;
    }
    group_.push_back(m);
    expected_ = m.last + 1;
    const bool sound_xor = m.xor_block && !m.damaged && m.state == block_state::sound;
    last_was_xor_ = sound_xor;
    if (m.state == block_state::lost || m.damaged)
        damaged_ = true;
    if (sound_xor) {
        if (group_start_ == 1 && m.number > 1)
            group_size_ = m.number - 1; // the first group shows the group size
        group_size_known_ = group_size_known_ || group_start_ == 1;
        resolve(&group_.back(), events);
    } else if (m.xor_block || (group_size_known_ && group_size_ == 0) ||
               group_.size() >= MAX_GROUP_MEMBERS ||
               (m.state == block_state::lost && group_size_known_ && group_size_ > 0 &&
                m.last >= group_start_ + group_size_)) {
        resolve(nullptr, events);
    }
}

void block_stream::report_unrebuilt(std::size_t bad_members, event_queue& events)
{
    for (auto& m : group_) {
        error e;
        if (m.xor_block && (m.damaged || m.state == block_state::lost)) {
            e.code = error_code::xor_block_bad;
            e.block = m.number;
        } else if (m.state == block_state::lost) {
            e.code = error_code::blocks_missing;
            e.block = m.number;
            e.block_last = m.last;
        } else if (m.damaged) {
            m.state = block_state::lost;
            e.code = error_code::block_lost;
            e.block = m.number;
            e.value = static_cast<std::uint32_t>(bad_members);
        } else {
            continue;
        }
        events.push(e);
    }
}

void block_stream::resolve(const member* xor_member, event_queue& events)
{
    resolved_ = true;
    std::size_t bad_members = 0;
    std::uint64_t bad_blocks = 0;
    std::size_t bad = 0;
    for (std::size_t i = 0; i < group_.size(); ++i) {
        const member& m = group_[i];
        if ((m.damaged || m.state == block_state::lost) && !m.xor_block) {
            ++bad_members;
            bad_blocks += std::uint64_t{m.last} - m.number + 1;
            bad = i;
        }
    }
    if (bad_members == 0 && xor_member == nullptr) {
        report_unrebuilt(0, events); // a damaged XOR block alone
        return;
    }
    if (bad_members == 0)
        return;
    if (xor_member != nullptr && bad_blocks == 1 && group_.front().number == group_start_ &&
        rebuild(bad, group_.size() - 1)) {
        group_[bad].state = block_state::rebuilt;
        group_[bad].damaged = false;
        error e;
        e.code = error_code::block_rebuilt;
        e.block = group_[bad].number;
        events.push(e);
        return;
    }
    report_unrebuilt(static_cast<std::size_t>(std::min<std::uint64_t>(bad_blocks, 0xFFFFFFFF)),
                     events);
}

bool block_stream::rebuild(std::size_t bad, std::size_t xor_index)
{
    std::uint8_t* out = slot(bad);
    std::memcpy(out, slot(xor_index), block_size_);
    for (std::size_t j = 0; j < xor_index; ++j) {
        if (j != bad)
            xor_into(out, slot(j), block_size_);
    }
    // The fields the XOR block keeps for itself are the rebuilt block's own.
    put_u16_le(out, BH_SIZE, BLOCK_HEADER_SIZE);
    put_u16_le(out, BH_KIND, BLOCK_DATA);
    put_u32_le(out, BH_NUMBER, group_[bad].number);
    put_u16_le(out, BH_LAST_WORD, 0);
    const std::span<const std::uint8_t> b(out, block_size_);
    put_u32_le(out, BH_CRC, block_crc(b));
    return looks_like_block_header(b) && get_u32_le(b, BH_BLOCK_SIZE) == block_size_;
}

bool block_stream::deliver(block_view& out)
{
    if (damaged_ && !resolved_)
        return false;
    while (delivered_ < group_.size()) {
        const member& m = group_[delivered_];
        const std::size_t index = delivered_++;
        if (m.xor_block)
            continue;
        out = block_view{};
        out.state = m.state;
        out.number = m.number;
        out.last = m.last;
        out.offset = m.offset;
        if (m.state != block_state::lost)
            out.bytes = std::span<const std::uint8_t>(slot(index), block_size_);
        return true;
    }
    return false;
}

void block_stream::finish(event_queue& events)
{
    ended_ = true;
    if (!group_.empty() && !resolved_)
        resolve(nullptr, events);
    ended_early_ = cut_short_ || (group_size_known_ && group_size_ > 0 && !last_was_xor_);
}

bool block_stream::next(block_view& out, event_queue& events)
{
    if (source_ == nullptr)
        return false;
    // Each pass hands out a block, or reads a record, or ends.
    for (;;) {
        if (deliver(out))
            return true;
        if (resolved_) {
            const std::uint32_t next_start = expected_;
            const std::size_t carried_slot = group_.size();
            start_group(carry_ ? carried_.number : next_start);
            if (carry_) {
                carry_ = false;
                slot(carried_slot);
                std::swap(slots_[0], slots_[carried_slot]);
                place(carried_, events);
            }
            continue;
        }
        if (ended_)
            return false;
        member m;
        if (!read_member(m, events)) {
            finish(events);
            continue;
        }
        place(m, events);
    }
}

} // namespace backup
