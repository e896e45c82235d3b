// The FUSE operations: lookups through bounded caches of names, directory
// listings that resume where the last one stopped, reads, attributes, and
// EROFS for every change. Any number of requests run at once: the caches and
// the tables of open files and directories are shared under short locks, and
// the volume is read with pread outside them.
#include "odsfs/ops.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <fcntl.h>

#include "ods2/tree.hpp"
#include "odsfs/cache.hpp"
#include "odsfs/content.hpp"
#include "odsfs/log.hpp"
#include "odsfs/names.hpp"
#include "odsfs/nodes.hpp"
#include "odsfs/walk.hpp"

namespace odsfs {

namespace {

// libfuse keeps a file handle as a 64-bit number: odsfs puts the address of
// the open file or directory there when it opens one, and reads it back.
template <typename T> T* handle_of(const fuse_file_info* fi)
{
    return reinterpret_cast<T*>(fi->fh); // NOLINT(performance-no-int-to-ptr)
}

// What odsfs has handed out as open files or directories, owned here until
// their release, or the end of the mount: a mount can end with files still
// open, whose release never comes.
template <typename T> class open_handles {
  public:
    std::uint64_t give(std::unique_ptr<T> handle)
    {
        T* raw = handle.get();
        const std::lock_guard<std::mutex> lock(mutex_);
        held_.emplace(raw, std::move(handle));
        return reinterpret_cast<std::uint64_t>(raw);
    }
    void take_back(const fuse_file_info* fi)
    {
        std::unique_ptr<T> handle;
        const std::lock_guard<std::mutex> lock(mutex_);
        if (const auto at = held_.find(handle_of<T>(fi)); at != held_.end()) {
            handle = std::move(at->second);
            held_.erase(at);
        }
    }
    void clear()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        held_.clear();
    }

