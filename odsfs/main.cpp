// odsfs: mounts an ODS-2 volume image, a BACKUP saveset or a tape image of
// savesets read-only as a directory tree through FUSE. The image is checked
// (a saveset indexed) before anything is mounted; the file system then
// serves requests on several threads until it is unmounted.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fuse_lowlevel.h>
#include <fuse_opt.h>

#include "host/names.hpp"
#include "odsfs/content.hpp"
#include "odsfs/image.hpp"
#include "odsfs/log.hpp"
#include "odsfs/nodes.hpp"
#include "odsfs/ops.hpp"

namespace {

constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;
constexpr unsigned NO_ID = ~0u;

const char USAGE[] = "usage: odsfs IMAGE MOUNTPOINT [-o OPTIONS]\n";

const char HELP[] = "\n"
                    "Mounts IMAGE read-only at MOUNTPOINT: an ODS-2 volume image or device, a\n"
                    "BACKUP saveset or a tape image holding savesets. Unmount with\n"
                    "fusermount3 -u MOUNTPOINT.\n"
                    "\n"
                    "odsfs options:\n"
                    "    -o versions            show every version as NAME.TYPE;N as well\n"
                    "    -o lower               show names in lower case\n"
                    "    -o text                show every record file as text, by record format\n"
                    "    -o raw                 show every file as its bytes (by default text\n"
                    "                           files, whose records give lines and whose data\n"
                    "                           hold no NUL, show as text)\n"
                    "    -o vms_timezone=ZONE   the zone the VMS clock kept (default UTC)\n"
                    "    -o lost                a volume's lost files in the directory SYSLOST\n"
                    "    -o saveset=NAME        a tape image's saveset of this name alone\n"
                    "    -o uid=N               owner of every file (default: the caller)\n"
                    "    -o gid=N               group of every file (default: the caller's)\n"
                    "    -o fsname=NAME         the name the mount table shows (default: the\n"
                    "                           image's absolute path)\n"
                    "    -o subtype=NAME        the type shown as fuse.NAME (default: odsfs)\n"
                    "    -o allow_other         let every user in, as the files' modes allow\n"
                    "                           (sets default_permissions)\n"
                    "\n";

struct command_line {
    char* image = nullptr;
    char* mountpoint = nullptr;
    char* fsname = nullptr;
    char* subtype = nullptr;
    char* zone = nullptr;
    char* saveset = nullptr;
    int versions = 0;
    int lower = 0;
    int text = 0;
    int raw = 0;
    int lost = 0;
    int allow_other = 0;
    int operands = 0;
    unsigned uid = NO_ID;
    unsigned gid = NO_ID;
};

enum option_key { KEY_ALLOW_OTHER = 1 };

#define ODSFS_OPTION(t, field, value)                                                              \
    {                                                                                              \
        t, offsetof(command_line, field), value                                                    \
    }
const fuse_opt ODSFS_OPTIONS[] = {
    ODSFS_OPTION("versions", versions, 1),
    ODSFS_OPTION("lower", lower, 1),
    ODSFS_OPTION("text", text, 1),
    ODSFS_OPTION("raw", raw, 1),
    ODSFS_OPTION("lost", lost, 1),
    ODSFS_OPTION("vms_timezone=%s", zone, 0),
    ODSFS_OPTION("saveset=%s", saveset, 0),
    ODSFS_OPTION("uid=%u", uid, 0),
    ODSFS_OPTION("gid=%u", gid, 0),
    ODSFS_OPTION("fsname=%s", fsname, 0),
    ODSFS_OPTION("subtype=%s", subtype, 0),
    // FUSE_OPT_KEY spelt out: its -1U, widened to the offset's unsigned long,
    // is what libfuse compares a key's offset with
    {"allow_other", static_cast<unsigned long>(-1U), KEY_ALLOW_OTHER},
    FUSE_OPT_END,
};
#undef ODSFS_OPTION

// The first operand is the image, the second the mount point; allow_other is
// noted and goes on to libfuse.
int take_operand(void* data, const char* arg, int key, fuse_args*)
{
    auto& cmd = *static_cast<command_line*>(data);
    if (key == KEY_ALLOW_OTHER) {
        cmd.allow_other = 1;
        return 1;
    }
    if (key != FUSE_OPT_KEY_NONOPT)
        return 1;
    ++cmd.operands;
    if (cmd.image == nullptr)
        cmd.image = strdup(arg);
    else if (cmd.mountpoint == nullptr)
        cmd.mountpoint = strdup(arg);
    return 0;
}

// "NAME=VALUE" with VALUE's commas and backslashes escaped, for -o.
bool add_escaped(std::string& options, const char* name, const char* value)
{
    char* escaped = nullptr;
    if (fuse_opt_add_opt_escaped(&escaped, value) != 0)
        return false;
    options += std::string(",") + name + "=" + escaped;
    std::free(escaped);
    return true;
}

// The image's absolute path, for the mount table; as given when it has none.
std::string absolute_path(const char* path)
{
    char resolved[PATH_MAX];
    return ::realpath(path, resolved) != nullptr ? resolved : path;
}

// The mount options odsfs always sets: read-only, named after the image
// unless the command line names it, and, when every user may come in, the
// files' modes enforced by the kernel.
bool add_mount_options(fuse_args& args, const command_line& cmd)
{
    std::string options = "ro,max_read=" + std::to_string(odsfs::MAX_READ);
    if (cmd.allow_other)
        options += ",default_permissions";
    const std::string image = absolute_path(cmd.image);
    if (!add_escaped(options, "fsname", cmd.fsname != nullptr ? cmd.fsname : image.c_str()) ||
        !add_escaped(options, "subtype", cmd.subtype != nullptr ? cmd.subtype : "odsfs"))
        return false;
    return fuse_opt_add_arg(&args, "-o") == 0 && fuse_opt_add_arg(&args, options.c_str()) == 0;
}

// The mount point's absolute path into opts when it is a directory; else
// false after one line saying why.
bool take_mountpoint(const char* path, fuse_cmdline_opts& opts)
{
    struct stat st {};
    char resolved[PATH_MAX];
    const char* problem = nullptr;
    if (::stat(path, &st) != 0 || ::realpath(path, resolved) == nullptr)
        problem = std::strerror(errno);
    else if (!S_ISDIR(st.st_mode))
        problem = "not a directory";
    if (problem != nullptr) {
        std::fprintf(stderr, "odsfs: %s: %s\n", host::terminal_text(path).c_str(), problem);
        return false;
    }
    opts.mountpoint = strdup(resolved);
    return opts.mountpoint != nullptr;
}

// After a failed mount: what to do when /dev/fuse is closed to the caller.
void explain_mount_failure()
{
    if (::access("/dev/fuse", R_OK | W_OK) == 0 || errno != EACCES)
        return;
    std::fputs("odsfs: /dev/fuse is not open to you: mounting needs read and write access to it "
               "(membership of the group that owns it, often 'fuse'; see ls -l /dev/fuse), or "
               "fusermount3 installed set-user-id root\n",
               stderr);
}

// The zone of the VMS clock into the settings; false after one line saying
// why it cannot be loaded.
bool take_zone(const command_line& cmd)
{
    if (cmd.zone == nullptr)
        return true;
    const std::string why = odsfs::settings.zone.load(cmd.zone);
    if (!why.empty())
        std::fprintf(stderr, "odsfs: -o vms_timezone=%s: %s\n",
                     host::terminal_text(cmd.zone).c_str(), host::terminal_text(why).c_str());
    return why.empty();
}

void take_settings(const command_line& cmd)
{
    odsfs::settings.versions = cmd.versions != 0;
    odsfs::settings.lower = cmd.lower != 0;
    odsfs::settings.contents = cmd.text != 0  ? odsfs::contents_rule::text
                               : cmd.raw != 0 ? odsfs::contents_rule::raw
                                              : odsfs::contents_rule::by_rule;
    odsfs::settings.uid = cmd.uid == NO_ID ? ::getuid() : static_cast<uid_t>(cmd.uid);
    odsfs::settings.gid = cmd.gid == NO_ID ? ::getgid() : static_cast<gid_t>(cmd.gid);
    ::clock_gettime(CLOCK_REALTIME, &odsfs::settings.mount_time);
}

// Threads that serve requests at most, unless -o max_threads= says otherwise.
// Two keep a slow request (a large directory, a damaged block) from holding
// up the others; more cost more than they give: each request then tends to
// wake a thread other than the one that served the last, and cp -r of
// 20,000 files takes twice as long with ten as with two.
constexpr unsigned DEFAULT_THREADS = 2;

// Whether the command line sets max_threads itself.
bool sets_max_threads(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strstr(argv[i], "max_threads=") != nullptr)
            return true;
    return false;
}

