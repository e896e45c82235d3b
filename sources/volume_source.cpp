// The volume's tree walk as an entry stream, and its lost files after it.
#include "sources/volume_source.hpp"

#include <cstring>

namespace sources {

namespace {

// Walk kinds map one to one onto event kinds; every other kind the walk reports becomes a problem
// event, and from_walk then fills in its message.
event::kind kind_of(ods2::walk_event::kind k)
{
    switch (k) {
    case ods2::walk_event::kind::entry:
        return event::kind::entry;
    case ods2::walk_event::kind::enter:
        return event::kind::enter;
    case ods2::walk_event::kind::leave:
        return event::kind::leave;
    default:
        return event::kind::problem;
    }
}

} // namespace

volume_source::volume_source(const ods2::volume& v, bool lost_files, const host::time_zone* zone)
    : volume_(v), walk_(v), zone_(zone), lost_files_(lost_files)
{
    about_.kind = "volume";
}

// Pulls one walk event into last_ and copies its fields into out, so the pointers in out point
// into last_ or attributes_ and stay valid only until the next call. Clearing last_is_lost_ makes
// open_contents read the walk's header, not a lost file's.
bool volume_source::from_walk(ods2::tree_walk& walk, event& out)
{
    if (!walk.next(last_))
        return false;
    last_is_lost_ = false;
    // Resets out first so a field the new event leaves unset, such as the name or message, does
    // not carry over from the previous event.
    out = event{};
    out.what = kind_of(last_.what);
    out.directories = last_.directories;
    out.directory = last_.directory;
    // A problem of a directory or of the whole source has no item, so its name stays empty and
    // has_item() is false.
    if (last_.item != nullptr) {
        out.name = last_.item->name_text();
        out.version = last_.item->version;
        out.newest = last_.item->newest;
    }
    out.is_directory = last_.is_directory;
    out.attributes = last_.attributes;
    // A converted copy is made only for a zone that is not UTC; otherwise out points straight at
    // the walk's attributes.
    if (last_.attributes != nullptr && zone_ != nullptr && !zone_->is_utc()) {
        attributes_ = *last_.attributes;
        zone_->apply(attributes_);
        out.attributes = &attributes_;
    }
    if (out.what == event::kind::problem)
        out.message = ods2::describe(last_.failure);
    return true;
}

// An event of the [SYSLOST] directory itself (top) or of the lost file in hand.
void volume_source::lost_event(event& out, event::kind what, bool top)
{
    // With top the event is about [SYSLOST] itself: it lies at the top, is named LOST_DIRECTORY
    // plus ".DIR" with version 1, and borrows the MFD's attributes. Otherwise it is about lost_,
    // placed inside [SYSLOST].
    out = event{};
    out.what = what;
    out.directories = top ? &top_path_ : &lost_path_;
    out.directory = top ? &top_text_ : &lost_text_;
    out.name = top ? std::string_view(top_name_) : std::string_view(lost_.name);
    out.version = top ? 1 : lost_.version;
    out.newest = true;
    out.is_directory = top || lost_.directory;
    out.attributes = top ? &top_attributes_ : &lost_.attributes;
    if (zone_ != nullptr && !zone_->is_utc()) {
        attributes_ = *out.attributes;
        zone_->apply(attributes_);
        out.attributes = &attributes_;
    }
}

// After the tree: the scan, and the enter event of [SYSLOST] when it found any.
bool volume_source::start_lost(event& out)
{
    // The whole scan runs here, once, before any lost event is handed out.
    scan_ = std::make_unique<ods2::lost_file_scan>();
    const ods2::error e = scan_->run(volume_);
    top_text_ = ods2::directory_text(top_path_);
    top_name_ = std::string(ods2::LOST_DIRECTORY) + ".DIR";
    lost_path_ = {ods2::LOST_DIRECTORY};
    lost_text_ = ods2::directory_text(lost_path_);
    ods2::read_file_attributes(volume_.mfd_header(), top_attributes_);
    // The phase is set before the error is checked, so after the problem event the next call still
    // hands out whatever the scan did find, or ends.
    phase_ = scan_->count() > 0 ? phase::lost_enter : phase::done;
    if (e) {
        out = event{};
        out.what = event::kind::problem;
        out.directories = &top_path_;
        out.directory = &top_text_;
        out.message = "the index file could not be read to its end, so lost files past it are "
                      "not shown: " +
                      ods2::describe(e);
        return true;
    }
    // With no error this goes straight on: to the enter of [SYSLOST] when files were found, else
    // to done, where next returns false.
    return next(out);
}

bool volume_source::next_lost_file(event& out)
{
    // First pass: every lost file, directories included, is handed out as an entry. Resetting
    // cursor_ to 0 lets the second pass scan from the start.
    while (scan_->next(volume_, cursor_, lost_)) {
        last_is_lost_ = true;
        lost_event(out, event::kind::entry, false);
        return true;
    }
    phase_ = phase::lost_directories;
    cursor_ = 0;
    return false;
}

bool volume_source::next_lost_directory(event& out)
{
    // Second pass: only the lost directories, each entered and then walked as its own tree.
    while (scan_->next(volume_, cursor_, lost_)) {
        if (!lost_.directory)
            continue;
        lost_event(out, event::kind::enter, false);
        // Cleared so that in_lost_walk builds a new walk for this directory rather than reusing
        // the last one.
        lost_walk_.reset();
        phase_ = phase::lost_walk;
        return true;
    }
    phase_ = phase::lost_leave;
    return false;
}

// Inside a lost directory: its own tree, then its leave event.
bool volume_source::in_lost_walk(event& out)
{
    // The walk is built on the first call after the enter, under the path [SYSLOST, name]. If
    // skip() came in between, skip_pending_ is set and no walk is built, so the leave comes next.
    if (!lost_walk_ && !skip_pending_) {
        std::vector<std::string> path = lost_path_;
        path.emplace_back(ods2::directory_name(lost_.name));
        lost_walk_ = std::make_unique<ods2::tree_walk>(volume_, lost_.header, std::move(path));
    }
    skip_pending_ = false;
    if (lost_walk_ && from_walk(*lost_walk_, out))
        return true;
    // Once the walk is done, the leave is handed out and the directory pass resumes; cursor_ is
    // kept, so the scan goes on after this directory.
    lost_walk_.reset();
    lost_event(out, event::kind::leave, false);
    phase_ = phase::lost_directories;
    return true;
}

bool volume_source::next(event& out)
{
    // The loop lets a phase that has nothing left fall through to the next phase without
    // recursing.
    for (;;) {
        switch (phase_) {
        case phase::tree:
            if (from_walk(walk_, out))
                return true;
            if (!lost_files_) {
                phase_ = phase::done;
                return false;
            }
            return start_lost(out);
        case phase::lost_enter:
            lost_event(out, event::kind::enter, true);
            phase_ = phase::lost_files;
            return true;
        case phase::lost_files:
            // A skip() after the enter of [SYSLOST] drops both passes and goes straight to its
            // leave.
            if (skip_pending_) {
                skip_pending_ = false;
                phase_ = phase::lost_leave;
                continue;
            }
            if (next_lost_file(out))
                return true;
            continue;
        case phase::lost_directories:
            if (next_lost_directory(out))
                return true;
            continue;
        case phase::lost_walk:
            return in_lost_walk(out);
        case phase::lost_leave:
            lost_event(out, event::kind::leave, true);
            phase_ = phase::done;
            return true;
        case phase::done:
            return false;
        }
    }
}

// In the tree, and inside a lost directory whose walk exists, the walk does the skipping. After
// the enter of [SYSLOST] or of a lost directory whose walk is not built yet, only a flag is set,
// and next reads it.
void volume_source::skip()
{
    if (phase_ == phase::tree)
        walk_.skip();
    else if (lost_walk_)
        lost_walk_->skip();
    else
        skip_pending_ = true;
}

// last_is_lost_ picks the header. The walk's header is reached through last_, which holds only the
// most recent walk event.
void volume_source::open_contents(records::content_reader& reader, records::content_mode mode)
{
    if (last_is_lost_)
        reader.start(volume_, lost_.header, lost_.attributes, mode);
    else
        reader.start(volume_, *last_.header, *last_.attributes, mode);
}

} // namespace sources
