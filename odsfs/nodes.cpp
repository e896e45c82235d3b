// Files as inodes: numbers from file ids, a bounded cache of headers and
// attributes, stat, extended attributes and the volume's space.
#include "odsfs/nodes.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <vector>

#include "host/names.hpp"
#include "ods2/file_reader.hpp"
#include "ods2/layout.hpp"
#include "ods2/tree.hpp"
#include "odsfs/cache.hpp"
#include "odsfs/content.hpp"
#include "odsfs/log.hpp"
#include "odsfs/names.hpp"

namespace odsfs {

using namespace ods2;

mount_settings settings;
ods2::volume image;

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

bool load_node(std::uint64_t inode, const std::string& spec, node& n)
{
    n.inode = inode;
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
    n.text = settings.text && !n.directory && read_as_text(n.attributes);
    n.size = n.attributes.size_bytes;
    if (n.text) {
        std::uint64_t text_size = 0;
        n.size_exact = converted_size(n, text_size);
        if (n.size_exact)
            n.size = text_size;
    }
    return true;
}

std::string text_of_fid(const file_id& fid)
{
    // appended piece by piece: GCC 12 at -O3 warns (-Wrestrict, wrongly) on "(" + std::string
    std::string text = "(";
    text.append(std::to_string(fid.number)).append(",").append(std::to_string(fid.sequence));
    return text.append(",").append(std::to_string(fid.rvn)).append(")");
}

std::string text_of_time(const vms_time& t)
{
    char text[TIME_TEXT];
    format_time(t, text);
    return text;
}

constexpr const char* ATTRIBUTE_NAMES[] = {
    "user.vms.fileid",  "user.vms.owner",   "user.vms.protection",
    "user.vms.recfmt",  "user.vms.created", "user.vms.revised",
    "user.vms.expires", "user.vms.backup",  "user.vms.revisions",
};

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

bool shown_as_directory(const dir_entry& e, const node& parent)
{
    if (!named_as_directory(e))
        return false;
    const node_ref n =
        find_node(inode_of(e.fid, true, parent.depth + 1), child_spec(parent.spec, e, true));
    return n != nullptr && n->directory;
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
    const file_attributes& a = n.attributes;
    const std::string key = name;
    if (key == "user.vms.fileid") {
        value = text_of_fid(a.fid);
    } else if (key == "user.vms.owner") {
        char text[UIC_TEXT];
        format_uic(a.owner, text);
        value = text;
    } else if (key == "user.vms.protection") {
        char text[PROTECTION_TEXT];
        format_protection(a.protection, text);
        value = text;
    } else if (key == "user.vms.recfmt") {
        char text[RECORD_FORMAT_TEXT];
        format_record_format(a, text);
        value = text;
    } else if (key == "user.vms.created") {
        value = text_of_time(a.created);
    } else if (key == "user.vms.revised") {
        value = text_of_time(a.revised);
    } else if (key == "user.vms.expires") {
        value = text_of_time(a.expires);
    } else if (key == "user.vms.backup") {
        value = text_of_time(a.backup);
    } else if (key == "user.vms.revisions") {
        value = std::to_string(a.revision_count);
    } else {
        return false;
    }
    return true;
}

std::string vms_attribute_names()
{
    std::string names;
    for (const char* name : ATTRIBUTE_NAMES) {
        names += name;
        names += '\0';
    }
    return names;
}

void measure_volume()
{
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
