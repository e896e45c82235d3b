// The volume handle: opening, the three blocks every later step starts from,
// logical block reads and header reads by file number.
#include "ods2/volume.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ods2/device.hpp"
#include "ods2/home.hpp"

namespace ods2 {

namespace {

// The device's size in blocks, as far as it tells: a regular file or a block
// device gives its size; anything else gives 0.
std::uint64_t device_size_in_bytes(int fd)
{
    const off_t end = ::lseek(fd, 0, SEEK_END);
    return end > 0 ? static_cast<std::uint64_t>(end) : 0;
}

std::uint64_t device_size_in_blocks(int fd)
{
    return device_size_in_bytes(fd) / BLOCK_SIZE;
}

error read_error(errc code, std::uint64_t lbn, int sys_errno = 0)
{
    error e;
    e.code = code;
    e.block = lbn;
    e.sys_errno = sys_errno;
    return e;
}

// The home block's identification: "DECFILE11B" and blanks.
bool identified_as_files11(const block& home)
{
    const std::size_t n = sizeof HB_FORMAT_TEXT - 1;
    return std::memcmp(home.data() + HB_FORMAT, HB_FORMAT_TEXT, n) == 0;
}

// The index file's first headers (file 1, then the MFD three further on)
// follow its bitmap.
std::uint64_t index_header_lbn(const block& home)
{
    return std::uint64_t{ibmap_lbn(home)} + ibmap_size(home);
}

} // namespace

std::uint16_t ibmap_vbn(const block& home)
{
    return get_u16_le(home, HB_IBMAP_VBN);
}

std::uint32_t ibmap_lbn(const block& home)
{
    return get_u32_le(home, HB_IBMAP_LBN);
}

std::uint16_t ibmap_size(const block& home)
{
    return get_u16_le(home, HB_IBMAP_SIZE);
}

std::uint16_t cluster_factor(const block& home)
{
    return get_u16_le(home, HB_CLUSTER);
}

error check_home_block(const block& home, std::uint64_t device_blocks)
{
    error e;
    e.what = reading::home_block;
    if (!identified_as_files11(home)) {
        e.code = errc::not_files11;
        return e;
    }
    const std::uint16_t level = get_u16_le(home, HB_STRUCTURE_LEVEL);
    if (level >> 8 == STRUCTURE_LEVEL_ODS5) {
        e.code = errc::ods5;
        return e;
    }
    if (level != 0x0201 && level != 0x0202) {
        e.code = errc::structure_level;
        e.count = level;
        return e;
    }
    const std::uint64_t mfd_lbn = index_header_lbn(home) + MFD_FILE_NUMBER - INDEX_FILE_NUMBER;
    if (device_blocks != 0 && mfd_lbn >= device_blocks) {
        e.code = errc::device_too_small;
        e.count = device_blocks;
        e.block = mfd_lbn;
    }
    return e;
}

volume::~volume()
{
    close();
}

volume::volume(volume&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), options_(other.options_),
      device_blocks_(other.device_blocks_), home_(other.home_), index_header_(other.index_header_),
      mfd_header_(other.mfd_header_), notes_(other.notes_)
{
}

volume& volume::operator=(volume&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        options_ = other.options_;
        device_blocks_ = other.device_blocks_;
        home_ = other.home_;
        index_header_ = other.index_header_;
        mfd_header_ = other.mfd_header_;
        notes_ = other.notes_;
    }
    return *this;
}

void volume::close()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

error volume::open(const char* path, const volume_options& options, volume& out)
{
    error e = open_device(path, options, out);
    if (!e && (e = out.mount()))
        out.close();
    return e;
}

error volume::adopt(int fd, const volume_options& options, volume& out)
{
    error e = adopt_device(fd, options, out);
    if (!e && (e = out.mount()))
        out.close();
    return e;
}

error volume::open_device(const char* path, const volume_options& options, volume& out)
{
    out.close();
    int fd = -1;
    if (error e = open_device_file(path, fd))
        return e;
    return adopt_device(fd, options, out);
}

error volume::adopt_device(int fd, const volume_options& options, volume& out)
{
    out.close();
    out.fd_ = fd;
    out.options_ = options;
    out.device_blocks_ = device_size_in_blocks(fd);
    out.home_ = {};
    out.index_header_ = {};
    out.mfd_header_ = {};
    out.notes_ = {};
    if (options.verify) {
        if (error e = check_device_file(fd)) {
            out.close();
            return e;
        }
    }
    return {};
}

void volume::set_structures(const block& home, const file_header& index, const file_header& mfd)
{
    home_ = home;
    index_header_ = index;
    mfd_header_ = mfd;
    index_header_.file_number = INDEX_FILE_NUMBER;
    mfd_header_.file_number = MFD_FILE_NUMBER;
}

// The home block at LBN 1, checked as the options say; with use_copies a
// damaged one gives way to its first sound copy.
error volume::mount_home_block()
{
    error e = read_block(HOME_LBN, home_);
    if (e.code == errc::past_end && options_.verify) {
        e.code = errc::too_short;
        e.count = device_size_in_bytes(fd_);
    }
    if (!e && options_.use_copies && !home_block_sound(home_)) {
        e.code = identified_as_files11(home_) ? errc::bad_checksum : errc::not_files11;
        e.block = HOME_LBN;
    }
    // Only damage sends the open to a copy: a sound home block of another
    // structure level, or one too large for the device, is refused as it is.
    const bool damaged =
        is_block_read_error(e) || e.code == errc::bad_checksum || e.code == errc::not_files11;
    if (e && options_.use_copies && damaged)
        e = take_home_copy(e);
    if (!e && options_.verify)
        e = check_home_block(home_, device_blocks_);
    if (e)
        e.what = reading::home_block;
    return e;
}

