// The build and set-up: what a bare cmake configures, the install rules it cannot do
// without, the package script behind make's jobs and CI, and where the tests look for
// the real VMS data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "tests/process_support.hpp"
#include "tests/shared_data.hpp"

namespace {

namespace fs = std::filesystem;

using process::run;
using run_result = process::result;

const fs::path source_dir = ODSCP_SOURCE_DIR;

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// A scratch folder, removed with everything in it.
class scratch_folder : public testing::Test {
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/odscp-setup-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }

    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path dir_;
};

using configuration = scratch_folder;

// cmake -S source -B build with the options given.
run_result configure(const fs::path& source, const fs::path& build,
                     const std::vector<std::string>& options)
{
    std::vector<std::string> argv = {ODSCP_CMAKE_COMMAND, "-S", source.string(), "-B",
                                     build.string()};
    argv.insert(argv.end(), options.begin(), options.end());
    return run(argv);
}

} // namespace

// A bare cmake, a packager's first command, never turns warnings into errors; the
// project's builds ask for that. The tests follow BUILD_TESTING.
TEST_F(configuration, warnings_are_errors_only_when_asked_and_tests_follow_build_testing)
{
    struct row {
        const char* what;
        std::vector<std::string> options;
        bool werror;
        bool tests;
    };
    const row rows[] = {
        {"a packager's Release build", {"-DCMAKE_BUILD_TYPE=Release"}, false, true},
        {"the project's build without tests",
         {"-DODSCP_WERROR=ON", "-DBUILD_TESTING=OFF"},
         true,
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        const fs::path build = dir_ / (r.werror ? "werror" : "plain");
        const run_result c = configure(source_dir, build, r.options);
        ASSERT_EQ(c.status, 0) << c.err;
        const std::string commands = read_file(build / "compile_commands.json");
        EXPECT_TRUE(contains(commands, "ods2/volume.cpp"));
        EXPECT_TRUE(contains(commands, "-Wconversion"));
        EXPECT_EQ(contains(commands, "-Werror"), r.werror);
        EXPECT_EQ(fs::exists(build / "tests/CTestTestfile.cmake"), r.tests);
        EXPECT_EQ(contains(commands, "tests/setup_test.cpp"), r.tests);
    }
}

// Without its install rules the tree would install nothing: configuring stops, naming them.
TEST_F(configuration, stops_without_the_install_rules)
{
    const fs::path copy = dir_ / "source";
    fs::create_directories(copy);
    for (const auto& entry : fs::directory_iterator(source_dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("build", 0) == 0 || name == ".git" || name == "out")
            continue;
        fs::copy(entry.path(), copy / name, fs::copy_options::recursive);
    }
    ASSERT_TRUE(fs::remove(copy / "cmake/install.cmake"));
    const run_result c = configure(copy, dir_ / "build", {});
    EXPECT_NE(c.status, 0);
    EXPECT_TRUE(contains(c.err, "cmake/install.cmake")) << c.err;
}

namespace {

const char* const UNPRIVILEGED = "65534"; // nobody

// tools/install-deps.sh with an apt-get in front of the real one that only notes its
// arguments, one call a line, in apt-get.log.
class install_deps : public scratch_folder {
  protected:
    void SetUp() override
    {
        scratch_folder::SetUp();
        fs::create_directories(dir_ / "bin");
        std::ofstream(dir_ / "bin/apt-get") << "#!/bin/sh\necho \"$*\" >> \"$APT_LOG\"\n";
        std::ofstream{log()}.close();
        for (const fs::path& p : {dir_, dir_ / "bin"})
            fs::permissions(p, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
        fs::permissions(dir_ / "bin/apt-get",
                        fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(log(), fs::perms::all);
    }

    fs::path log() const { return dir_ / "apt-get.log"; }

    // The script with these arguments; as the unprivileged user when as_user and run by root.
    run_result deps(const std::vector<std::string>& args, bool as_user) const
    {
        std::vector<std::string> argv = {"bash", (source_dir / "tools/install-deps.sh").string()};
        argv.insert(argv.end(), args.begin(), args.end());
        if (as_user && ::geteuid() == 0) {
            std::vector<std::string> user = {"setpriv", std::string("--reuid=") + UNPRIVILEGED,
                                             std::string("--regid=") + UNPRIVILEGED,
                                             "--clear-groups", "--"};
            argv.insert(argv.begin(), user.begin(), user.end());
        }
        const char* path = std::getenv("PATH");
        return run(argv, {"PATH=" + (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"),
                          "APT_LOG=" + log().string()});
    }
};

bool debian()
{
    return run({"dpkg-query", "-W", "dpkg"}).status == 0;
}

} // namespace

// As root, what is missing is named, with the command, before apt-get updates its
// lists and installs it; what is installed (dpkg, always) is left alone.
TEST_F(install_deps, as_root_names_then_installs_only_what_is_missing)
{
    if (::geteuid() != 0 || !debian())
        GTEST_SKIP() << "needs root on Debian (dpkg-query)";
    const run_result none = deps({"--package", "dpkg"}, false);
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.out + none.err, "");
    EXPECT_EQ(read_file(log()), "");

    const run_result some = deps({"--package", "dpkg", "--package", "odscp-absent-package"}, false);
    EXPECT_EQ(some.status, 0) << some.err;
    EXPECT_TRUE(contains(some.out, "not installed: odscp-absent-package\n")) << some.out;
    EXPECT_TRUE(contains(some.out, "apt-get update && apt-get install -y "
                                   "--no-install-recommends odscp-absent-package\n"))
        << some.out;
    EXPECT_EQ(read_file(log()),
              "update\ninstall -y --no-install-recommends odscp-absent-package\n");
}

// Another user is told the exact command and the job stops (status 1): nothing is run.
TEST_F(install_deps, as_a_user_prints_the_command_and_stops)
{
    if (!debian())
        GTEST_SKIP() << "needs Debian (dpkg-query)";
    if (::geteuid() == 0 &&
        run({"setpriv", std::string("--reuid=") + UNPRIVILEGED, "true"}).status != 0)
        GTEST_SKIP() << "setpriv cannot run a command as user " << UNPRIVILEGED;
    const run_result r = deps({"--package", "odscp-absent-package", "demo"}, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "install-deps (demo): Debian packages needed but not installed: "
                                "odscp-absent-package\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "\n    apt-get update && apt-get install -y "
                                "--no-install-recommends odscp-absent-package\n"))
        << r.err;
    EXPECT_EQ(read_file(log()), "");
}

// A job that is no group is refused with the usage, before anything is checked.
TEST_F(install_deps, refuses_a_group_it_does_not_know)
{
    const run_result r = deps({"tests"}, false);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "no group tests\n")) << r.err;
    EXPECT_EQ(read_file(log()), "");
}

