// The volume builder's file table and the queries on a laid-out volume.
#include "volume_builder/volume_builder.hpp"

#include <algorithm>
#include <stdexcept>

namespace volbuild {

namespace {

// Options for a system file. Its sequence is its file number cut to 16 bits, which matches the
// entry the constructor puts in the MFD. Owner and protection come from the volume's options, and
// every other field keeps the file_options default.
file_options system_options(std::uint32_t number, const volume_options& v)
{
    file_options o;
    o.file_number = number;
    o.sequence = static_cast<std::uint16_t>(number);
    o.owner_group = v.owner_group;
    o.owner_member = v.owner_member;
    o.protection = v.system_protection;
    return o;
}

// Directories hold variable-length records that never cross a block.
void mark_directory(file_node& n, file_options& o)
{
    // Sets the directory flag, which lets add_node and add_entry accept the node as a parent. The
    // characteristics are assigned here rather than ORed, so directory_node must add the caller's
    // bits afterwards.
    n.directory = true;
    o.record_type = RT_VARIABLE;
    o.record_attributes = RA_NOSPAN;
    o.record_size = BLOCK_SIZE;
    n.file_characteristics = FCH_DIRECTORY;
}

// The node of a directory, and its options in o.
file_node directory_node(const std::string& name, const directory_options& d, file_options& o)
{
    // Fills o from the directory options, starting from a default file_options whose data stays
    // empty. The directory's bytes are encoded at layout time from its entries.
    file_node n;
    n.name = name + ".DIR";
    mark_directory(n, o);
    o.version = d.version;
    o.file_number = d.file_number;
    o.sequence = d.sequence;
    o.owner_group = d.owner_group;
    o.owner_member = d.owner_member;
    o.protection = d.protection;
    o.dates = d.dates;
    o.allocated_blocks = d.allocated_blocks;
    o.efblk = d.efblk;
    o.ffbyte = d.ffbyte;
    o.place = d.place;
    o.revision_count = d.revision_count;
    n.file_characteristics |= d.file_characteristics;
    n.version_limit = d.version_limit;
    n.max_entries_per_record = d.max_entries_per_record;
    return n;
}

// Compares each field with a default-constructed placement. The pointers are checked with empty(),
// since the default list is empty.
bool default_placement(const placement& p)
{
    const placement d;
    return p.kind == d.kind && p.fragments == d.fragments && p.pointers.empty() &&
           p.format == d.format && p.leading_placement_words == d.leading_placement_words &&
           p.placement_between == d.placement_between && p.max_map_words == d.max_map_words &&
           p.headers == d.headers && p.map_offset == d.map_offset;
}

// Whether o sets nothing but what plain_options holds (its file number is the node's).
bool plain(const file_options& o)
{
    // The file number is not checked because the node keeps its own. file_characteristics lives on
    // the node rather than in the options. The data must be empty, so a plain node never holds
    // bytes of its own.
    return o.data.empty() && o.sequence == 1 && !o.ident_name &&
           o.ident_offset == DEFAULT_IDENT_OFFSET && !o.back_link && !o.allocated_blocks &&
           !o.efblk && !o.ffbyte && default_placement(o.place);
}

} // namespace

// The brace list below fills plain_options in its declaration order, so a field added there must
// be added here in the same place. has_size records whether size_bytes was given, so options() can
// return nullopt rather than 0. For example, unset size_bytes is stored as 0 with has_size false.
void file_node::set_options(file_options o)
{
    if (!plain(o)) {
        full_ = std::make_shared<const file_options>(std::move(o));
        return;
    }
    // Drops any full set from an earlier call; otherwise options() would keep returning it.
    full_.reset();
    plain_ = {o.source,      o.size_bytes.value_or(0),
              o.dates,       o.version,
              o.owner_group, o.owner_member,
              o.protection,  o.revision_count,
              o.record_size, o.max_record,
              o.record_type, o.record_attributes,
              o.vfc_size,    o.size_bytes.has_value()};
}

// The reference returned may be scratch itself. It is valid only while scratch lives and until
// scratch is reused. The fields plain_ does not hold are given their defaults, which plain() has
// already shown equal the caller's. The file number and characteristics are put back from the
// node.
const file_options& file_node::options(file_options& scratch) const
{
    if (full_)
        return *full_;
    // Resets scratch, so no field from an earlier use of it carries over.
    scratch = file_options{};
    scratch.file_number = number;
    scratch.source = plain_.source;
    if (plain_.has_size)
        scratch.size_bytes = plain_.size_bytes;
    scratch.dates = plain_.dates;
    scratch.version = plain_.version;
    scratch.owner_group = plain_.owner_group;
    scratch.owner_member = plain_.owner_member;
    scratch.protection = plain_.protection;
    scratch.revision_count = plain_.revision_count;
    scratch.record_size = plain_.record_size;
    scratch.max_record = plain_.max_record;
    scratch.record_type = plain_.record_type;
    scratch.record_attributes = plain_.record_attributes;
    scratch.vfc_size = plain_.vfc_size;
    scratch.file_characteristics = file_characteristics;
    return scratch;
}

namespace {

// Length of the longest line, plus 2 for each record when control_bytes is set, capped at 0xFFFF.
// For example, "one" and "two" give 3, or 5 with control bytes.
std::uint16_t longest_record(const std::vector<std::string>& lines, const record_options& r)
{
    std::size_t longest = 0;
    for (const auto& line : lines)
        longest = std::max(longest, line.size() + (r.control_bytes ? 2 : 0));
    return static_cast<std::uint16_t>(std::min<std::size_t>(longest, 0xFFFF));
}

} // namespace

// Every other option keeps its default. The record size states the longest record, so readers can
// size a buffer for any line.
file_options text_file(const std::vector<std::string>& lines, const record_options& records)
{
    file_options f;
    f.data = encode_records(lines, records);
    f.record_type = RT_VARIABLE;
    f.record_attributes = RA_CR;
    f.record_size = longest_record(lines, records);
    return f;
}

// The record type RT_FIXED and the 512-byte record size are the file_options defaults.
file_options binary_file(std::vector<std::uint8_t> bytes)
{
    file_options f;
    f.data = std::move(bytes);
    return f;
}

// The nodes are placed straight into nodes_ rather than through add_node, so lowest_free_ is
// untouched. Each has MFD as its parent, the MFD included.
volume_builder::volume_builder(volume_options options) : options_(std::move(options))
{
    const std::pair<std::uint32_t, const char*> system_files[] = {
        {INDEX_FILE_NUMBER, "INDEXF.SYS"},  {BITMAP_FILE_NUMBER, "BITMAP.SYS"},
        {BADBLK_FILE_NUMBER, "BADBLK.SYS"}, {MFD_FILE_NUMBER, "000000.DIR"},
        {CORIMG_FILE_NUMBER, "CORIMG.SYS"},
    };
    for (const auto& [number, name] : system_files) {
        file_node n;
        n.number = number;
        n.name = name;
        n.parent = MFD_FILE_NUMBER;
        file_options o = system_options(number, options_);
        // Only the MFD becomes a directory, before set_options stores o. The entries added below
        // need it to accept them.
        if (number == MFD_FILE_NUMBER)
            mark_directory(n, o);
        n.set_options(std::move(o));
        nodes_.emplace(number, std::move(n));
    }
    // The entries are added after every node exists, because add_entry needs the MFD already
    // present. The MFD lists itself along with the other system files.
    for (const auto& [number, name] : system_files)
        add_entry(MFD_FILE_NUMBER, name,
                  dir_entry{1, number, static_cast<std::uint16_t>(number), 0});
}

// Numbers are never given back, so the lowest free one only moves up: every number from
// FIRST_USER_FILE_NUMBER below lowest_free_ is taken, and finding it stays linear in the
// files added (a scan from FIRST_USER_FILE_NUMBER per file made 20,000 files quadratic).
std::uint32_t volume_builder::free_number()
{
    // Never moves lowest_free_ back, which keeps the total scanning over all add_node calls
    // linear.
    while (nodes_.count(lowest_free_) != 0)
        ++lowest_free_;
    return lowest_free_;
}

std::uint32_t volume_builder::add_node(file_node node, file_options o)
{
    // A given number is checked against every number in use, system files included. A number of 0
    // takes the lowest free one.
    const std::uint32_t number = o.file_number != 0 ? o.file_number : free_number();
    if (number > MAX_FILE_NUMBER || nodes_.count(number) != 0)
        throw std::invalid_argument("file number in use or beyond 24 bits");
    // Parent 0 adds no directory entry, so the file exists only through its header.
    if (node.parent != 0) {
        const auto parent = nodes_.find(node.parent);
        if (parent == nodes_.end() || !parent->second.directory)
            throw std::invalid_argument("parent is not a directory");
    }
    node.number = number;
    o.file_number = number;
    const std::uint32_t parent = node.parent;
    // Built before set_options moves o away; the entry carries the version and sequence the caller
    // asked for.
    const dir_entry entry{o.version, number, o.sequence, 0};
    node.set_options(std::move(o));
    // Copied because node is moved into nodes_ after the entry is added.
    const std::string name = node.name;
    // The entry goes in before the node, so if add_entry throws for a duplicate name and version,
    // nodes_ stays unchanged.
    if (parent != 0)
        add_entry(parent, name, entry);
    nodes_.emplace(number, std::move(node));
    return number;
}

std::uint32_t volume_builder::add_file(std::uint32_t directory, const std::string& name,
                                       file_options options)
{
    // The characteristics go on the node because the plain options do not keep them.
    file_node node;
    node.name = name;
    node.parent = directory;
    node.file_characteristics = options.file_characteristics;
    return add_node(std::move(node), std::move(options));
}

std::uint32_t volume_builder::add_directory(std::uint32_t parent, const std::string& name,
                                            directory_options options)
{
    file_options o;
    // o is filled by directory_node, and the node carries the directory flag that add_node's
    // parent check relies on.
    file_node node = directory_node(name, options, o);
    node.parent = parent;
    return add_node(std::move(node), std::move(o));
}

void volume_builder::add_entry(std::uint32_t directory, const std::string& name,
                               const dir_entry& entry)
{
    // Entries are grouped by name, each name keeping its versions in the order added. The file
    // number an entry names is not checked, so entries may point at files that do not exist.
    const auto dir = nodes_.find(directory);
    if (dir == nodes_.end() || !dir->second.directory)
        throw std::invalid_argument("entries go into directories only");
    std::vector<dir_entry>& versions = dir->second.entries[name];
    const auto same = [&](const dir_entry& e) { return e.version == entry.version; };
    if (std::any_of(versions.begin(), versions.end(), same))
        throw std::invalid_argument("that name and version is in the directory already");
    versions.push_back(entry);
}

std::uint64_t built_volume::header_vbn(std::uint32_t file_number) const
{
    // For example, with ibmap_vbn 5 and ibmap_size 2, header 1 is at index VBN 1 + 5 + 2 - 1 = 7.
    return index_vbn_of(file_number, ibmap_vbn_, ibmap_size_);
}

// Subtracts each run's count until vbn falls inside a run. For example, with runs {100,3},{200,2},
// VBN 4 becomes 1 in the second run, giving LBN 200, while VBN 6 is past the runs and gives none.
std::optional<std::uint64_t> lbn_in_runs(const std::vector<extent>& runs, std::uint64_t vbn)
{
    if (vbn == 0)
        return std::nullopt;
    for (const auto& r : runs) {
        if (vbn <= r.count)
            return r.lbn + vbn - 1;
        vbn -= r.count;
    }
    return std::nullopt;
}

std::uint64_t built_volume::header_lbn(std::uint32_t file_number) const
{
    // Goes through the index file's runs as laid out, so an index file with a separate tail extent
    // is followed correctly.
    const auto lbn = lbn_in_runs(file(INDEX_FILE_NUMBER).runs, header_vbn(file_number));
    if (!lbn)
        throw std::out_of_range("no header slot for that file number");
    return *lbn;
}

const file_layout& built_volume::file(std::uint32_t file_number) const
{
    const auto it = files_.find(file_number);
    if (it == files_.end())
        throw std::out_of_range("no such file on the volume");
    return it->second;
}

std::vector<std::uint64_t> built_volume::block_lbns(std::uint32_t file_number) const
{
    std::vector<std::uint64_t> out;
    // One element per mapped block, in VBN order, so the result's size is the sum of the run
    // counts.
    for (const auto& r : extents(file_number))
        for (std::uint64_t i = 0; i < r.count; ++i)
            out.push_back(r.lbn + i);
    return out;
}

std::uint64_t built_volume::lbn_of_vbn(std::uint32_t file_number, std::uint64_t vbn) const
{
    const auto lbn = lbn_in_runs(extents(file_number), vbn);
    // Both failures are reported as out_of_range, with the message telling VBN 0 apart from a VBN
    // past the map.
    if (!lbn)
        throw std::out_of_range(vbn == 0 ? "VBNs start at 1" : "VBN past the file's map");
    return *lbn;
}

block built_volume::header(std::uint32_t file_number) const
{
    // Reads the image as it is now, so earlier set_header_* changes and any direct changes to the
    // image are visible.
    return image.read(header_lbn(file_number));
}

void built_volume::set_header_u8(std::uint32_t file_number, std::size_t offset, std::uint8_t value)
{
    put_u8(image.at(header_lbn(file_number)), offset, value);
    // The checksum is recomputed after the value is written, so it covers the new bytes.
    refresh_checksum(file_number, offset, 1);
}

void built_volume::set_header_u16(std::uint32_t file_number, std::size_t offset,
                                  std::uint16_t value)
{
    put_u16(image.at(header_lbn(file_number)), offset, value);
    refresh_checksum(file_number, offset, 2);
}

void built_volume::set_header_u32(std::uint32_t file_number, std::size_t offset,
                                  std::uint32_t value)
{
    put_u32(image.at(header_lbn(file_number)), offset, value);
    refresh_checksum(file_number, offset, 4);
}

void built_volume::set_header_efblk(std::uint32_t file_number, std::uint32_t efblk)
{
    put_efblk(image.at(header_lbn(file_number)), efblk);
    // The end-of-file block is written at FH_EFBLK_HIGH, and the check covers the 4 bytes from
    // there.
    refresh_checksum(file_number, FH_EFBLK_HIGH, 4);
}

// A change that writes the checksum word itself is left as written.
void built_volume::refresh_checksum(std::uint32_t file_number, std::size_t offset,
                                    std::size_t width)
{
    // The checksum is recomputed only when the change ends at or before the checksum word. For
    // example, a u16 at FH_CHECKSUM - 2 is re-summed, while one at FH_CHECKSUM or later leaves the
    // stored checksum as it was.
    if (offset + width <= FH_CHECKSUM)
        put_block_checksum(image.at(header_lbn(file_number)));
}

} // namespace volbuild
