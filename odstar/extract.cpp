// Extraction: every name checked before it is created, every host path
// reached through directory descriptors without following symbolic links.
#include "odstar/extract.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/names.hpp"
#include "odstar/content.hpp"
#include "odstar/messages.hpp"
#include "odstar/progress.hpp"
#include "odstar/walk.hpp"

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
    vms_time revised{};
    bool failed = false; // could not be created; reported once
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

constexpr int TEMPORARY_ATTEMPTS = 100;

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

// What the options ask of a file's contents.
records::content_mode content_of(content mode)
{
    switch (mode) {
    case content::raw:
        return records::content_mode::bytes;
    case content::blocks:
        return records::content_mode::blocks;
    default:
        return records::content_mode::text;
    }
}

// One buffer of 512 KiB for reading runs, one for what is written.
constexpr std::size_t RUN_BLOCKS = 1024;
constexpr std::size_t OUT_BYTES = std::size_t{512} * 1024;

class extractor {
  public:
    extractor(const run_options& opts, const selection& chosen, const struct stat& volume_file,
              int root_fd, progress* shown, messages& said)
        : opts_(opts), chosen_(chosen), volume_file_(volume_file), shown_(shown), said_(said),
          contents_(RUN_BLOCKS), buffer_(OUT_BYTES)
    {
        host_directory root;
        root.fd = root_fd;
        dirs_.push_back(std::move(root));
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
    void run(const volume& v, tree_walk& walk, const walk_rules& rules);

  private:
    [[nodiscard]] bool enter(const walk_event& e);
    void leave();
    [[nodiscard]] bool make_directory(std::size_t index);
    [[nodiscard]] bool create_directory(host_directory& parent, host_directory& d);
    [[nodiscard]] bool open_directory(host_directory& d, int parent_fd);
    [[nodiscard]] std::string refusal(const host_directory& d, const std::string& name,
                                      const struct stat* existing) const;
    void note_written(host_directory& d, const std::string& name, const std::string& subject);
    void extract_file(const volume& v, const walk_event& e);
    [[nodiscard]] std::string host_name(const walk_event& e) const;
    [[nodiscard]] int create_temporary(int dir_fd, std::string& name, const std::string& subject);
    [[nodiscard]] bool write_file(const volume& v, const walk_event& e, int dir_fd,
                                  const std::string& name, const std::string& subject);
    void set_times(int fd, const vms_time& t, const std::string& subject);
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
    unsigned long temporaries_ = 0;
};

void extractor::run(const volume& v, tree_walk& walk, const walk_rules& rules)
{
    walk_event e;
    while (next_event(walk, e, rules, said_)) {
        if (e.what == walk_event::kind::entry && !e.is_directory && selected(chosen_, e)) {
            extract_file(v, e);
        } else if (e.what == walk_event::kind::enter && !enter(e)) {
            walk.skip();
            if (!walk.next(e)) // the leave of the directory not entered
                break;
        } else if (e.what == walk_event::kind::leave) {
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

// A directory whose name cannot be a host name is not entered; false then.
bool extractor::enter(const walk_event& e)
{
    host_directory d;
    d.name = host::host_directory_name(e.item->name_text(), opts_.lower);
    d.subject = vms_path(e);
    const std::string why = host::unsafe_name_reason(d.name);
    if (!why.empty()) {
        said_.report(d.subject, "not extracted, nor anything below it: " + why);
        return false;
    }
    d.revised = e.attributes->revised;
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
        set_times(d.fd, d.revised, d.subject);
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
    if (!found && ::mkdirat(parent.fd, d.name.c_str(), 0777) != 0 && errno != EEXIST) {
        said_.report(d.subject,
                     std::string("cannot create the directory: ") + std::strerror(errno));
        return false;
    }
    if (open_directory(d, parent.fd))
        return true;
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
        return true;
    }
    return false;
}

std::string extractor::host_name(const walk_event& e) const
{
    if (opts_.all_versions || !e.item->newest)
        return host::versioned_name(e.item->name_text(), e.item->version, opts_.lower);
    return host::host_file_name(e.item->name_text(), opts_.lower);
}

int extractor::create_temporary(int dir_fd, std::string& name, const std::string& subject)
{
    for (int attempt = 0; attempt < TEMPORARY_ATTEMPTS; ++attempt) {
        name = ".odstar-" + std::to_string(::getpid()) + "-" + std::to_string(++temporaries_);
        const int fd = ::openat(dir_fd, name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            if (fd < 0)
                said_.report(subject, std::string("cannot create a file: ") + std::strerror(errno));
            return fd;
        }
    }
    said_.report(subject, "cannot create a file: no free temporary name");
    return -1;
}

// Writes the file under a temporary name, then renames it to name; on any
// failure the temporary file is removed and name is left as it was.
bool extractor::write_file(const volume& v, const walk_event& e, int dir_fd,
                           const std::string& name, const std::string& subject)
{
    std::string temporary;
    const int fd = create_temporary(dir_fd, temporary, subject);
    if (fd < 0)
        return false;
    contents_.start(v, *e.header, *e.attributes, content_of(opts_.mode));
    bool ok = write_contents(contents_, fd, buffer_, shown_, said_, subject);
    if (ok)
        set_times(fd, e.attributes->revised, subject);
    if (::close(fd) != 0 && ok) {
        said_.report(subject, std::string("write error: ") + std::strerror(errno));
        ok = false;
    }
    if (ok && ::renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) != 0) {
        said_.report(subject, "cannot put the file in place as " + terminal_text(name) + ": " +
                                  std::strerror(errno));
        ok = false;
    }
    if (!ok)
        (void)::unlinkat(dir_fd, temporary.c_str(), 0);
    return ok;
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

void extractor::extract_file(const volume& v, const walk_event& e)
{
    const std::string subject = vms_path(e);
    const std::string name = host_name(e);
    const std::string why = host::unsafe_name_reason(name);
    if (!why.empty()) {
        said_.report(subject, "not extracted: " + why);
        return;
    }
    if (!opts_.device.empty() &&
        !host::caller_may_read(e.attributes->protection, e.attributes->owner.group, ::getuid(),
                               ::getgid())) {
        said_.report(subject, "not extracted: no access under the VMS protection");
        return;
    }
    if (!make_directory(dirs_.size() - 1))
        return;
    host_directory& here = dirs_.back();
    struct stat existing {};
    const bool found = ::fstatat(here.fd, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (const std::string taken = refusal(here, name, found ? &existing : nullptr);
        !taken.empty()) {
        said_.report(subject, "not extracted: " + taken);
        return;
    }
    if (found && opts_.keep_old) {
        said_.report(subject, "a host file of its name exists; kept (-k)");
        return;
    }
    if (write_file(v, e, here.fd, name, subject)) {
        note_written(here, name, subject);
        say_done(subject);
    }
}

// Counts what an extraction will write, for the progress display: a quiet
// walk of its own, whose failures are met again by the extraction.
void count_selected(const volume& v, const selection& chosen, content mode, std::uint64_t& files,
                    std::uint64_t& bytes) // cppcheck-suppress constParameter ; it is added to
{
    tree_walk walk(v);
    walk_event e;
    const bool whole_blocks = mode == content::blocks;
    while (walk.next(e)) {
        if (e.what == walk_event::kind::enter && !chosen.may_select_below([&] {
                std::vector<std::string> below = *e.directories;
                below.emplace_back(directory_name(e.item->name_text()));
                return below;
            }()))
            walk.skip();
        if (e.what != walk_event::kind::entry || e.is_directory || !selected(chosen, e))
            continue;
        ++files;
        bytes += whole_blocks ? std::uint64_t{e.attributes->highest_block} * BLOCK_SIZE
                              : e.attributes->size_bytes;
    }
}

} // namespace

int extract_volume(const volume& v, const run_options& opts, const selection& chosen,
                   messages& said)
{
    // The volume as it is open, whatever path named it (a symbolic or hard
    // link, a relative name): every host name the extraction would replace
    // is compared with it.
    struct stat volume_file {};
    if (::fstat(v.descriptor(), &volume_file) != 0) {
        said.report(opts.image.empty() ? opts.device : opts.image,
                    std::string("cannot tell which host file the volume is: ") +
                        std::strerror(errno));
        return EXIT_UNUSABLE;
    }
    const walk_rules rules{&chosen, !opts.device.empty()};
    const int root = ::open(opts.output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        said.report(opts.output_dir, std::string("cannot open the directory to extract into: ") +
                                         std::strerror(errno));
        return EXIT_UNUSABLE;
    }
    std::unique_ptr<progress> shown;
    if (::isatty(STDERR_FILENO) == 1) {
        std::uint64_t files = 0;
        std::uint64_t bytes = 0;
        count_selected(v, chosen, opts.mode, files, bytes);
        shown = std::make_unique<progress>(files, bytes);
        if (!shown->shown())
            shown.reset();
    }
    said.show_over(shown.get());
    {
        extractor x(opts, chosen, volume_file, root, shown.get(), said);
        tree_walk walk(v);
        x.run(v, walk, rules);
    }
    said.show_over(nullptr);
    shown.reset();
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        said.report("odstar", "write error on standard output");
    return said.count() > 0 ? EXIT_SOME_FAILED : EXIT_OK;
}

} // namespace odstar
