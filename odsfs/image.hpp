// What is mounted: an ODS-2 volume, opened as a rescue opens it (a damaged
// home block or index file header gives way to its copy, a short image is
// told, its lost files found on request), or the savesets of a BACKUP
// saveset or tape image, told apart by their first bytes.
#pragma once

#include <string>

#include "ods2/lost.hpp"
#include "ods2/volume.hpp"

namespace odsfs {

// The volume being served, when it is a volume.
extern ods2::volume image;

// What the command line asks of the image.
struct image_request {
    const char* path = nullptr;
    const char* saveset = nullptr; // a tape image's saveset of this name alone
    bool lost = false;             // a volume's lost files in [SYSLOST]
};

// Opens what request.path holds and logs what a rescue should know of it;
// 0 when it can be mounted, else the exit status after one line saying why
// (1 the image refused, 2 an option that does not fit it).
[[nodiscard]] int open_image(const image_request& request);

// With -o lost, the scan that found the volume's lost files, when it found
// any; nullptr otherwise.
[[nodiscard]] const ods2::lost_file_scan* lost_files();
// The name of the directory entry the root lists them under: SYSLOST.DIR,
// or SYSLOST~LOST.DIR when the volume has a directory SYSLOST of its own.
[[nodiscard]] const std::string& lost_directory_entry();

} // namespace odsfs
