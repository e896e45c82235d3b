// Files as inodes: numbers from file ids or saveset items, a bounded cache of
// headers and attributes, stat, extended attributes and the space.
#include "odsfs/nodes.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

#include "host/attributes.hpp"
#include "host/names.hpp"
#include "ods2/file_reader.hpp"
#include "ods2/layout.hpp"
#include "ods2/lost.hpp"
#include "ods2/tree.hpp"
#include "odsfs/cache.hpp"
#include "odsfs/content.hpp"
#include "odsfs/log.hpp"
#include "odsfs/saveset.hpp"

namespace odsfs {

using namespace ods2;

mount_settings settings;

namespace {

// The I/O size stat suggests: the kernel reads ahead this much at a time.
constexpr blksize_t PREFERRED_IO = blksize_t{128} * 1024;
constexpr std::uint64_t DIRECTORY_BIT = std::uint64_t{1} << 48;
// Set in the one file id whose number would otherwise be the root's.
constexpr std::uint64_t NOT_ROOT_BIT = std::uint64_t{1} << 49;
constexpr unsigned DEPTH_SHIFT = 50;
constexpr std::uint64_t DEPTH_MASK = 0x3F;
static_assert(ods2::MAX_DIRECTORY_DEPTH + 1 <= DEPTH_MASK);
constexpr std::uint64_t NUMBER_MASK = 0xFFFFFF;
// Headers and attributes of files looked up; about 1.5 KiB each, and their names.
bounded_cache<std::uint64_t, node_ref> nodes(NODE_CACHE_BYTES);

struct volume_space {
    std::uint64_t blocks = 0;
    std::uint64_t free_blocks = 0;
} space;

std::string fallback_spec(const node& n)
{
    std::string s = "file " + std::to_string(n.header.file_number);
    if (n.attributes.ident_known && n.attributes.name_length > 0)
        s += " (" + std::string(n.attributes.name, n.attributes.name_length) + ")";
    return s;
}

// The file id an inode stands for.
file_id fid_of(std::uint64_t inode)
{
    file_id fid;
    fid.number = static_cast<std::uint32_t>(inode & NUMBER_MASK);
    fid.sequence = static_cast<std::uint16_t>(inode >> 24);
    fid.rvn = static_cast<std::uint8_t>(inode >> 40);
    return fid;
}

// Reads the header the inode names, refusing one that now belongs to another
// file: a directory entry that outlived its file names a header slot that a
// later file has taken.
bool read_node_header(std::uint64_t inode, node& n)
{
    dir_entry e;
    e.fid = fid_of(inode);
    const error failure = read_entry_header(image, e, n.header, n.attributes);
    if (failure)
        report(n.spec, failure);
    return !failure;
}

bool load_volume_node(std::uint64_t inode, const std::string& spec, node& n)
{
    n.depth = depth_of(inode);
    if (inode == ROOT_INODE) {
        n.header = image.mfd_header();
        n.spec = "[000000]";
        read_file_attributes(n.header, n.attributes);
    } else {
        n.spec = spec.empty() ? "file " + std::to_string(inode & NUMBER_MASK) : spec;
        if (!read_node_header(inode, n))
            return false;
        if (spec.empty())
            n.spec = fallback_spec(n);
    }
    n.directory = inode == ROOT_INODE || (inode_is_directory(inode) && n.attributes.directory);
    settings.zone.apply(n.attributes);
    return true;
}

// The directory of the lost files: the MFD's protection and dates, no VMS
// attributes of its own.
bool load_lost_directory(node& n)
{
    if (lost_files() == nullptr)
        return false;
    n.depth = 1;
    n.header = image.mfd_header();
    read_file_attributes(n.header, n.attributes);
    settings.zone.apply(n.attributes);
    n.attributes_known = false;
    n.directory = true;
    n.spec = std::string("[").append(ods2::LOST_DIRECTORY).append("]");
    return true;
}

// A saveset's file or directory; a directory it holds no directory file of
// is open to all and dated when the saveset was written.
bool load_saveset_node(std::uint64_t inode, node& n)
{
    const saveset_item* it = saveset_item_of(inode);
    if (it == nullptr)
        return false;
    n.directory = it->directory;
    n.depth = it->depth;
    n.spec = saveset_spec(static_cast<std::uint32_t>(inode - 1));
    n.attributes_known = saveset_attributes(*it, n.attributes);
    if (!n.attributes_known) {
        n.attributes = file_attributes{};
        n.attributes.directory = true;
        n.attributes.created = saveset_written(it->saveset);
    }
    return true;
}

bool load_node(std::uint64_t inode, const std::string& spec, node& n)
{
    n.inode = inode;
    bool loaded = false;
    if (savesets_mounted())
        loaded = load_saveset_node(inode, n);
    else if (inode == LOST_INODE)
        loaded = load_lost_directory(n);
    else
        loaded = load_volume_node(inode, spec, n);
    if (loaded && !n.directory)
        decide_contents(n);
    return loaded;
}

// The attributes n shows as user.vms.NAME, named without the prefix.
std::vector<host::named_value> attributes_of(const node& n)
{
    std::vector<host::named_value> list;
    if (n.attributes_known) {
        const std::string_view contents = n.directory ? std::string_view{}
                                          : n.text    ? host::CONTENTS_TEXT
                                                      : host::CONTENTS_BYTES;
        list = host::vms_attributes(n.attributes, contents);
    }
    const saveset_item* it = savesets_mounted() ? saveset_item_of(n.inode) : nullptr;
    if (it == nullptr || it->top == saveset_item::NO_SAVESET)
        return list;
    std::vector<sources::description::fact> facts = saveset_summary(it->top).facts;
    std::transform(facts.begin(), facts.end(), std::back_inserter(list),
                   [](sources::description::fact& f) {
                       return host::named_value{f.key == "saveset" ? f.key : "saveset." + f.key,
                                                std::move(f.value)};
                   });
    return list;
}

// Counts the set bits of the storage bitmap for the device's clusters.
bool count_free_clusters(std::uint64_t clusters, std::uint64_t& free_clusters)
{
    constexpr const char* BITMAP_SPEC = "[000000]BITMAP.SYS;1";
    file_header bitmap;
    if (const error failure = image.read_header(BITMAP_FILE_NUMBER, bitmap)) {
        report(BITMAP_SPEC, failure);
        return false;
    }
    constexpr std::size_t RUN = 64;
    constexpr std::uint64_t BITS_PER_BLOCK = BLOCK_SIZE * 8;
    std::vector<std::uint8_t> buffer(RUN * BLOCK_SIZE);
    file_reader reader(image, bitmap);
    const std::uint64_t blocks = (clusters + BITS_PER_BLOCK - 1) / BITS_PER_BLOCK;
    std::uint64_t counted = 0; // clusters looked at
    free_clusters = 0;
    for (std::uint64_t done = 0; done < blocks;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(RUN, blocks - done));
        std::size_t got = 0;
        if (const error failure =
                reader.read_blocks(BITMAP_FIRST_VBN + done, want, buffer.data(), got)) {
            report(BITMAP_SPEC, failure);
            return false;
        }
        for (std::size_t i = 0; i < got * BLOCK_SIZE && counted < clusters; ++i) {
            const std::uint64_t bits = std::min<std::uint64_t>(8, clusters - counted);
            const auto mask = static_cast<unsigned>((1u << bits) - 1);
            free_clusters += static_cast<unsigned>(std::popcount(buffer[i] & mask));
            counted += bits;
        }
        done += got;
    }
    return true;
}

} // namespace