// Replaces the damaged home block with its first sound copy; with none, a
// home block that only fails its checksums is used as it is.
error volume::take_home_copy(const error& problem)
{
    error said = problem;
    said.what = reading::home_block;
    if (problem.code == errc::read_failed || problem.code == errc::past_end)
        said.block = HOME_LBN;
    const bool readable = !is_block_read_error(problem) && problem.code != errc::too_short;
    const std::uint64_t hint = readable ? get_u32_le(home_, HB_ALT_HOME_LBN) : 0;
    block copy{};
    std::uint64_t lbn = 0;
    if (find_home_copy(*this, hint, copy, lbn)) {
        home_ = copy;
        notes_.home_lbn = lbn;
        notes_.home_problem = said;
        return {};
    }
    if (problem.code == errc::bad_checksum) {
        notes_.home_problem = said;
        return {};
    }
    return problem;
}

// The index file's header, after its bitmap; with use_copies a damaged one
// gives way to its copy when that is sound.
error volume::mount_index_header()
{
    const std::uint64_t index_lbn = index_header_lbn(home_);
    notes_.index_header_lbn = index_lbn;
    error e = read_block(index_lbn, index_header_.bytes);
    if (options_.use_copies) {
        const error problem = e ? e : check_header_at(index_header_, index_lbn, INDEX_FILE_NUMBER);
        const std::uint64_t alt = get_u32_le(home_, HB_ALT_INDEX_LBN);
        file_header copy;
        if (problem && alt != 0 && !read_block(alt, copy.bytes) &&
            !check_header_at(copy, alt, INDEX_FILE_NUMBER)) {
            index_header_ = copy;
            notes_.index_header_lbn = alt;
            notes_.index_problem = problem;
            notes_.index_problem.what = reading::index_header;
            e = {};
        }
    }
    if (e)
        e.what = reading::index_header;
    return e;
}

// Reads the three blocks every later step starts from.
error volume::mount()
{
    notes_ = mount_notes{};
    if (error e = mount_home_block())
        return e;
    if (error e = mount_index_header())
        return e;
    const std::uint64_t mfd_lbn = index_header_lbn(home_) + MFD_FILE_NUMBER - INDEX_FILE_NUMBER;
    if (error e = read_block(mfd_lbn, mfd_header_.bytes)) {
        e.what = reading::mfd_header;
        return e;
    }
    index_header_.file_number = INDEX_FILE_NUMBER;
    mfd_header_.file_number = MFD_FILE_NUMBER;
    return {};
}

error volume::read_block(std::uint64_t lbn, std::span<std::uint8_t, BLOCK_SIZE> out) const
{
    std::size_t got = 0;
    return read_blocks(lbn, 1, out.data(), got);
}

error volume::read_blocks(std::uint64_t lbn, std::size_t count, std::uint8_t* out,
                          std::size_t& got) const
{
    got = 0;
    // The byte offset of the last block must fit in off_t.
    constexpr std::uint64_t lbn_limit = static_cast<std::uint64_t>(INT64_MAX) / BLOCK_SIZE;
    if (lbn == 0 && !options_.read_boot_block)
        return read_error(errc::boot_block, 0);
    if (fd_ < 0 || count == 0 || count > lbn_limit || lbn > lbn_limit - count)
        return read_error(errc::past_end, lbn);
    const auto offset = static_cast<off_t>(lbn * BLOCK_SIZE);
    ssize_t n = 0;
    do {
        n = ::pread(fd_, out, count * BLOCK_SIZE, offset);
    } while (n < 0 && errno == EINTR);
    if (n >= static_cast<ssize_t>(BLOCK_SIZE)) {
        got = static_cast<std::size_t>(n) / BLOCK_SIZE;
        return {};
    }
    if (n < 0)
        return read_error(errc::read_failed, lbn, errno);
    if (count == 1) {
        // A block cut by the end of the image: the bytes it holds are in
        // out, the rest zeros, and count says how many.
        error e = read_error(errc::past_end, lbn);
        if (n > 0) {
            std::memset(out + n, 0, BLOCK_SIZE - static_cast<std::size_t>(n));
            e.count = static_cast<std::uint64_t>(n);
        }
        return e;
    }
    // Not even the first block came back whole: read it alone, so that its
    // own failure is the one told.
    return read_blocks(lbn, 1, out, got);
}

std::uint64_t volume::header_vbn(std::uint32_t file_number) const
{
    return std::uint64_t{file_number} + ibmap_vbn(home_) + ibmap_size(home_) - 1;
}

error volume::read_header(std::uint32_t file_number, file_header& out) const
{
    map_budget budget;
    return read_header(file_number, out, budget);
}

error volume::read_header(std::uint32_t file_number, file_header& out, map_budget& budget) const
{
    if (file_number == INDEX_FILE_NUMBER && notes_.index_problem) {
        out = index_header_; // its own block is damaged: the copy in use stands for it
        return {};
    }
    // Header reads take the index file's map as it is: the rules that end a
    // file's map early guard reads of whole files, not one block.
    file_map index(*this, index_header_, map_rules{false, false});
    extent run;
    error e =
        file_number == 0 ? error{errc::unmapped} : index.find(header_vbn(file_number), run, budget);
    if (!e)
        e = read_block(run.lbn, out.bytes);
    if (e) {
        if (e.what == reading::file || e.what == reading::unknown)
            e.what = reading::file_header;
        if (e.fid.number == 0)
            e.fid.number = file_number;
        return e;
    }
    out.file_number = file_number;
    return {};
}

} // namespace ods2
