// Finding the files that no directory entry reaches, and naming them.
#include "ods2/lost.hpp"

#include <algorithm>
#include <charconv>
#include <string_view>

#include "ods2/index_scan.hpp"
#include "ods2/tree.hpp"
#include "ods2/volume.hpp"

namespace ods2 {

namespace {

// File numbers have 24 bits, so the per-number vectors hold 16,777,216 flags and any larger number
// is skipped rather than indexed.
constexpr std::uint32_t FILE_NUMBERS = 1u << 24;

// The stored name's version after its last ';', when it is one.
std::uint16_t stored_version(std::string_view text)
{
    // Anything but a whole decimal number from 1 to 65535 gives 1: "3" gives 3, while "", "0" and
    // "70000" give 1.
    unsigned v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc{} || end != text.data() + text.size() || v == 0 || v > 0xFFFF)
        return 1;
    return static_cast<std::uint16_t>(v);
}

} // namespace

void lost_name(const file_attributes& a, bool directory, std::string& name, std::uint16_t& version)
{
    // Without a known, non-empty stored name the header is presented as FILE., which still yields
    // a base and a type.
    std::string_view stored = a.ident_known && a.name_length > 0
                                  ? std::string_view(a.name, a.name_length)
                                  : std::string_view("FILE.");
    version = 1;
    // Only the last ';' splits off the version: LOGIN.COM;3 with file id 57,2 gives
    // LOGIN_57_2.COM, version 3.
    if (const std::size_t semi = stored.rfind(';'); semi != std::string_view::npos) {
        version = stored_version(stored.substr(semi + 1));
        stored = stored.substr(0, semi);
    }
    const std::size_t dot = stored.rfind('.');
    std::string_view base = dot == std::string_view::npos ? stored : stored.substr(0, dot);
    // Without a dot the type is a bare dot (README gives README_57_2.), and an empty base, as in
    // .COM, becomes FILE.
    std::string_view type = dot == std::string_view::npos ? "." : stored.substr(dot);
    if (base.empty())
        base = "FILE";
    if (directory) {
        type = ".DIR";
        version = 1;
    }
    name.assign(base);
    name.append("_").append(std::to_string(a.fid.number));
    name.append("_").append(std::to_string(a.fid.sequence));
    name += type;
}

lost_file_scan::lost_file_scan() = default;

bool lost_file_scan::reached(std::uint32_t file_number) const
{
    return file_number < reached_.size() && reached_[file_number];
}

bool lost_file_scan::is_lost(std::uint32_t file_number) const
{
    return file_number < lost_.size() && lost_[file_number];
}

// Every header an entry of the tree from the MFD reaches.
void lost_file_scan::mark_tree(const volume& v)
{
    // The walk starts at the MFD and no entry has to name it, so it is marked here.
    reached_[MFD_FILE_NUMBER] = true;
    tree_walk walk(v);
    walk_event e;
    while (walk.next(e)) {
        // Entry events come only after read_entry_header succeeded, which is why stale or
        // unreadable entries reach nothing.
        if (e.what == walk_event::kind::entry && e.item->fid.number < FILE_NUMBERS)
            reached_[e.item->fid.number] = true;
    }
}

// Each lost directory's tree, lowest file number first: what it holds is
// reached, and a lost directory it holds is shown inside it rather than
// on its own; one met again below a later one stays where it was shown.
void lost_file_scan::walk_lost_directories(const volume& v)
{
    for (std::uint32_t n = 1; n < lost_.size(); ++n) {
        if (!lost_[n])
            continue;
        file_header h;
        file_attributes a;
        if (v.read_header(n, h))
            continue;
        read_file_attributes(h, a);
        if (!a.directory)
            continue;
        tree_walk walk(v, h, {});
        walk_event e;
        while (walk.next(e)) {
            if (e.what != walk_event::kind::entry)
                continue;
            const std::uint32_t m = e.item->fid.number;
            if (m >= FILE_NUMBERS || m == n)
                continue;
            reached_[m] = true;
            // A lost directory that this loop already walked as its own root keeps its place when
            // met again below a higher-numbered one. A lost entry numbered above n, or any lost
            // file that is not a directory, is cleared here; a cleared directory is skipped when
            // the loop reaches it, because its tree was already walked inside n's.
            if (m < lost_.size() && lost_[m] && (m > n || !e.is_directory))
                lost_[m] = false;
        }
    }
}

error lost_file_scan::run(const volume& v)
{
    reached_.assign(FILE_NUMBERS, false);
    lost_.assign(FILE_NUMBERS, false);
    count_ = 0;
    mark_tree(v);
    index_scan scan(v);
    header_slot slot;
    while (scan.next(slot)) {
        // An unreadable bitmap block counts as in use, so a file is not dropped for want of its
        // bit.
        const bool in_use = slot.marked || !slot.marked_known;
        if (slot.state == header_state::primary && in_use && !reached_[slot.number])
            lost_[slot.number] = true;
    }
    // File numbers run from 1 to slots(), so slots()+1 flags cover them and the later loops stop
    // there.
    lost_.resize(std::min<std::size_t>(lost_.size(), std::size_t{scan.slots()} + 1));
    walk_lost_directories(v);
    // Counted only after the lost directories' walks, which clear what those directories hold.
    for (std::size_t n = 0; n < lost_.size(); ++n)
        count_ += lost_[n] ? 1 : 0;
    return scan.ended_by();
}

bool lost_file_scan::next(const volume& v, std::uint32_t& cursor, lost_file& out) const
{
    for (std::uint32_t n = cursor + 1; n < lost_.size(); ++n) {
        // A lost file whose header no longer reads is passed over.
        if (!lost_[n] || v.read_header(n, out.header))
            continue;
        read_file_attributes(out.header, out.attributes);
        out.directory = out.attributes.directory;
        lost_name(out.attributes, out.directory, out.name, out.version);
        cursor = n;
        return true;
    }
    // cursor moves past the last number, so later calls return false at once.
    cursor = static_cast<std::uint32_t>(lost_.size());
    return false;
}

} // namespace ods2