// Serves requests until the mount ends: on several threads, unless -s asked
// for one.
int loop(fuse_session* se, const fuse_cmdline_opts& opts, unsigned threads)
{
    if (opts.singlethread)
        return fuse_session_loop(se);
    fuse_loop_config* config = fuse_loop_cfg_create();
    if (config == nullptr)
        return fuse_session_loop(se);
    fuse_loop_cfg_set_clone_fd(config, static_cast<unsigned>(opts.clone_fd));
    fuse_loop_cfg_set_max_threads(config, threads);
    const int result = fuse_session_loop_mt(se, config);
    fuse_loop_cfg_destroy(config);
    return result;
}

// Whether the loop ended as a mount ends: unmounted, or its connection
// aborted by the kernel (as a lazy unmount with files still open can end).
bool ended_well(int loop_result)
{
    return loop_result == 0 || loop_result == -ECONNABORTED;
}

// Mounts at mountpoint and serves requests until unmounted; the exit status.
int serve(fuse_args& args, const fuse_cmdline_opts& opts, unsigned threads)
{
    const fuse_lowlevel_ops& ops = odsfs::operations();
    fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
    if (se == nullptr) { // libfuse has said which option it refused
        std::fputs(USAGE, stderr);
        return EXIT_USAGE;
    }
    int status = EXIT_REFUSED;
    if (fuse_set_signal_handlers(se) == 0) {
        if (fuse_session_mount(se, opts.mountpoint) == 0) {
            if (fuse_daemonize(opts.foreground) == 0 &&
                (opts.foreground || odsfs::send_reports_to_syslog()))
                status = ended_well(loop(se, opts, threads)) ? 0 : EXIT_REFUSED;
            fuse_session_unmount(se);
        } else {
            explain_mount_failure();
        }
        fuse_remove_signal_handlers(se);
    }
    fuse_session_destroy(se);
    return status;
}

