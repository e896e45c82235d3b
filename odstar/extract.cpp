// Extraction: every name checked before it is created, every host path
// reached through directory descriptors without following symbolic links,
// every file written unnamed (or under a temporary name) and put in place
// whole.
#include "odstar/extract.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "host/attributes.hpp"
#include "host/names.hpp"
#include "odstar/content.hpp"
#include "odstar/host_file.hpp"
#include "odstar/messages.hpp"
#include "odstar/progress.hpp"
#include "odstar/walk.hpp"
#include "records/classify.hpp"
#include "sources/volume_source.hpp"

namespace odstar {

using namespace ods2;
using host::terminal_text;

namespace {

// A host directory that stands for a VMS directory being walked. It is
// created when the first file goes into it (or at once when the directory
// itself is selected) and gets its revision date once its contents are done.
struct host_directory {
    int fd = -1;
    std::string name{};    // in the directory above
    std::string subject{}; // the VMS directory file, for messages
    file_attributes attributes{};
    bool attributes_known = false; // a saveset may hold no directory file for it
    bool failed = false;           // could not be created; reported once
    // Made by this run: every name in it is one this run wrote (or another
    // program made since), so a name is not looked for before it is written.
    bool fresh = false;
    bool unnamed = true; // its file system makes unnamed files (O_TMPFILE)
    // The host names this run wrote here (files, and directories made or
    // used), each with the VMS name it was written for. Kept while the
    // directory is open: one VMS directory is one host directory, since a
    // directory name already taken here is refused like a file's.
    std::unordered_map<std::string, std::string> written{};
    std::size_t written_bytes = 0;
    // Past the budget: a host name here that is not in written may still be
    // one this run wrote, so no existing name here is replaced.
    bool too_many = false;
};

// The extended attribute that marks a file kept with blocks it could not
// read, and the most its value holds (a host may allow one block for all of
// a file's attributes).
constexpr const char* DAMAGED_XATTR = "user.vms.damaged";
constexpr std::size_t DAMAGED_XATTR_LIMIT = 2048;

// What the host names written by the run may hold in all the directories
// open at once, and what one name costs besides its text.
constexpr std::size_t WRITTEN_NAMES_BUDGET = std::size_t{64} << 20;
constexpr std::size_t WRITTEN_NAME_OVERHEAD = 64;

// Whether the host file is the volume being read: the same file (through any
// of its hard links), or a device node for the same device.
bool is_the_volume(const struct stat& file, const struct stat& volume_file)
{
    if (file.st_dev == volume_file.st_dev && file.st_ino == volume_file.st_ino)
        return true;
    const bool both_block = S_ISBLK(file.st_mode) && S_ISBLK(volume_file.st_mode);
    const bool both_char = S_ISCHR(file.st_mode) && S_ISCHR(volume_file.st_mode);
    return (both_block || both_char) && file.st_rdev == volume_file.st_rdev;
}

// The modes -p gives: the read bits of the VMS protection (and search for
// a directory), and the owner's write bit (with search for a directory), so
// that the rescued tree can always be changed and removed by its owner.
mode_t preserved_mode(const file_attributes& a, bool directory)
{
    return host::host_mode(a.protection, directory) | (directory ? S_IRWXU : S_IWUSR);
}

// One buffer of 512 KiB for reading runs, one for what is written, and one
// for the start of a file while the text rule decides.
constexpr std::size_t RUN_BLOCKS = 1024;
constexpr std::size_t OUT_BYTES = std::size_t{512} * 1024;
constexpr std::size_t HELD_BYTES = std::size_t{512} * 1024;

class extractor {
  public:
    extractor(const run_options& opts, const selection& chosen, const struct stat& volume_file,
              int root_fd, progress* shown, messages& said)
        : opts_(opts), chosen_(chosen), volume_file_(volume_file), shown_(shown), said_(said),
          contents_(RUN_BLOCKS), buffer_(OUT_BYTES), held_(HELD_BYTES)
    {
        host_directory root;
        root.fd = root_fd;
        dirs_.push_back(std::move(root));
        contents_.keep_partial(opts.keep_partial);
    }

    ~extractor()
    {
        for (host_directory& d : dirs_)
            if (d.fd >= 0)
                ::close(d.fd);
    }

    extractor(const extractor&) = delete;
    extractor& operator=(const extractor&) = delete;