  private:
    std::mutex mutex_;
    std::unordered_map<T*, std::unique_ptr<T>> held_;
};

// The volume never changes under the mount: what the kernel has been told
// stays true.
constexpr double TIMEOUT_SECONDS = 86400.0;

struct name_target {
    std::uint64_t inode = 0;
    std::string spec;
};

// Names shown in a directory, looked up or listed, and the inode each leads
// to.
bounded_cache<std::string, name_target> names(NAME_CACHE_BYTES);

// What a whole scan of a directory learnt: the hashes of its names' lookup
// keys, sorted. A name whose key's hash is not there is in no entry, and
// its lookup needs no scan. A directory with more names than
// MAX_INDEXED_NAMES is not indexed.
using name_index = std::shared_ptr<const std::vector<std::uint64_t>>;
constexpr std::size_t MAX_INDEXED_NAMES = INDEX_CACHE_BYTES / sizeof(std::uint64_t) / 2;
bounded_cache<std::uint64_t, name_index> directory_indexes(INDEX_CACHE_BYTES);

std::uint64_t hash_of_key(const std::string& name)
{
    return std::hash<std::string>{}(lookup_key_of(name.data(), name.size()));
}

// Whether the index of dir says that no entry is shown under name.
bool known_absent(const node& dir, const std::string& name)
{
    const std::optional<name_index> index = directory_indexes.find(dir.inode);
    return index && !std::binary_search((*index)->begin(), (*index)->end(), hash_of_key(name));
}

// Files a read failed on: they are opened for exact reads from then on.
constexpr std::size_t DAMAGED_FILES_BYTES = std::size_t{256} << 10;
bounded_cache<std::uint64_t, bool> damaged_files(DAMAGED_FILES_BYTES);

open_handles<open_file> open_files;

// Replies with an error; replies' own failures (the request was interrupted) need nothing.
void fail(fuse_req_t req, int error)
{
    fuse_reply_err(req, error);
}

std::string name_key(std::uint64_t parent, const std::string& name)
{
    return std::to_string(parent) + "/" + name;
}

void remember(const node& dir, const shown_name& shown)
{
    const std::string key = name_key(dir.inode, shown.name);
    name_target target{shown.inode, shown.spec};
    const std::size_t bytes = key.size() + target.spec.size();
    // the first entry in directory order keeps a name, as a lookup finds it
    names.put(key, std::move(target), bytes, true);
}

// The node of a directory inode; nullptr after replying with the error.
node_ref directory_node(fuse_req_t req, fuse_ino_t ino)
{
    node_ref n = find_node(ino);
    if (n == nullptr)
        fuse_reply_err(req, EIO);
    else if (!n->directory)
        fuse_reply_err(req, ENOTDIR);
    return n != nullptr && n->directory ? n : nullptr;
}

// Whether NAME.;N, met by walk, has NAME.DIR;1 shown as a directory after it:
// looks ahead on a copy of the walk, over the names starting with NAME.
bool has_directory_twin(const dir_walk& walk, const dir_entry& e, const node& dir)
{
    auto ahead = std::make_unique<dir_walk>(walk);
    dir_entry later;
    while (next_walk_entry(*ahead, later, dir.spec) && !past_twins(e, later)) {
        if (is_directory_twin(e, later))
            return shown_as_directory(*ahead, later, dir);
    }
    return false;
}

// The names an entry of dir, met by walk, is shown under.
std::size_t names_of(const node& dir, const dir_walk& walk, const dir_entry& e,
                     shown_name (&out)[2])
{
    const bool directory = shown_as_directory(walk, e, dir);
    if (directory && dir.depth >= ods2::MAX_DIRECTORY_DEPTH) {
        report(entry_spec(walk, e, true, dir), "not shown: directories nest " +
                                                   std::to_string(ods2::MAX_DIRECTORY_DEPTH) +
                                                   " levels deep at most");
        return 0;
    }
    const bool twin =
        !directory && e.newest && has_empty_type(e) && has_directory_twin(walk, e, dir);
    const std::size_t count =
        shown_names(e, directory, settings.versions, settings.lower, twin, out);
    for (std::size_t i = 0; i < count; ++i) {
        out[i].inode = entry_inode(walk, e, out[i].directory, dir);
        out[i].spec = entry_spec(walk, e, out[i].directory, dir);
    }
    return count;
}

// Scans the directory for name, remembering every name it passes: the entry
// shown under name exactly, else the first in directory order whose name
// differs from it only in case. The same name always finds the same entry.
// A scan that reads the whole directory leaves its index.
bool scan_for(const node& dir, const std::string& name, name_target& found)
{
    thread_local std::unique_ptr<dir_walk> walk = std::make_unique<dir_walk>();
    start_walk(*walk, dir);
    const std::string upper = lookup_key_of(name.data(), name.size());
    bool folded = false;
    auto keys = std::make_shared<std::vector<std::uint64_t>>();
    dir_entry e;
    while (next_walk_entry(*walk, e, dir.spec)) {
        shown_name shown[2];
        const std::size_t count = names_of(dir, *walk, e, shown);
        for (std::size_t i = 0; i < count; ++i) {
            remember(dir, shown[i]);
            const std::string key = lookup_key_of(shown[i].name.data(), shown[i].name.size());
            if (keys != nullptr && keys->size() < MAX_INDEXED_NAMES)
                keys->push_back(std::hash<std::string>{}(key));
            else
                keys = nullptr;
            const bool exact = shown[i].name == name;
            if (exact || (!folded && key == upper)) {
                found = {shown[i].inode, shown[i].spec};
                folded = true;
            }
            if (exact)
                return true;
        }
    }
    if (keys != nullptr && walk_whole(*walk)) {
        std::sort(keys->begin(), keys->end());
        const std::size_t bytes = keys->size() * sizeof(std::uint64_t);
        directory_indexes.put(dir.inode, std::move(keys), bytes);
    }
    return folded;
}

void reply_entry(fuse_req_t req, const node& n)
{
    fuse_entry_param e{};
    e.ino = n.inode;
    fill_stat(n, e.attr);
    e.attr_timeout = TIMEOUT_SECONDS;
    e.entry_timeout = TIMEOUT_SECONDS;
    fuse_reply_entry(req, &e);
}

void reply_no_entry(fuse_req_t req)
{
    fuse_entry_param e{};
    e.entry_timeout = TIMEOUT_SECONDS; // the kernel remembers the name is absent
    fuse_reply_entry(req, &e);
}

// The target of name in dir: from the caches, else from a scan of the
// directory, whose answer is kept; none when the directory's index, or the
// scan, finds no entry shown under name.
bool target_of(const node& dir, const std::string& name, name_target& target)
{
    const std::string key = name_key(dir.inode, name);
    if (std::optional<name_target> held = names.find(key)) {
        target = std::move(*held);
        return true;
    }
    if (known_absent(dir, name) || !scan_for(dir, name, target))
        return false;
    names.put(key, target, key.size() + target.spec.size(), true);
    return true;
}

void do_lookup(fuse_req_t req, fuse_ino_t parent, const char* name)
{
    const node_ref dir = directory_node(req, parent);
    if (dir == nullptr)
        return;
    name_target target;
    if (!target_of(*dir, name, target))
        return reply_no_entry(req);
    const node_ref child = find_node(target.inode, target.spec);
    if (child == nullptr)
        return fail(req, EIO);
    reply_entry(req, *child);
}

void do_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*)
{
    const node_ref n = find_node(ino);
    if (n == nullptr)
        return fail(req, EIO);
    struct stat st;
    fill_stat(*n, st);
    fuse_reply_attr(req, &st, TIMEOUT_SECONDS);
}