std::uint64_t inode_of(const file_id& fid, bool directory, std::size_t depth)
{
    std::uint64_t inode = std::uint64_t{fid.number} | std::uint64_t{fid.sequence} << 24 |
                          std::uint64_t{fid.rvn} << 40;
    if (directory)
        inode |= DIRECTORY_BIT | (std::min<std::uint64_t>(depth, DEPTH_MASK) << DEPTH_SHIFT);
    return inode == ROOT_INODE ? inode | NOT_ROOT_BIT : inode;
}

std::size_t depth_of(std::uint64_t inode)
{
    return static_cast<std::size_t>(inode >> DEPTH_SHIFT & DEPTH_MASK);
}

bool inode_is_directory(std::uint64_t inode)
{
    return (inode & DIRECTORY_BIT) != 0;
}

// The node is read with no lock held: two threads that miss at once both
// read it, and the second one stored replaces the first, which is the same.
node_ref find_node(std::uint64_t inode, const std::string& spec)
{
    if (std::optional<node_ref> held = nodes.find(inode))
        return *held;
    auto n = std::make_shared<node>();
    if (!load_node(inode, spec, *n))
        return nullptr;
    nodes.put(inode, n, n->spec.size());
    return n;
}

node_ref cached_node(std::uint64_t inode)
{
    std::optional<node_ref> held = nodes.find(inode);
    return held ? *held : nullptr;
}

