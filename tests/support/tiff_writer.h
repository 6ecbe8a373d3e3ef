// tiff_writer.h - lays out small TIFF files byte by byte for tests: header,
// IFDs with entries of any type and count (kept in the order given, so
// unsorted IFDs can be made), value arrays and strip data, in either byte
// order, at any base offset.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class TiffWriter;

class TiffIfd {
public:
    // An entry whose values are laid out by the writer: inline in the value
    // field when they fit in 4 bytes (1 or 2 SHORTs, 1 LONG), otherwise in a
    // value array placed after the IFD. `type` 3 SHORT, 4 LONG, 5 RATIONAL
    // (values are numerator, denominator pairs), others written as LONGs.
    TiffIfd &entry(uint16_t tag, uint16_t type, std::vector<uint32_t> values);
    TiffIfd &short_entry(uint16_t tag, uint32_t value) { return entry(tag, 3, {value}); }
    TiffIfd &long_entry(uint16_t tag, uint32_t value) { return entry(tag, 4, {value}); }
    TiffIfd &rational(uint16_t tag, uint32_t num, uint32_t den) { return entry(tag, 5, {num, den}); }
    // An ASCII entry holding `text` and its terminating NUL.
    TiffIfd &ascii(uint16_t tag, const std::string &text);
    // An entry written exactly as given: `valueField` is the 4-byte value
    // field as a number in the file's byte order (a SHORT stored in the first
    // two bytes is therefore value << 16 in a big-endian file and value in a
    // little-endian one); use TiffWriter::place to point it at data.
    TiffIfd &raw_entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t valueField);
    // Strip data: each strip is placed in the file, and StripOffsets (273,
    // in `offsetType`, count = number of strips) and StripByteCounts (279,
    // LONG) entries are appended.
    TiffIfd &strips(std::vector<std::vector<uint8_t>> data, uint16_t offsetType = 4);
    // Overrides the next-IFD offset written after this IFD (default: the
    // next IFD added to the writer, or 0 for the last one).
    TiffIfd &next_offset(uint32_t offset);
    // Ends the file right after this IFD's entries, so that its next-IFD
    // offset is cut off (nothing after it is written).
    TiffIfd &cut_after_entries();

    // The offset (relative to the TIFF header) at which this IFD was placed
    // by the last TiffWriter::build().
    uint32_t offset() const { return offset_; }

private:
    friend class TiffWriter;
    struct Entry {
        uint16_t tag, type;
        uint32_t count;
        bool raw;
        uint32_t valueField;
        std::vector<uint32_t> values;
        int stripIndex;  // >= 0: StripOffsets/StripByteCounts of strip set
        bool counts;
    };
    std::vector<Entry> entries_;
    std::vector<std::vector<uint8_t>> strips_;
    bool hasNext_ = false;
    uint32_t next_ = 0;
    bool cut_ = false;
    uint32_t offset_ = 0;
};

class TiffWriter {
public:
    explicit TiffWriter(bool bigEndian = false, uint32_t baseOffset = 0);
    // Header fields: mark 0 means "II" or "MM" from the byte order; any other
    // mark is written high byte first (0x494D gives the bytes 'I' 'M').
    TiffWriter &mark(uint16_t value);
    TiffWriter &version(uint16_t value);
    // Overrides the first-IFD offset (default: the first IFD).
    TiffWriter &first_offset(uint32_t offset);
    // Adds an IFD; the reference stays valid for the writer's life.
    TiffIfd &add_ifd();
    // Places raw bytes in the file (after the IFDs) and returns their offset
    // relative to the TIFF header, for raw entries that point at data.
    // Offsets are fixed at once: blobs are laid out from a region that
    // starts at `blob_base` (default 0x10000), so tests know them up front.
    uint32_t place(std::vector<uint8_t> bytes);
    // Sets where the next placed blob goes; later blobs follow it.
    TiffWriter &blob_base(uint32_t offset);
    // The whole file: baseOffset filler bytes (0xEE), the header, the IFDs
    // in the order added with their value arrays and strips, then blobs.
    std::vector<uint8_t> build();

    bool big_endian() const { return bigEndian_; }

private:
    bool bigEndian_;
    uint32_t baseOffset_;
    uint16_t mark_ = 0;
    uint16_t version_ = 42;
    bool hasFirst_ = false;
    uint32_t first_ = 0;
    uint32_t blobBase_ = 0x10000;
    std::deque<TiffIfd> ifds_;  // a deque keeps references from add_ifd valid
    std::vector<std::vector<uint8_t>> blobs_;
    std::vector<uint32_t> blobOffsets_;
    uint32_t blobNext_ = 0x10000;  // where the next placed blob goes
};