void do_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    if ((fi->flags & O_ACCMODE) != O_RDONLY || (fi->flags & O_TRUNC) != 0)
        return fail(req, EROFS);
    const node_ref n = find_node(ino);
    if (n == nullptr)
        return fail(req, EIO);
    if (n->directory)
        return fail(req, EISDIR);
    std::unique_ptr<open_file> f = open_content(n);
    if (damaged_files.find(ino))
        f->exact = true;
    // Exact reads bypass the page cache: the kernel takes a short read of a
    // cached page for the end of the file, and would cut the file there.
    fi->direct_io = f->exact ? 1 : 0;
    fi->keep_cache = f->exact ? 0 : 1;
    fi->fh = open_files.give(std::move(f));
    if (fuse_reply_open(req, fi) != 0)
        open_files.take_back(fi);
}

// Replies after the file's turn has ended: once the kernel has the reply, it
// may release the file, on another thread.
void do_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi)
{
    if (off < 0)
        return fail(req, EINVAL);
    const std::uint8_t* data = nullptr; // in the thread's buffer, which outlives the call
    std::size_t length = 0;
    int error = 0;
    {
        thread_local std::vector<std::uint8_t> buffer;
        open_file& f = *handle_of<open_file>(fi);
        const std::lock_guard<std::mutex> turn(f.turn);
        error = read_content(f, static_cast<std::uint64_t>(off), std::min(size, MAX_READ), buffer,
                             data, length);
    }
    if (error != 0) {
        damaged_files.put(ino, true, 0);
        return fail(req, error);
    }
    fuse_reply_buf(req, reinterpret_cast<const char*>(data), length);
}

void do_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi)
{
    open_files.take_back(fi);
    fuse_reply_err(req, 0);
}

// An open directory: its walk, and the names to list from position on (0 is
// ".", 1 "..", then the entries' names in order). Calls on one open
// directory take turns.
struct open_directory {
    std::mutex turn;
    node_ref dir;
    std::unique_ptr<dir_walk> walk = std::make_unique<dir_walk>();
    off_t position = 0;
    bool ended = false;
    dir_entry entry;
    shown_name pending[2];
    std::size_t pending_count = 0;
    std::size_t pending_next = 0;
};

open_handles<open_directory> open_directories;

