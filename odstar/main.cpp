// odstar: lists and extracts whole Files-11 ODS-2 (VMS) volumes the way tar
// does, from an image file or a device, without privileges. Exit status 0
// when everything was done, 1 when some files failed, 2 on wrong usage or a
// volume that cannot be read at all.
#include <algorithm>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "host/names.hpp"
#include "host/time_zone.hpp"
#include "odstar/check.hpp"
#include "odstar/extract.hpp"
#include "odstar/list.hpp"
#include "odstar/messages.hpp"
#include "odstar/options.hpp"
#include "odstar/pattern.hpp"
#include "odstar/to_stdout.hpp"
#include "sources/open.hpp"

namespace {

using namespace odstar;

// The project's version, from CMake.
constexpr const char* VERSION_TEXT = "odstar " ODSTAR_VERSION "\n";

int usage_error(const std::string& problem)
{
    std::fprintf(stderr, "odstar: %s\n", problem.c_str());
    print_usage(false);
    return EXIT_UNUSABLE;
}

// Opens the volume or saveset named by -f or -d; false after reporting.
bool mount(const run_options& opts, const host::time_zone& zone, sources::input& in, messages& said)
{
    const std::string path = opts.image.empty() ? host::device_path(opts.device) : opts.image;
    const std::string& subject = opts.image.empty() ? opts.device : opts.image;
    const sources::open_options options{.saveset =
                                            opts.saveset.empty() ? nullptr : opts.saveset.c_str(),
                                        .whole_blocks = opts.mode == content::blocks,
                                        .use_copies = true,
                                        .lost_files = opts.lost,
                                        .zone = &zone};
    if (const std::string why = in.open(path.c_str(), options); !why.empty()) {
        said.report(subject, why);
        return false;
    }
    if (!opts.device.empty() && in.volume() != nullptr) {
        ods2::file_attributes root;
        ods2::read_file_attributes(in.volume()->mfd_header(), root);
        if (!host::caller_may_read(root.protection, root.owner.group, ::getuid(), ::getgid())) {
            said.report(subject, "no access to the MFD [000000] under the VMS protection");
            return false;
        }
    }
    if (in.volume() != nullptr && opts.what != action::check)
        tell_volume_state(*in.volume(), subject, said);
    return true;
}

// Parses each of texts into parsed; empty when all parse, else the problem.
std::string parse_patterns(const std::vector<std::string>& texts, std::vector<pattern>& parsed,
                           const char* what)
{
    for (const std::string& text : texts) {
        pattern p;
        const std::string problem = parse_pattern(text, p);
        if (!problem.empty()) {
            std::string message = what;
            message += " '";
            message += host::terminal_text(text);
            message += "': ";
            message += problem;
            return message;
        }
        parsed.push_back(std::move(p));
    }
    return {};
}

// The patterns and exclusions from the command line; empty when all parse,
// else the problem.
std::string take_patterns(const run_options& opts, selection& chosen)
{
    chosen.all_versions = opts.all_versions;
    chosen.every_version_by_default = opts.what == action::list;
    std::string problem = parse_patterns(opts.patterns, chosen.patterns, "pattern");
    if (problem.empty())
        problem = parse_patterns(opts.excludes, chosen.excludes, "--exclude");
    return problem;
}

// Each pattern that matched no file, one line each, as tar tells a name not
// in its archive: a mistyped pattern must not pass for an empty selection.
int tell_unmatched(const selection& chosen, messages& said)
{
    const std::vector<std::string> texts = chosen.unmatched();
    for (const std::string& text : texts)
        said.report("odstar", "pattern '" + host::terminal_text(text) + "' matches no file");
    return texts.empty() ? EXIT_OK : EXIT_SOME_FAILED;
}

// Lists, extracts, or writes to standard output; the exit status.
int run(const run_options& opts, sources::input& in, selection& chosen, messages& said)
{
    const int status = opts.what == action::list ? list_volume(in.files(), opts, chosen, said)
                       : opts.to_stdout          ? write_to_stdout(in.files(), opts, chosen, said)
                                                 : extract_volume(in, opts, chosen, said);
    if (status == EXIT_UNUSABLE)
        return status;
    return std::max({status, tell_unmatched(chosen, said), in.saveset_status()});
}

} // namespace

int main(int argc, char** argv)
{
    if (::getuid() != ::geteuid() || ::getgid() != ::getegid()) {
        std::fputs("odstar: refusing to run set-user-id or set-group-id (real and effective "
                   "ids differ)\n",
                   stderr);
        return EXIT_UNUSABLE;
    }
    run_options opts;
    const std::string problem = parse_command_line(argc, argv, opts);
    if (!problem.empty())
        return usage_error(problem);
    if (opts.help) {
        print_usage(true);
        return EXIT_OK;
    }
    if (opts.version) {
        std::fputs(VERSION_TEXT, stdout);
        return EXIT_OK;
    }
    selection chosen;
    if (const std::string bad = take_patterns(opts, chosen); !bad.empty())
        return usage_error(bad);
    host::time_zone zone;
    if (const std::string bad = zone.load(opts.vms_timezone); !bad.empty())
        return usage_error(bad);
    messages said;
    sources::input in;
    if (!mount(opts, zone, in, said))
        return EXIT_UNUSABLE;
    if (opts.what == action::check) {
        if (in.volume() == nullptr)
            return usage_error("--check reads volumes, not savesets");
        return check_volume(*in.volume(), opts.image.empty() ? opts.device : opts.image, said);
    }
    return run(opts, in, chosen, said);
}
