// Host files into the volume builder (measured, their attributes read), and the image
// written onto the host's disk as the builder lays it out.
#include "mkvolume/make_volume.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mkvolume/names.hpp"
#include "mkvolume/xattrs.hpp"

namespace mkvolume {

namespace {

namespace vb = volbuild;

// A descriptor closed when it goes out of scope.
class descriptor {
  public:
    explicit descriptor(int fd) : fd_(fd) {}
    ~descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    descriptor(const descriptor&) = delete;
    descriptor& operator=(const descriptor&) = delete;
    [[nodiscard]] int get() const { return fd_; }

  private:
    int fd_;
};

// Opens a regular file to read it; -1 with errno set when it cannot (EINVAL: it is no
// longer a regular file). Never waits: a FIFO put in a file's place is not opened for
// long.
int open_regular(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat info {};
    int why = 0;
    if (::fstat(fd, &info) != 0)
        why = errno;
    else if (!S_ISREG(info.st_mode))
        why = EINVAL;
    if (why == 0)
        return fd;
    ::close(fd);
    errno = why;
    return -1;
}

// Why open_regular failed.
std::string open_failure()
{
    return errno == EINVAL ? "no longer a regular file" : std::strerror(errno);
}

// Reads fd to its end through enc (while it takes the bytes); total is every byte
// read. false, with errno set, when a read fails.
bool read_through(int fd, record_encoder& enc, std::vector<std::uint8_t>& buffer,
                  std::uint64_t& total)
{
    total = 0;
    bool taking = true;
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        total += static_cast<std::uint64_t>(got);
        if (taking)
            taking = enc.put(
                std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
    }
}

// The host's times of the open file as VMS dates: revision the modification time,
// creation the birth time where the file system keeps one, else the modification time.
vb::file_dates host_dates(int fd)
{
    struct statx st {};
    vb::file_dates dates;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MTIME | STATX_BTIME, &st) != 0 ||
        (st.stx_mask & STATX_MTIME) == 0)
        return dates;
    dates.revision = vb::vms_time(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
    dates.creation = (st.stx_mask & STATX_BTIME) != 0
                         ? vb::vms_time(st.stx_btime.tv_sec, st.stx_btime.tv_nsec)
                         : dates.revision;
    return dates;
}

// A file that came from a volume (it carries its record format) has the dates its
// attributes give, and no date where they give none; on any other file each date
// attribute replaces the host's time.
vb::file_dates dates_of(int fd, const vms_xattrs& x)
{
    if (x.format)
        return {x.created.value_or(0), x.revised.value_or(0), x.expires.value_or(0),
                x.backup.value_or(0)};
    vb::file_dates d = host_dates(fd);
    d.creation = x.created.value_or(d.creation);
    d.revision = x.revised.value_or(d.revision);
    d.expiration = x.expires.value_or(d.expiration);
    d.backup = x.backup.value_or(d.backup);
    return d;
}

const record_encoder::output NO_OUTPUT{};

// Walks the tree into the builder, taking each entry's settings from the manifest and
// its attributes.
class volume_filler {
  public:
    volume_filler(host_volume& out, const volume_settings& settings,
                  std::vector<std::string>* stored, std::vector<std::string>& problems,
                  progress& shown)
        : out_(out), settings_(settings), stored_(stored), problems_(problems), shown_(shown)
    {
    }

    void add_files(std::uint32_t directory, const host_directory& host)
    {
        if (stored_ != nullptr)
            for (const std::string& name : host.skipped)
                stored_->push_back((std::filesystem::path(host.path) / name).string() +
                                   " -> skipped: the volume makes its own");
        for (const host_file& file : host.files)
            add_file(directory, host, file);
        for (const host_directory& sub : host.directories)
            add_directory(directory, sub);
    }

    // Manifest lines that named nothing in the tree.
    void report_unused() const
    {
        for (const auto& [path, s] : settings_.manifest)
            if (used_.count(path) == 0)
                problems_.push_back(s.where + ": " + path +
                                    ": no such file or directory below the source directory");
    }

  private:
    const file_settings& settings_of(const std::string& relative)
    {
        const auto it = settings_.manifest.find(relative);
        if (it == settings_.manifest.end())
            return none_;
        used_.insert(relative);
        return it->second;
    }

    // The manifest first, then the file's attribute, then -o, then [1,1].
    owner_uic owner_of(const file_settings& s, const vms_xattrs& x) const
    {
        if (s.owner)
            return *s.owner;
        if (x.owner)
            return {x.owner->group, x.owner->member};
        return settings_.owner.value_or(owner_uic{});
    }

