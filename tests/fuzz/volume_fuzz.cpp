// Fuzz target: the input is the image of device DKA0. Each input is mounted and
// listed, every file of its MFD copied in every mode, its directories walked two
// levels down, through the same calls a run of odscp makes for its arguments;
// then, as the companion programs use the library's handle: opened by path
// (verified and as it is), its MFD walked as entries, each file's header
// read under the entry rules, its attributes formatted, its contents read in
// every mode and converted in every format, the whole tree walked; and as
// odstar does: opened by path, walked whole and listed long and as JSON,
// through a pattern, and under the protection rule as -d walks it; and as a
// rescue does: copies of the home block and index header, the lost-file scan
// listed and read with --keep-partial, and the health report.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "harness/child.hpp"
#include "ods2/attributes.hpp"
#include "ods2/directory.hpp"
#include "ods2/file_header.hpp"
#include "ods2/layout.hpp"
#include "ods2/tree.hpp"
#include "ods2/volume.hpp"
#include "odscp/cli.hpp"
#include "odscp/copy.hpp"
#include "odscp/directory.hpp"
#include "odscp/filespec.hpp"
#include "odscp/records.hpp"
#include "odscp/report.hpp"
#include "odscp/resolve.hpp"
#include "odscp/volume.hpp"
#include "odscp/walk.hpp"
#include "odstar/check.hpp"
#include "odstar/list.hpp"
#include "odstar/messages.hpp"
#include "odstar/options.hpp"
#include "odstar/pattern.hpp"
#include "records/content.hpp"
#include "records/convert.hpp"
#include "sources/volume_source.hpp"

// Last: it defines a BLOCK_SIZE macro of its own.
#include <sys/mount.h>
#undef BLOCK_SIZE

