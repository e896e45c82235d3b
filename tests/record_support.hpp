// Test support: variable-length records as they are stored, for the decoders'
// tests and for the files the builders write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace record_support {

// A record of a length word, the bytes and, after an odd length, a pad byte.
inline std::string record(const std::string& data, char pad = '\xEE')
{
    std::string r;
    r += static_cast<char>(data.size() & 0xFF);
    r += static_cast<char>(data.size() >> 8);
    r += data;
    if (data.size() % 2)
        r += pad;
    return r;
}

// Lines as variable-length records store them: a length word, the bytes, a
// pad byte of 0 after an odd length.
inline std::vector<std::uint8_t> records_of(const std::vector<std::string>& lines)
{
    std::vector<std::uint8_t> out;
    for (const std::string& l : lines) {
        const std::string r = record(l, '\0');
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

inline std::vector<std::uint8_t> bytes_of(const std::string& s)
{
    return {s.begin(), s.end()};
}

} // namespace record_support
