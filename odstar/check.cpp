// odstar's account of a damaged volume and its --check report.
#include "odstar/check.hpp"

#include <cstdio>
#include <string>

#include "host/names.hpp"
#include "ods2/check.hpp"
#include "ods2/home.hpp"
#include "odstar/messages.hpp"
#include "odstar/options.hpp"

namespace odstar {

namespace {

// A range of one block gives a single number, else "first-last": for example 5,5 gives "5" and 5,9
// gives "5-9".
std::string range_text(std::uint64_t first, std::uint64_t last)
{
    return first == last ? std::to_string(first)
                         : std::to_string(first) + "-" + std::to_string(last);
}

std::string fid_text(const ods2::file_id& f)
{
    // The file id appears as "(number,sequence)", for example "(12,3)".
    return "(" + std::to_string(f.number) + "," + std::to_string(f.sequence) + ")";
}

// copy tells whether a copy at LBN used replaced the damaged structure; without one, the damaged
// structure itself was used.
std::string copy_text(const char* what, const ods2::error& problem, std::uint64_t used, bool copy)
{
    std::string text = std::string("the ") + what + " is damaged (" + ods2::describe(problem) + ")";
    if (copy)
        return text + "; its copy at LBN " + std::to_string(used) + " was used";
    return text + " and no sound copy was found; it was used as it is";
}

std::string home_text(const ods2::volume& v)
{
    const ods2::mount_notes& n = v.notes();
    // The home block's copy counts as used only when the LBN it was read from differs from
    // HOME_LBN.
    return copy_text("home block at LBN 1", n.home_problem, n.home_lbn,
                     n.home_lbn != ods2::HOME_LBN);
}

std::string index_text(const ods2::volume& v)
{
    const ods2::mount_notes& n = v.notes();
    // For the index file header, a copy is always reported as used, at index_header_lbn.
    return copy_text("index file header", n.index_problem, n.index_header_lbn, true);
}

// volume_blocks is a count, so the missing blocks run from image_blocks to volume_blocks - 1. An
// image of 100 blocks and a volume of 120 gives "blocks 100-119". at_least means the size was
// reckoned from the index file and bitmap rather than the storage control block.
std::string short_text(std::uint64_t image_blocks, std::uint64_t volume_blocks, bool at_least)
{
    return "the image holds " + std::to_string(image_blocks) + " blocks but the volume has " +
           (at_least ? "at least " + std::to_string(volume_blocks) +
                           " (its index file and storage bitmap reach that far)"
                     : std::to_string(volume_blocks) + " (its storage control block says so)") +
           ": blocks " + range_text(image_blocks, volume_blocks - 1) + " are missing";
}

std::string finding_text(const ods2::volume& v, const ods2::check_finding& f)
{
    using kind = ods2::check_finding::kind;
    switch (f.what) {
    case kind::home_block:
        return home_text(v);
    case kind::index_header:
        return index_text(v);
    case kind::volume_size:
        return "volume size unknown: " + ods2::describe(f.failure);
    case kind::image_short:
        // The finding holds the missing range as first..last, so last + 1 turns it back into the
        // block count that short_text expects.
        return "image short: " + short_text(f.first, f.last + 1, f.at_least);
    case kind::unreadable_blocks:
        return "unreadable blocks " + range_text(f.first, f.last) + ": " +
               ods2::describe(f.failure);
    case kind::damaged_header:
        return "damaged header of file number " + std::to_string(f.fid.number) + ": " +
               ods2::describe(f.failure);
    case kind::bad_entry:
        return "bad entry " + host::terminal_text(f.path) + ": " + ods2::describe(f.failure);
    case kind::damaged_directory:
        return "damaged directory " + host::terminal_text(f.path) + ": " +
               ods2::describe(f.failure);
    case kind::lost_file:
        return "lost file " + fid_text(f.fid) + ": " + host::terminal_text(f.path);
    case kind::mapped_twice:
        // Equal file numbers mean the overlap lies inside one file's own map; otherwise two files
        // claim the same blocks.
        if (f.other.number == f.fid.number)
            return "blocks " + range_text(f.first, f.last) +
                   " mapped twice by one file's map: " + host::terminal_text(f.path);
        return "blocks " + range_text(f.first, f.last) +
               " mapped by two files: " + host::terminal_text(f.path);
    case kind::not_checked:
        // The failure is added only when the finding carries one.
        return "not checked: " + f.path +
               (f.failure ? ": " + ods2::describe(f.failure) : std::string());
    }
    // Reached only for a kind outside the enumerators; it gives an empty line.
    return {};
}

std::string count_text(std::uint64_t n, const char* one, const char* many)
{
    // A count of 1 takes the singular, so "1 bad entry"; 0 or 3 take the plural.
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string summary_text(const ods2::check_summary& s)
{
    // A sound volume gets a single short line. Otherwise every count is listed, zeros included, in
    // a fixed order.
    if (s.sound())
        return "summary: the volume is sound";
    return "summary: the volume is damaged: " +
           count_text(s.structures, "damaged structure", "damaged structures") + ", " +
           count_text(s.blocks_unreadable, "unreadable block", "unreadable blocks") + ", " +
           count_text(s.blocks_missing, "missing block", "missing blocks") + ", " +
           count_text(s.damaged_headers, "damaged header", "damaged headers") + ", " +
           count_text(s.bad_entries, "bad entry", "bad entries") + ", " +
           count_text(s.damaged_directories, "damaged directory", "damaged directories") + ", " +
           count_text(s.lost_files, "lost file", "lost files") + ", " +
           count_text(s.blocks_mapped_twice, "block mapped twice", "blocks mapped twice") + ", " +
           count_text(s.not_checked, "part not checked", "parts not checked");
}

} // namespace

void tell_volume_state(const ods2::volume& v, std::string_view subject, messages& said)
{
    // The copies used are notes, because nothing is lost by them. A short image is a report,
    // because the blocks past its end cannot be read.
    if (v.notes().home_problem)
        said.note(subject, home_text(v));
    if (v.notes().index_problem)
        said.note(subject, index_text(v));
    const ods2::volume_size size = ods2::measure_volume(v);
    if (size.image_short())
        said.report(subject, short_text(size.image_blocks, size.volume_blocks, size.at_least));
}

int check_volume(const ods2::volume& v, std::string_view subject, messages& said)
{
    // Each finding is written as soon as it arrives, so the lines keep the order the check meets
    // them in, and all come before the summary.
    const ods2::check_summary sum = ods2::check_volume(v, [&](const ods2::check_finding& f) {
        const std::string line = finding_text(v, f) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
    });
    const std::string line = summary_text(sum) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    // A failed flush or a stream error is reported, so the report counts in said like any other.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        said.report(subject, "write error on standard output");
    // Success needs both a sound volume and nothing counted in said, including the write error
    // above; otherwise the result is EXIT_SOME_FAILED.
    return sum.sound() && said.count() == 0 ? EXIT_OK : EXIT_SOME_FAILED;
}

} // namespace odstar
