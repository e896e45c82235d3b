// The savesets of the input indexed at mount, their tree in memory, and
// their files' bytes read through the indexes.
#include "odsfs/saveset.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <numeric>
#include <utility>

#include <sys/stat.h>

#include "backup/index.hpp"
#include "backup/reader.hpp"
#include "host/names.hpp"
#include "ods2/layout.hpp"
#include "ods2/tree.hpp"
#include "odsfs/log.hpp"
#include "odsfs/nodes.hpp"
#include "sources/saveset_source.hpp"

namespace odsfs {

namespace {

// One saveset of the input and its index. Reads through an index take
// turns: it keeps the saveset block it read last.
struct indexed_saveset {
    // Held by index_input::read around each read of this index, so one saveset's reads run one at
    // a time while different savesets' reads may overlap.
    std::mutex turn;
    backup::saveset_index index;
    // cppcheck-suppress unusedStructMember ; read through the unique_ptr
    std::string label; // its directory's name, with several
};

// Opened once by mount_savesets; every saveset's index is built from it and reads through it.
backup::reader input_reader;
// Kept only so saveset_input_blocks can fstat the input.
int input_fd = -1;
std::string input_path;
// One entry per saveset that indexed without error, in input order; an item's saveset field
// indexes this.
std::vector<std::unique_ptr<indexed_saveset>> savesets;
// Item 0 is the top directory; the inode of items[n] is n + 1 (see saveset_item_of).
std::vector<saveset_item> items;
// True when more than one saveset was indexed: each then gets its own directory under the top, and
// specs gain a "LABEL:" prefix.
bool several = false;

constexpr std::string_view DIR_TYPE = ".DIR";
constexpr std::string_view MFD_NAME = "000000.DIR";

// The directories made while the tree is built: (parent, NAME) to the item.
using directory_map = std::map<std::pair<std::uint32_t, std::string>, std::uint32_t>;

// Indexes the savesets of the opened reader; empty, or why none can be mounted.
std::string index_savesets()
{
    // Each pass builds one index from wherever the reader stands; the first failure ends the loop.
    for (;;) {
        auto s = std::make_unique<indexed_saveset>();
        std::string fatal;
        // Non-fatal problems are reported against the input; only the first fatal message is kept.
        const backup::error built = s->index.build(input_reader, [&](const backup::error& e) {
            if (backup::severity_of(e.code) != backup::severity::fatal)
                report(input_path, backup::describe(e));
            else if (fatal.empty())
                fatal = backup::describe(e);
        });
        if (built.code == backup::error_code::none) {
            savesets.push_back(std::move(s));
            continue;
        }
        // With nothing indexed, the mount fails with the fatal message if one came, else the
        // build's own error.
        if (savesets.empty())
            return fatal.empty() ? backup::describe(built) : fatal;
        if (!fatal.empty()) // the savesets read before it are mounted
            report(input_path, fatal);
        return {};
    }
}

std::uint32_t add_item(saveset_item item)
{
    // The parent must already be in items. Its children are appended after push_back, through an
    // index, because push_back may move every item.
    item.depth = items[item.parent].depth + 1;
    const auto number = static_cast<std::uint32_t>(items.size());
    items.push_back(std::move(item));
    items[items.back().parent].children.push_back(number);
    return number;
}

// Returns the item for directory NAME under parent, making it once: files [A.B]X and [A.B]Y share
// the items for A and B, both looked up by (parent, "A") and then by (A's item, "B").
std::uint32_t directory_item(directory_map& made, std::uint32_t parent, const std::string& name,
                             std::uint32_t saveset)
{
    const auto key = std::make_pair(parent, name);
    if (const auto at = made.find(key); at != made.end())
        return at->second;
    saveset_item d;
    d.parent = parent;
    d.directory = true;
    // The key holds the bare name and the item holds NAME.DIR: key (0, "A") and name "A.DIR".
    d.name = name + std::string(DIR_TYPE);
    d.saveset = saveset;
    const std::uint32_t number = add_item(std::move(d));
    made.emplace(key, number);
    return number;
}

// NAME.TYPE and the version of a stored name's part after its directory.
void split_name(std::string_view rest, std::string& name_type, std::uint16_t& version)
{
    // rfind gives npos without a semicolon, clamped to the size: "X.TXT;3" gives "X.TXT" and
    // version_of("3"); "X.TXT" gives "X.TXT" and version_of("").
    const std::size_t semicolon = std::min(rest.rfind(';'), rest.size());
    name_type = std::string(rest.substr(0, semicolon));
    version = sources::version_of(rest.substr(std::min(semicolon + 1, rest.size())));
}

// The VMS name of a file met while the tree is built.
std::string stored_spec(std::uint32_t saveset, std::string_view stored)
{
    return (several ? savesets[saveset]->label + ":" : std::string()) + std::string(stored);
}

void add_file(directory_map& made, std::uint32_t saveset, std::uint32_t base, std::uint32_t file)
{
    const backup::indexed_file& f = savesets[saveset]->index.file(file);
    const std::string_view stored = f.name;
    // directory_length is clamped so substr never starts past the name.
    const std::size_t split = std::min(f.directory_length, stored.size());
    std::string name_type;
    std::uint16_t version = 0;
    split_name(stored.substr(split), name_type, version);
    const std::vector<std::string> directories = sources::directories_of(stored.substr(0, split));
    // Every directory needs room for ".DIR" in an entry, and the file's own NAME.TYPE must fit one
    // too.
    const bool named = !name_type.empty() && name_type.size() <= ods2::MAX_ENTRY_NAME &&
                       std::all_of(directories.begin(), directories.end(), [](const auto& d) {
                           return !d.empty() && d.size() + DIR_TYPE.size() <= ods2::MAX_ENTRY_NAME;
                       });
    if (!named) {
        report(stored_spec(saveset, stored), "not shown: no directory entry can hold its name");
        return;
    }
    // Folds the directories into a chain from base; the result is the innermost one: ["A","B"]
    // gives the item of B under A under base.
    const std::uint32_t parent = std::accumulate(
        directories.begin(), directories.end(), base,
        [&](std::uint32_t p, const std::string& d) { return directory_item(made, p, d, saveset); });
    if (sources::is_directory_file(name_type, version, f.attributes) && parent == base &&
        name_type == MFD_NAME) {
        // the MFD's entry for itself, which a saveset of a whole volume holds:
        // its attributes are the top's, as on the volume
        if (items[base].file == saveset_item::NO_FILE)
            items[base].file = file;
        return;
    }
    // A directory file and the files inside it may come in either order: the item is made by
    // whichever comes first, and the file is attached when it comes.
    if (sources::is_directory_file(name_type, version, f.attributes)) {
        const std::uint32_t d =
            directory_item(made, parent, std::string(ods2::directory_name(name_type)), saveset);
        if (items[d].file == saveset_item::NO_FILE)
            items[d].file = file;
        return;
    }
    saveset_item item;
    item.parent = parent;
    item.name = std::move(name_type);
    item.version = version;
    item.saveset = saveset;
    item.file = file;
    add_item(std::move(item));
}

// The name of a saveset's directory, when there are several: the saveset's
// own name, unless no host name can be made of it or an earlier saveset has
// it (case ignored).
std::string label_of(const backup::saveset_info& info, const directory_map& made)
{
    // With several savesets, every file lands under a saveset directory, so the keys with parent 0
    // are only the saveset directories made so far.
    const auto taken = [&](const std::string& name) {
        return made.count({0, host::upper_case(name)}) != 0;
    };
    std::string name = info.name;
    // A name that fails these checks becomes, for ordinal 3, "SAVESET_3"; if that is taken,
    // "SAVESET_3_3", then "SAVESET_3_3_3".
    if (name.empty() || !host::unsafe_name_reason(name).empty() ||
        name.size() + DIR_TYPE.size() > ods2::MAX_ENTRY_NAME)
        name = std::string("SAVESET_").append(std::to_string(info.ordinal));
    // each pass lengthens the name; the savesets before it are finitely many
    while (taken(name))
        name.append("_").append(std::to_string(info.ordinal));
    return name;
}

// Directory order: by name, the highest version first. A file the saveset
// holds twice (the same name and version) is shown once, as first met.
void order_children(saveset_item& dir)
{
    // A stable sort keeps items of equal name and version in the order they were added, so "first
    // met" is the first kept.
    std::stable_sort(dir.children.begin(), dir.children.end(),
                     [](std::uint32_t a, std::uint32_t b) {
                         const saveset_item& x = items[a];
                         const saveset_item& y = items[b];
                         return x.name != y.name ? x.name < y.name : x.version > y.version;
                     });
    std::vector<std::uint32_t> kept;
    const saveset_item* previous = nullptr;
    for (const std::uint32_t child : dir.children) {
        saveset_item& it = items[child];
        const bool same_name = previous != nullptr && previous->name == it.name;
        if (same_name && previous->version == it.version && previous->directory == it.directory) {
            report(saveset_spec(child), "not shown: the saveset holds a file of this name before");
            continue;
        }
        // A directory is always newest; a file is newest when it heads its name: after sorting
        // X.TXT;5 then X.TXT;3, only ;5 is.
        it.newest = it.directory || !same_name || previous->directory;
        // Pointing into items is sound here: nothing is added to items during this loop.
        previous = &it;
        kept.push_back(child);
    }
    dir.children = std::move(kept);
}

void build_tree()
{
    // Resets the tree to a lone top directory, the root every saveset's files hang from.
    items.assign(1, saveset_item{});
    items[0].directory = true;
    several = savesets.size() > 1;
    directory_map made;
    for (std::uint32_t s = 0; s < savesets.size(); ++s) {
        std::uint32_t base = 0;
        if (several) {
            savesets[s]->label = label_of(savesets[s]->index.saveset(), made);
            // The key is upper case so label_of compares case-blind; the next line restores the
            // label's own case in the shown name.
            base = directory_item(made, 0, host::upper_case(savesets[s]->label), s);
            items[base].name = savesets[s]->label + std::string(DIR_TYPE);
        }
        // Marks the saveset's top item, where saveset_spec stops climbing.
        items[base].top = s;
        for (std::size_t f = 0; f < savesets[s]->index.size(); ++f)
            add_file(made, s, base, static_cast<std::uint32_t>(f));
    }
    // Ordering waits until every saveset has added its files, since one directory can take items
    // from several files.
    for (saveset_item& it : items)
        if (it.directory)
            order_children(it);
}

// A saveset file's bytes through its saveset's index.
class index_input final : public records::byte_input {
  public:
    // The size is taken once, at construction, from the index.
    index_input(indexed_saveset& s, std::uint32_t file)
        : saveset_(s), file_(file), size_(s.index.file(file).readable_size())
    {
    }

