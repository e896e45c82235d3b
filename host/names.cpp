// Escaping names for the terminal and for JSON, host names from VMS names,
// modes from protections and host times from VMS times.
#include "host/names.hpp"

#include <algorithm>

#include <cstdint>
#include <cstdio>

#include "ods2/tree.hpp"

namespace host {

namespace {

// Writes a backslash and three octal digits, so byte 0x0A becomes "\012"; the buffer holds those
// four characters and the terminator.
void append_octal(std::string& out, unsigned char c)
{
    char text[8];
    std::snprintf(text, sizeof text, "\\%03o", static_cast<unsigned>(c));
    out += text;
}

// Length of the well-formed UTF-8 sequence at i (shortest forms, no surrogates);
// 0 when there is none.
std::size_t utf8_length(std::string_view s, std::size_t i)
{
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = at(i);
    std::size_t n = 0;
    std::uint32_t code = 0;
    // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms.
    // Bytes 0xF5 and up are left out because they would exceed U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        code = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        code = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        code = c & 0x07u;
    } else {
        return 0;
    }
    // Checked before the loop so that a sequence cut off by the end of s is not read past.
    if (s.size() - i < n)
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((at(i + k) & 0xC0u) != 0x80u)
            return 0;
        code = code << 6 | (at(i + k) & 0x3Fu);
    }
    // A value that a shorter form could hold is overlong: E0 80 80 decodes to 0 and gives 0. ED A0
    // 80 decodes to U+D800, a surrogate, and also gives 0.
    const bool overlong = (n == 3 && code < 0x800) || (n == 4 && code < 0x10000);
    const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
    return overlong || surrogate || code > 0x10FFFF ? 0 : n;
}

} // namespace

std::string terminal_text(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    // Doubling the backslash keeps a literal backslash from being read as the start of an octal
    // escape.
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\')
            out += "\\\\";
        else if (c >= 0x20 && c < 0x7F)
            out += ch;
        else
            append_octal(out, c);
    }
    return out;
}

std::string json_text(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size() + 2);
    for (std::size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        char text[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (const std::size_t n = c >= 0x80 ? utf8_length(bytes, i) : 0; n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
            continue;
        } else {
            std::snprintf(text, sizeof text, "\\u%04x", static_cast<unsigned>(c));
            out += text;
        }
        ++i;
    }
    return out;
}

std::string unsafe_name_reason(std::string_view name)
{
    // The checks run in this order, so the first one that applies gives the reason.
    if (name.empty())
        return "the name is empty";
    if (name == "." || name == "..")
        return "the name is \"" + std::string(name) + "\"";
    if (name.find('/') != std::string_view::npos)
        return "the name holds a '/'";
    if (name.find('\0') != std::string_view::npos)
        return "the name holds a NUL byte";
    return {};
}

namespace {

std::string cased(std::string_view text, bool lower)
{
    std::string out(text);
    if (lower)
        std::transform(out.begin(), out.end(), out.begin(), [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        });
    return out;
}

} // namespace

std::string host_file_name(std::string_view name_type, bool lower)
{
    // A lone "." is kept because of the size check; only a trailing dot after other characters is
    // dropped.
    if (name_type.size() > 1 && name_type.back() == '.')
        name_type.remove_suffix(1);
    return cased(name_type, lower);
}

std::string versioned_name(std::string_view name_type, std::uint16_t version, bool lower)
{
    return host_file_name(name_type, lower) + ";" + std::to_string(version);
}

std::string host_directory_name(std::string_view name_type, bool lower)
{
    return cased(ods2::directory_name(name_type), lower);
}

std::string upper_case(std::string_view name)
{
    std::string out(name);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    return out;
}

namespace {

// The read bit of each protection nibble; a set bit denies.
constexpr unsigned PROT_READ_BIT = 1;
constexpr unsigned OWNER_SHIFT = 4, GROUP_SHIFT = 8, WORLD_SHIFT = 12;

} // namespace

mode_t host_mode(std::uint16_t protection, bool directory)
{
    // A directory gets read and search (r-x), a file read only, for each class whose nibble leaves
    // the read bit clear. Protection 0xFA00 grants owner and group read and denies world, giving
    // 0550 for a directory and 0440 for a file. The system nibble (bits 0-3) plays no part.
    const mode_t read_mode = directory ? 05 : 04;
    mode_t mode = 0;
    if ((protection >> OWNER_SHIFT & PROT_READ_BIT) == 0)
        mode |= read_mode << 6;
    if ((protection >> GROUP_SHIFT & PROT_READ_BIT) == 0)
        mode |= read_mode << 3;
    if ((protection >> WORLD_SHIFT & PROT_READ_BIT) == 0)
        mode |= read_mode;
    return mode;
}

std::string device_path(std::string_view name)
{
    // The match is case sensitive, so "DISK$USERS" keeps its prefix.
    if (name.substr(0, 5) == "disk$")
        name.remove_prefix(5);
    return std::string("/dev/") + (name.substr(0, 3) == "vms" ? "" : "vms") + std::string(name);
}

std::int32_t uic_group_of(std::int32_t gid)
{
    // Gid 123 gives 1·64 + 2·8 + 3 = 83, and gid 1000 gives 10·64 = 640. Digits 8 and 9 are added
    // in as they stand.
    return (gid / 100) * 64 + ((gid / 10) % 10) * 8 + (gid % 10);
}

bool caller_may_read(std::uint16_t protection, std::uint16_t owner_group, uid_t uid, gid_t gid)
{
    // World read or uid 0 grants access outright. Otherwise only a caller whose group maps to the
    // owner's group may read, and only when group read is allowed.
    if ((protection & ods2::PROT_WORLD_NOREAD) == 0 || uid == 0)
        return true;
    return uic_group_of(static_cast<std::int32_t>(gid)) == owner_group &&
           (protection & ods2::PROT_GROUP_NOREAD) == 0;
}

struct timespec host_time(const ods2::vms_time& t)
{
    struct timespec ts {};
    // An unknown time leaves both fields zero, the Unix epoch.
    if (t.known) {
        ts.tv_sec = static_cast<time_t>(t.unix_seconds);
        ts.tv_nsec = static_cast<long>(t.nanoseconds);
    }
    return ts;
}

} // namespace host