void rewind(open_directory& d)
{
    start_walk(*d.walk, *d.dir);
    d.position = 0;
    d.ended = false;
    d.pending_count = 0;
    d.pending_next = 0;
}

// The name at d.position, without moving on; false at the end.
bool peek_name(open_directory& d, shown_name& name)
{
    const node& dir = *d.dir;
    if (d.position < 2) {
        name.name = d.position == 0 ? "." : "..";
        name.inode = dir.inode;
        name.directory = true;
        return true;
    }
    while (d.pending_next == d.pending_count) {
        if (d.ended || !next_walk_entry(*d.walk, d.entry, dir.spec)) {
            d.ended = true;
            return false;
        }
        d.pending_count = names_of(dir, *d.walk, d.entry, d.pending);
        d.pending_next = 0;
        for (std::size_t i = 0; i < d.pending_count; ++i)
            remember(dir, d.pending[i]);
    }
    name = d.pending[d.pending_next];
    return true;
}

void move_on(open_directory& d)
{
    if (d.position >= 2)
        ++d.pending_next;
    ++d.position;
}

void do_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi)
{
    node_ref n = directory_node(req, ino);
    if (n == nullptr)
        return;
    auto d = std::make_unique<open_directory>();
    d->dir = std::move(n);
    rewind(*d);
    fi->fh = open_directories.give(std::move(d));
    fi->keep_cache = 1;
    fi->cache_readdir = 1;
    if (fuse_reply_open(req, fi) != 0)
        open_directories.take_back(fi);
}

// Adds the name at d.position to buffer; false when it does not fit. With
// plus, the entry's attributes go with it (none when they cannot be read:
// the kernel then looks the name up itself).
bool add_listed(fuse_req_t req, const open_directory& d, bool plus, const shown_name& name,
                char* buffer, std::size_t room, std::size_t& need)
{
    const off_t next = d.position + 1;
    if (!plus) {
        struct stat st {};
        st.st_ino = name.inode;
        st.st_mode = name.directory ? S_IFDIR : S_IFREG;
        need = fuse_add_direntry(req, buffer, room, name.name.c_str(), &st, next);
        return need <= room;
    }
    fuse_entry_param e{};
    e.attr.st_ino = name.inode;
    e.attr.st_mode = name.directory ? S_IFDIR : S_IFREG;
    if (d.position >= 2) {
        node_ref n = cached_node(name.inode);
        if (n == nullptr)
            n = find_node(name.inode, name.spec);
        if (n != nullptr) {
            e.ino = n->inode;
            fill_stat(*n, e.attr);
            e.attr_timeout = TIMEOUT_SECONDS;
            e.entry_timeout = TIMEOUT_SECONDS;
        }
    }
    need = fuse_add_direntry_plus(req, buffer, room, name.name.c_str(), &e, next);
    return need <= room;
}

// Replies after the directory's turn has ended, as reads do.
void list_directory(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi, bool plus)
{
    std::vector<char> buffer(size);
    std::size_t used = 0;
    {
        auto& d = *handle_of<open_directory>(fi);
        const std::lock_guard<std::mutex> turn(d.turn);
        shown_name name;
        if (off != d.position) {
            rewind(d);
            while (d.position < off && peek_name(d, name))
                move_on(d);
        }
        std::size_t need = 0;
        while (peek_name(d, name) &&
               add_listed(req, d, plus, name, buffer.data() + used, size - used, need)) {
            used += need;
            move_on(d);
        }
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void do_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi)
{
    list_directory(req, size, off, fi, false);
}

void do_readdirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi)
{
    list_directory(req, size, off, fi, true);
}

void do_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi)
{
    open_directories.take_back(fi);
    fuse_reply_err(req, 0);
}

void do_statfs(fuse_req_t req, fuse_ino_t)
{
    struct statvfs st;
    fill_statvfs(st);
    fuse_reply_statfs(req, &st);
}

