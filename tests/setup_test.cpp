// The build and set-up: where the tests look for the real VMS data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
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

} // namespace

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
