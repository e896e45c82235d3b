// Parsing odstar's options with getopt_long, and its usage text.
#include "odstar/options.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <getopt.h>

#include "host/names.hpp"

namespace odstar {

namespace {

// Values for the long options with no short letter. They start at 256, above any char value
// getopt_long returns for a short letter, so take_option's switch can tell the two kinds apart.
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
constexpr int OPT_EXCLUDE = 272;

// A leading ':' makes getopt tell a missing argument apart from an unknown option.
constexpr const char* SHORT_OPTIONS = ":txvf:d:C:kpOT:hV";

// getopt_long's table. The flag pointer is nullptr, so a match makes getopt_long return val, which
// is either a short letter or an OPT_ value. The all-null entry ends the table, and long_name_of
// and long_names_beginning walk up to it.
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
    {"to-stdout", no_argument, nullptr, 'O'},
    {"exclude", required_argument, nullptr, OPT_EXCLUDE},
    {"files-from", required_argument, nullptr, 'T'},
    {nullptr, 0, nullptr, 0},
};

// On a usage error it is printed alone to standard error. For -h it is followed by HELP, both on
// standard output (see print_usage).
const char USAGE[] = "usage: odstar -t [-v] [--json] (-f IMAGE | -d NAME) [SELECTION]\n"
                     "       odstar -x [-vkp] (-f IMAGE | -d NAME) [-C DIR | -O] [SELECTION]\n"
                     "       odstar --check (-f IMAGE | -d NAME)\n"
                     "SELECTION: [--exclude=PATTERN]... [-T FILE] [PATTERN...]\n";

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
    "  -O, --to-stdout        -x: write the files' contents to standard output, one\n"
    "                         after another, as -x would write them; nothing else\n"
    "  -T, --files-from FILE  the patterns in FILE too, one a line (- standard input)\n"
    "      --exclude=PATTERN  leave out the files PATTERN matches (every version\n"
    "                         unless it names one), and a directory it matches\n"
    "                         with everything below; may be given again\n"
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
    // Each case only records its option. Whether the options fit together is checked in
    // check_combination, once every option has been seen. Any value with no case, getopt's own '?'
    // among them, becomes the generic problem.
    switch (letter) {
    case 't':
    case 'x':
    // The same action given twice is allowed, and a different one is refused. The message names
    // --check whenever either side is it: -t -x gives "-t and -x exclude each other", while -x
    // --check gives "--check excludes -t and -x".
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
    // --convert=auto, --text, --raw and --blocks all overwrite opts.mode, so the last of them on
    // the command line wins. --convert accepts no value but auto.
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
    case 'O':
        opts.to_stdout = true;
        return {};
    // --exclude and -T may be repeated, and each one adds to its list. The -T files themselves are
    // read only at the end of parse_command_line.
    case OPT_EXCLUDE:
        opts.excludes.emplace_back(optarg);
        return {};
    case 'T':
        opts.pattern_files.emplace_back(optarg);
        return {};
    default:
        return "unknown option or missing argument";
    }
}

// The name of the long option whose value is val, or nullptr.
const char* long_name_of(int val)
{
    // Returns the first entry whose val matches. For a letter with a long twin, such as 'f', that
    // is its long name, "file".
    for (const option* o = LONG_OPTIONS; o->name != nullptr; ++o)
        if (o->val == val)
            return o->name;
    return nullptr;
}

// The long options whose names begin with what was given, and whether one
// is exactly it.
std::vector<std::string> long_names_beginning(std::string_view given, bool& exact)
{
    // Prefix matching, as getopt_long does for abbreviations. Given "ex", both "extract" and
    // "exclude" are returned; given "list", exact is set as well.
    std::vector<std::string> names;
    exact = false;
    for (const option* o = LONG_OPTIONS; o->name != nullptr; ++o) {
        const std::string_view name = o->name;
        if (name.substr(0, given.size()) == given) {
            names.emplace_back(name);
            exact = exact || name == given;
        }
    }
    return names;
}

// What getopt_long refused, in getopt's own words: which option, and what
// was wrong with it. word is the argument that held the option when it was
// a long one or the last letter of its group; a letter inside a group is
// known by optopt alone (getopt has not passed its argument yet).
std::string refused_option(int letter, std::string_view word)
{
    // getopt sets optopt to the refused option's val when it knew the option, to the letter for an
    // unknown short letter, and to 0 for an unknown long option. The three branches below follow
    // those cases.
    const bool is_long = word.substr(0, 2) == "--";
    const char* known = optopt != 0 ? long_name_of(optopt) : nullptr;
    // A known option written in its long form is named that way. ':' means its required argument
    // was missing; '?' means an argument was given to an option that takes none.
    if (known != nullptr && is_long)
        return std::string("option '--") + known +
               (letter == ':' ? "' requires an argument" : "' doesn't allow an argument");
    // A missing argument, or a known option not written as "--name", is named by its letter alone.
    if (letter == ':' || known != nullptr)
        return std::string("option requires an argument -- '") + static_cast<char>(optopt) + "'";
    // An unknown short letter. It is escaped, since it comes straight from the command line.
    if (optopt != 0)
        return "invalid option -- '" +
               host::terminal_text(std::string(1, static_cast<char>(optopt))) + "'";
    // What is left is an unknown long option. Its name runs from past the "--" up to any '=':
    // "--ex=x" gives "ex". With no '=', npos - 2 is still huge, so substr takes the rest of the
    // word.
    const std::string_view name = word.substr(2, word.find('=') - 2);
    bool exact = false;
    const std::vector<std::string> names = long_names_beginning(name, exact);
    // Fewer than two candidates, or one that matches exactly, is reported as unrecognized. Two or
    // more prefixes list them all, for example "--ex" lists '--extract' and '--exclude'.
    if (names.size() < 2 || exact)
        return "unrecognized option '" + host::terminal_text(word) + "'";
    std::string text = "option '--" + host::terminal_text(name) + "' is ambiguous; possibilities:";
    for (const std::string& n : names)
        text += " '--" + n + "'";
    return text;
}