namespace {

using ods2::file_attributes;
using ods2::format_protection;
using ods2::format_record_format;
using ods2::format_time;
using ods2::format_uic;
using ods2::PROTECTION_TEXT;
using ods2::read_file_attributes;
using ods2::RECFMT_STREAM_CR;
using ods2::RECORD_FORMAT_TEXT;
using ods2::TIME_TEXT;
using ods2::UIC_TEXT;
using ods2::vms_time;

constexpr std::size_t MAX_NAMES = 16;            // names taken from one directory
constexpr std::size_t MAX_NESTED_COPIES = 4;     // files copied from each directory below the MFD
constexpr uid_t CALLER_ID = 1;                   // real uid and gid of the run
constexpr const char* SCRATCH_SIZE = "size=16m"; // host copies past this hit a full disk
constexpr std::size_t MAX_LIBRARY_FILES = 16;    // MFD entries exported as the companions do
constexpr std::size_t MAX_CONVERTED = 64 * 1024; // bytes of a file run through every format

char scratch_root[] = "/tmp/odscp-volume-fuzz-XXXXXX";
std::string image_path;
std::string work_path;
int image_fd = -1;
int home_dir_fd = -1;   // the fuzzer's own working directory, restored after each input
bool host_root = false; // started as root, not inside a user namespace

// The argument being processed, as main would hand it over.
char argument[1024];
char* argument_slot[] = {argument, nullptr};

[[noreturn]] void die(const char* what)
{
    std::fprintf(stderr, "volume_fuzz: %s: %s\n", what, std::strerror(errno));
    std::abort();
}

// A private mount namespace whose /dev holds the host's null, zero and full and vmsDKA0, a
// link to the image: as root directly, otherwise inside a user namespace that maps the
// caller's ids to root.
void enter_private_namespace()
{
    host_root = ::geteuid() == 0 && ::getuid() == 0;
    harness::namespace_plan plan;
    plan.mode = host_root ? harness::isolation::mount_ns : harness::isolation::user_ns;
    plan.uid_map = "0 " + std::to_string(::geteuid()) + " 1";
    plan.gid_map = "0 " + std::to_string(::getegid()) + " 1";
    plan.link_paths = {"/dev/vmsDKA0"};
    plan.link_targets = {image_path};
    harness::setup_failure failure;
    if (!harness::enter_private_namespace(plan, failure)) {
        errno = failure.error;
        die(failure.step);
    }
}

// The scratch directory's name, fixed before the namespace so that /dev can link to its image.
void name_scratch()
{
    if (::mkdtemp(scratch_root) == nullptr)
        die("mkdtemp");
    image_path = std::string(scratch_root) + "/image";
    work_path = std::string(scratch_root) + "/work";
}

// A tmpfs on the scratch directory, visible only in this namespace, holding the image and
// the work directory.
void make_scratch()
{
    if (::mount("tmpfs", scratch_root, "tmpfs", MS_NOSUID | MS_NODEV, SCRATCH_SIZE) != 0)
        die("mounting the scratch directory");
    if (::mkdir(work_path.c_str(), 0755) != 0)
        die("mkdir work");
    image_fd = ::open(image_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (image_fd < 0)
        die("image");
    home_dir_fd = ::open(".", O_RDONLY | O_DIRECTORY);
    if (home_dir_fd < 0)
        die("working directory");
}

// Started as root, the process goes on as a set-id installation run by user 1
// of group 1 would: real ids 1, effective ids root. The protection rule then
// applies, and host files are opened with the caller's ids.
void act_as_set_id_caller()
{
    if (!host_root)
        return; // a user namespace maps no other ids
    if (::chmod(work_path.c_str(), 0777) != 0)
        die("chmod work");
    if (::setresgid(CALLER_ID, 0, 0) != 0 || ::setresuid(CALLER_ID, 0, 0) != 0)
        die("setting the caller's ids");
}

void redirect_stdout_to_null()
{
    const int fd = ::open("/dev/null", O_WRONLY);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0)
        die("redirecting standard output");
    ::close(fd);
    prepare_standard_output();
}

void write_image(const std::uint8_t* data, std::size_t size)
{
    if (::ftruncate(image_fd, 0) != 0)
        die("truncating the image");
    if (size > 0 && ::pwrite(image_fd, data, size, 0) != static_cast<ssize_t>(size))
        die("writing the image");
}

// odscp opens the image read-only; any change to it is a fault.
void check_image_unchanged(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> now(size + 1);
    const ssize_t got = ::pread(image_fd, now.data(), now.size(), 0);
    if (got != static_cast<ssize_t>(size) ||
        (size > 0 && std::memcmp(now.data(), data, size) != 0)) {
        std::fprintf(stderr, "volume_fuzz: the image was changed\n");
        std::abort();
    }
}

// Removes the host files the copies left in the work directory.
void empty_work_directory()
{
    DIR* d = ::opendir(work_path.c_str());
    if (d == nullptr)
        die("opendir work");
    while (const dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
}

// Every process-wide state a run starts from.
void reset_state()
{
    volume.handle.close();
    volume.fd = -1;
    options = {};
    current_dir = {};
    dir_resolved = false;
    filespec = {};
    filespec_count = 0;
    target_header = {};
    record_decoder = {};
    dir_scan = {};
    output_stream = nullptr;
    current_arg = nullptr;
}

void set_argument(const std::string& text)
{
    const std::size_t n = std::min(text.size(), sizeof argument - 1);
    std::memcpy(argument, text.data(), n);
    argument[n] = '\0';
    current_arg = argument_slot;
}

// One command-line argument, handled as main handles it.
void run_argument(const std::string& text)
{
    set_argument(text);
    if (argument[0] == '-')
        parse_options();
    else
        process_filespec();
}

// NAME.TYPE of the first records of dir, as stored.
std::vector<std::string> record_names(const file_header& dir)
{
    std::vector<std::string> names;
    for (auto r = next_record(dir, true); r && names.size() < MAX_NAMES;
         r = next_record(dir, false)) {
        names.emplace_back(ods2::record_name(dir_scan, *r));
    }
    return names;
}

bool is_directory_name(const std::string& name)
{
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".DIR") == 0;
}

// Copies one file in every mode, to standard output and, when set, to a host file.
void copy_in_every_mode(const std::string& spec, bool host_file_too)
{
    static const char* const modes[] = {"-t", "-T", "-i", "-I", "-b"};
    for (const char* where : {"-s", "-f"}) {
        if (where[1] == 'f' && !host_file_too)
            break;
        run_argument(where);
        for (const char* mode : modes) {
            run_argument(mode);
            run_argument(spec);
        }
    }
    options = {}; // -T counts up: every file starts from plain options
}

std::string without_dir_type(const std::string& name)
{
    return name.substr(0, name.size() - 4);
}

// Lists [D]; when that made D the current directory, lists each directory
// [D.S] in it and copies its first files, naming no device, to standard output.
void explore_directory(const std::string& d)
{
    const file_header before = current_dir;
    run_argument("-l");
    run_argument("[" + d + "]");
    if (!dir_resolved || before.bytes == current_dir.bytes)
        return;
    const std::vector<std::string> names = record_names(current_dir);
    for (const std::string& name : names) {
        if (is_directory_name(name)) {
            run_argument("-l");
            run_argument("[" + d + "." + without_dir_type(name) + "]");
        }
    }
    std::size_t copies = 0;
    for (const std::string& name : names) {
        if (is_directory_name(name))
            continue;
        if (copies++ == MAX_NESTED_COPIES)
            break;
        options = {};
        copy_in_every_mode("[" + d + "]" + name, false);
    }
}

void run_script()
{
    run_argument("-l");
    run_argument("DKA0:");
    run_argument("DKA0:[000000]");
    if (volume.fd < 0)
        return;
    const std::vector<std::string> names = record_names(volume.handle.mfd_header());
    for (const std::string& name : names) {
        options = {};
        copy_in_every_mode("DKA0:" + name, true);
    }
    for (const std::string& name : names) {
        if (is_directory_name(name))
            explore_directory(without_dir_type(name));
    }
}

// Converts bytes as a file of every record format and attribute set would be,
// fed in uneven pieces into a small output.
void convert_in_every_format(const file_attributes& read, const std::vector<std::uint8_t>& bytes)
{
    using namespace records;
    std::uint8_t out[7];
    for (std::uint8_t format = 0; format <= RECFMT_STREAM_CR + 1; ++format) {
        for (const int attributes : {0, 1, 2, 4, 5, 8, 10, 15}) {
            file_attributes a = read;
            a.record_format = format;
            a.record_attributes = static_cast<std::uint8_t>(attributes);
            a.organization = 0;
            record_converter c;
            start_conversion(c, a, CONVERT_AUTO);
            static_cast<void>(converts_to_text(a));
            std::size_t at = 0;
            for (std::size_t piece = 1; at < bytes.size(); piece = piece % 13 + 1) {
                std::size_t consumed = 0;
                const std::size_t n = std::min(piece, bytes.size() - at);
                static_cast<void>(
                    convert_bytes(c, bytes.data() + at, n, consumed, out, sizeof out));
                at += consumed;
            }
            while (finish_conversion(c, out, sizeof out) == sizeof out) {
            }
        }
    }
}

// Up to MAX_CONVERTED bytes of the file's contents in mode.
std::vector<std::uint8_t> read_contents(const ods2::volume& v, const file_header& h,
                                        const file_attributes& a, records::content_mode mode)
{
    static records::content_reader in(8);
    in.start(v, h, a, mode);
    std::vector<std::uint8_t> bytes(MAX_CONVERTED);
    std::size_t held = 0;
    for (std::size_t piece = 1; held < bytes.size(); piece = piece * 3 % 1021 + 1) {
        std::size_t got = 0;
        const records::read_error e =
            in.read(bytes.data() + held, std::min(piece, bytes.size() - held), got);
        held += got;
        if (e || got == 0)
            break;
    }
    bytes.resize(held);
    return bytes;
}

// One file as a companion reads it: attributes, their text forms, its
// contents in every mode, converted in every format.
void read_like_a_companion(const ods2::volume& v, const file_header& h)
{
    file_attributes a;
    read_file_attributes(h, a);
    char protection_text[PROTECTION_TEXT];
    char uic_text[UIC_TEXT];
    char format_text[RECORD_FORMAT_TEXT];
    char time_text[TIME_TEXT];
    format_protection(a.protection, protection_text);
    format_uic(a.owner, uic_text);
    format_record_format(a, format_text);
    for (const vms_time* t : {&a.created, &a.revised, &a.expires, &a.backup})
        format_time(*t, time_text);
    static_cast<void>(read_contents(v, h, a, records::content_mode::text));
    static_cast<void>(read_contents(v, h, a, records::content_mode::blocks));
    convert_in_every_format(a, read_contents(v, h, a, records::content_mode::bytes));
}

// The whole tree as the library walks it, each problem worded.
void walk_tree(const ods2::volume& v)
{
    ods2::tree_walk walk(v);
    ods2::walk_event e;
    while (walk.next(e)) {
        if (e.what == ods2::walk_event::kind::problem)
            static_cast<void>(ods2::describe(e.failure));
    }
}

// The volume as the companion programs use its handle: opened by path,
// verified and as it is, the MFD walked as entries with a scan state of its
// own, each file read, the tree walked.
void run_library()
{
    static ods2::volume v;
    for (const bool verify : {true, false}) {
        if (ods2::volume::open(image_path.c_str(), {.read_boot_block = true, .verify = verify}, v))
            static_cast<void>(0);
    }
    if (!v.is_open())
        return;
    static ods2::dir_scan_state scan;
    ods2::dir_entry_cursor at;
    ods2::dir_entry e;
    std::size_t files = 0;
    static file_header h;
    file_attributes a;
    while (files < MAX_LIBRARY_FILES && next_dir_entry(scan, v, v.mfd_header(), at, e)) {
        ++files;
        h = {};
        if (!ods2::read_entry_header(v, e, h, a))
            read_like_a_companion(v, h);
    }
    walk_tree(v);
    v.close();
}

// One listing of the volume, as odstar -t with these options and pattern
// (none when empty) makes it.
void list_like_odstar(const ods2::volume& v, const odstar::run_options& opts,
                      const char* pattern_text)
{
    odstar::selection chosen;
    chosen.every_version_by_default = true;
    odstar::pattern p;
    if (pattern_text[0] != '\0' && odstar::parse_pattern(pattern_text, p).empty())
        chosen.patterns.push_back(p);
    odstar::messages said;
    sources::volume_source files(v, opts.lost);
    static_cast<void>(odstar::list_volume(files, opts, chosen, said));
}

// Every file the walk and the lost-file scan give, read as --keep-partial
// reads it (the first MAX_CONVERTED bytes), and the health report.
void rescue_like_odstar(const ods2::volume& v)
{
    odstar::messages said;
    odstar::tell_volume_state(v, image_path, said);
    sources::volume_source files(v, true);
    records::content_reader reader;
    reader.keep_partial(true);
    std::vector<std::uint8_t> buffer(MAX_CONVERTED);
    sources::event e;
    std::size_t read = 0;
    while (files.next(e) && read < MAX_LIBRARY_FILES) {
        if (e.what != sources::event::kind::entry || e.is_directory)
            continue;
        ++read;
        files.open_contents(reader, records::content_mode::bytes);
        std::size_t got = 0;
        static_cast<void>(reader.read(buffer.data(), buffer.size(), got));
    }
    static_cast<void>(odstar::check_volume(v, image_path, said));
}

// The volume as odstar reads it: opened by path, verified, with LBN 0
// readable, then walked whole three times: listed long, as JSON through a
// subtree pattern, and under the protection rule (-d).
void run_odstar()
{
    ods2::volume v;
    if (ods2::volume::open(image_path.c_str(), {.read_boot_block = true, .verify = true}, v))
        return;
    odstar::run_options opts;
    opts.what = odstar::action::list;
    opts.image = image_path;
    opts.verbose = true;
    list_like_odstar(v, opts, "");
    opts.json = true;
    list_like_odstar(v, opts, "[*...]%*.*;*");
    opts.image.clear();
    opts.device = "DKA0";
    list_like_odstar(v, opts, "");
    // as a rescue opens it: copies of damaged structures, lost files, --check
    ods2::volume rescued;
    const ods2::volume_options copies{.read_boot_block = true, .verify = true, .use_copies = true};
    if (ods2::volume::open(image_path.c_str(), copies, rescued))
        return;
    opts.json = false;
    opts.lost = true;
    list_like_odstar(rescued, opts, "");
    rescue_like_odstar(rescued);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    name_scratch();
    enter_private_namespace();
    make_scratch();
    redirect_stdout_to_null();
    act_as_set_id_caller();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    write_image(data, size);
    reset_state();
    if (::chdir(work_path.c_str()) != 0)
        die("chdir work");
    run_script();
    reset_state();
    run_library();
    reset_state();
    run_odstar();
    reset_state();
    if (::fchdir(home_dir_fd) != 0)
        die("fchdir");
    check_image_unchanged(data, size);
    empty_work_directory();
    return 0;
}
