// On-disk layouts of VMS BACKUP savesets and of the tape images that carry
// them: block headers, records, summary and file attribute entries, the tape
// image's record framing and the ANSI labels. Every multi-byte field is
// little-endian unless its comment says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ods2/layout.hpp"

namespace backup {

// Fields are read with the volume library's byte accessors.
using ods2::fits;
using ods2::get_u16_le;
using ods2::get_u32_le;
using ods2::get_u64_le;
using ods2::get_u8;

// A file id and the record attribute area are laid out as in a file header.
using ods2::FH_ORGANIZATION_SHIFT;
using ods2::FH_RECORD_FORMAT_MASK;
using ods2::FID_NUMBER;
using ods2::FID_NUMBER_HIGH;
using ods2::FID_RVN;
using ods2::FID_SEQUENCE;

// Field writers, for a block header rebuilt in memory (the caller has room).
inline void put_u16_le(std::uint8_t* b, std::size_t at, std::uint16_t v)
{
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

inline void put_u32_le(std::uint8_t* b, std::size_t at, std::uint32_t v)
{
    put_u16_le(b, at, static_cast<std::uint16_t>(v));
    put_u16_le(b, at + 2, static_cast<std::uint16_t>(v >> 16));
}

// A saveset is a sequence of blocks of one size, numbered from 1. Data blocks
// hold records; after each group of data blocks (and after the last, short,
// group) comes an XOR block, the exclusive or of the group's data blocks.
inline constexpr std::uint32_t MIN_BLOCK_SIZE =
    512; // smaller cannot hold a header and a block of data
inline constexpr std::uint32_t MAX_BLOCK_SIZE = 65535; // a tape record's limit
inline constexpr std::uint32_t MAX_GROUP_SIZE = 100;   // data blocks per XOR block, at most

// Block header: the first 256 bytes of every block.
inline constexpr std::size_t BH_SIZE = 0;          // u16: header size, always 256
inline constexpr std::size_t BH_OS = 2;            // u16: OS_* of the system that wrote it
inline constexpr std::size_t BH_SUBSYSTEM = 4;     // u16: 1 in every saveset seen
inline constexpr std::size_t BH_KIND = 6;          // u16: BLOCK_DATA or BLOCK_XOR
inline constexpr std::size_t BH_NUMBER = 8;        // u32: block number, from 1, XOR blocks counted
inline constexpr std::size_t BH_LEVEL = 0x20;      // u16: structure level, LEVEL_BACKUP
inline constexpr std::size_t BH_VOLUME = 0x22;     // u16: volume number of a multi-volume saveset
inline constexpr std::size_t BH_CRC = 0x24;        // u32: CRC-32 of the block (see block_crc)
inline constexpr std::size_t BH_BLOCK_SIZE = 0x28; // u32: block size in bytes
inline constexpr std::size_t BH_FLAGS = 0x2C;      // u32: BHF_* bits
inline constexpr std::size_t BH_SAVESET = 0x30;    // u8 count, then up to 31 bytes: saveset name
inline constexpr std::size_t BH_SAVESET_FIELD = 32;
// The file whose record comes first in the block (zero in block 1): its file
// id, its directory's file id and its name, counted. Read only to name a file
// whose attribute record was lost with an earlier block.
inline constexpr std::size_t BH_FILE_ID = 0x50;      // 6 bytes: file id
inline constexpr std::size_t BH_DIRECTORY_ID = 0x56; // 6 bytes: its directory's file id
inline constexpr std::size_t BH_FILE_NAME = 0x5C;    // u8 count, then up to 127 bytes
inline constexpr std::size_t BH_FILE_NAME_FIELD = 128;
// 0xDC-0xFD hold a copy of some of that file's record attributes (not read).
inline constexpr std::size_t BH_LAST_WORD = 0xFE; // u16: not interpreted; zero for the CRC
inline constexpr std::size_t BLOCK_HEADER_SIZE = 256;
static_assert(BH_SAVESET + BH_SAVESET_FIELD == BH_FILE_ID);
static_assert(BH_FILE_ID + 6 == BH_DIRECTORY_ID && BH_DIRECTORY_ID + 6 == BH_FILE_NAME);
static_assert(BH_FILE_NAME + BH_FILE_NAME_FIELD == 0xDC);
static_assert(BH_LAST_WORD + 2 == BLOCK_HEADER_SIZE);
// Bytes an XOR block does not share with its group: its own size, system,
// kind and number (0-11), its CRC and its last word.
inline constexpr std::size_t BH_OWN_FIELDS_END = 12;

inline constexpr std::uint16_t OS_VAX = 0x0400;
inline constexpr std::uint16_t OS_ALPHA = 0x0800;
inline constexpr std::uint16_t BLOCK_DATA = 1;
inline constexpr std::uint16_t BLOCK_XOR = 2;
inline constexpr std::uint16_t LEVEL_BACKUP = 0x0101;
inline constexpr std::uint32_t BHF_NO_CRC = 0x1; // no CRC was written; BH_CRC means nothing

// Records: from byte 256 to the end of the block, each a 16-byte header and
// its bytes; a record never crosses a block. A null record fills the rest.
inline constexpr std::size_t RH_SIZE = 0;      // u16: bytes after the header
inline constexpr std::size_t RH_TYPE = 2;      // u16: REC_*
inline constexpr std::size_t RH_FLAGS = 4;     // u32: zero in every saveset seen
inline constexpr std::size_t RH_ADDRESS = 8;   // u32: data records: VBN of their first block
inline constexpr std::size_t RH_RESERVED = 12; // u32
inline constexpr std::size_t RECORD_HEADER_SIZE = 16;
static_assert(RH_RESERVED + 4 == RECORD_HEADER_SIZE);

inline constexpr std::uint16_t REC_NULL = 0;    // padding to the end of the block
inline constexpr std::uint16_t REC_SUMMARY = 1; // the saveset summary, first in block 1
inline constexpr std::uint16_t REC_FILE = 3;    // a file's attributes; its data follows
inline constexpr std::uint16_t REC_DATA = 4;    // whole 512-byte blocks of the file from VBN
inline constexpr std::size_t VMS_BLOCK = 512;

// Summary and file records: a u16 structure level, then entries of (u16 size,
// u16 code, size bytes of value) up to an entry whose code is 0.
inline constexpr std::size_t ATTR_LEVEL = 0;   // u16: LEVEL_BACKUP
inline constexpr std::size_t ATTR_ENTRIES = 2; // the first entry
inline constexpr std::size_t AE_SIZE = 0;      // u16: bytes of value
inline constexpr std::size_t AE_CODE = 2;      // u16: SUM_* or FILE_*
inline constexpr std::size_t AE_VALUE = 4;
inline constexpr std::uint16_t ATTR_END = 0;

// Summary entry codes.
inline constexpr std::uint16_t SUM_SAVESET = 0x01;        // text: saveset name
inline constexpr std::uint16_t SUM_COMMAND = 0x02;        // text: the BACKUP command
inline constexpr std::uint16_t SUM_COMMENT = 0x03;        // text: /COMMENT
inline constexpr std::uint16_t SUM_USER = 0x04;           // text: user name, blank-padded
inline constexpr std::uint16_t SUM_UIC = 0x05;            // u16 member, u16 group
inline constexpr std::uint16_t SUM_DATE = 0x06;           // u64: VMS time written
inline constexpr std::uint16_t SUM_OS = 0x07;             // u16: OS_*
inline constexpr std::uint16_t SUM_OS_VERSION = 0x08;     // text: "V6.1"
inline constexpr std::uint16_t SUM_NODE = 0x09;           // text: "_ZERO::"
inline constexpr std::uint16_t SUM_SYSTEM_ID = 0x0A;      // u32 (not interpreted)
inline constexpr std::uint16_t SUM_DEVICE = 0x0B;         // text: the device written to
inline constexpr std::uint16_t SUM_BACKUP_VERSION = 0x0C; // text: BACKUP's version
inline constexpr std::uint16_t SUM_BLOCK_SIZE = 0x0D;     // u32: block size
inline constexpr std::uint16_t SUM_GROUP_SIZE = 0x0E; // u16: data blocks per XOR block, 0 for none
// 0x0F (u16) is present in every summary seen; not interpreted.

// File entry codes. Codes 0x2B (u16 structure level 0x0201), 0x31, 0x32,
// 0x47, 0x48, 0x4A, 0x4B, 0x4F, 0x50 and 0x57 appear too and are not read.
inline constexpr std::uint16_t FILE_NAME = 0x2A;              // text: "[DIR.SUB]NAME.TYPE;V"
inline constexpr std::uint16_t FILE_ID = 0x2C;                // 6 bytes: file id (ods2 FID_*)
inline constexpr std::uint16_t FILE_DIRECTORY_ID = 0x2D;      // 6 bytes: its directory's file id
inline constexpr std::uint16_t FILE_ALLOCATION = 0x2E;        // u32: blocks allocated
inline constexpr std::uint16_t FILE_OWNER = 0x2F;             // u16 member, u16 group
inline constexpr std::uint16_t FILE_PROTECTION = 0x30;        // u16: system, owner, group, world
inline constexpr std::uint16_t FILE_CHARACTERISTICS = 0x33;   // u32: as a file header's
inline constexpr std::uint16_t FILE_RECORD_ATTRIBUTES = 0x34; // 32 bytes: RA_*
inline constexpr std::uint16_t FILE_REVISION = 0x35;          // u16: revision count
inline constexpr std::uint16_t FILE_CREATED = 0x36;           // u64: VMS time
inline constexpr std::uint16_t FILE_REVISED = 0x37;           // u64
inline constexpr std::uint16_t FILE_EXPIRES = 0x38;           // u64
inline constexpr std::uint16_t FILE_BACKUP = 0x39;            // u64
inline constexpr std::size_t FID_BYTES = 6;
inline constexpr std::size_t TIME_BYTES = 8;
inline constexpr std::uint32_t FILE_CHAR_NOBACKUP = 0x0002; // contents not saved
inline constexpr std::uint32_t FILE_CHAR_DIRECTORY = 0x2000;

// The record attribute area, laid out as in a file header from its byte 20:
// both block counts stored high word first.
inline constexpr std::size_t RA_TYPE = 0;         // u8: bits 3-0 format, 7-4 organization
inline constexpr std::size_t RA_ATTRIBUTES = 1;   // u8: carriage control, no span
inline constexpr std::size_t RA_RECORD_SIZE = 2;  // u16
inline constexpr std::size_t RA_HIBLK_HIGH = 4;   // u16: blocks allocated, bits 31-16
inline constexpr std::size_t RA_HIBLK_LOW = 6;    // u16: bits 15-0
inline constexpr std::size_t RA_EFBLK_HIGH = 8;   // u16: end-of-file block, bits 31-16
inline constexpr std::size_t RA_EFBLK_LOW = 10;   // u16: bits 15-0
inline constexpr std::size_t RA_FFBYTE = 12;      // u16: first free byte of the end-of-file block
inline constexpr std::size_t RA_BUCKET_SIZE = 14; // u8
inline constexpr std::size_t RA_VFC_SIZE = 15;    // u8: VFC header bytes, 0 for 2
inline constexpr std::size_t RA_MAX_RECORD = 16;  // u16
inline constexpr std::size_t RA_SIZE = 32;
static_assert(RA_HIBLK_LOW == RA_HIBLK_HIGH + 2 && RA_EFBLK_LOW == RA_EFBLK_HIGH + 2);
static_assert(RA_FFBYTE == RA_EFBLK_LOW + 2 && RA_VFC_SIZE == RA_BUCKET_SIZE + 1);

// Tape images: each tape record is its u32 length, its bytes (and a pad byte
// when the length is odd, in some writers), the u32 length again. A length of
// 0 is a tape mark; TAPE_END_OF_MEDIUM ends the image; a set TAPE_ERROR bit
// marks a record the drive read with an error (its length in TAPE_LENGTH).
inline constexpr std::size_t TAPE_LENGTH_BYTES = 4;
inline constexpr std::uint32_t TAPE_MARK = 0;
inline constexpr std::uint32_t TAPE_END_OF_MEDIUM = 0xFFFFFFFF;
inline constexpr std::uint32_t TAPE_GAP = 0xFFFFFFFE;
inline constexpr std::uint32_t TAPE_ERROR = 0x80000000;
inline constexpr std::uint32_t TAPE_LENGTH = 0x00FFFFFF;

// ANSI labels: 80-byte records of text. A labelled saveset is HDR1, HDR2
// (and maybe more) and a tape mark, the saveset's blocks and a tape mark, then
// EOF1, EOF2 and a tape mark; VOL1 opens the tape, a second tape mark ends it.
inline constexpr std::size_t LABEL_SIZE = 80;
inline constexpr std::size_t LABEL_ID = 0;     // 4 chars: "VOL1", "HDR1", "EOF1"...
inline constexpr std::size_t HDR1_FILE_ID = 4; // 17 chars: the saveset name, blank-padded
inline constexpr std::size_t HDR1_FILE_ID_LENGTH = 17;
inline constexpr std::size_t HDR1_SECTION = 27;       // 4 digits: file section number
inline constexpr std::size_t HDR1_SEQUENCE = 31;      // 4 digits: file sequence number
inline constexpr std::size_t EOF1_BLOCK_COUNT = 54;   // 6 digits: blocks of the file
inline constexpr std::size_t HDR2_FORMAT = 4;         // 'F': fixed-length records
inline constexpr std::size_t HDR2_BLOCK_LENGTH = 5;   // 5 digits: block length
inline constexpr std::size_t HDR2_RECORD_LENGTH = 10; // 5 digits: record length
inline constexpr std::size_t DIGITS_BLOCK_LENGTH = 5;
inline constexpr std::size_t DIGITS_BLOCK_COUNT = 6;
inline constexpr std::size_t DIGITS_SEQUENCE = 4;

} // namespace backup
