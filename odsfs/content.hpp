// A file's contents through the mount: its bytes at any offset, each read
// mapping only the blocks it needs, or its text converted by record format,
// with the conversion's position kept per open file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ods2/attributes.hpp"
#include "ods2/file_header.hpp"
#include "ods2/file_reader.hpp"
#include "odsfs/nodes.hpp"
#include "records/content.hpp"

namespace odsfs {

// The most bytes one read hands back.
inline constexpr std::size_t MAX_READ = std::size_t{1024} * 1024;

// The largest file whose converted text is measured for its size when it is
// looked up with -o text; a larger one shows its byte size, and is read past
// it to the end of its text: a hostile volume cannot make a lookup convert
// gigabytes.
inline constexpr std::uint64_t TEXT_SIZE_LIMIT = std::uint64_t{16} << 20;

// One open file: what it reads and where the walk through its map is; for
// text, where the conversion is. Reads of one open file take turns.
struct open_file {
    std::mutex turn;
    file_header header;
    file_attributes attributes;
    std::string spec;
    bool text = false;
    std::uint64_t size = 0; // bytes it shows
    // Reads bypass the kernel's page cache (direct I/O): a read can then end
    // short before a block that cannot be read, or go past the size shown.
    bool exact = false;
    ods2::file_reader bytes;
    std::unique_ptr<records::content_reader> converted; // for text only: 32 KiB of input
};

// True when -o text reads the file through the converter.
[[nodiscard]] bool read_as_text(const file_attributes& a);

[[nodiscard]] std::unique_ptr<open_file> open_content(const node& n);

// Up to size bytes from offset into out; data and length say where they lie.
// 0, or EIO after reporting the failure; with exact reads, a read that fails
// after some bytes gives those bytes, and the next read the EIO.
[[nodiscard]] int read_content(open_file& f, std::uint64_t offset, std::size_t size,
                               std::vector<std::uint8_t>& out, const std::uint8_t*& data,
                               std::size_t& length);

// The length of n's converted text; false when the file is larger than
// TEXT_SIZE_LIMIT, or after reporting a failed read.
[[nodiscard]] bool converted_size(const node& n, std::uint64_t& size);

} // namespace odsfs