    // Extracts what the walk hands out.
    void run(sources::source& files, const walk_rules& rules);

  private:
    [[nodiscard]] bool enter(const sources::event& e);
    void leave();
    [[nodiscard]] bool make_directory(std::size_t index);
    [[nodiscard]] bool create_directory(host_directory& parent, host_directory& d);
    [[nodiscard]] bool open_directory(host_directory& d, int parent_fd);
    [[nodiscard]] std::string refusal(const host_directory& d, const std::string& name,
                                      const struct stat* existing) const;
    void note_written(host_directory& d, const std::string& name, const std::string& subject);
    void extract_file(sources::source& files, const sources::event& e);
    [[nodiscard]] std::string host_name(const sources::event& e) const;
    [[nodiscard]] bool may_write(host_directory& d, const std::string& name,
                                 const std::string& subject, bool& found);
    [[nodiscard]] bool create_file(host_directory& d, host_file& out, const std::string& subject);
    [[nodiscard]] bool write_file(sources::source& files, const sources::event& e,
                                  host_directory& d, const std::string& name, bool found,
                                  const std::string& subject);
    [[nodiscard]] bool put_in_place(host_file& out, host_directory& d, const std::string& name,
                                    bool found, const std::string& subject);
    [[nodiscard]] bool write_data(sources::source& files, const sources::event& e,
                                  host_directory& d, host_file& out, const std::string& subject,
                                  std::string_view& given);
    [[nodiscard]] bool write_by_rule(const sources::event& e, host_directory& d, host_file& out,
                                     const std::string& subject, std::string_view& given);
    [[nodiscard]] bool hold_start(std::size_t& held, const std::string& subject);
    [[nodiscard]] bool convert_written(const sources::event& e, host_directory& d, host_file& out,
                                       const std::string& subject);
    void keep_attributes(int fd, const file_attributes& a, std::string_view given,
                         const std::string& subject);
    void set_times(int fd, const vms_time& t, const std::string& subject);
    void mark_damaged(int fd);
    void say_done(const std::string& subject);

