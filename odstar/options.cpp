// Parsing odstar's options with getopt_long, and its usage text.
#include "odstar/options.hpp"

#include <cstdio>
#include <cstring>

#include <getopt.h>

namespace odstar {

namespace {

constexpr int OPT_JSON = 256;
constexpr int OPT_LOWER = 257;
constexpr int OPT_ALL_VERSIONS = 258;
constexpr int OPT_CONVERT = 259;
constexpr int OPT_RAW = 260;
constexpr int OPT_BLOCKS = 261;
constexpr int OPT_SAVESET = 264;
constexpr int OPT_TEXT = 265;
constexpr int OPT_NO_XATTRS = 266;
constexpr int OPT_SYSTEM_FILES = 267;
constexpr int OPT_VMS_TIMEZONE = 268;
constexpr int OPT_KEEP_PARTIAL = 269;
constexpr int OPT_LOST = 270;
constexpr int OPT_CHECK = 271;

const option LONG_OPTIONS[] = {
    {"list", no_argument, nullptr, 't'},
    {"extract", no_argument, nullptr, 'x'},
    {"verbose", no_argument, nullptr, 'v'},
    {"file", required_argument, nullptr, 'f'},
    {"device", required_argument, nullptr, 'd'},
    {"directory", required_argument, nullptr, 'C'},
    {"keep-old-files", no_argument, nullptr, 'k'},
    {"json", no_argument, nullptr, OPT_JSON},
    {"lower", no_argument, nullptr, OPT_LOWER},
    {"all-versions", no_argument, nullptr, OPT_ALL_VERSIONS},
    {"convert", required_argument, nullptr, OPT_CONVERT},
    {"raw", no_argument, nullptr, OPT_RAW},
    {"blocks", no_argument, nullptr, OPT_BLOCKS},
    {"text", no_argument, nullptr, OPT_TEXT},
    {"no-xattrs", no_argument, nullptr, OPT_NO_XATTRS},
    {"preserve-permissions", no_argument, nullptr, 'p'},
    {"system-files", no_argument, nullptr, OPT_SYSTEM_FILES},
    {"vms-timezone", required_argument, nullptr, OPT_VMS_TIMEZONE},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"saveset", required_argument, nullptr, OPT_SAVESET},
    {"keep-partial", no_argument, nullptr, OPT_KEEP_PARTIAL},
    {"lost", no_argument, nullptr, OPT_LOST},
    {"check", no_argument, nullptr, OPT_CHECK},
    {nullptr, 0, nullptr, 0},
};

const char USAGE[] = "usage: odstar -t [-v] [--json] (-f IMAGE | -d NAME) [PATTERN...]\n"
                     "       odstar -x [-vkp] (-f IMAGE | -d NAME) [-C DIR] [PATTERN...]\n"
                     "       odstar --check (-f IMAGE | -d NAME)\n";

const char HELP[] =
    "\n"
    "Lists or extracts the files of a Files-11 ODS-2 (VMS) volume, every directory\n"
    "from the MFD down. PATTERN is a VMS file specification, case-insensitive:\n"
    "[DIR.SUB]NAME.TYPE;VERSION, with % for one character and * for any, [...] or\n"
    "[DIR...] for a whole subtree; no version means the newest, ;* every version.\n"
    "\n"
    "  -t, --list             list the files, one [DIR]NAME.TYPE;VERSION a line\n"
    "  -x, --extract          extract the files into host directories\n"
    "      --check            read the whole volume and report what is damaged\n"
    "  -v, --verbose          -t: long format; -x: name each file as it is done\n"
    "  -f, --file IMAGE       the volume (an image file or a device), or a BACKUP\n"
    "                         saveset or tape image holding savesets; - reads a\n"
    "                         saveset from standard input\n"
    "  -d, --device NAME      the volume /dev/vmsNAME, under the VMS protection\n"
    "  -C, --directory DIR    extract below DIR (default: the working directory)\n"
    "      --json             -t: one JSON object a file, every attribute\n"
    "      --lower            -x: host names in lower case\n"
    "      --all-versions     every version, extracted as NAME.TYPE;N\n"
    "      --saveset NAME     a tape image's saveset of this name alone\n"
    "      --convert=auto     text for text, the exact bytes for everything else\n"
    "                         (default): a record file whose data hold no NUL byte\n"
    "                         becomes lines, any other file is written as stored\n"
    "      --text             contents converted by record format, always\n"
    "      --raw              contents as the bytes to the end of file, always\n"
    "      --blocks           contents as every allocated block\n"
    "  -p, --preserve-permissions\n"
    "                         -x: modes from the VMS protection's read bits, with\n"
    "                         write for the owner, instead of the umask's\n"
    "      --no-xattrs        -x: no user.vms.* extended attributes\n"
    "      --system-files     -x: the volume's own files too (INDEXF.SYS...)\n"
    "      --vms-timezone=ZONE  the zone the VMS clock kept (default UTC), e.g.\n"
    "                         Europe/Berlin: dates shown and set as its instants\n"
    "  -k, --keep-old-files   keep host files that exist, reporting each\n"
    "      --keep-partial     -x: keep a file that met unreadable blocks, zeros in\n"
    "                         their place, each range reported\n"
    "      --lost             -t, -x: files no directory reaches, in [SYSLOST]\n"
    "  -h, --help             print this help\n"
    "  -V, --version          print the version\n"
    "\n"
    "Exit status: 0 all done, 1 some files failed, 2 wrong usage or an unreadable volume.\n";

// Applies one option; empty, or what was wrong.
std::string take_option(int letter, run_options& opts)
{
    switch (letter) {
    case 't':
    case 'x':
    case OPT_CHECK: {
        const action wanted = letter == 't'   ? action::list
                              : letter == 'x' ? action::extract
                                              : action::check;
        if (opts.what != action::none && opts.what != wanted)
            return wanted == action::check || opts.what == action::check
                       ? "--check excludes -t and -x"
                       : "-t and -x exclude each other";
        opts.what = wanted;
        return {};
    }
    case 'v':
        opts.verbose = true;
        return {};
    case 'f':
        opts.image = optarg;
        return {};
    case 'd':
        opts.device = optarg;
        return {};
    case 'C':
        opts.output_dir = optarg;
        return {};
    case 'k':
        opts.keep_old = true;
        return {};
    case OPT_JSON:
        opts.json = true;
        return {};
    case OPT_LOWER:
        opts.lower = true;
        return {};
    case OPT_ALL_VERSIONS:
        opts.all_versions = true;
        return {};
    case OPT_CONVERT:
        if (std::strcmp(optarg, "auto") != 0)
            return std::string("--convert takes only auto, not '") + optarg + "'";
        opts.mode = content::automatic;
        return {};
    case OPT_TEXT:
        opts.mode = content::text;
        return {};
    case OPT_NO_XATTRS:
        opts.xattrs = false;
        return {};
    case 'p':
        opts.permissions = true;
        return {};
    case OPT_SYSTEM_FILES:
        opts.system_files = true;
        return {};
    case OPT_VMS_TIMEZONE:
        opts.vms_timezone = optarg;
        return {};
    case OPT_RAW:
        opts.mode = content::raw;
        return {};
    case OPT_BLOCKS:
        opts.mode = content::blocks;
        return {};
    case 'h':
        opts.help = true;
        return {};
    case 'V':
        opts.version = true;
        return {};
    case OPT_SAVESET:
        opts.saveset = optarg;
        return {};
    case OPT_KEEP_PARTIAL:
        opts.keep_partial = true;
        return {};
    case OPT_LOST:
        opts.lost = true;
        return {};
    default:
        return "unknown option or missing argument";
    }
}

// The combinations that make no sense; empty when the options agree.
std::string check_combination(const run_options& opts)
{
    if (opts.what == action::none)
        return "one of -t and -x is needed";
    if (opts.image.empty() == opts.device.empty())
        return "one of -f IMAGE and -d NAME is needed";
    if (opts.json && opts.what != action::list)
        return "--json goes with -t";
    if (opts.keep_partial && opts.what != action::extract)
        return "--keep-partial goes with -x";
    if (opts.lost && opts.what == action::check)
        return "--lost goes with -t or -x (--check reports lost files itself)";
    if (opts.what == action::check && !opts.patterns.empty())
        return "--check takes no patterns";
    return {};
}

} // namespace

std::string parse_command_line(int argc, char** argv, run_options& opts)
{
    opterr = 0;
    int letter = 0;
    while ((letter = getopt_long(argc, argv, "txvf:d:C:kphV", LONG_OPTIONS, nullptr)) != -1) {
        if (letter == '?' || letter == ':') {
            const char* arg = optind > 0 && optind <= argc ? argv[optind - 1] : "";
            return std::string("unknown option or missing argument: ") + arg;
        }
        std::string problem = take_option(letter, opts);
        if (!problem.empty())
            return problem;
    }
    for (int i = optind; i < argc; ++i)
        opts.patterns.emplace_back(argv[i]);
    if (opts.help || opts.version)
        return {};
    return check_combination(opts);
}

void print_usage(bool full)
{
    std::fputs(USAGE, full ? stdout : stderr);
    if (full)
        std::fputs(HELP, stdout);
}

} // namespace odstar
