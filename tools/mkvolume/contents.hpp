// How a host file's bytes are stored: as text (variable-length records, one per line)
// or as bytes (fixed 512-byte records) by default, in the record format and with the
// carriage control the manifest names, or as its user.vms.* attributes say. The
// encoding streams: a file is read twice (measured, then written), never held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "mkvolume/manifest.hpp"
#include "mkvolume/xattrs.hpp"
#include "volume_builder/volume_builder.hpp"

namespace mkvolume {

inline constexpr std::size_t MAX_RECORD = 65535; // a record's length is a 16-bit word

// How host bytes become the stored bytes.
struct encoding {
    enum class kind : std::uint8_t { bytes, variable, fixed, stream };
    kind how = kind::bytes;
    std::uint8_t control_size = 0; // variable: fixed control bytes before each record (VFC)
    std::uint8_t prefix = 0;       // the first two of them (print-file control); the rest 0
    std::uint8_t postfix = 0;
    bool fortran = false;          // a space leads each record: "on a new line"
    bool no_span = false;          // no record crosses a block unless it is longer than one
    bool join_lines = false;       // fixed: a short line takes the next ones, newlines and all
    std::uint16_t record_size = 0; // fixed
    const char* terminator = "";   // stream: "\r\n", "\n" or "\r" for each newline
    // Refusals: what the stored file could not give back, or a manifest forbids.
    const char* unfinished = nullptr;        // a last line without a newline: this, else a record
    bool text_only = false;                  // a NUL byte is refused (the automatic text test)
    const char* form_feed_refusal = nullptr; // a form feed or vertical tab: this
    const char* carriage_return_refusal = nullptr; // a CR: this

    bool operator==(const encoding&) const = default;
};

// Encodes host bytes piece by piece into the stored bytes, handed to out in pieces of up
// to 64 KiB (none when out is empty: a measuring run).
class record_encoder {
  public:
    using output = volbuild::content_source::output;
    record_encoder(const encoding& e, const output& out);

    // false once the bytes cannot be stored so: error() says why. Nothing more is taken.
    bool put(std::span<const std::uint8_t> host);
    bool finish();
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] std::uint64_t size() const { return size_; }     // stored bytes
    [[nodiscard]] std::size_t longest() const { return longest_; } // longest record or line

  private:
    bool fail(std::string why);
    bool take_byte(std::uint8_t b);
    bool end_line();
    bool put_stream(std::span<const std::uint8_t> host);
    void emit(std::span<const std::uint8_t> bytes);
    void emit_byte(std::uint8_t b) { emit(std::span<const std::uint8_t>(&b, 1)); }
    void keep_off_block_end(std::size_t record_bytes);
    void emit_variable();
    void emit_fixed();
    void flush();

    encoding e_;
    const output& out_;
    std::vector<std::uint8_t> line_{};
    std::vector<std::uint8_t> buffer_{};
    std::uint64_t size_ = 0;
    std::uint64_t line_number_ = 1;
    std::uint64_t record_line_ = 1; // where the record being joined started
    std::size_t longest_ = 0;
    std::size_t stream_line_ = 0; // stream: bytes of the current line
    bool ended_with_newline_ = true;
    std::string error_{};
};

// How one file is stored: its encoding and the header fields that describe it.
struct storage {
    encoding enc{};
    std::uint8_t record_type = volbuild::RT_FIXED;
    std::uint8_t record_attributes = 0;
    std::uint16_t record_size = 512;
    std::uint8_t vfc_size = 0;
    bool size_is_longest = false; // record_size is the longest record's
    bool max_is_longest = false;  // the header's longest record is the longest record's
    std::uint16_t max_record = 0;
    std::string how{};   // as -v shows it: "text", "bytes", "vfc 2, print", ...
    std::string error{}; // why the settings cannot be followed; then nothing else
};

// The automatic choice: text (one variable-length record per line) when the file holds
// no NUL byte, is empty or ends with a newline, and has no line over MAX_RECORD bytes;
// its fallback, bytes in fixed 512-byte records.
[[nodiscard]] storage automatic_text();
[[nodiscard]] storage automatic_bytes();
// What the manifest's format= and carriage= ask for.
[[nodiscard]] storage manifest_storage(const file_settings& s);
// What the user.vms.* attributes say: the record format and the contents as odstar
// wrote them (lines become records again; bytes and blocks are stored as they are).
[[nodiscard]] storage attribute_storage(const vms_xattrs& x);

// The header fields of s, once the file has been measured: its longest record and its
// stored size.
void describe(volbuild::file_options& f, const storage& s, std::size_t longest, std::uint64_t size);

} // namespace mkvolume
