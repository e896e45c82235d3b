// The walk over the host tree: names, kinds of file, and names that would clash.
#include "mkvolume/tree.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include <sys/xattr.h>

#include "mkvolume/names.hpp"

namespace fs = std::filesystem;

namespace mkvolume {

namespace {

// The files the volume keeps in its MFD for itself, whatever the version.
const std::set<std::string> RESERVED_IN_MFD = {"INDEXF.SYS", "BITMAP.SYS", "BADBLK.SYS",
                                               "000000.DIR", "CORIMG.SYS"};

// One directory's names so far, each with the host path that took it.
struct name_table {
    // True only for the top directory, the one that becomes the MFD; only there are the reserved
    // names refused.
    bool is_mfd = false;
    // The key holds the version, so NOTES.TXT;1 and NOTES.TXT;2 can both be taken; the first path
    // to take a key stays its holder.
    std::map<std::string, std::string> taken{}; // "NAME.TYPE;VERSION" -> host path
    std::vector<std::string>* problems = nullptr;

    void problem(const std::string& path, const std::string& why) const
    {
        problems->push_back(path + ": " + why);
    }

    // Takes the name for path; false, with the problem noted, when it is not free.
    bool take(const std::string& path, const std::string& name_type, std::uint16_t version)
    {
        // This check looks at NAME.TYPE alone, so INDEXF.SYS;5 is refused as well as INDEXF.SYS;1.
        if (is_mfd && RESERVED_IN_MFD.count(name_type) != 0) {
            problem(path, name_type + " is the name of a file the volume keeps in its MFD");
            return false;
        }
        const std::string key = name_type + ";" + std::to_string(version);
        // emplace does not overwrite, so on a clash it->second is the earlier path: "NOTES.TXT"
        // sorts before "notes.txt", both become NOTES.TXT;1, and the problem is reported for
        // notes.txt.
        const auto [it, fresh] = taken.emplace(key, path);
        if (!fresh)
            problem(path, "becomes " + key + ", as " + it->second + " does");
        return fresh;
    }
};

std::vector<fs::directory_entry> sorted_entries(const std::string& path,
                                                std::vector<std::string>& problems)
{
    std::vector<fs::directory_entry> entries;
    std::error_code ec;
    // On an error the loop stops; the entries read before it are still sorted and returned, with
    // the error reported once.
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(*it);
    if (ec)
        problems.push_back(path + ": cannot read the directory: " + ec.message());
    // Sorting by file name makes both the names taken first and the order on the volume
    // independent of the order the host lists entries in.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.path().filename() < b.path().filename();
    });
    return entries;
}

host_directory scan_directory(const std::string& path, const std::string& relative,
                              const std::string& name, bool is_mfd,
                              std::vector<std::string>& problems);

std::string below(const host_directory& dir, const std::string& host_name)
{
    return dir.relative.empty() ? host_name : dir.relative + "/" + host_name;
}

void add_directory(host_directory& into, name_table& names, const std::string& path,
                   const std::string& host_name)
{
    const directory_name d = directory_name_of(host_name);
    if (!d.error.empty()) {
        names.problem(path, d.error);
        return;
    }
    // A directory takes NAME.DIR;1 in its parent's table, so a file "x.dir" and a directory "x"
    // clash; a directory that loses the name is not scanned, and nothing below it is reported.
    if (names.take(path, d.name + ".DIR", 1))
        into.directories.push_back(
            scan_directory(path, below(into, host_name), d.name, false, *names.problems));
}

// Whether the file at path carries any user.vms.* extended attribute.
bool carries_vms_attributes(const std::string& path)
{
    // llistxattr does not follow a symbolic link; a result of 0 (no names) or -1 (any failure, a
    // list longer than 4096 bytes among them) counts as no attributes.
    std::string names(4096, '\0');
    const ssize_t n = ::llistxattr(path.c_str(), names.data(), names.size());
    if (n <= 0)
        return false;
    names.resize(static_cast<std::size_t>(n));
    // Names are NUL-terminated one after another: find gives the NUL that ends the current name
    // and +1 moves past it; after the last name that lands on size() and ends the loop.
    for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1)
        if (names.compare(at, 9, "user.vms.") == 0)
            return true;
    return false;
}

void add_file(host_directory& into, name_table& names, const std::string& path,
              const std::string& host_name)
{
    const file_name f = file_name_of(host_name);
    if (!f.error.empty())
        names.problem(path, f.error);
    else if (names.is_mfd && RESERVED_IN_MFD.count(f.name_type) != 0 &&
             carries_vms_attributes(path))
        into.skipped.push_back(host_name);
    else if (names.take(path, f.name_type, f.version))
        into.files.push_back({host_name, f.version});
}

void add_entry(host_directory& into, name_table& names, const fs::directory_entry& entry)
{
    const std::string path = entry.path().string();
    const std::string host_name = entry.path().filename().string();
    std::error_code ec;
    // symlink_status does not follow the link, so a link is reported as one instead of being read
    // as what it points at.
    const fs::file_status status = entry.symlink_status(ec);
    if (ec)
        names.problem(path, ec.message());
    else if (fs::is_symlink(status))
        names.problem(path, "a symbolic link; copy what it points at instead");
    else if (fs::is_directory(status))
        add_directory(into, names, path, host_name);
    else if (fs::is_regular_file(status))
        add_file(into, names, path, host_name);
    else
        names.problem(path, "neither a regular file nor a directory");
}

host_directory scan_directory(const std::string& path, const std::string& relative,
                              const std::string& name, bool is_mfd,
                              std::vector<std::string>& problems)
{
    // Fields in order: path, relative, name, subdirectories and files; skipped starts empty.
    host_directory dir{path, relative, name, {}, {}};
    name_table names{is_mfd, {}, &problems};
    for (const fs::directory_entry& entry : sorted_entries(path, problems))
        add_entry(dir, names, entry);
    return dir;
}

} // namespace

std::string path_of(const host_directory& dir, const host_file& file)
{
    // The host path is rebuilt from the directory's path each time, as host_file keeps only its
    // name.
    return (fs::path(dir.path) / file.host).string();
}

std::string relative_of(const host_directory& dir, const host_file& file)
{
    return below(dir, file.host);
}

tree_size size_of(const host_directory& root)
{
    // Counts the root's own entries, not the root itself, then adds every subtree's counts.
    tree_size n{root.files.size(), root.directories.size()};
    for (const host_directory& d : root.directories) {
        const tree_size below_d = size_of(d);
        n.files += below_d.files;
        n.directories += below_d.directories;
    }
    return n;
}

host_directory scan_tree(const std::string& root, std::vector<std::string>& problems)
{
    std::error_code ec;
    // The error_code form does not throw: a path that does not exist or cannot be examined also
    // gets "not a directory", and the empty tree is returned.
    if (!fs::is_directory(root, ec)) {
        problems.push_back(root + ": not a directory");
        return {};
    }
    // The top has an empty relative path and name and is the only directory scanned as the MFD.
    return scan_directory(root, "", "", true, problems);
}

} // namespace mkvolume
