// Names of the mounted tree from directory entries, and the walk that hides
// the entries a tree cannot show.
#include "odsfs/names.hpp"

#include "host/names.hpp"
#include "ods2/tree.hpp"
#include "odsfs/log.hpp"
#include "odsfs/nodes.hpp"

namespace odsfs {

std::size_t shown_names(const ods2::dir_entry& entry, bool directory, bool versions, bool lower,
                        shown_name (&out)[2])
{
    std::size_t count = 0;
    auto add = [&](std::string n, bool is_directory) {
        if (!host::unsafe_name_reason(n).empty())
            return;
        out[count].name = std::move(n);
        out[count].directory = is_directory;
        ++count;
    };
    if (directory) {
        add(host::host_directory_name(entry.name_text(), lower), true);
        return count;
    }
    if (entry.newest)
        add(host::host_file_name(entry.name_text(), lower), false);
    if (versions)
        add(host::versioned_name(entry.name_text(), entry.version, lower), false);
    return count;
}

std::string lookup_key_of(const char* name, std::size_t length)
{
    return host::upper_case(std::string_view(name, length));
}

void start_walk(dir_walk& w, const ods2::file_header& dir)
{
    w.dir = dir;
    w.at = ods2::dir_entry_cursor{};
}

bool next_walk_entry(dir_walk& w, ods2::dir_entry& entry, const std::string& spec)
{
    while (ods2::next_dir_entry(w.scan, image, w.dir, w.at, entry)) {
        if (!ods2::names_itself_or_root(entry, w.dir))
            return true;
    }
    if (w.scan.ended_by)
        report(spec, w.scan.ended_by);
    return false;
}

std::string child_spec(const std::string& parent, const ods2::dir_entry& entry, bool directory)
{
    const std::string name(entry.name_text());
    if (!directory)
        return parent + name + ";" + std::to_string(entry.version);
    const std::string dir(ods2::directory_name(entry.name_text()));
    if (parent == "[000000]")
        return "[" + dir + "]";
    return parent.substr(0, parent.size() - 1) + "." + dir + "]";
}

} // namespace odsfs
