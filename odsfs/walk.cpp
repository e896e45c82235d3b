// Walks over the directories of a volume, of its lost files and of savesets.
#include "odsfs/walk.hpp"

#include <algorithm>

#include "ods2/lost.hpp"
#include "ods2/tree.hpp"
#include "odsfs/image.hpp"
#include "odsfs/log.hpp"
#include "odsfs/names.hpp"
#include "odsfs/saveset.hpp"

namespace odsfs {

namespace {

// Builds an entry for a name that no directory file holds: the name is cut to MAX_ENTRY_NAME
// bytes, and the entry is always marked newest.
void fill_entry(ods2::dir_entry& e, std::string_view name, std::uint16_t version,
                const ods2::file_id& fid)
{
    // Resetting first clears whatever a previous entry left in the fields that this function does
    // not set.
    e = ods2::dir_entry{};
    const std::size_t n = std::min(name.size(), ods2::MAX_ENTRY_NAME);
    std::copy_n(name.data(), n, e.name);
    e.name_length = n;
    e.version = version;
    e.fid = fid;
    e.newest = true;
}

bool next_saveset_entry(dir_walk& w, ods2::dir_entry& e)
{
    // w.item is the directory's item, set from its inode by start_walk, and position counts the
    // children already handed out, so the walk ends once it passes the last child.
    const saveset_item& d = saveset_item_at(w.item);
    if (w.position >= d.children.size())
        return false;
    // child keeps the item handed out, so shown_as_directory, entry_inode and entry_spec can
    // answer for it afterwards.
    w.child = d.children[w.position++];
    saveset_entry(w.child, e);
    return true;
}

// The lost files in file number order, each named NAME_N_S.TYPE;V.
bool next_lost_entry(dir_walk& w, ods2::dir_entry& e)
{
    ods2::lost_file f;
    // cursor holds the last file number handed out, so each call resumes after it; the entry
    // carries the lost file's own file id.
    if (!lost_files()->next(image, w.cursor, f))
        return false;
    fill_entry(e, f.name, f.version, f.attributes.fid);
    return true;
}

bool next_volume_entry(dir_walk& w, ods2::dir_entry& e, const std::string& spec)
{
    // This is cleared on every call, so the flag stays set only while the made-up lost-files entry
    // is the last one given.
    w.lost_entry = false;
    while (!w.ended && ods2::next_dir_entry(w.scan, image, w.dir, w.at, e)) {
        // Entries that name the directory itself or the root are skipped, because following them
        // would make the tree loop.
        if (!ods2::names_itself_or_root(e, w.dir))
            return true;
    }
    // The scan's failure is reported once only: the first time the loop runs out, before ended is
    // set.
    if (!w.ended && w.scan.ended_by)
        report(spec, w.scan.ended_by);
    w.ended = true;
    // Without lost_after the walk ends here. With it, one more entry follows: the lost directory,
    // at version 1 with an empty file id. lost_after is cleared so that entry is given only once.
    if (!w.lost_after)
        return false;
    w.lost_after = false;
    w.lost_entry = true;
    fill_entry(e, lost_directory_entry(), 1, ods2::file_id{});
    return true;
}

} // namespace

void start_walk(dir_walk& w, const node& dir)
{
    w.ended = false;
    w.lost_after = false;
    w.lost_entry = false;
    w.cursor = 0;
    w.position = 0;
    w.child = 0;
    if (savesets_mounted()) {
        w.what = dir_walk::kind::saveset;
        // The item is the inode minus one, the inverse of entry_inode's child + 1.
        w.item = static_cast<std::uint32_t>(dir.inode - 1);
    } else if (dir.inode == LOST_INODE) {
        w.what = dir_walk::kind::lost;
    } else {
        w.what = dir_walk::kind::volume;
        w.dir = dir.header;
        w.at = ods2::dir_entry_cursor{};
        // Only a volume's root gets the lost directory added after its entries, and only when lost
        // files were found.
        w.lost_after = dir.inode == ROOT_INODE && lost_files() != nullptr;
    }
}

bool next_walk_entry(dir_walk& w, ods2::dir_entry& e, const std::string& spec)
{
    // The volume case breaks out of the switch to the call below it.
    switch (w.what) {
    case dir_walk::kind::saveset:
        return next_saveset_entry(w, e);
    case dir_walk::kind::lost:
        return next_lost_entry(w, e);
    case dir_walk::kind::volume:
        break;
    }
    return next_volume_entry(w, e, spec);
}

bool walk_whole(const dir_walk& w)
{
    // Saveset and lost walks never read a directory file, so only a volume scan that ended on a
    // failure counts as not whole.
    return w.what != dir_walk::kind::volume || !w.scan.ended_by;
}

bool shown_as_directory(const dir_walk& w, const ods2::dir_entry& e, const node& parent)
{
    if (w.what == dir_walk::kind::saveset)
        return saveset_item_at(w.child).directory;
    if (w.lost_entry)
        return true;
    // A volume entry whose name is not a directory name is never shown as one. A NAME.DIR is shown
    // as a directory only if its node is found and its header says so.
    if (!ods2::named_as_directory(e))
        return false;
    const node_ref n = find_node(entry_inode(w, e, true, parent), entry_spec(w, e, true, parent));
    return n != nullptr && n->directory;
}

std::uint64_t entry_inode(const dir_walk& w, const ods2::dir_entry& e, bool directory,
                          const node& parent)
{
    // A saveset inode is the item + 1, and the lost entry has its fixed inode. A volume entry's
    // inode comes from its file id and a depth one below parent.
    if (w.what == dir_walk::kind::saveset)
        return std::uint64_t{w.child} + 1;
    if (w.lost_entry)
        return LOST_INODE;
    return inode_of(e.fid, directory, parent.depth + 1);
}

std::string entry_spec(const dir_walk& w, const ods2::dir_entry& e, bool directory,
                       const node& parent)
{
    if (w.what == dir_walk::kind::saveset)
        return saveset_spec(w.child);
    // The lost directory's name is given in brackets, as a VMS directory spec.
    if (w.lost_entry)
        return std::string("[").append(ods2::LOST_DIRECTORY).append("]");
    return child_spec(parent.spec, e, directory);
}

} // namespace odsfs
