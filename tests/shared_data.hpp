// Test support: where the real VMS data lies (the VAX disk, the BACKUP savesets), and the
// skip, naming the path looked at, of a test that needs a file of it that is not there.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace shared_data {

// The folder holding volumes/ and savesets/: $ODSCP_SHARED, or else the folder
// "shared" beside the source tree.
inline std::string folder()
{
    const char* named = std::getenv("ODSCP_SHARED");
    return named != nullptr && *named != '\0' ? std::string(named)
                                              : std::string(ODSCP_SOURCE_DIR "/../shared");
}

// The VAX system disk written by VMS.
inline std::string vax_volume()
{
    return folder() + "/volumes/vax-diags-2018.dsk";
}

// The folder of the BACKUP savesets, ending in a slash.
inline std::string savesets()
{
    return folder() + "/savesets/";
}

// Why a test that reads path cannot run, or empty when path can be read.
inline std::string missing(const std::string& path)
{
    if (::access(path.c_str(), R_OK) == 0)
        return {};
    return "no readable file at " + path +
           " (set ODSCP_SHARED to the folder holding volumes/ and savesets/)";
}

} // namespace shared_data

// Skips the test, saying which path it looked at, when path cannot be read.
#define SKIP_WITHOUT_SHARED_FILE(path)                                                             \
    do {                                                                                           \
        const std::string shared_file_missing_ = shared_data::missing(path);                       \
        if (!shared_file_missing_.empty())                                                         \
            GTEST_SKIP() << shared_file_missing_;                                                  \
    } while (false)