int usage_error(const char* message)
{
    std::fprintf(stderr, "odsfs: %s\n%s", message, USAGE);
    return EXIT_USAGE;
}

// Whether the run is set-user-id or set-group-id: odsfs refuses it, since a
// user could then mount and read an image that only root may read.
bool runs_set_id()
{
    return ::getuid() != ::geteuid() || ::getgid() != ::getegid();
}

void free_command_line(const command_line& cmd)
{
    for (char* text : {cmd.image, cmd.mountpoint, cmd.fsname, cmd.subtype, cmd.zone, cmd.saveset})
        std::free(text);
}

// Opens the image and serves it at the mount point; the exit status.
int mount_image(fuse_args& args, fuse_cmdline_opts& opts, const command_line& cmd, bool own_threads)
{
    take_settings(cmd);
    if (!take_mountpoint(cmd.mountpoint, opts))
        return EXIT_REFUSED;
    const odsfs::image_request request{cmd.image, cmd.saveset, cmd.lost != 0};
    if (const int refused = odsfs::open_image(request); refused != 0)
        return refused;
    if (!add_mount_options(args, cmd))
        return EXIT_USAGE;
    odsfs::measure_space();
    return serve(args, opts, own_threads ? opts.max_threads : DEFAULT_THREADS);
}

} // namespace

int main(int argc, char** argv)
{
    if (runs_set_id()) {
        std::fputs("odsfs: refusing to run set-user-id or set-group-id (real and effective ids "
                   "differ)\n",
                   stderr);
        return EXIT_USAGE;
    }
    fuse_args args = FUSE_ARGS_INIT(argc, argv);
    command_line cmd;
    fuse_cmdline_opts opts{};
    int status = 0;
    if (fuse_opt_parse(&args, &cmd, ODSFS_OPTIONS, take_operand) != 0 ||
        fuse_parse_cmdline(&args, &opts) != 0) {
        std::fputs(USAGE, stderr);
        status = EXIT_USAGE;
    } else if (opts.show_help) {
        std::printf("%s%s", USAGE, HELP);
        fuse_cmdline_help();
        fuse_lowlevel_help();
    } else if (opts.show_version) {
        std::printf("odsfs version %s\n", ODSFS_VERSION);
        std::fflush(stdout);
        fuse_lowlevel_version();
    } else if (cmd.image == nullptr || cmd.mountpoint == nullptr) {
        status = usage_error(cmd.image == nullptr ? "no image given" : "no mount point given");
    } else if (cmd.operands > 2) {
        status = usage_error("one image and one mount point are wanted");
    } else if (cmd.text != 0 && cmd.raw != 0) {
        status = usage_error("-o text and -o raw cannot go together");
    } else if (!take_zone(cmd)) {
        status = EXIT_REFUSED;
    } else {
        status = mount_image(args, opts, cmd, sets_max_threads(argc, argv));
    }
    std::free(opts.mountpoint);
    free_command_line(cmd);
    fuse_opt_free_args(&args);
    return status;
}
