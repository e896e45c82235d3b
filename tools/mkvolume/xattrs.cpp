// Reading user.vms.* extended attributes through the host::parse_* of the vocabulary.
#include "mkvolume/xattrs.hpp"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include <sys/xattr.h>

namespace mkvolume {

namespace {

// The longest value any attribute of the vocabulary has, with room to spare.
constexpr std::size_t MAX_VALUE = 256;

template <typename T> std::optional<T> decimal(std::string_view text)
{
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

std::optional<held_as> contents_of(std::string_view text)
{
    if (text == host::CONTENTS_TEXT)
        return held_as::text;
    if (text == host::CONTENTS_BYTES)
        return held_as::bytes;
    if (text == host::CONTENTS_BLOCKS)
        return held_as::blocks;
    return std::nullopt;
}

// Sets field from text through parse; empty when it took it, else the form it needs.
template <typename T, typename Parse>
std::string take(std::optional<T>& field, std::string_view text, Parse parse, const char* form)
{
    const auto value = parse(text);
    if (!value)
        return form;
    field = *value;
    return "";
}

// Applies one attribute (name without the prefix); empty, or what the value should be.
std::string apply(vms_xattrs& x, std::string_view name, std::string_view value)
{
    if (name == "record_format")
        return take(x.format, value, host::parse_record_format,
                    "a record format such as \"VAR CR\" or \"FIX 512\"");
    if (name == "record_size")
        return take(x.record_size, value, decimal<std::uint16_t>, "a number from 0 to 65535");
    if (name == "vfc_size")
        return take(x.vfc_size, value, decimal<std::uint8_t>, "a number from 0 to 255");
    if (name == "owner")
        return take(x.owner, value, host::parse_uic, "[group,member] in octal");
    if (name == "protection")
        return take(x.protection, value, host::parse_protection,
                    "(system,owner,group,world) of R W E D");
    const char* date = "a time YYYY-MM-DDTHH:MM:SS[.fraction]Z";
    if (name == "created")
        return take(x.created, value, host::parse_time, date);
    if (name == "revised")
        return take(x.revised, value, host::parse_time, date);
    if (name == "expires")
        return take(x.expires, value, host::parse_time, date);
    if (name == "backup")
        return take(x.backup, value, host::parse_time, date);
    if (name == "revision_count")
        return take(x.revision_count, value, decimal<std::uint16_t>, "a number from 0 to 65535");
    if (name == "file_characteristics")
        return take(x.characteristics, value, decimal<std::uint32_t>, "a number of 32 bits");
    if (name == "contents") {
        std::optional<held_as> held;
        const std::string why = take(held, value, contents_of, "text, bytes or blocks");
        if (held)
            x.contents = *held;
        return why;
    }
    return ""; // fid, back_link (the new volume numbers its own files), and names to come
}

// The names of fd's extended attributes, NUL-separated; empty when it has none or the
// file system keeps none. false, with errno, when they cannot be listed.
bool list_names(int fd, std::string& names)
{
    for (int tries = 0; tries < 4; ++tries) {
        const ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0)
            return errno == ENOTSUP;
        names.assign(static_cast<std::size_t>(size), '\0');
        const ssize_t got = ::flistxattr(fd, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) // ERANGE: the list grew between the calls
            return false;
    }
    return false;
}

// What a value shows in a message: printable ASCII as it is, other bytes as \xNN.
std::string shown(std::string_view value)
{
    std::string out;
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        }
    }
    return out;
}

} // namespace

vms_xattrs read_vms_xattrs(int fd, std::vector<std::string>& problems)
{
    vms_xattrs x;
    std::string names;
    if (!list_names(fd, names)) {
        problems.push_back(std::string("cannot list its extended attributes: ") +
                           std::strerror(errno));
        return x;
    }
    const std::string_view prefix = host::XATTR_PREFIX;
    for (std::size_t at = 0; at < names.size();) {
        const std::string name(names.c_str() + at);
        at += name.size() + 1;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        x.any = true;
        char value[MAX_VALUE];
        const ssize_t n = ::fgetxattr(fd, name.c_str(), value, sizeof value);
        if (n < 0) {
            problems.push_back("cannot read " + name + ": " +
                               (errno == ERANGE ? std::string("longer than any value it may hold")
                                                : std::string(std::strerror(errno))));
            continue;
        }
        const std::string_view text(value, static_cast<std::size_t>(n));
        if (const std::string form = apply(x, std::string_view(name).substr(prefix.size()), text);
            !form.empty())
            problems.push_back(name + " '" + shown(text) + "' is not " + form);
    }
    return x;
}

} // namespace mkvolume