    const run_options& opts_;
    const selection& chosen_;
    const struct stat& volume_file_;
    progress* shown_;
    messages& said_;
    records::content_reader contents_;
    std::vector<std::uint8_t> buffer_;
    std::vector<host_directory> dirs_;
    std::size_t written_bytes_ = 0; // of every open directory's written
    link_ways ways_;
    stored_copy copying_;
    records::text_rule rule_;
    std::vector<std::uint8_t> held_; // the start of a file, while the rule decides
    bool xattrs_refused_ = false;    // the host file system keeps none: said once, not tried again
};

void extractor::run(sources::source& files, const walk_rules& rules)
{
    sources::event e;
    while (next_event(files, e, rules, said_)) {
        if (e.what == sources::event::kind::entry && !e.is_directory &&
            extracts(chosen_, e, opts_.system_files)) {
            extract_file(files, e);
        } else if (e.what == sources::event::kind::enter && !enter(e)) {
            files.skip();
            if (!files.next(e)) // the leave of the directory not entered
                break;
        } else if (e.what == sources::event::kind::leave) {
            leave();
        }
    }
}

// Sets the modification time (and the access time to the same), when known.
void extractor::set_times(int fd, const vms_time& t, const std::string& subject)
{
    if (!t.known)
        return;
    const timespec times[2] = {host::host_time(t), host::host_time(t)};
    if (::futimens(fd, times) != 0)
        said_.report(subject,
                     std::string("cannot set the modification time: ") + std::strerror(errno));
}

// A file kept with --keep-partial carries the VBN ranges written as zeros in
// user.vms.damaged ("3-4,9"). A host that refuses extended attributes is
// told once a run.
void extractor::mark_damaged(int fd)
{
    if (!opts_.xattrs)
        return;
    std::string text = damaged_text(contents_.damaged(), DAMAGED_XATTR_LIMIT);
    if (contents_.damaged_not_kept() > 0 && text.find("...") == std::string::npos)
        text += ",...";
    if (xattrs_refused_ || ::fsetxattr(fd, DAMAGED_XATTR, text.data(), text.size(), 0) == 0)
        return;
    xattrs_refused_ = true;
    said_.note("odstar", std::string("files kept with --keep-partial cannot be marked with ") +
                             DAMAGED_XATTR + " here: " + std::strerror(errno));
}

// A directory whose name cannot be a host name is not entered; false then.
bool extractor::enter(const sources::event& e)
{
    host_directory d;
    d.name = host::host_directory_name(e.name, opts_.lower);
    d.subject = vms_path(e);
    const std::string why = host::unsafe_name_reason(d.name);
    if (!why.empty()) {
        said_.report(d.subject, "not extracted, nor anything below it: " + why);
        return false;
    }
    d.attributes = *e.attributes;
    d.attributes_known = e.attributes->fid.number != 0;
    dirs_.push_back(std::move(d));
    if (selected(chosen_, e))
        (void)make_directory(dirs_.size() -
                             1); // a failure is reported; the files below say nothing more
    return true;
}

void extractor::leave()
{
    host_directory& d = dirs_.back();
    if (d.fd >= 0) {
        if (d.attributes_known) {
            keep_attributes(d.fd, d.attributes, {}, d.subject);
            if (opts_.permissions && ::fchmod(d.fd, preserved_mode(d.attributes, true)) != 0)
                said_.report(d.subject, std::string("cannot set the directory's mode: ") +
                                            std::strerror(errno));
        }
        set_times(d.fd, d.attributes.revised, d.subject);
        ::close(d.fd);
    }
    written_bytes_ -= d.written_bytes;
    dirs_.pop_back();
}

// Opens the directory d names in parent_fd, never through a symbolic link.
bool extractor::open_directory(host_directory& d, int parent_fd)
{
    d.fd = ::openat(parent_fd, d.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return d.fd >= 0;
}

// Why the host name in d must not be written: this run wrote it already,
// it is the volume, or it exists where the names written are no longer
// known. Empty when it may be (replacing what existed before the run).
std::string extractor::refusal(const host_directory& d, const std::string& name,
                               const struct stat* existing) const
{
    const std::string host = "its host name " + terminal_text(name);
    if (const auto earlier = d.written.find(name); earlier != d.written.end())
        return host + " is taken by " + earlier->second + ", extracted earlier in this run";
    if (existing == nullptr)
        return {};
    if (is_the_volume(*existing, volume_file_))
        return host + " is the volume being read";
    if (d.too_many)
        return host + " exists, and too many names were extracted into its directory to tell "
                      "whether this run wrote it";
    return {};
}

void extractor::note_written(host_directory& d, const std::string& name, const std::string& subject)
{
    const std::size_t cost = name.size() + subject.size() + WRITTEN_NAME_OVERHEAD;
    if (d.too_many || written_bytes_ + cost > WRITTEN_NAMES_BUDGET) {
        d.too_many = true;
        return;
    }
    if (d.written.emplace(name, terminal_text(subject)).second) {
        d.written_bytes += cost;
        written_bytes_ += cost;
    }
}

// Makes the host directory at dirs_[index] and those above it.
bool extractor::make_directory(std::size_t index)
{
    host_directory& d = dirs_[index];
    if (d.fd >= 0)
        return true;
    if (d.failed || index == 0 || !make_directory(index - 1))
        return false;
    host_directory& parent = dirs_[index - 1];
    if (create_directory(parent, d)) {
        note_written(parent, d.name, d.subject);
        return true;
    }
    d.failed = true;
    return false;
}

// Creates d in parent, or opens it: an existing directory from before the run
// is used; anything else of that name (a file, a symbolic link) is replaced,
// unless -k keeps it. A name this run wrote, or the volume, is left alone.
bool extractor::create_directory(host_directory& parent, host_directory& d)
{
    struct stat existing {};
    const bool found = ::fstatat(parent.fd, d.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (const std::string why = refusal(parent, d.name, found ? &existing : nullptr);
        !why.empty()) {
        said_.report(d.subject, "not extracted, nor anything below it: " + why);
        return false;
    }
    if (!found) {
        d.fresh = ::mkdirat(parent.fd, d.name.c_str(), 0777) == 0;
        if (!d.fresh && errno != EEXIST) {
            said_.report(d.subject,
                         std::string("cannot create the directory: ") + std::strerror(errno));
            return false;
        }
    }
    if (open_directory(d, parent.fd))
        return true;
    d.fresh = false;
    if (errno != ENOTDIR && errno != ELOOP) {
        said_.report(d.subject, std::string("cannot open the directory: ") + std::strerror(errno));
    } else if (opts_.keep_old) {
        said_.report(d.subject, "a host file that is not a directory has its name; kept (-k), "
                                "nothing extracted below it");
    } else if (::unlinkat(parent.fd, d.name.c_str(), 0) != 0 ||
               ::mkdirat(parent.fd, d.name.c_str(), 0777) != 0 || !open_directory(d, parent.fd)) {
        said_.report(d.subject,
                     std::string("cannot replace the host file of its name with a directory: ") +
                         std::strerror(errno));
    } else {
        d.fresh = true;
        return true;
    }
    return false;
}

std::string extractor::host_name(const sources::event& e) const
{
    if (opts_.all_versions || !e.newest)
        return host::versioned_name(e.name, e.version, opts_.lower);
    return host::host_file_name(e.name, opts_.lower);
}

// Whether name may be written in d: the run did not write it, it is not the
// volume, and -k does not keep it; found says whether a host file has it.
bool extractor::may_write(host_directory& d, const std::string& name, const std::string& subject,
                          bool& found)
{
    struct stat existing {};
    found = ::fstatat(d.fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (const std::string taken = refusal(d, name, found ? &existing : nullptr); !taken.empty()) {
        said_.report(subject, "not extracted: " + taken);
        return false;
    }
    if (found && opts_.keep_old) {
        said_.report(subject, "a host file of its name exists; kept (-k)");
        return false;
    }
    return true;
}

bool extractor::create_file(host_directory& d, host_file& out, const std::string& subject)
{
    if (out.create(d.fd, d.unnamed, ways_))
        return true;
    said_.report(subject, std::string("cannot create a file: ") +
                              (errno == EEXIST ? "no free temporary name" : std::strerror(errno)));
    return false;
}

// Writes the file unnamed (or under a temporary name) and puts it in place
// as name once it is whole; on any failure nothing of it stays and name is
// left as it was. found: a host file has the name.
bool extractor::write_file(sources::source& files, const sources::event& e, host_directory& d,
                           const std::string& name, bool found, const std::string& subject)
{
    host_file out;
    if (!create_file(d, out, subject))
        return false;
    std::string_view given;
    if (!write_data(files, e, d, out, subject, given))
        return false;
    keep_attributes(out.fd(), *e.attributes, given, subject);
    if (!contents_.damaged().empty())
        mark_damaged(out.fd());
    if (opts_.permissions && ::fchmod(out.fd(), preserved_mode(*e.attributes, false)) != 0)
        said_.report(subject, std::string("cannot set the file's mode: ") + std::strerror(errno));
    set_times(out.fd(), e.attributes->revised, subject);
    return put_in_place(out, d, name, found, subject);
}

// An unnamed file is linked in where the name is free; a name found taken
// then (another program made it since the directory was made) is looked at
// as any existing name is, and replaced in one step if it may be.
bool extractor::put_in_place(host_file& out, host_directory& d, const std::string& name, bool found,
                             const std::string& subject)
{
    host_file::placed p = out.place(name, found);
    if (p == host_file::placed::name_taken) {
        if (!may_write(d, name, subject, found))
            return false;
        p = out.place(name, true);
    }
    if (p == host_file::placed::done)
        return true;
    if (p == host_file::placed::not_written)
        said_.report(subject, std::string("write error: ") + std::strerror(errno));
    else
        said_.report(subject, "cannot put the file in place as " + terminal_text(name) + ": " +
                                  std::strerror(errno));
    return false;
}

// Writes the file's contents into fd as the options ask; given says what
// the host file holds ("text", "bytes", "blocks").
bool extractor::write_data(sources::source& files, const sources::event& e, host_directory& d,
                           host_file& out, const std::string& subject, std::string_view& given)
{
    const file_attributes& a = *e.attributes;
    switch (opts_.mode) {
    case content::blocks:
        given = host::CONTENTS_BLOCKS;
        files.open_contents(contents_, records::content_mode::blocks);
        return copy_contents(contents_, out.fd(), copying_, buffer_, shown_, said_, subject);
    case content::text:
        given = records::converts_to_text(a) ? host::CONTENTS_TEXT : host::CONTENTS_BYTES;
        files.open_contents(contents_, records::content_mode::text);
        return write_contents(contents_, out.fd(), buffer_, shown_, said_, subject);
    case content::raw:
        break;
    case content::automatic:
        if (records::bytes_by_format(a))
            break;
        files.open_contents(contents_, records::content_mode::bytes);
        return write_by_rule(e, d, out, subject, given);
    }
    given = host::CONTENTS_BYTES;
    files.open_contents(contents_, records::content_mode::bytes);
    return copy_contents(contents_, out.fd(), copying_, buffer_, shown_, said_, subject);
}

// The text rule, over the bytes contents_ gives as stored, read once (a
// saveset is a stream). The file's start is held in memory while the rule
// decides: a file that ends there is written once, converted or not; one
// with a NUL there is written as its bytes from then on. A text file
// longer than that is written as its bytes while the rule goes on, and
// converted from the temporary file into a second one if it stays text.
bool extractor::write_by_rule(const sources::event& e, host_directory& d, host_file& out,
                              const std::string& subject, std::string_view& given)
{
    const int fd = out.fd();
    const file_attributes& a = *e.attributes;
    rule_.start(a);
    std::size_t held = 0;
    if (!hold_start(held, subject))
        return false;
    if (contents_.finished()) {
        rule_.finish();
        if (!rule_.is_text()) {
            given = host::CONTENTS_BYTES;
            return write_bytes(fd, held_.data(), held, said_, subject);
        }
        given = host::CONTENTS_TEXT;
        memory_input start(held_.data(), held);
        contents_.start(start, a, records::content_mode::text);
        return write_contents(contents_, fd, buffer_, nullptr, said_, subject);
    }
    if (!write_bytes(fd, held_.data(), held, said_, subject))
        return false;
    const bool candidate = rule_.is_text();
    if (!write_contents(contents_, fd, buffer_, shown_, said_, subject,
                        candidate ? &rule_ : nullptr))
        return false;
    rule_.finish();
    given = rule_.is_text() ? host::CONTENTS_TEXT : host::CONTENTS_BYTES;
    return !rule_.is_text() || convert_written(e, d, out, subject);
}

// Reads the file's start into held_ (held bytes) for the rule: until its
// end, the rule's first NUL, or held_ full; false after reporting a read
// error.
bool extractor::hold_start(std::size_t& held, const std::string& subject)
{
    while (held < held_.size() && rule_.is_text() && !contents_.finished()) {
        const std::uint64_t before = contents_.consumed();
        std::size_t got = 0;
        const records::read_error e = contents_.read(held_.data() + held, held_.size() - held, got);
        rule_.take(held_.data() + held, got);
        held += got;
        if (shown_ != nullptr)
            shown_->add_bytes(contents_.consumed() - before);
        if (e) {
            said_.report(subject, e.text);
            return false;
        }
        if (got == 0)
            break;
    }
    return true;
}

// Converts the bytes written to out into a second file, which then
// replaces the first (removed) in out.
bool extractor::convert_written(const sources::event& e, host_directory& d, host_file& out,
                                const std::string& subject)
{
    host_file converted;
    if (!create_file(d, converted, subject))
        return false;
    host_file_input stored(out.fd(), contents_.position());
    contents_.start(stored, *e.attributes, records::content_mode::text);
    const bool ok = write_contents(contents_, converted.fd(), buffer_, nullptr, said_, subject);
    out = std::move(converted);
    return ok;
}

// Sets the user.vms.* extended attributes on fd, unless --no-xattrs. Where
// the host file system keeps none, that is said once for the run and no
// file is tried again.
void extractor::keep_attributes(int fd, const file_attributes& a, std::string_view given,
                                const std::string& subject)
{
    if (!opts_.xattrs || xattrs_refused_)
        return;
    std::vector<host::named_value> values = host::vms_attributes(a, given);
    // The file id, which no other file has, is set last. ext4 keeps what
    // does not fit in the inode in a block, which it shares between files
    // whose blocks are alike: set first, it left every file's block alike at
    // each step, and each block was made, shared, then freed again (which
    // waits for the disk where it is mounted with discard); extraction took
    // twice as long.
    std::stable_partition(values.begin(), values.end(),
                          [](const host::named_value& v) { return v.name != "fid"; });
    for (const host::named_value& v : values) {
        const std::string name = std::string(host::XATTR_PREFIX) + v.name;
        if (::fsetxattr(fd, name.c_str(), v.value.data(), v.value.size(), 0) == 0)
            continue;
        if (errno == ENOTSUP || errno == EOPNOTSUPP) {
            xattrs_refused_ = true;
            said_.note("odstar", "the host file system keeps no user extended attributes: files "
                                 "are extracted without their VMS attributes (user.vms.*)");
        } else {
            said_.report(subject,
                         "cannot set the extended attribute " + name + ": " + std::strerror(errno));
        }
        return;
    }
}

void extractor::say_done(const std::string& subject)
{
    if (shown_ != nullptr)
        shown_->file_done();
    if (!opts_.verbose)
        return;
    if (shown_ != nullptr)
        shown_->clear();
    std::printf("%s\n", terminal_text(subject).c_str());
}

void extractor::extract_file(sources::source& files, const sources::event& e)
{
    const std::string subject = vms_path(e);
    const std::string name = host_name(e);
    const std::string why = host::unsafe_name_reason(name);
    if (!why.empty()) {
        said_.report(subject, "not extracted: " + why);
        return;
    }
    if (!opts_.device.empty() && !caller_may_read(e)) {
        said_.report(subject, "not extracted: no access under the VMS protection");
        return;
    }
    if (!make_directory(dirs_.size() - 1))
        return;
    host_directory& here = dirs_.back();
    bool found = false;
    const bool linked_in =
        ways_.chosen == link_ways::way::empty_path || ways_.chosen == link_ways::way::proc;
    if (here.fresh && here.unnamed && linked_in && !here.too_many) {
        // Nothing but what this run wrote can be there: a name another
        // program makes meanwhile is met when the file is linked in.
        if (const std::string taken = refusal(here, name, nullptr); !taken.empty()) {
            said_.report(subject, "not extracted: " + taken);
            return;
        }
    } else if (!may_write(here, name, subject, found)) {
        return;
    }
    if (write_file(files, e, here, name, found, subject)) {
        note_written(here, name, subject);
        say_done(subject);
    }
}

// Counts what an extraction will write, for the progress display: a walk
// of its own over the volume, which reports nothing (the extraction meets
// its failures again).
void count_selected(const volume& v, const selection& chosen, const run_options& opts,
                    // cppcheck-suppress constParameter ; bytes is added to, as files is
                    std::uint64_t& files, std::uint64_t& bytes)
{
    sources::volume_source walk(v);
    sources::event e;
    const bool whole_blocks = opts.mode == content::blocks;
    while (walk.next(e)) {
        if (e.what == sources::event::kind::enter) {
            std::vector<std::string> below = *e.directories;
            below.emplace_back(directory_name(e.name));
            if (!chosen.may_select_below(below))
                walk.skip();
        }
        if (e.what != sources::event::kind::entry || e.is_directory ||
            !extracts(chosen, e, opts.system_files))
            continue;
        ++files;
        bytes += whole_blocks ? std::uint64_t{e.attributes->highest_block} * BLOCK_SIZE
                              : e.attributes->size_bytes;
    }
}

} // namespace

int extract_volume(sources::input& in, const run_options& opts, selection& chosen, messages& said)
{
    const walk_rules rules{&chosen, !opts.device.empty()};
    const int root = ::open(opts.output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        said.report(opts.output_dir, std::string("cannot open the directory to extract into: ") +
                                         std::strerror(errno));
        return EXIT_UNUSABLE;
    }
    std::unique_ptr<progress> shown;
    if (::isatty(STDERR_FILENO) == 1 && in.volume() != nullptr) {
        std::uint64_t files = 0;
        std::uint64_t bytes = 0;
        count_selected(*in.volume(), chosen, opts, files, bytes);
        shown = std::make_unique<progress>(files, bytes);
        if (!shown->shown())
            shown.reset();
    }
    said.show_over(shown.get());
    {
        // The input as it is open, whatever path named it (a symbolic or
        // hard link, a relative name): every host name the extraction would
        // replace is compared with it.
        extractor x(opts, chosen, in.identity(), root, shown.get(), said);
        x.run(in.files(), rules);
    }
    said.show_over(nullptr);
    shown.reset();
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        said.report("odstar", "write error on standard output");
    return said.count() > 0 ? EXIT_SOME_FAILED : EXIT_OK;
}

} // namespace odstar