// An attribute's value, or its length when size is 0.
void reply_value(fuse_req_t req, const std::string& value, size_t size)
{
    if (size == 0)
        fuse_reply_xattr(req, value.size());
    else if (size < value.size())
        fuse_reply_err(req, ERANGE);
    else
        fuse_reply_buf(req, value.data(), value.size());
}

// Security labels and POSIX ACLs are not kept on the volume. EOPNOTSUPP (not
// ENODATA) says so, and programs then stop asking for each file: ls -l asks
// the first file of a mount and no other, where each ask is a round trip.
bool unsupported_namespace(const char* name)
{
    return std::strncmp(name, "security.", 9) == 0 || std::strncmp(name, "system.", 7) == 0;
}

void do_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size)
{
    if (unsupported_namespace(name))
        return fail(req, EOPNOTSUPP);
    const node_ref n = find_node(ino);
    if (n == nullptr)
        return fail(req, EIO);
    std::string value;
    if (!vms_attribute(*n, name, value))
        return fail(req, ENODATA);
    reply_value(req, value, size);
}

void do_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size)
{
    const node_ref n = find_node(ino);
    if (n == nullptr)
        return fail(req, EIO);
    reply_value(req, vms_attribute_names(*n), size);
}

void do_init(void*, fuse_conn_info* conn)
{
    conn->max_read = MAX_READ;
    // Listings always carry attributes: ls -l and cp -r then look nothing up.
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS_AUTO);
    conn->want &= ~static_cast<unsigned>(FUSE_CAP_ATOMIC_O_TRUNC);
}

// Every change is refused: the volume is read-only.
void refuse(fuse_req_t req)
{
    fail(req, EROFS);
}

fuse_lowlevel_ops make_operations()
{
    fuse_lowlevel_ops ops{};
    ops.init = do_init;
    ops.destroy = [](void*) {
        open_files.clear();
        open_directories.clear();
    };
    ops.lookup = do_lookup;
    ops.getattr = do_getattr;
    ops.open = do_open;
    ops.read = do_read;
    ops.release = do_release;
    ops.opendir = do_opendir;
    ops.readdir = do_readdir;
    ops.readdirplus = do_readdirplus;
    ops.releasedir = do_releasedir;
    ops.statfs = do_statfs;
    ops.getxattr = do_getxattr;
    ops.listxattr = do_listxattr;
    ops.setattr = [](fuse_req_t req, fuse_ino_t, struct stat*, int, fuse_file_info*) {
        refuse(req);
    };
    ops.mknod = [](fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { refuse(req); };
    ops.mkdir = [](fuse_req_t req, fuse_ino_t, const char*, mode_t) { refuse(req); };
    ops.unlink = [](fuse_req_t req, fuse_ino_t, const char*) { refuse(req); };
    ops.rmdir = [](fuse_req_t req, fuse_ino_t, const char*) { refuse(req); };
    ops.symlink = [](fuse_req_t req, const char*, fuse_ino_t, const char*) { refuse(req); };
    ops.rename = [](fuse_req_t req, fuse_ino_t, const char*, fuse_ino_t, const char*, unsigned) {
        refuse(req);
    };
    ops.link = [](fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { refuse(req); };
    ops.write = [](fuse_req_t req, fuse_ino_t, const char*, size_t, off_t, fuse_file_info*) {
        refuse(req);
    };
    ops.create = [](fuse_req_t req, fuse_ino_t, const char*, mode_t, fuse_file_info*) {
        refuse(req);
    };
    ops.setxattr = [](fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) {
        refuse(req);
    };
    ops.removexattr = [](fuse_req_t req, fuse_ino_t, const char*) { refuse(req); };
    ops.fallocate = [](fuse_req_t req, fuse_ino_t, int, off_t, off_t, fuse_file_info*) {
        refuse(req);
    };
    return ops;
}

const fuse_lowlevel_ops operation_table = make_operations();

} // namespace

const fuse_lowlevel_ops& operations()
{
    return operation_table;
}

} // namespace odsfs
