// Records of one saveset at a time, from a saveset file or a tape image.
#include "backup/tape.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "backup/crc32.hpp"
#include "backup/layout.hpp"
#include "ods2/layout.hpp"

namespace backup {

namespace {

void copy_trimmed(char (&out)[MAX_SAVESET_NAME + 1], const std::uint8_t* text, std::size_t n)
{
    n = std::min(n, MAX_SAVESET_NAME);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\0'))
        --n;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

// The counted saveset name of a block header.
void header_name(std::span<const std::uint8_t> header, char (&out)[MAX_SAVESET_NAME + 1])
{
    if (!fits(header.size(), BH_SAVESET, BH_SAVESET_FIELD)) {
        out[0] = '\0';
        return;
    }
    const std::size_t n = std::min<std::size_t>(header[BH_SAVESET], BH_SAVESET_FIELD - 1);
    copy_trimmed(out, header.data() + BH_SAVESET + 1, n);
}

// A number of digits in a label; 0 when a character is not a digit.
std::uint32_t label_number(std::span<const std::uint8_t> label, std::size_t at, std::size_t digits)
{
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const std::uint8_t c = label[at + i];
        if (c < '0' || c > '9')
            return 0;
        n = n * 10 + (c - '0');
    }
    return n;
}

// A block size confirmed by the first block's CRC, or by the header of block 2
// where the size says it starts, or by the input ending there.
bool size_confirmed(std::span<const std::uint8_t> first, std::uint32_t size)
{
    if (size < MIN_BLOCK_SIZE || size > MAX_BLOCK_SIZE)
        return false;
    if (first.size() == size)
        return true;
    if (!fits(first.size(), 0, size))
        return false;
    const bool has_crc = (get_u32_le(first, BH_FLAGS) & BHF_NO_CRC) == 0;
    if (has_crc && block_crc(first.first(size)) == get_u32_le(first, BH_CRC))
        return true;
    const auto next = first.subspan(size);
    return looks_like_block_header(next) && get_u32_le(next, BH_NUMBER) == 2;
}

// Where block 2 starts, found by its header: for a first block whose size
// field is damaged. 0 when no offset in reach holds it.
std::uint32_t find_second_block(std::span<const std::uint8_t> first)
{
    for (std::uint32_t at = MIN_BLOCK_SIZE; at <= MAX_BLOCK_SIZE; at += 2) {
        if (!fits(first.size(), at, BLOCK_HEADER_SIZE))
            return 0;
        const auto b = first.subspan(at);
        if (looks_like_block_header(b) && get_u32_le(b, BH_NUMBER) == 2)
            return at;
    }
    return 0;
}

} // namespace

void record_source::start(input& in, source_kind kind)
{
    *this = record_source{};
    in_ = &in;
    kind_ = kind;
}

bool record_source::next_saveset(saveset_start& s, event_queue& events)
{
    s = saveset_start{};
    if (in_ == nullptr || kind_ == source_kind::none)
        return false;
    if (kind_ == source_kind::saveset)
        return begin_saveset_file(s);
    return begin_saveset_tape(s, events);
}

bool record_source::begin_saveset_file(saveset_start& s)
{
    if (started_)
        return false;
    started_ = true;
    const auto first = in_->peek(input::PEEK_LIMIT);
    if (!looks_like_block_header(first))
        return false;
    std::uint32_t size = get_u32_le(first, BH_BLOCK_SIZE);
    if (!size_confirmed(first, size)) {
        if (const std::uint32_t found = find_second_block(first))
            size = found;
    }
    header_name(first, s.name);
    s.block_size = block_size_ = size;
    s.offset = in_->offset();
    in_saveset_ = true;
    return true;
}

void record_source::framing_lost(std::uint64_t at, event_queue& events)
{
    error e;
    e.code = error_code::tape_framing;
    e.offset = at;
    events.push(e);
    end_of_tape_ = true;
    in_saveset_ = false;
    pending_ = false;
}

// The length word held back by the last look ahead, or else the next one
// read; at is where it lies.
record_source::frame record_source::next_length(std::uint64_t& at, event_queue& events)
{
    if (std::exchange(pending_, false)) {
        at = pending_offset_;
        return pending_frame_;
    }
    at = in_->offset();
    return read_length(events);
}

record_source::frame record_source::read_length(event_queue& events)
{
    frame f;
    // Gaps are skipped; each pass takes four bytes of input or ends.
    for (;;) {
        std::uint8_t word[TAPE_LENGTH_BYTES];
        const std::uint64_t at = in_->offset();
        const std::size_t got = in_->read(word, sizeof word);
        if (got == 0)
            return f; // the end of the image
        if (got < sizeof word) {
            framing_lost(at, events);
            return f;
        }
        f.word = get_u32_le(word, 0);
        if (f.word == TAPE_GAP)
            continue;
        if (f.word == TAPE_END_OF_MEDIUM)
            return f;
        f.ok = true;
        f.length = f.word & TAPE_LENGTH;
        return f;
    }
}

// Reads the record's closing length word (after a pad byte, for an odd length
// padded by its writer); false when it is not the same as the opening one.
bool record_source::finish_record(const frame& f, std::uint64_t at, event_queue& events)
{
    if (f.length % 2 != 0) {
        const auto ahead = in_->peek(TAPE_LENGTH_BYTES + 1);
        if (ahead.size() == TAPE_LENGTH_BYTES + 1 && get_u32_le(ahead, 0) != f.word &&
            get_u32_le(ahead, 1) == f.word)
            in_->skip(1);
    }
    std::uint8_t word[TAPE_LENGTH_BYTES];
    if (in_->read(word, sizeof word) != sizeof word || get_u32_le(word, 0) != f.word) {
        framing_lost(at, events);
        return false;
    }
    return true;
}

bool record_source::begin_saveset_tape(saveset_start& s, event_queue& events)
{
    if (in_saveset_)
        skip_saveset(events);
    const bool at_start = in_->offset() == 0;
    bool labelled = false;
    std::uint32_t label_block_length = 0;
    // Each pass takes a record or a tape mark from the input, or ends.
    while (!end_of_tape_) {
        const std::uint64_t at = in_->offset();
        const frame f = read_length(events);
        if (!f.ok) {
            end_of_tape_ = true;
            return false;
        }
        if (f.length == 0) {
            if (labelled)
                break; // the tape mark after the header labels: the blocks follow
            if (at_start)
                continue;        // tape marks before the first saveset
            end_of_tape_ = true; // a second tape mark: the end of the recorded tape
            return false;
        }
        if (f.length != LABEL_SIZE) {
            // The saveset's first block, unlabelled: next_record takes it.
            pending_ = true;
            pending_frame_ = f;
            pending_offset_ = at;
            break;
        }
        std::uint8_t label[LABEL_SIZE];
        if (in_->read(label, LABEL_SIZE) != LABEL_SIZE || !finish_record(f, at, events))
            return false;
        const std::span<const std::uint8_t> l(label);
        if (is_label(l, "HDR1")) {
            labelled = true;
            copy_trimmed(s.name, label + HDR1_FILE_ID, HDR1_FILE_ID_LENGTH);
        } else if (is_label(l, "HDR2")) {
            label_block_length = label_number(l, HDR2_BLOCK_LENGTH, DIGITS_BLOCK_LENGTH);
        } else if (l[0] == 'H') {
            labelled = true; // HDR3 and later
        }
        // Trailer labels left over (EOF, EOV) and anything else are passed over.
    }
    if (end_of_tape_)
        return false;
    // The block size: the first block record's length, else the label's.
    std::uint32_t length = 0;
    if (pending_) {
        length = static_cast<std::uint32_t>(pending_frame_.length);
        const auto head = in_->peek(BLOCK_HEADER_SIZE);
        if (s.name[0] == '\0')
            header_name(head, s.name);
        s.offset = pending_offset_ + TAPE_LENGTH_BYTES;
    } else {
        const auto head = in_->peek(TAPE_LENGTH_BYTES + BLOCK_HEADER_SIZE);
        if (head.size() >= TAPE_LENGTH_BYTES) {
            length = get_u32_le(head, 0) & TAPE_LENGTH;
            if (s.name[0] == '\0')
                header_name(head.subspan(TAPE_LENGTH_BYTES), s.name);
        }
        s.offset = in_->offset() + TAPE_LENGTH_BYTES;
    }
    if (length < MIN_BLOCK_SIZE || length > MAX_BLOCK_SIZE)
        length = label_block_length;
    if (length < MIN_BLOCK_SIZE || length > MAX_BLOCK_SIZE)
        length = 0;
    s.block_size = block_size_ = length;
    s.labelled = labelled;
    s.record_overhead = 2 * TAPE_LENGTH_BYTES;
    in_saveset_ = true;
    return true;
}

tape_record record_source::next_record(std::uint8_t* dst, std::size_t capacity, event_queue& events)
{
    tape_record r;
    if (!in_saveset_ || in_ == nullptr)
        return r;
    if (kind_ != source_kind::saveset)
        return next_tape_record(dst, capacity, events);
    r.offset = in_->offset();
    const std::size_t want = std::min<std::size_t>(block_size_, capacity);
    r.length = in_->read(dst, want);
    if (r.length == 0) {
        in_saveset_ = false;
        r.kind = record_kind::end;
    } else {
        r.kind = r.length == block_size_ ? record_kind::block : record_kind::bad;
    }
    return r;
}

tape_record record_source::next_tape_record(std::uint8_t* dst, std::size_t capacity,
                                            event_queue& events)
{
    tape_record r;
    std::uint64_t at = 0;
    const frame f = next_length(at, events);
    if (!f.ok) {
        in_saveset_ = false;
        end_of_tape_ = true;
        return r;
    }
    if (f.length == 0) {
        in_saveset_ = false;
        read_trailer(events);
        return r;
    }
    r.offset = at + TAPE_LENGTH_BYTES;
    r.kind = record_kind::bad;
    error e;
    e.offset = r.offset;
    if (f.length > capacity || f.length != block_size_) {
        in_->skip(f.length);
        e.code = error_code::tape_record_size;
        e.value = static_cast<std::uint32_t>(f.length);
        e.expected = block_size_;
        events.push(e);
    } else {
        r.length = in_->read(dst, f.length);
        if (r.length < f.length) {
            in_saveset_ = false;
            end_of_tape_ = true;
            return r; // cut short: the end of the image
        }
        if ((f.word & TAPE_ERROR) != 0) {
            e.code = error_code::tape_record_bad;
            events.push(e);
        } else {
            r.kind = record_kind::block;
        }
    }
    // A closing length that disagrees loses the rest of the image; the
    // record itself is still checked against its CRC.
    (void)finish_record(f, at, events);
    return r;
}

// After a saveset's closing tape mark: its trailer labels and their tape mark.
// A tape mark with no label before it is the second of the tape's end.
void record_source::read_trailer(event_queue& events)
{
    bool labels = false;
    // Each pass takes a label or a tape mark, or leaves the input as it is and ends.
    while (!end_of_tape_) {
        const auto ahead = in_->peek(TAPE_LENGTH_BYTES + LABEL_SIZE);
        if (ahead.size() < TAPE_LENGTH_BYTES) {
            end_of_tape_ = true;
            return;
        }
        const std::uint32_t word = get_u32_le(ahead, 0);
        if (word == TAPE_MARK) {
            in_->skip(TAPE_LENGTH_BYTES);
            end_of_tape_ = !labels;
            return;
        }
        const auto body = ahead.subspan(TAPE_LENGTH_BYTES);
        const bool trailer =
            word == LABEL_SIZE && body.size() == LABEL_SIZE &&
            (is_label(body, "EOF1") || is_label(body, "EOF2") || is_label(body, "EOF3") ||
             is_label(body, "EOV1") || is_label(body, "EOV2") || body[0] == 'U');
        if (!trailer)
            return; // the next saveset's first record
        if (is_label(body, "EOV1")) {
            error e;
            e.code = error_code::next_volume;
            events.push(e);
        }
        labels = true;
        const std::uint64_t at = in_->offset();
        const frame f = read_length(events);
        in_->skip(f.length);
        if (!finish_record(f, at, events))
            return;
    }
}

void record_source::skip_saveset(event_queue& events)
{
    if (kind_ == source_kind::saveset) {
        in_saveset_ = false;
        return;
    }
    // Each pass takes a record of the saveset (their bytes skipped), or ends.
    while (in_saveset_) {
        std::uint64_t at = 0;
        const frame f = next_length(at, events);
        if (!f.ok) {
            in_saveset_ = false;
            end_of_tape_ = true;
            return;
        }
        if (f.length == 0) {
            in_saveset_ = false;
            read_trailer(events);
            return;
        }
        if (in_->skip(f.length) < f.length || !finish_record(f, at, events)) {
            in_saveset_ = false;
            end_of_tape_ = true;
        }
    }
}

} // namespace backup
