// A file's contents through the mount: how they are shown (text or bytes,
// decided once for the file), its bytes at any offset, each read mapping
// only the blocks it needs, or its text converted by record format, with the
// conversion's position kept per open file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "odsfs/nodes.hpp"
#include "records/content.hpp"

namespace odsfs {

// The most bytes one read hands back.
inline constexpr std::size_t MAX_READ = std::size_t{1024} * 1024;

// The largest file whose stored bytes are read when it is first looked up:
// to tell text from bytes by default, to measure its text with -o text. A
// hostile volume cannot make a lookup read gigabytes. By default a larger
// record file is shown as its bytes (and logged); with -o text it shows its
// byte size, and is read past it to the end of its text.
inline constexpr std::uint64_t TEXT_SIZE_LIMIT = std::uint64_t{16} << 20;

// Decides how the file node n is shown, as the mount's rule says, and its
// size: by default text (its text's size) when its record format gives lines
// and its data hold no NUL, else its bytes; -o text converts every record
// file, -o raw shows every file's bytes.
void decide_contents(node& n);

// One open file: what it reads and where the walk through its map is; for
// text, where the conversion is. Reads of one open file take turns.
struct open_file {
    std::mutex turn;
    node_ref n;
    // Reads bypass the kernel's page cache (direct I/O): a read can then end
    // short before a block that cannot be read, or go past the size shown.
    bool exact = false;
    std::unique_ptr<records::byte_input> bytes;
    std::unique_ptr<records::content_reader> converted; // for text only: 32 KiB of input
};

[[nodiscard]] std::unique_ptr<open_file> open_content(const node_ref& n);

// Up to size bytes from offset into out; data and length say where they lie.
// 0, or EIO after reporting the failure; with exact reads, a read that fails
// after some bytes gives those bytes, and the next read the EIO.
[[nodiscard]] int read_content(open_file& f, std::uint64_t offset, std::size_t size,
                               std::vector<std::uint8_t>& out, const std::uint8_t*& data,
                               std::size_t& length);

} // namespace odsfs