// The tests on the real VMS data read it from the folder ODSCP_SHARED names: run from
// an empty one they skip, naming the paths they looked at; from one that links to the
// real data, they run.
TEST_F(scratch_folder, real_data_tests_look_where_odscp_shared_says)
{
    const std::string probes = "--gtest_filter=read_file_attributes.index_file_header_of_a_"
                               "volume_vms_wrote:real_savesets.the_summary_and_every_attribute_"
                               "of_a_file";
    const fs::path empty = dir_ / "empty";
    fs::create_directories(empty);
    const run_result skipped = run({"/proc/self/exe", probes}, {"ODSCP_SHARED=" + empty.string()});
    EXPECT_EQ(skipped.status, 0) << skipped.out;
    EXPECT_TRUE(contains(skipped.out, "[  SKIPPED ] 2 tests")) << skipped.out;
    EXPECT_TRUE(contains(skipped.out, empty.string() + "/volumes/vax-diags-2018.dsk (set "
                                                       "ODSCP_SHARED to the folder holding "
                                                       "volumes/ and savesets/)"))
        << skipped.out;
    EXPECT_TRUE(contains(skipped.out, empty.string() + "/savesets/A1C032.A")) << skipped.out;

    const std::string real = shared_data::folder();
    SKIP_WITHOUT_SHARED_FILE(shared_data::vax_volume());
    const fs::path linked = dir_ / "linked";
    fs::create_directories(linked);
    fs::create_directory_symlink(fs::absolute(real + "/volumes"), linked / "volumes");
    fs::create_directory_symlink(fs::absolute(real + "/savesets"), linked / "savesets");
    const run_result ran = run({"/proc/self/exe", probes}, {"ODSCP_SHARED=" + linked.string()});
    EXPECT_EQ(ran.status, 0) << ran.out;
    EXPECT_TRUE(contains(ran.out, "[  PASSED  ] 2 tests.")) << ran.out;
    EXPECT_FALSE(contains(ran.out, "SKIPPED")) << ran.out;
}
