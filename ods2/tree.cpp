// The shared rules for directory entries, and the walk of a whole volume.
#include "ods2/tree.hpp"

#include <utility>

#include "ods2/volume.hpp"

namespace ods2 {

namespace {

// File numbers have 24 bits, so entered_ holds one flag per possible number.
constexpr std::uint32_t FILE_NUMBERS = 1u << 24;
constexpr std::string_view DIR_TYPE = ".DIR";

// An error naming the entry's file id, filed as a failed file header read.
error entry_error(errc code, const dir_entry& e)
{
    error failure;
    failure.code = code;
    failure.what = reading::file_header;
    failure.fid = e.fid;
    return failure;
}

} // namespace

bool named_as_directory(const dir_entry& e)
{
    // Version 1 and a name longer than .DIR that ends in it: USER.DIR;1 qualifies, USER.DIR;2 and
    // .DIR;1 do not.
    const std::string_view name = e.name_text();
    return e.version == 1 && name.size() > DIR_TYPE.size() &&
           name.substr(name.size() - DIR_TYPE.size()) == DIR_TYPE;
}

error read_entry_header(const volume& v, const dir_entry& e, file_header& h, file_attributes& a)
{
    // File number 0 maps no header, so it fails as unmapped without a read.
    if (e.fid.number == 0)
        return entry_error(errc::unmapped, e);
    if (error failure = v.read_header(e.fid.number, h)) {
        failure.fid = e.fid;
        return failure;
    }
    read_file_attributes(h, a);
    // The header must carry the entry's number and sequence: entry 57,2 meeting header 57,3 gives
    // stale_entry with found set to 57,3.
    if (a.fid.number != e.fid.number || a.fid.sequence != e.fid.sequence) {
        error failure = entry_error(errc::stale_entry, e);
        failure.found = a.fid;
        return failure;
    }
    return {};
}

bool is_directory_entry(const dir_entry& e, const file_attributes& a)
{
    return a.directory && named_as_directory(e);
}

std::string_view directory_name(std::string_view name_type)
{
    // USER.DIR gives USER; a name without a dot is kept whole.
    const std::size_t dot = name_type.rfind('.');
    return dot == std::string_view::npos ? name_type : name_type.substr(0, dot);
}

bool names_itself_or_root(const dir_entry& e, const file_header& holder)
{
    return named_as_directory(e) &&
           (e.fid.number == MFD_FILE_NUMBER || e.fid.number == holder.file_number);
}

std::string directory_text(const std::vector<std::string>& directories)
{
    // No levels gives the MFD's text; levels A and B give [A.B].
    if (directories.empty())
        return "[000000]";
    std::string text = "[";
    for (std::size_t i = 0; i < directories.size(); ++i) {
        if (i > 0)
            text += '.';
        text += directories[i];
    }
    return text + "]";
}

// One directory being walked: its header and entry in its parent, its scan
// (large, so each level is on the heap) and the entry in hand.
struct tree_walk::level {
    file_header dir{};
    file_attributes dir_attributes{};
    dir_entry dir_entry_in_parent{};
    dir_scan_state scan{};
    dir_entry_cursor at{};
    // Each directory is read in two passes: files hands out every entry, then directories descends
    // into the subdirectories.
    pass stage = pass::files;
    // Events point at entry, header and attributes, so they hold only until this level reads its
    // next entry.
    dir_entry entry{};
    file_header header{};
    file_attributes attributes{};
};

tree_walk::tree_walk(const volume& v) : tree_walk(v, v.mfd_header(), {}) {}

tree_walk::tree_walk(const volume& v, const file_header& root, std::vector<std::string> path)
    : volume_(v), entered_(FILE_NUMBERS, false), path_(std::move(path))
{
    levels_.push_back(std::make_unique<level>());
    level& top = *levels_[0];
    top.dir = root;
    read_file_attributes(top.dir, top.dir_attributes);
    if (root.file_number < FILE_NUMBERS)
        entered_[root.file_number] = true;
    // The MFD is always marked entered, so neither its entry for itself nor a lost directory's
    // entry for it is descended into.
    entered_[MFD_FILE_NUMBER] = true;
    depth_ = 1;
    path_text_ = directory_text(path_);
}

tree_walk::~tree_walk() = default;

void tree_walk::fill(walk_event& out, walk_event::kind what, const level& holder)
{
    // Cleared first, then pointed at the walker's path and the level's members, so the event holds
    // only until the walker moves on.
    out = walk_event{};
    out.what = what;
    out.directories = &path_;
    out.directory = &path_text_;
    out.item = &holder.entry;
    out.header = &holder.header;
    out.attributes = &holder.attributes;
}

bool tree_walk::step_files(level& here, walk_event& out)
{
    while (next_dir_entry(here.scan, volume_, here.dir, here.at, here.entry)) {
        const error failure = read_entry_header(volume_, here.entry, here.header, here.attributes);
        fill(out, failure ? walk_event::kind::problem : walk_event::kind::entry, here);
        out.failure = failure;
        out.is_directory = !failure && is_directory_entry(here.entry, here.attributes);
        return true;
    }
    // With the entries done, the cursor restarts so the directory is read again for
    // subdirectories; a scan that ended on an error is reported once, after the entries.
    here.stage = pass::directories;
    here.at = dir_entry_cursor{};
    return problem_with_directory(here, out);
}

// A directory whose blocks could not all be read: said once, after the
// entries that could.
bool tree_walk::problem_with_directory(const level& here, walk_event& out)
{
    if (!here.scan.ended_by)
        return false;
    fill(out, walk_event::kind::problem, here);
    out.item = nullptr;
    out.failure = here.scan.ended_by;
    return true;
}

// Whether the directory entry in hand may be entered; a directory nested too
// deep gives a problem event.
bool tree_walk::may_enter(const dir_entry& e, walk_event& out)
{
    if (e.fid.number >= FILE_NUMBERS || entered_[e.fid.number])
        return false; // the MFD's entry for itself, a loop, a second link
    // Too deep turns the enter event into a too_deep problem naming the limit and the entry.
    if (depth_ > MAX_DIRECTORY_DEPTH) {
        out.failure.code = errc::too_deep;
        out.failure.count = MAX_DIRECTORY_DEPTH;
        out.failure.fid = e.fid;
        out.what = walk_event::kind::problem;
        return false;
    }
    return true;
}

bool tree_walk::step_directories(level& here, walk_event& out)
{
    while (next_dir_entry(here.scan, volume_, here.dir, here.at, here.entry)) {
        if (!named_as_directory(here.entry))
            continue;
        // Failures were told when the entry was handed out with the files.
        if (read_entry_header(volume_, here.entry, here.header, here.attributes) ||
            !is_directory_entry(here.entry, here.attributes))
            continue;
        fill(out, walk_event::kind::enter, here);
        out.is_directory = true;
        // Only a depth refusal is handed out; an entry refused as already entered or out of range
        // is passed over without an event.
        if (!may_enter(here.entry, out)) {
            if (out.what == walk_event::kind::problem)
                return true;
            continue;
        }
        // Marked before descending, so any later link to it is refused.
        entered_[here.entry.fid.number] = true;
        // Level objects are reused; one is made only when the walk goes deeper than before.
        if (levels_.size() <= depth_)
            levels_.push_back(std::make_unique<level>());
        level& child = *levels_[depth_];
        child.dir = here.header;
        child.dir_attributes = here.attributes;
        child.dir_entry_in_parent = here.entry;
        child.stage = pass::files;
        child.at = dir_entry_cursor{};
        // The descent waits for the next call, so the enter event still shows the parent's path
        // and skip() can still cancel it.
        enter_pending_ = true;
        return true;
    }
    here.stage = pass::done;
    return false;
}

// The event that closes the directory at the deepest level, once its walk is done.
bool tree_walk::leave_level(walk_event& out)
{
    // The level stays in levels_, so the leave event's pointers hold until that depth is entered
    // again; the path is popped first, so the event shows the parent's path.
    const level& child = *levels_[depth_ - 1];
    --depth_;
    path_.pop_back();
    path_text_ = directory_text(path_);
    out = walk_event{};
    out.what = walk_event::kind::leave;
    out.directories = &path_;
    out.directory = &path_text_;
    out.item = &child.dir_entry_in_parent;
    out.header = &child.dir;
    out.attributes = &child.dir_attributes;
    out.is_directory = true;
    return true;
}

bool tree_walk::next(walk_event& out)
{
    if (enter_pending_) {
        enter_pending_ = false;
        level& child = *levels_[depth_];
        ++depth_;
        path_.emplace_back(directory_name(child.dir_entry_in_parent.name_text()));
        path_text_ = directory_text(path_);
        // A skipped child is marked done, so the loop leaves it at once and its enter still gets a
        // leave.
        if (skip_pending_)
            child.stage = pass::done;
    }
    // Cleared on every call, so skip() affects only the event just returned.
    skip_pending_ = false;
    for (;;) {
        level& here = *levels_[depth_ - 1];
        if (here.stage == pass::files && step_files(here, out))
            return true;
        if (here.stage == pass::directories && step_directories(here, out))
            return true;
        if (here.stage == pass::done) {
            // The root ends the walk without a leave event, and later calls keep returning false.
            if (depth_ == 1)
                return false;
            return leave_level(out);
        }
    }
}

void tree_walk::skip()
{
    skip_pending_ = true;
}

} // namespace ods2
