// Opening the image: a saveset or a volume, and what a rescue is told of it.
#include "odsfs/image.hpp"

#include <cstdio>
#include <memory>

#include <unistd.h>

#include "backup/detect.hpp"
#include "host/names.hpp"
#include "ods2/device.hpp"
#include "ods2/directory.hpp"
#include "ods2/home.hpp"
#include "ods2/tree.hpp"
#include "odsfs/log.hpp"
#include "odsfs/saveset.hpp"

namespace odsfs {

// Filled by adopt in open_volume only when the image is not a saveset; tell_copies,
// tell_short_image and find_lost_files read it afterwards.
ods2::volume image;

namespace {

constexpr int REFUSED = 1;
// Returned when an option asks for something the kind of image found cannot give, such as a
// saveset name for a volume.
constexpr int USAGE = 2;

// Stays null unless find_lost_files found at least one lost file, which is how lost_files tells
// that nothing was found.
std::unique_ptr<ods2::lost_file_scan> lost_scan;
// find_lost_files switches this to the ~LOST form when the MFD already holds an entry of this
// name, version 1.
std::string lost_entry = std::string(ods2::LOST_DIRECTORY) + ".DIR";

// Writes straight to stderr, so unlike report these lines are never dropped as repeats; the caller
// passes the returned status on as the exit status.
int refuse(const char* path, const std::string& why, int status = REFUSED)
{
    std::fprintf(stderr, "odsfs: %s: %s\n", host::terminal_text(path).c_str(),
                 host::terminal_text(why).c_str());
    return status;
}

// Example: 7 and 7 give "7"; 7 and 12 give "7-12".
std::string range_text(std::uint64_t first, std::uint64_t last)
{
    return first == last ? std::to_string(first)
                         : std::to_string(first) + "-" + std::to_string(last);
}

// A damaged home block or index file header, and the copy used.
void tell_copies(const char* path)
{
    const ods2::mount_notes& n = image.notes();
    if (n.home_problem) {
        // The home block at HOME_LBN itself being the one in use means no copy replaced it.
        const bool copy = n.home_lbn != ods2::HOME_LBN;
        report(path, "the home block at LBN 1 is damaged (" + ods2::describe(n.home_problem) +
                         (copy ? "); its copy at LBN " + std::to_string(n.home_lbn) + " is used"
                               : ") and no sound copy was found; it is used as it is"));
    }
    if (n.index_problem)
        report(path, "the index file header is damaged (" + ods2::describe(n.index_problem) +
                         "); its copy at LBN " + std::to_string(n.index_header_lbn) + " is used");
}

// An image that ends before its volume: the files past its end cannot be
// read whole. A longer image (an emulator's footer) is not told.
void tell_short_image(const char* path)
{
    const ods2::volume_size size = ods2::measure_volume(image);
    if (!size.image_short())
        return;
    // Example: a 1000-block image of a 1200-block volume ends "blocks 1000-1199 are missing",
    // since blocks count from 0.
    report(path,
           "the image holds " + std::to_string(size.image_blocks) + " blocks but the volume has " +
               (size.at_least
                    ? "at least " + std::to_string(size.volume_blocks) +
                          " (its index file and storage bitmap reach that far)"
                    : std::to_string(size.volume_blocks) + " (its storage control block says so)") +
               ": blocks " + range_text(size.image_blocks, size.volume_blocks - 1) +
               " are missing");
}

// The lost files, once for the mount; the directory shown is named so that
// it cannot meet a SYSLOST the volume has itself.
void find_lost_files(const char* path)
{
    auto scan = std::make_unique<ods2::lost_file_scan>();
    // A failed scan is reported but its partial result is still kept below.
    if (const ods2::error e = scan->run(image))
        report(path, "the index file could not be read to its end, so lost files past it are "
                     "not shown: " +
                         ods2::describe(e));
    if (scan->count() == 0)
        return;
    auto dir = std::make_unique<ods2::dir_scan_state>();
    // The lost files must not hide a real directory of the same name in the MFD.
    const ods2::file_id own = ods2::find_entry(*dir, image, image.mfd_header(), lost_entry, 1);
    if (own.number != 0)
        lost_entry = std::string(ods2::LOST_DIRECTORY) + "~LOST.DIR";
    lost_scan = std::move(scan);
}

int open_volume(int fd, const image_request& r)
{
    if (r.saveset != nullptr) {
        ::close(fd);
        return refuse(r.path, "-o saveset= picks a saveset of a tape image; this is not one",
                      USAGE);
    }
    // Reads the boot block, checks the structures and falls back to the home block and index
    // header copies, which tell_copies then reports.
    const ods2::volume_options options{.read_boot_block = true, .verify = true, .use_copies = true};
    if (const ods2::error e = ods2::volume::adopt(fd, options, image)) {
        // These two codes mean the image is neither a volume nor a saveset.
        if (e.code == ods2::errc::not_files11 || e.code == ods2::errc::too_short)
            return refuse(r.path,
                          "not an ODS-2 volume nor a BACKUP saveset (" + ods2::describe(e) + ")");
        return refuse(r.path, ods2::describe(e));
    }
    tell_copies(r.path);
    tell_short_image(r.path);
    if (r.lost)
        find_lost_files(r.path);
    return 0;
}

int open_savesets(int fd, const image_request& r)
{
    if (r.lost) {
        ::close(fd);
        return refuse(r.path, "-o lost looks for a volume's lost files; this is a saveset", USAGE);
    }
    // the descriptor stays open for the mount
    if (const std::string why = mount_savesets(fd, r.path, r.saveset); !why.empty())
        return refuse(r.path, why);
    return 0;
}

} // namespace

int open_image(const image_request& r)
{
    int fd = -1;
    if (const ods2::error e = ods2::open_device_file(r.path, fd))
        return refuse(r.path, ods2::describe(e));
    // A saveset is recognised by its first bytes; anything else is tried as a volume.
    if (backup::detect(fd) != backup::source_kind::none)
        return open_savesets(fd, r);
    return open_volume(fd, r);
}

const ods2::lost_file_scan* lost_files()
{
    return lost_scan.get();
}

const std::string& lost_directory_entry()
{
    return lost_entry;
}

} // namespace odsfs
