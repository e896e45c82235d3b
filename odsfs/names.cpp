// Names of the mounted tree from directory entries.
#include "odsfs/names.hpp"

#include <algorithm>

#include "host/names.hpp"
#include "ods2/tree.hpp"

namespace odsfs {

namespace {

bool holds_lower_case(std::string_view name)
{
    // Only ASCII a-z counts; any other byte, high bytes included, leaves the name as VMS could
    // have written it.
    return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

} // namespace

std::size_t shown_names(const ods2::dir_entry& entry, bool directory, bool versions, bool lower,
                        bool has_directory_twin, shown_name (&out)[2])
{
    // With lower and a name holding a-z, every name the entry gives ends in "~" and its file
    // number, e.g. "~42" for file 42, so it cannot meet the upper-case entry's lower-cased name.
    const std::string suffix = lower && holds_lower_case(entry.name_text())
                                   ? std::string("~").append(std::to_string(entry.fid.number))
                                   : std::string();
    std::size_t count = 0;
    auto add = [&](std::string n, bool is_directory) {
        n += suffix;
        // A name the host cannot take is dropped without a report, so an entry may give no names
        // at all.
        if (!host::unsafe_name_reason(n).empty())
            return;
        out[count].name = std::move(n);
        out[count].directory = is_directory;
        ++count;
    };
    // A directory gets one name whatever versions says.
    if (directory) {
        add(host::host_directory_name(entry.name_text(), lower), true);
        return count;
    }
    // When NAME.DIR;1 takes the bare name as a directory, the newest version is shown only as
    // NAME;N below, so the two never share a name.
    const bool plain = entry.newest && !has_directory_twin;
    if (plain)
        add(host::host_file_name(entry.name_text(), lower), false);
    if (versions || (entry.newest && has_directory_twin))
        add(host::versioned_name(entry.name_text(), entry.version, lower), false);
    return count;
}

bool has_empty_type(const ods2::dir_entry& entry)
{
    const std::string_view name = entry.name_text();
    // Size above one keeps a lone "." from counting as NAME with an empty type.
    return name.size() > 1 && name.back() == '.';
}

bool is_directory_twin(const ods2::dir_entry& entry, const ods2::dir_entry& candidate)
{
    return candidate.version == 1 &&
           candidate.name_text() == std::string(entry.name_text()) + "DIR";
}

bool past_twins(const ods2::dir_entry& entry, const ods2::dir_entry& later)
{
    const std::string_view prefix = entry.name_text();
    const std::string_view name = later.name_text();
    // The walk is past once later stops starting with NAME., or sorts after NAME.DIR: for "A.",
    // "A.EXE" is past but "A.COM" is not.
    return name.substr(0, prefix.size()) != prefix || name > std::string(prefix) + "DIR";
}

std::string lookup_key_of(const char* name, std::size_t length)
{
    return host::upper_case(std::string_view(name, length));
}

std::string child_spec(const std::string& parent, const ods2::dir_entry& entry, bool directory)
{
    const std::string name(entry.name_text());
    if (!directory)
        return parent + name + ";" + std::to_string(entry.version);
    const std::string dir(ods2::directory_name(entry.name_text()));
    // Children of the MFD start a path, "[A]"; deeper ones replace the closing bracket, so "[A]"
    // and B give "[A.B]".
    if (parent == "[000000]")
        return "[" + dir + "]";
    return parent.substr(0, parent.size() - 1) + "." + dir + "]";
}

} // namespace odsfs
