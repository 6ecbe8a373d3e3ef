// tif2bmp_fields.h - the TIFF fields of a file's pages as tif2bmp shows them.
// The plug-in describes a page only as a DIB; --info and the explanations of
// a refused page read these fields from the file's directories, classic TIFF
// or BigTIFF, in either byte order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_set>

// One field of a page: its first value, whether the directory holds it, and
// whether it could be read at all (an entry whose value lies outside the file
// is unknown, not its default).
struct FieldValue {
    bool present = false;  // the directory has the entry
    bool known = true;     // false: the entry's value could not be read
    uint64_t value = 0;    // the first value, or the default when absent
    bool varies = false;   // more than one value and they differ (bits per sample)
};

struct PageFields {
    bool found = false;  // the directory was read; every field is unknown otherwise
    FieldValue width, length, bitsPerSample, samplesPerPixel, compression, photometric, planar, rowsPerStrip,
        tileWidth, tileLength, orientation, predictor, extraSamples;
    FieldValue firstData;  // the file position of the first strip or tile
};

// A file's directories read in order, one page at a time, so that a file of
// a million pages needs no more memory than its chain's offsets.
class TiffFieldsReader {
public:
    explicit TiffFieldsReader(const std::string &path);
    ~TiffFieldsReader();
    TiffFieldsReader(const TiffFieldsReader &) = delete;
    TiffFieldsReader &operator=(const TiffFieldsReader &) = delete;

    // Whether the file starts with a TIFF header: "II" or "MM", then 42
    // (classic) or 43 (BigTIFF, with 8-byte offsets).
    bool header() const { return version_ == 42 || version_ == 43; }
    // The header's version number (42, 43, or what the file holds instead);
    // 0 when the file is too short or does not start with a byte order.
    uint32_t version() const { return version_; }
    uint64_t file_size() const { return size_; }

    // The next page's fields. A chain that ends, loops back or leads out of
    // the file yields pages whose `found` is false from then on.
    PageFields next();
    // The pages of the chain, counted from the start; leaves the reader at
    // the chain's end.
    uint64_t count_pages();

private:
    bool read_at(uint64_t offset, void *bytes, size_t n);
    uint64_t get(const uint8_t *p, unsigned size) const;
    bool read_entry_value(const uint8_t *entry, FieldValue *field);

    std::FILE *f_ = nullptr;
    bool bigEndian_ = false;
    uint32_t version_ = 0;
    uint64_t size_ = 0;
    uint64_t next_ = 0;
    std::unordered_set<uint64_t> seen_;
};

// The published names of some fields' values, for a person to read:
// "LZW", "BlackIsZero", "chunky", "top-left", "horizontal differencing".
// "" for a value without a name here.
std::string compression_name(uint64_t compression);
std::string photometric_name(uint64_t photometric);
std::string planar_name(uint64_t planar);
std::string orientation_name(uint64_t orientation);
std::string predictor_name(uint64_t predictor);
