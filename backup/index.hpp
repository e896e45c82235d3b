// A saveset's index for a mount: every file with where its records lie, in
// memory that grows with the number of files, never with their bytes; and
// reads of a file's bytes at any offset through it (the input must seek).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "backup/error.hpp"
#include "backup/reader.hpp"

namespace backup {

struct indexed_file {
    std::string name;                 // as stored: "[DIR.SUB]NAME.TYPE;V"
    std::size_t directory_length = 0; // bytes of "[DIR.SUB]"
    file_attributes attributes;
    std::uint32_t allocation = 0;
    bool size_known = false;
    bool whole = true; // every block to the end of file was found when indexed
    entry_location location;
    // Bytes a read can give: the size, or (size unknown) up to the last block saved.
    [[nodiscard]] std::uint64_t readable_size() const;
};

class saveset_index {
  public:
    // Reads the reader's next saveset through to its end (the first when none
    // was begun), noting each file. The damage met stays among r's events;
    // with tell, it is handed to tell as it is met instead (r's queue keeps
    // only the latest events, and a saveset can hold more damage than that).
    [[nodiscard]] error build(reader& r, const std::function<void(const error&)>& tell = {});
    [[nodiscard]] const saveset_info& saveset() const { return info_; }
    [[nodiscard]] std::size_t size() const { return files_.size(); }
    [[nodiscard]] const indexed_file& file(std::size_t i) const { return files_[i]; }

    // Reads up to out.size() bytes of file i from byte offset through r (the
    // reader the index was built with); returns the bytes read, short only at
    // the end of file or on an error, which e then holds.
    std::size_t read(reader& r, std::size_t i, std::uint64_t offset, std::span<std::uint8_t> out,
                     error& e);

  private:
    struct vbn_range {
        std::uint64_t first = 0; // lowest VBN of the file's data in the block
        std::uint64_t end = 0;   // one past the highest
    };
    bool load_block(reader& r, std::uint32_t number, error& e);
    bool rebuild_block(reader& r, std::uint32_t number);
    bool read_raw(reader& r, std::uint32_t number, std::vector<std::uint8_t>& into);
    [[nodiscard]] std::size_t start_in_block(const indexed_file& f, std::uint32_t number) const;
    bool file_range(const indexed_file& f, std::uint32_t number, vbn_range& out) const;
    bool find_block(reader& r, const indexed_file& f, std::uint64_t vbn, error& e);
    std::size_t copy_from_block(const indexed_file& f, std::uint64_t offset,
                                std::span<std::uint8_t> out) const;

    saveset_info info_;
    block_geometry geometry_;
    std::vector<indexed_file> files_;
    std::vector<std::uint8_t> block_;   // the block last read
    std::uint32_t block_number_ = 0;    // its number; 0 when none
    std::vector<std::uint8_t> scratch_; // a group's other blocks, one at a time, for a rebuild
    std::vector<std::uint8_t> sum_;
};

} // namespace backup
