// A volume handle: an ODS-2 volume opened read-only from a path or a
// descriptor, with its home block and the index file and MFD headers. Every
// read is one pread, so several threads may read through one handle, and
// several handles may be open at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ods2/error.hpp"
#include "ods2/file_header.hpp"
#include "ods2/layout.hpp"

namespace ods2 {

// The choices a program makes when it opens a volume.
struct volume_options {
    // LBN 0, the boot block, which the index file's first extent maps on
    // every volume VMS initialises, is read like any other block; otherwise
    // reading it gives errc::boot_block.
    bool read_boot_block = false;
    // The home block must identify an ODS-2 volume ("DECFILE11B", structure
    // level 2) whose index file's first headers lie inside the device;
    // otherwise the volume is taken as it is, whatever its blocks hold.
    bool verify = false;
    // Rescue: a home block at LBN 1 that cannot be read, does not identify an
    // ODS-2 volume or fails its checksums is replaced by the first sound copy
    // found (find_home_copy); an index file header that cannot be read, fails
    // its checksum or holds another file number, by its copy at the home
    // block's HB_ALT_INDEX_LBN when that one is sound. A damaged structure
    // without a sound copy is taken as it is when it can be read at all.
    // notes() says what was used.
    bool use_copies = false;
};

// What an open with use_copies found and used.
struct mount_notes {
    std::uint64_t home_lbn = HOME_LBN;  // where the home block in use was read
    error home_problem{};               // what was wrong at LBN 1; ok when it was sound
    std::uint64_t index_header_lbn = 0; // where the index file header in use was read
    error index_problem{};              // what was wrong with the header's own block
};

class volume {
  public:
    volume() = default;
    ~volume();
    volume(volume&& other) noexcept;
    volume& operator=(volume&& other) noexcept;
    volume(const volume&) = delete;
    volume& operator=(const volume&) = delete;

    // Opens path read-only (an image file or a device: a FIFO, socket or
    // directory is refused without waiting on it) and reads the home block,
    // the index file header and the MFD header. On failure out holds no volume.
    [[nodiscard]] static error open(const char* path, const volume_options& options, volume& out);
    // The same on a descriptor opened for reading, which out then owns: it is
    // closed with the handle, or at once when the volume cannot be read.
    [[nodiscard]] static error adopt(int fd, const volume_options& options, volume& out);

    // Opens path, or takes fd, for reading blocks only: nothing of the volume
    // is read yet (to look for its structures elsewhere, or to mount it with
    // structures read another way). The descriptor is closed on failure.
    [[nodiscard]] static error open_device(const char* path, const volume_options& options,
                                           volume& out);
    [[nodiscard]] static error adopt_device(int fd, const volume_options& options, volume& out);

    // Reads the home block at LBN 1 and the index file and MFD headers it
    // locates, checked as the options say; a handle opened for blocks only
    // becomes a volume. On failure the descriptor stays open for blocks.
    [[nodiscard]] error mount();
    // Takes home, index and mfd as the volume's home block and first headers
    // (an alternate home block, a damaged volume's copies, a test's volume).
    void set_structures(const block& home, const file_header& index, const file_header& mfd);

    void close();
    [[nodiscard]] bool is_open() const { return fd_ >= 0; }
    [[nodiscard]] int descriptor() const { return fd_; }
    [[nodiscard]] const volume_options& options() const { return options_; }
    // Whole blocks the device holds, from its size when it was opened; 0 when
    // the device does not tell (no bound is then taken from it).
    [[nodiscard]] std::uint64_t device_blocks() const { return device_blocks_; }
    [[nodiscard]] const block& home() const { return home_; }
    [[nodiscard]] const file_header& index_header() const { return index_header_; }
    [[nodiscard]] const file_header& mfd_header() const { return mfd_header_; }
    [[nodiscard]] const mount_notes& notes() const { return notes_; }

    // Reads LBN lbn into out. A block that the end of the image cuts is
    // errc::past_end with count the bytes it holds, which are in out.
    [[nodiscard]] error read_block(std::uint64_t lbn,
                                   std::span<std::uint8_t, BLOCK_SIZE> out) const;
    // Reads up to count consecutive blocks from lbn into out (count * 512
    // bytes) with one call; got is how many came back whole, from the first
    // on. The error, when got is 0, says why the first block did not; when
    // some came back it is left ok and the caller reads on from the first
    // that did not.
    [[nodiscard]] error read_blocks(std::uint64_t lbn, std::size_t count, std::uint8_t* out,
                                    std::size_t& got) const;

    // The index file VBN that holds the header of file number n.
    [[nodiscard]] std::uint64_t header_vbn(std::uint32_t file_number) const;
    // Reads the header of file number n through the index file's map.
    [[nodiscard]] error read_header(std::uint32_t file_number, file_header& out) const;
    // The same within a map walk that has already spent part of its budget.
    [[nodiscard]] error read_header(std::uint32_t file_number, file_header& out,
                                    map_budget& budget) const;

  private:
    [[nodiscard]] error mount_home_block();
    [[nodiscard]] error take_home_copy(const error& problem);
    [[nodiscard]] error mount_index_header();

    int fd_ = -1;
    volume_options options_{};
    std::uint64_t device_blocks_ = 0;
    block home_{};
    file_header index_header_{};
    file_header mfd_header_{};
    mount_notes notes_{};
};

// Home block fields.
[[nodiscard]] std::uint16_t ibmap_vbn(const block& home);
[[nodiscard]] std::uint32_t ibmap_lbn(const block& home);
[[nodiscard]] std::uint16_t ibmap_size(const block& home);
[[nodiscard]] std::uint16_t cluster_factor(const block& home);

// What is wrong with a home block for a device of device_blocks blocks (0:
// unknown); ok when it identifies an ODS-2 volume that fits.
[[nodiscard]] error check_home_block(const block& home, std::uint64_t device_blocks);

} // namespace ods2
