// A file's contents as programs show them, read in order from any source of
// its bytes (a volume's file reader, a saveset's data): its bytes to the end
// of file, every block, or those bytes converted by record format into lines.
// Streaming, in fixed memory, restartable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ods2/attributes.hpp"
#include "ods2/error.hpp"
#include "ods2/file_header.hpp"
#include "ods2/file_reader.hpp"
#include "records/convert.hpp"

namespace records {

// What a program reads of a file.
enum class content_mode {
    text,   // by record format: records become lines, other files their bytes
    bytes,  // the bytes to the end of file, as stored
    blocks, // every allocated block, whole, without regard to the end of file
};

// Why a read gave less than it was asked for, in the words of the library
// that read it; empty when nothing went wrong.
struct read_error {
    std::string text;
    [[nodiscard]] explicit operator bool() const { return !text.empty(); }
};

// A file's bytes, wherever they come from.
class byte_input {
  public:
    virtual ~byte_input() = default;
    // The bytes there are to read.
    [[nodiscard]] virtual std::uint64_t size() const = 0;
    // Reads n bytes from offset on into out (no further than size()); got
    // is how many were read, all of them unless the error says why not.
    [[nodiscard]] virtual read_error read(std::uint64_t offset, std::uint8_t* out, std::size_t n,
                                          std::size_t& got) = 0;
    // The same where out has room for room >= n bytes, which the input may
    // use past n as scratch (a volume reads a last block that n cuts whole,
    // in place, with one call less).
    [[nodiscard]] virtual read_error read_with_room(std::uint64_t offset, std::uint8_t* out,
                                                    std::size_t n, std::size_t room,
                                                    std::size_t& got)
    {
        (void)room;
        return read(offset, out, n, got);
    }
    // After a read that failed at offset: how many bytes from offset on
    // cannot be read (a volume's unreadable block, the rest of a run past the
    // device's end, the rest of the file past the end of its map; the blocks
    // a saveset lacks), at least one, so that a reader may go on after them.
    // 0 when the input cannot go on past a failure.
    [[nodiscard]] virtual std::uint64_t unreadable_from(std::uint64_t offset)
    {
        (void)offset;
        return 0;
    }
};

// A stretch of a file that could not be read, in VBNs (from 1), and why the
// first of its blocks could not.
struct damaged_range {
    std::uint64_t first_vbn = 0;
    std::uint64_t last_vbn = 0;
    read_error why{};
};

// Ranges a reader keeps for one file; more are counted, not kept.
inline constexpr std::size_t MAX_DAMAGED_RANGES = 1024;

// A file of a volume as byte input: its bytes to the end of file, or every
// allocated block.
class volume_input final : public byte_input {
  public:
    void start(const ods2::volume& v, const ods2::file_header& h, content_mode mode,
               ods2::map_rules rules = {});
    [[nodiscard]] std::uint64_t size() const override { return reader_.size(); }
    [[nodiscard]] read_error read(std::uint64_t offset, std::uint8_t* out, std::size_t n,
                                  std::size_t& got) override;
    [[nodiscard]] read_error read_with_room(std::uint64_t offset, std::uint8_t* out, std::size_t n,
                                            std::size_t room, std::size_t& got) override;
    [[nodiscard]] std::uint64_t unreadable_from(std::uint64_t offset) override;
    // The library's error behind the last failed read.
    [[nodiscard]] const ods2::error& last_error() const { return last_; }
    [[nodiscard]] ods2::file_reader& reader() { return reader_; }

  private:
    [[nodiscard]] std::size_t salvage_cut_block(std::uint64_t offset, std::uint8_t* out,
                                                std::size_t n);

    ods2::file_reader reader_;
    ods2::error last_{};
};

class content_reader {
  public:
    // Reads through input of this many blocks at a time.
    explicit content_reader(std::size_t input_blocks = 64);