void fill_stat(const node& n, struct stat& st)
{
    st = {};
    st.st_ino = n.inode;
    st.st_mode =
        (n.directory ? S_IFDIR : S_IFREG) | host::host_mode(n.attributes.protection, n.directory);
    st.st_nlink = n.directory ? 2 : 1;
    st.st_uid = settings.uid;
    st.st_gid = settings.gid;
    st.st_size = static_cast<off_t>(n.size);
    st.st_blocks = static_cast<blkcnt_t>(n.attributes.highest_block);
    st.st_blksize = PREFERRED_IO; // the buffer cp and cat take; a larger one costs them per file
    const vms_time& modified =
        n.attributes.revised.known ? n.attributes.revised : n.attributes.created;
    st.st_mtim = host::host_time(modified);
    st.st_ctim = st.st_mtim;
    st.st_atim = settings.mount_time;
}

bool vms_attribute(const node& n, const char* name, std::string& value)
{
    const std::string_view key = name;
    if (key.substr(0, host::XATTR_PREFIX.size()) != host::XATTR_PREFIX)
        return false;
    std::vector<host::named_value> list = attributes_of(n);
    const auto found = std::find_if(list.begin(), list.end(), [&](const host::named_value& a) {
        return a.name == key.substr(host::XATTR_PREFIX.size());
    });
    if (found == list.end())
        return false;
    value = std::move(found->value);
    return true;
}

std::string vms_attribute_names(const node& n)
{
    std::string names;
    for (const host::named_value& a : attributes_of(n)) {
        names += host::XATTR_PREFIX;
        names += a.name;
        names += '\0';
    }
    return names;
}

void measure_space()
{
    if (savesets_mounted()) {
        space.blocks = saveset_input_blocks();
        space.free_blocks = 0;
        return;
    }
    const std::uint16_t cluster = cluster_factor(image.home());
    space.blocks = image.device_blocks();
    space.free_blocks = 0;
    if (cluster == 0 || space.blocks == 0)
        return;
    const std::uint64_t clusters = (space.blocks + cluster - 1) / cluster;
    std::uint64_t free_clusters = 0;
    if (count_free_clusters(clusters, free_clusters))
        space.free_blocks = std::min(space.blocks, free_clusters * cluster);
}

void fill_statvfs(struct statvfs& st)
{
    st = {};
    st.f_bsize = BLOCK_SIZE;
    st.f_frsize = BLOCK_SIZE;
    st.f_blocks = space.blocks;
    st.f_bfree = space.free_blocks;
    st.f_bavail = space.free_blocks;
    st.f_namemax = 255;
    st.f_flag = ST_RDONLY;
}

} // namespace odsfs
