// The volume made from a scanned host tree, in two passes over the host files: the
// first reads their attributes and measures what each becomes, the second reads them
// again as the image is written to disk. Neither holds a file or the image whole.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mkvolume/contents.hpp"
#include "mkvolume/manifest.hpp"
#include "mkvolume/progress.hpp"
#include "mkvolume/tree.hpp"
#include "volume_builder/volume_builder.hpp"

namespace mkvolume {

struct volume_settings {
    std::string label = "USERS";
    bool all_bytes = false;                    // store every file as bytes, text or not
    std::optional<owner_uic> owner{};          // -o: every entry's owner; default [1,1]
    std::optional<std::uint16_t> protection{}; // -p: every entry's; default S:RWED,O:RWED,G:RE,W:RE
    std::map<std::string, file_settings> manifest{}; // by path below the source directory
};

// What the second pass shares: the read buffer and the progress line.
struct reading_context {
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(std::size_t{256} * 1024);
    progress* shown = nullptr;
};

// One host file's contents, read and encoded again as the image is written.
class host_contents final : public volbuild::content_source {
  public:
    host_contents(const host_directory& dir, const host_file& file, const encoding& e,
                  std::uint64_t size, reading_context& context)
        : dir_(&dir), file_(&file), encoding_(&e), size_(size), context_(&context)
    {
    }
    // Throws std::runtime_error naming the host path when the file cannot be read, or no
    // longer gives what the first pass measured.
    void produce(const output& put) const override;

  private:
    const host_directory* dir_;
    const host_file* file_;
    const encoding* encoding_; // one of the few the volume's files use
    std::uint64_t size_;
    reading_context* context_;
};

// The builder with every file and directory of the tree, their contents left on the
// host until the image is written. The tree must outlive it.
struct host_volume {
    explicit host_volume(const volume_settings& settings)
        : builder({.volume_name = settings.label, .owner_name = "MKVOLUME"})
    {
    }
    volbuild::volume_builder builder;
    std::deque<host_contents> sources{};
    std::deque<encoding> encodings{}; // each one the files use, once
    reading_context context{};

    // The one kept equal to e.
    const encoding& shared(const encoding& e);
};

// The first pass: directories become directory files, files are stored as text
// (variable-length records) or bytes (fixed 512-byte records), unless the manifest or
// the file's user.vms.* attributes say otherwise. Owner and protection come from the
// manifest, else the attributes, else -o and -p, else [1,1] and world-readable; dates
// from the attributes for a file that came from a volume (it has a record format
// attribute), else the host's (revision: modification time; creation: birth time where
// the host keeps one, else modification time). With stored, each entry adds "path ->
// NAME.TYPE;VERSION (how)"; every file that cannot be read or stored as asked, every
// malformed attribute and every manifest path that names nothing adds a line to
// problems.
void make_volume(const host_directory& root, const volume_settings& settings, host_volume& out,
                 std::vector<std::string>* stored, std::vector<std::string>& problems,
                 progress& shown);

// The second pass: writes the image to a new file beside path, block ranges as the
// layout makes them, and renames it to path, so that path holds either the whole
// image or what it held before. Empty on success, else why not.
[[nodiscard]] std::string write_image(host_volume& volume, const std::string& path,
                                      progress& shown);

} // namespace mkvolume