// Appends the patterns of a -T file, one a line: blank lines are skipped,
// and blanks around a pattern (a VMS name holds none), a carriage return
// too. Empty, or why the file cannot be read.
std::string read_patterns(const std::string& file, std::vector<std::string>& patterns)
{
    // The "e" in the mode is glibc's close-on-exec flag. "-" reads standard input, which is not
    // closed afterwards.
    std::FILE* in = file == "-" ? stdin : std::fopen(file.c_str(), "re");
    if (in == nullptr)
        return "-T " + host::terminal_text(file) + ": " + std::strerror(errno);
    std::string line;
    // Byte by byte: EOF is handled like a newline before the loop stops, so a last line with no
    // newline still counts. "  [A]B.C;1 \r" is trimmed to "[A]B.C;1", and a line of blanks only is
    // skipped.
    for (int c = 0; c != EOF;) {
        c = std::getc(in);
        if (c != '\n' && c != EOF) {
            line.push_back(static_cast<char>(c));
            continue;
        }
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first != std::string::npos)
            patterns.push_back(line.substr(first, line.find_last_not_of(" \t\r") + 1 - first));
        line.clear();
    }
    // errno is kept before fclose, which may change it, so the message tells the read's own error.
    const bool failed = std::ferror(in) != 0;
    const int error = errno;
    if (in != stdin)
        std::fclose(in);
    if (failed)
        return "-T " + host::terminal_text(file) + ": " + std::strerror(error);
    return {};
}

// The combinations that make no sense; empty when the options agree.
std::string check_combination(const run_options& opts)
{
    // Checked in this order, and the first broken rule is the one returned.
    if (opts.what == action::none)
        return "one of -t and -x is needed";
    // Both given, or neither, makes the two emptinesses equal, and either case is refused.
    if (opts.image.empty() == opts.device.empty())
        return "one of -f IMAGE and -d NAME is needed";
    if (opts.json && opts.what != action::list)
        return "--json goes with -t";
    if (opts.keep_partial && opts.what != action::extract)
        return "--keep-partial goes with -x";
    if (opts.lost && opts.what == action::check)
        return "--lost goes with -t or -x (--check reports lost files itself)";
    if (opts.what == action::check &&
        !(opts.patterns.empty() && opts.excludes.empty() && opts.pattern_files.empty()))
        return "--check takes no patterns";
    if (opts.to_stdout && opts.what != action::extract)
        return "-O goes with -x";
    // Standard input can be read only once. "-f -" and each "-T -" count as one reader each, and
    // more than one reader in total is refused.
    const auto standard_input = [](const std::string& name) { return name == "-"; };
    if (std::count_if(opts.pattern_files.begin(), opts.pattern_files.end(), standard_input) +
            (opts.image == "-" ? 1 : 0) >
        1)
        return "standard input can be read once: by -f - or by one -T -";
    return {};
}

} // namespace

std::string parse_command_line(int argc, char** argv, run_options& opts)
{
    opterr = 0;
    // opterr 0 keeps getopt silent, so refused_option writes the one message. With glibc's getopt,
    // optind 0 forces a full restart rather than continuing a scan.
    optind = 0; // a whole new scan, should this be called again
    int letter = 0;
    while ((letter = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1) {
        // argv[optind - 1] is the argument getopt has just passed: the one holding a refused long
        // option, or the last letter of a group. The bounds keep the index inside argv.
        if (letter == '?' || letter == ':')
            return refused_option(letter, optind > 0 && optind <= argc ? argv[optind - 1] : "");
        std::string problem = take_option(letter, opts);
        if (!problem.empty())
            return problem;
    }
    // The arguments left from optind on are not options, and each one is taken as a pattern.
    for (int i = optind; i < argc; ++i)
        opts.patterns.emplace_back(argv[i]);
    // -h and -V skip the combination checks and the -T files, so either one works without -t, -x,
    // -f or -d.
    if (opts.help || opts.version)
        return {};
    if (std::string problem = check_combination(opts); !problem.empty())
        return problem;
    // The -T files are read only after the combination checks pass. Their lines are appended after
    // the command-line patterns.
    for (const std::string& file : opts.pattern_files)
        if (std::string problem = read_patterns(file, opts.patterns); !problem.empty())
            return problem;
    return {};
}

void print_usage(bool full)
{
    // The short form goes to standard error after a usage error. The full form, with HELP, goes to
    // standard output.
    std::fputs(USAGE, full ? stdout : stderr);
    if (full)
        std::fputs(HELP, stdout);
}

} // namespace odstar
