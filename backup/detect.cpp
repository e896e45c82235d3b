// Recognising savesets and tape images from their first bytes.
#include "backup/detect.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include <unistd.h>

#include "backup/layout.hpp"
#include "ods2/layout.hpp"

namespace backup {

namespace {

// Tape marks a tape image may start with before its first record.
constexpr std::size_t MAX_LEADING_MARKS = 8;

// An 80-byte record counts as a label when its identifier is any one of these four.
bool any_label(std::span<const std::uint8_t> record)
{
    static const char* const ids[] = {"VOL1", "HDR1", "HDR2", "UHL1"};
    return std::any_of(std::begin(ids), std::end(ids),
                       [&](const char* id) { return is_label(record, id); });
}

} // namespace

// Only header fields are checked here, not the CRC, so damaged data past the header still passes.
bool looks_like_block_header(std::span<const std::uint8_t> b)
{
    if (!fits(b.size(), 0, BLOCK_HEADER_SIZE))
        return false;
    const std::uint16_t kind = get_u16_le(b, BH_KIND);
    const std::uint32_t size = get_u32_le(b, BH_BLOCK_SIZE);
    return get_u16_le(b, BH_SIZE) == BLOCK_HEADER_SIZE && get_u16_le(b, BH_LEVEL) == LEVEL_BACKUP &&
           (kind == BLOCK_DATA || kind == BLOCK_XOR) && size >= MIN_BLOCK_SIZE &&
           size <= MAX_BLOCK_SIZE;
}

// The span must be exactly LABEL_SIZE bytes, which is why detect() passes rest.first(LABEL_SIZE).
bool is_label(std::span<const std::uint8_t> b, const char* id)
{
    return b.size() == LABEL_SIZE && std::memcmp(b.data() + LABEL_ID, id, 4) == 0;
}

source_kind detect(std::span<const std::uint8_t> b)
{
    if (looks_like_block_header(b))
        return source_kind::saveset;
    std::size_t at = 0;
    // The loop runs MAX_LEADING_MARKS + 1 times, so up to that many marks may precede a record;
    // one more mark ends the loop with none.
    for (std::size_t marks = 0; marks <= MAX_LEADING_MARKS; ++marks) {
        if (!fits(b.size(), at, TAPE_LENGTH_BYTES))
            return source_kind::none;
        const std::uint32_t length = get_u32_le(b, at);
        at += TAPE_LENGTH_BYTES;
        if (length == TAPE_MARK)
            continue;
        // rest may hold less than the record's length; only its header needs to lie within the
        // bytes read.
        const std::span<const std::uint8_t> rest = b.subspan(at);
        if (length == LABEL_SIZE && fits(rest.size(), 0, LABEL_SIZE) &&
            any_label(rest.first(LABEL_SIZE)))
            return source_kind::tape_labelled;
        if (length >= MIN_BLOCK_SIZE && length <= MAX_BLOCK_SIZE && looks_like_block_header(rest))
            return source_kind::tape_unlabelled;
        return source_kind::none;
    }
    return source_kind::none;
}

source_kind detect(int fd)
{
    std::uint8_t first[DETECT_BYTES];
    std::size_t got = 0;
    // Retries on EINTR and stops at end of file or on error. A short file is judged on the bytes
    // read, and zero bytes give none, because fits() fails.
    while (got < sizeof first) {
        const ssize_t r = ::pread(fd, first + got, sizeof first - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += static_cast<std::size_t>(r);
    }
    return detect(std::span<const std::uint8_t>(first, got));
}

} // namespace backup