    std::uint16_t protection_of(const file_settings& s, const vms_xattrs& x) const
    {
        return s.protection.value_or(
            x.protection.value_or(settings_.protection.value_or(vb::PROT_DEFAULT)));
    }

    static void place(vb::file_options& f, const file_settings& s)
    {
        if (s.extents <= 1 && s.headers <= 1)
            return;
        f.place.kind = vb::layout::fragmented;
        f.place.fragments = s.extents;
        f.allocated_blocks = static_cast<std::uint32_t>(std::max<std::uint64_t>(
            s.extents, (f.size_bytes.value_or(0) + vb::BLOCK_SIZE - 1) / vb::BLOCK_SIZE));
        if (s.headers > 1) {
            f.place.format = 3; // one 4-word pointer per extent: the count is exact
            f.place.headers = s.headers;
        }
    }

    static std::string extents_said(const file_settings& s)
    {
        if (s.extents <= 1 && s.headers <= 1)
            return "";
        std::string said = ", " + std::to_string(s.extents) + " extents";
        if (s.headers > 1)
            said += " in " + std::to_string(s.headers) + " headers";
        return said;
    }

    // Each line of problems about path, as "path: line".
    void note(const std::string& path, const std::vector<std::string>& lines)
    {
        for (const std::string& line : lines)
            problems_.push_back(path + ": " + line);
    }

    // How the file is stored: the manifest's format, else its attributes', else the
    // automatic choice (text tried first).
    storage storage_for(const file_settings& s, const vms_xattrs& x) const
    {
        if (s.format != record_format::automatic || s.control != carriage::automatic)
            return manifest_storage(s);
        if (x.format)
            return attribute_storage(x);
        return settings_.all_bytes ? automatic_bytes() : automatic_text();
    }

    // Measures the file as st stores it (falling back to bytes when text was only tried);
    // false, with the problem noted, when it cannot be stored so.
    bool measure(int fd, storage& st, std::uint64_t& size, const std::string& path,
                 const std::string& where)
    {
        if (st.enc.how == encoding::kind::bytes) {
            struct stat info {};
            if (::fstat(fd, &info) != 0) {
                problems_.push_back(path + ": cannot read: " + std::strerror(errno));
                return false;
            }
            size = static_cast<std::uint64_t>(info.st_size);
            return true;
        }
        record_encoder enc(st.enc, NO_OUTPUT);
        std::uint64_t total = 0;
        if (!read_through(fd, enc, out_.context.buffer, total)) {
            problems_.push_back(path + ": cannot read: " + std::strerror(errno));
            return false;
        }
        if (enc.finish()) {
            size = enc.size();
            longest_ = enc.longest();
            return true;
        }
        if (st.enc.text_only) { // not text: bytes, as they are
            st = automatic_bytes();
            size = total;
            return true;
        }
        problems_.push_back(where + ": " + enc.error());
        return false;
    }

    void add_file(std::uint32_t directory, const host_directory& dir, const host_file& file)
    {
        std::uint64_t size = 0;
        store_file(directory, dir, file, size);
        shown_.file_done(size);
    }

    // The header of a measured file: how it is stored, its owner, protection, dates,
    // revision count, characteristics and extents.
    vb::file_options header_of(int fd, const storage& st, std::uint64_t size,
                               const file_settings& s, const vms_xattrs& x) const
    {
        vb::file_options f;
        describe(f, st, longest_, size);
        const owner_uic owner = owner_of(s, x);
        f.owner_group = owner.group;
        f.owner_member = owner.member;
        f.protection = protection_of(s, x);
        f.dates = dates_of(fd, x);
        f.revision_count = x.revision_count.value_or(1);
        f.file_characteristics = x.characteristics.value_or(0) & ~vb::FCH_DIRECTORY;
        place(f, s);
        return f;
    }

    // Measures the file and adds it; size is what it stores (0 when it cannot).
    void store_file(std::uint32_t directory, const host_directory& dir, const host_file& file,
                    std::uint64_t& size)
    {
        const std::string path = path_of(dir, file);
        const std::string relative = relative_of(dir, file);
        const descriptor fd(open_regular(path));
        if (fd.get() < 0) {
            problems_.push_back(path + ": cannot read: " + open_failure());
            return;
        }
        std::vector<std::string> attribute_problems;
        const vms_xattrs x = read_vms_xattrs(fd.get(), attribute_problems);
        note(path, attribute_problems);
        const file_settings& s = settings_of(relative);
        storage st = storage_for(s, x);
        const bool by_manifest = !s.where.empty() && !s.only_owner_and_protection();
        const std::string where = by_manifest ? s.where + ": " + relative : path;
        if (!st.error.empty()) {
            problems_.push_back(where + ": " + st.error);
            return;
        }
        longest_ = 0;
        if (!attribute_problems.empty() || !measure(fd.get(), st, size, path, where))
            return;
        vb::file_options f = header_of(fd.get(), st, size, s, x);
        f.version = file.version;
        f.source = &out_.sources.emplace_back(dir, file, out_.shared(st.enc), size, out_.context);
        const std::string name_type = file_name_of(file.host).name_type;
        out_.builder.add_file(directory, name_type, std::move(f));
        if (stored_ != nullptr)
            stored_->push_back(path + " -> " + name_type + ";" + std::to_string(file.version) +
                               " (" + st.how + extents_said(s) + ")");
    }