    [[nodiscard]] std::uint64_t size() const override { return size_; }

    [[nodiscard]] records::read_error read(std::uint64_t offset, std::uint8_t* out, std::size_t n,
                                           std::size_t& got) override
    {
        backup::error e;
        {
            const std::lock_guard<std::mutex> lock(saveset_.turn);
            got = saveset_.index.read(input_reader, file_, offset, {out, n}, e);
        }
        if (e.code != backup::error_code::none) {
            // Blanks the file name so the described error does not name the file again.
            e.file[0] = '\0'; // the message names the file itself
            return {backup::describe(e)};
        }
        // A short read is an error only before the end: for size 1000, offset 512 and 512 wanted,
        // getting 200 reports byte 712; reaching 1000 exactly is fine.
        if (got < n && offset + got < size_)
            return {"the saveset holds no more of the file after byte " +
                    std::to_string(offset + got)};
        return {};
    }

  private:
    indexed_saveset& saveset_;
    std::uint32_t file_;
    std::uint64_t size_;
};

const backup::indexed_file& file_of(const saveset_item& it)
{
    return savesets[it.saveset]->index.file(it.file);
}

} // namespace

// Opens, indexes, then builds the tree; empty on success, else the reason.
std::string mount_savesets(int fd, const char* path, const char* saveset)
{
    input_fd = fd;
    input_path = path;
    const backup::error opened = input_reader.open(fd, {saveset, false});
    if (opened.code != backup::error_code::none)
        return backup::describe(opened);
    if (std::string why = index_savesets(); !why.empty())
        return why;
    build_tree();
    return {};
}

bool savesets_mounted()
{
    return !items.empty();
}

const saveset_item* saveset_item_of(std::uint64_t inode)
{
    // Inode 0 and inodes past the last item give nullptr.
    return inode >= 1 && inode <= items.size() ? &items[inode - 1] : nullptr;
}

const saveset_item& saveset_item_at(std::uint32_t item)
{
    // No bounds check: item must be below items.size().
    return items[item];
}

void saveset_entry(std::uint32_t item, ods2::dir_entry& out)
{
    const saveset_item& it = items[item];
    out = ods2::dir_entry{};
    // The name is cut at MAX_ENTRY_NAME to fit the entry's buffer.
    const std::size_t n = std::min(it.name.size(), ods2::MAX_ENTRY_NAME);
    std::copy_n(it.name.data(), n, out.name);
    out.name_length = n;
    out.version = it.version;
    out.newest = it.newest;
    // A directory made only from the paths of files inside it has no file, and so no fid.
    if (it.file != saveset_item::NO_FILE)
        out.fid = file_of(it).attributes.fid;
}

std::string saveset_spec(std::uint32_t item)
{
    // With several savesets the top item stands for the input as a whole.
    if (item == 0 && several)
        return input_path;
    const saveset_item& it = items[item];
    const std::string prefix = several ? savesets[it.saveset]->label + ":" : std::string();
    if (!it.directory)
        return prefix + file_of(it).name;
    std::vector<std::string> path;
    // Climbs to the saveset's top (or item 0): for B under A this collects B, A, reversed to A, B.
    for (std::uint32_t at = item; at != 0 && items[at].top == saveset_item::NO_SAVESET;
         at = items[at].parent)
        path.emplace_back(ods2::directory_name(items[at].name));
    std::reverse(path.begin(), path.end());
    return prefix + ods2::directory_text(path);
}

bool saveset_attributes(const saveset_item& it, ods2::file_attributes& out)
{
    // Directories with no file of their own have no stored attributes.
    if (it.file == saveset_item::NO_FILE)
        return false;
    out = file_of(it).attributes;
    settings.zone.apply(out);
    return true;
}

ods2::vms_time saveset_written(std::uint32_t saveset)
{
    const backup::summary& s = savesets[saveset]->index.saveset().summary;
    // An unknown summary or write time gives a default vms_time.
    if (!s.known || !s.written.known)
        return {};
    return settings.zone.instant_of(s.written);
}

std::uint64_t saveset_file_size(const saveset_item& it)
{
    return file_of(it).readable_size();
}

bool saveset_file_whole(const saveset_item& it)
{
    return file_of(it).whole;
}

std::unique_ptr<records::byte_input> saveset_contents(const saveset_item& it)
{
    return std::make_unique<index_input>(*savesets[it.saveset], it.file);
}

sources::description saveset_summary(std::uint32_t saveset)
{
    return sources::saveset_description(savesets[saveset]->index.saveset(), &settings.zone);
}

std::uint64_t saveset_input_blocks()
{
    struct stat st {};
    // On an fstat failure the count is 0; otherwise whole blocks only, the remainder dropped.
    if (::fstat(input_fd, &st) != 0)
        return 0;
    return static_cast<std::uint64_t>(st.st_size) / ods2::BLOCK_SIZE;
}

} // namespace odsfs