    // Whether the contents go on past what cannot be read, with zeros in its
    // place (a rescue keeps every byte that could be read): the ranges met
    // are kept in damaged(). Otherwise a failure ends the contents. Holds for
    // every file started after it.
    void keep_partial(bool on) { keep_partial_ = on; }

    // Starts on input, a file with attributes a (both must outlive the
    // reading), converted by its record format when mode is text.
    void start(byte_input& input, const ods2::file_attributes& a, content_mode mode);
    // Starts on the file of header h of volume v (which, with a, must
    // outlive the reading).
    void start(const ods2::volume& v, const ods2::file_header& h, const ods2::file_attributes& a,
               content_mode mode, ods2::map_rules rules = {});

    // The bytes the source holds of what is read (for progress totals).
    [[nodiscard]] std::uint64_t source_bytes() const { return input_->size(); }

    // The next bytes of the contents into out, at most capacity; got is how
    // many, 0 at the end. An error says why the contents end early; what came
    // before it has been given.
    [[nodiscard]] read_error read(std::uint8_t* out, std::size_t capacity, std::size_t& got);

    // Moves on to position (bytes of the contents), dropping what lies
    // before it; back to the start first when position is behind (the input
    // must then be able to read again from its start).
    [[nodiscard]] read_error seek(std::uint64_t position, std::vector<std::uint8_t>& scratch);

    // The volume's file being read, when the contents are its bytes or
    // blocks as stored (not converted) and nothing has been read yet: a
    // program may copy its blocks itself, through the reader's map, and then
    // pass over what it copied with skip_copied. nullptr otherwise.
    [[nodiscard]] ods2::file_reader* volume_file();
    // The contents up to position to (not converted) were copied by the
    // caller: reading goes on from there.
    void skip_copied(std::uint64_t to);

    // Bytes of the file taken so far.
    [[nodiscard]] std::uint64_t consumed() const { return in_offset_; }
    // Bytes of the contents given so far.
    [[nodiscard]] std::uint64_t position() const { return out_offset_; }
    [[nodiscard]] bool finished() const { return finished_; }
    // The end of file fell inside a record: the last record was given as far
    // as it goes.
    [[nodiscard]] bool truncated() const { return converter_.truncated; }
    [[nodiscard]] bool converting() const { return convert_; }
    // The volume's error behind the last failed read, when reading a volume.
    [[nodiscard]] const ods2::error& volume_error() const { return own_input_.last_error(); }
    // With keep_partial: the stretches given as zeros, in order, adjacent
    // ones merged; and how many more there were than MAX_DAMAGED_RANGES.
    [[nodiscard]] const std::vector<damaged_range>& damaged() const { return damaged_; }
    [[nodiscard]] std::uint64_t damaged_not_kept() const { return damaged_not_kept_; }

  private:
    void restart();
    [[nodiscard]] read_error read_input(std::uint64_t offset, std::uint8_t* out, std::size_t n,
                                        std::size_t room, std::size_t& got);
    void note_damage(std::uint64_t offset, std::uint64_t bytes, const read_error& why);
    [[nodiscard]] read_error fill_input();
    [[nodiscard]] read_error read_bytes(std::uint8_t* out, std::size_t capacity, std::size_t& got);

    volume_input own_input_;
    byte_input* input_ = &own_input_;
    const ods2::file_attributes* attributes_ = nullptr;
    bool convert_ = false;
    record_converter converter_{};
    std::vector<std::uint8_t> input_buffer_;
    std::uint64_t input_offset_ = 0; // file offset of input_buffer_[0]
    std::size_t input_length_ = 0;   // bytes held
    std::uint64_t in_offset_ = 0;    // file bytes taken
    std::uint64_t out_offset_ = 0;   // bytes given
    bool finished_ = false;
    bool keep_partial_ = false;
    std::uint64_t zeros_until_ = 0; // file bytes before this that could not be read are zeros
    std::vector<damaged_range> damaged_;
    std::uint64_t damaged_not_kept_ = 0;
};

} // namespace records
