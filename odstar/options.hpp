// odstar's command line: what to do, where the volume is, how files are written.
#pragma once

#include <string>
#include <vector>

namespace odstar {

enum class action { none, list, extract, check };
// How contents are written: by the text rule (text for text, the bytes for
// everything else), always converted, always the bytes, or every block.
enum class content { automatic, text, raw, blocks };

struct run_options {
    action what = action::none;
    bool verbose = false;
    bool json = false;
    bool lower = false;
    bool all_versions = false;
    bool keep_old = false;
    bool keep_partial = false; // -x: files that met unreadable blocks kept, zeros in their place
    bool lost = false;         // -t, -x: lost files shown in [SYSLOST]
    content mode = content::automatic;
    bool xattrs = true;         // -x: the user.vms.* extended attributes
    bool permissions = false;   // -p: modes from the VMS protection
    bool system_files = false;  // the volume's own files ([000000], file numbers 1-9)
    std::string vms_timezone{}; // --vms-timezone: the zone the VMS clock kept
    std::string image{};        // -f: an image file, a saveset or tape image ("-": standard input)
    std::string device{};       // -d
    std::string saveset{};      // --saveset: the saveset of a tape image to read
    std::string output_dir = ".";
    std::vector<std::string> patterns{};      // operands, then those of -T files
    std::vector<std::string> excludes{};      // --exclude
    std::vector<std::string> pattern_files{}; // -T ("-": standard input)
    bool to_stdout = false;                   // -O: -x writes contents to standard output
    bool help = false;
    bool version = false;
};

inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_SOME_FAILED = 1;
inline constexpr int EXIT_UNUSABLE = 2;

// Fills opts from the arguments. Empty when usable, else what was wrong.
[[nodiscard]] std::string parse_command_line(int argc, char** argv, run_options& opts);

void print_usage(bool full);

} // namespace odstar
