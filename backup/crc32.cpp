// CRC-32 by slicing: sixteen tables, sixteen bytes a step.
#include "backup/crc32.hpp"

#include <array>

#include "backup/layout.hpp"

namespace backup {

namespace {

constexpr std::uint32_t POLYNOMIAL = 0xEDB88320;
constexpr std::size_t SLICES = 16;
using crc_tables = std::array<std::array<std::uint32_t, 256>, SLICES>;

// tables[0] is the byte-at-a-time table; tables[k][b] is the CRC of byte b
// followed by k zero bytes, so sixteen lookups advance sixteen bytes.
constexpr crc_tables make_tables()
{
    crc_tables t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        // Each of the eight steps shifts right and XORs in the polynomial when the bit shifted out
        // was set, giving the reflected CRC of the single byte b.
        std::uint32_t c = b;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1u) != 0 ? (c >> 1) ^ POLYNOMIAL : c >> 1;
        t[0][b] = c;
    }
    // Each table extends the one before by one zero byte: shift the CRC down eight bits and fold
    // its low byte through table 0.
    for (std::size_t k = 1; k < SLICES; ++k) {
        for (std::size_t b = 0; b < 256; ++b)
            t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFFu];
    }
    return t;
}

// Built at compile time, so no initialisation runs before the first CRC.
constexpr crc_tables TABLES = make_tables();

// Bytes are assembled one at a time, so the result is little-endian on any host and p needs no
// alignment.
std::uint32_t load_u32(const std::uint8_t* p)
{
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint32_t sixteen_bytes(std::uint32_t c, const std::uint8_t* p)
{
    // Only the first word takes the running CRC. The byte farthest from the end of the sixteen
    // goes through TABLES[15] and the last byte through TABLES[0].
    const std::uint32_t w0 = load_u32(p) ^ c;
    const std::uint32_t w1 = load_u32(p + 4);
    const std::uint32_t w2 = load_u32(p + 8);
    const std::uint32_t w3 = load_u32(p + 12);
    return TABLES[15][w0 & 0xFF] ^ TABLES[14][w0 >> 8 & 0xFF] ^ TABLES[13][w0 >> 16 & 0xFF] ^
           TABLES[12][w0 >> 24] ^ TABLES[11][w1 & 0xFF] ^ TABLES[10][w1 >> 8 & 0xFF] ^
           TABLES[9][w1 >> 16 & 0xFF] ^ TABLES[8][w1 >> 24] ^ TABLES[7][w2 & 0xFF] ^
           TABLES[6][w2 >> 8 & 0xFF] ^ TABLES[5][w2 >> 16 & 0xFF] ^ TABLES[4][w2 >> 24] ^
           TABLES[3][w3 & 0xFF] ^ TABLES[2][w3 >> 8 & 0xFF] ^ TABLES[1][w3 >> 16 & 0xFF] ^
           TABLES[0][w3 >> 24];
}

} // namespace

std::uint32_t crc32(std::uint32_t crc, std::span<const std::uint8_t> bytes)
{
    // The CRC is inverted on entry and again on exit, so crc32(0, a) starts from all ones and a
    // returned value can be passed back in to continue.
    std::uint32_t c = ~crc;
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    // Whole sixteen-byte steps first, then the rest a byte at a time: 37 bytes take two steps and
    // then five single bytes.
    for (; n >= SLICES; n -= SLICES, p += SLICES)
        c = sixteen_bytes(c, p);
    for (; n > 0; --n, ++p)
        c = (c >> 8) ^ TABLES[0][(c ^ *p) & 0xFFu];
    return ~c;
}

std::uint32_t block_crc(std::span<const std::uint8_t> block)
{
    static constexpr std::uint8_t zeros[4] = {};
    // Four zero bytes are fed in place of the stored CRC, and two in place of the last word, so
    // neither field's contents affect the result.
    std::uint32_t c = crc32(0, block.first(BH_CRC));
    c = crc32(c, zeros);
    c = crc32(c, block.subspan(BH_CRC + 4, BH_LAST_WORD - (BH_CRC + 4)));
    c = crc32(c, std::span(zeros, 2));
    return crc32(c, block.subspan(BLOCK_HEADER_SIZE));
}

} // namespace backup
