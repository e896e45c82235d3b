// Test support for odstar's end-to-end tests: running it, reading what it
// wrote, and the same VMS files built as a volume and as a saveset.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "saveset_builder/saveset_builder.hpp"
#include "tests/harness_support.hpp"
#include "tests/process_support.hpp"
#include "tests/record_support.hpp"
#include "volume_builder/volume_builder.hpp"

namespace odstar_support {

namespace fs = std::filesystem;
namespace vb = volbuild;

inline process::result odstar(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{ODSTAR_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return process::run(argv);
}

// Runs odstar through the shell, for standard input or output redirected.
inline process::result odstar_in_shell(const std::string& before,
                                       const std::vector<std::string>& args,
                                       const std::string& after)
{
    std::string command = before + " '" ODSTAR_BINARY "'";
    for (const std::string& a : args)
        command += " '" + a + "'";
    return process::run({"/bin/sh", "-c", command + after});
}

inline std::string read_file(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Every file below root with its contents, by its path below root.
inline std::map<std::string, std::string> files_below(const fs::path& root)
{
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file())
            out[fs::relative(e.path(), root).string()] = read_file(e.path());
    return out;
}

// The lines of a listing but the volume's own files in [000000].
inline std::vector<std::string> users_files(const std::string& listing)
{
    std::vector<std::string> kept;
    for (const std::string& line : lines_of(listing))
        if (line.rfind("[000000]", 0) != 0 || line.find(".SYS;") == std::string::npos)
            if (line != "[000000]000000.DIR;1")
                kept.push_back(line);
    return kept;
}

// A file given to both builders: lines of variable-length records with
// carriage control, or bytes in fixed 512-byte records.
struct vms_file {
    std::string directory; // "" for the MFD
    std::string name;      // NAME.TYPE, version 1
    std::vector<std::string> lines{};
    std::string bytes{};
    bool binary = false;
};

// A volume holding files, each directory made once, in the order given.
inline vb::built_volume volume_of(const std::vector<vms_file>& files)
{
    vb::volume_builder v;
    std::map<std::string, std::uint32_t> directories{{"", vb::MFD_FILE_NUMBER}};
    for (const vms_file& f : files) {
        std::uint32_t parent = vb::MFD_FILE_NUMBER;
        std::string path;
        std::istringstream parts(f.directory);
        for (std::string part; std::getline(parts, part, '.');) {
            path += (path.empty() ? "" : ".") + part;
            if (directories.count(path) == 0)
                directories[path] = v.add_directory(parent, part);
            parent = directories[path];
        }
        v.add_file(parent, f.name,
                   f.binary ? vb::binary_file({f.bytes.begin(), f.bytes.end()})
                            : vb::text_file(f.lines));
    }
    return v.build();
}

// A saveset of the same files, in the order given.
inline std::vector<std::uint8_t> saveset_of(const std::vector<vms_file>& files)
{
    std::vector<ssbuild::vms_file> saved;
    for (const vms_file& f : files) {
        ssbuild::vms_file s;
        s.name =
            "[" + (f.directory.empty() ? std::string("000000") : f.directory) + "]" + f.name + ";1";
        if (f.binary) {
            s.contents.assign(f.bytes.begin(), f.bytes.end());
            s.record_format = 1;
            s.record_attributes = 0;
            s.record_size = 512;
        } else {
            s.contents = record_support::records_of(f.lines);
        }
        saved.push_back(std::move(s));
    }
    return ssbuild::build_saveset({.name = "CLI.BCK"}, saved).bytes;
}

// A fixture that writes the inputs it builds, and the directories runs
// extract into, in a scratch directory.
class inputs_in_scratch : public testing::Test {
  protected:
    scratch_dir scratch;

    std::string volume(const std::vector<vms_file>& files, const std::string& name = "volume.img")
    {
        const std::string p = scratch.path(name);
        volume_of(files).write_to(p);
        return p;
    }

    std::string saveset(const std::vector<vms_file>& files, const std::string& name = "files.bck")
    {
        const std::vector<std::uint8_t> bytes = saveset_of(files);
        const std::string p = scratch.path(name);
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return p;
    }

    fs::path out(const std::string& name) const
    {
        const fs::path p = scratch.path(name);
        fs::create_directories(p);
        return p;
    }
};

} // namespace odstar_support