    void add_directory(std::uint32_t parent, const host_directory& sub)
    {
        const file_settings& s = settings_of(sub.relative);
        if (!s.only_owner_and_protection())
            problems_.push_back(s.where + ": " + sub.relative +
                                ": a directory takes owner= and protection= only");
        const descriptor fd(
            ::open(sub.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        vms_xattrs x;
        if (fd.get() < 0) {
            problems_.push_back(sub.path + ": cannot read the directory: " + std::strerror(errno));
        } else {
            std::vector<std::string> attribute_problems;
            x = read_vms_xattrs(fd.get(), attribute_problems);
            note(sub.path, attribute_problems);
        }
        const owner_uic owner = owner_of(s, x);
        const std::uint32_t number = out_.builder.add_directory(
            parent, sub.name,
            {.owner_group = owner.group,
             .owner_member = owner.member,
             .protection = protection_of(s, x),
             .dates = fd.get() >= 0 ? dates_of(fd.get(), x) : vb::file_dates{},
             .revision_count = x.revision_count.value_or(1),
             .file_characteristics = x.characteristics.value_or(0)});
        if (stored_ != nullptr)
            stored_->push_back(sub.path + " -> " + sub.name + ".DIR;1 (directory)");
        add_files(number, sub);
    }

    host_volume& out_;
    const volume_settings& settings_;
    std::vector<std::string>* stored_;
    std::vector<std::string>& problems_;
    progress& shown_;
    std::set<std::string> used_{};
    std::size_t longest_ = 0;
    const file_settings none_{};
};

mode_t creation_mode()
{
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

} // namespace

const encoding& host_volume::shared(const encoding& e)
{
    for (const encoding& kept : encodings)
        if (kept == e)
            return kept;
    return encodings.emplace_back(e);
}

void host_contents::produce(const output& put) const
{
    const std::string path = path_of(*dir_, *file_);
    const auto changed = [&path]() {
        return std::runtime_error(path + ": changed while mkvolume was reading it");
    };
    const descriptor fd(open_regular(path));
    if (fd.get() < 0)
        throw std::runtime_error(path + ": cannot read: " + open_failure());
    std::uint64_t given = 0;
    const output guarded = [&](std::span<const std::uint8_t> bytes) {
        if (bytes.size() > size_ - given)
            throw changed();
        given += bytes.size();
        put(bytes);
    };
    record_encoder enc(*encoding_, guarded);
    std::uint64_t total = 0;
    if (!read_through(fd.get(), enc, context_->buffer, total))
        throw std::runtime_error(path + ": cannot read: " + std::strerror(errno));
    if (!enc.finish() || given != size_)
        throw changed();
    if (context_->shown != nullptr)
        context_->shown->file_done(total);
}

void make_volume(const host_directory& root, const volume_settings& settings, host_volume& out,
                 std::vector<std::string>* stored, std::vector<std::string>& problems,
                 progress& shown)
{
    shown.start("reading", size_of(root).files);
    volume_filler filler(out, settings, stored, problems, shown);
    filler.add_files(volbuild::MFD_FILE_NUMBER, root);
    filler.report_unused();
    shown.clear();
}

std::string write_image(host_volume& volume, const std::string& path, progress& shown)
{
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        return "cannot create a file beside it: " + std::string(std::strerror(errno));
    std::string why;
    try {
        volume.context.shown = &shown;
        shown.start("writing", volume.sources.size());
        volbuild::file_sink sink(fd, temp);
        volume.builder.write(sink);
        shown.clear();
    } catch (const std::exception& e) {
        why = e.what();
    }
    shown.clear();
    if (why.empty() && ::fchmod(fd, creation_mode()) != 0)
        why = std::strerror(errno);
    if (::close(fd) != 0 && why.empty())
        why = "cannot close " + temp + ": " + std::strerror(errno);
    if (why.empty() && rename(temp.c_str(), path.c_str()) != 0)
        why = std::strerror(errno);
    if (!why.empty())
        unlink(temp.c_str());
    return why;
}

} // namespace mkvolume
