// tiff_writer.cpp - byte-exact TIFF layout for test fixtures.
//
// Layout (offsets relative to the TIFF header, which follows baseOffset bytes
// of 0xEE filler): the 8-byte header, then each IFD in the order added:
// entry count, entries, next-IFD offset, then the out-of-line value arrays in
// entry order, then the IFD's strips. Nothing is padded: every part follows
// the one before it directly. Blobs go at the offsets place() returned; the
// gap between the last IFD and the first blob is zero-filled.
#include "tests/support/tiff_writer.h"

#include <stdexcept>
#include <string>

namespace {

// Bytes of one value of a TIFF type. RATIONAL and SRATIONAL take two values
// (numerator, denominator) each; types the writer does not know are LONGs.
uint32_t value_size(uint16_t type) {
    switch (type) {
        case 1:
        case 2:
        case 6:
        case 7:
            return 1;
        case 3:
        case 8:
            return 2;
        case 5:
        case 10:
            return 8;
        default:
            return 4;
    }
}

bool is_rational(uint16_t type) {
    return type == 5 || type == 10;
}

// A growing output buffer that writes numbers in the file's byte order. Each put extends the
// buffer as far as it needs, so parts can be written in any order and bytes skipped over read as
// 0.
class Bytes {
public:
    Bytes(bool bigEndian, uint32_t base) : big_(bigEndian), base_(base), data_(base, 0xEE) {}
    // Positions are relative to the TIFF header.
    void ensure(uint64_t end) {
        if (base_ + end > data_.size()) data_.resize(static_cast<size_t>(base_ + end), 0);
    }
    void put8(uint32_t pos, uint32_t v) {
        ensure(uint64_t(pos) + 1);
        data_[base_ + pos] = static_cast<uint8_t>(v);
    }
    void put16(uint32_t pos, uint32_t v) {
        ensure(uint64_t(pos) + 2);
        // Taken only after ensure(), because growing the vector can move its storage.
        uint8_t *p = &data_[base_ + pos];
        if (big_) {
            p[0] = uint8_t(v >> 8);
            p[1] = uint8_t(v);
        } else {
            p[0] = uint8_t(v);
            p[1] = uint8_t(v >> 8);
        }
    }
    void put32(uint32_t pos, uint32_t v) {
        ensure(uint64_t(pos) + 4);
        uint8_t *p = &data_[base_ + pos];
        if (big_) {
            p[0] = uint8_t(v >> 24);
            p[1] = uint8_t(v >> 16);
            p[2] = uint8_t(v >> 8);
            p[3] = uint8_t(v);
        } else {
            p[0] = uint8_t(v);
            p[1] = uint8_t(v >> 8);
            p[2] = uint8_t(v >> 16);
            p[3] = uint8_t(v >> 24);
        }
    }
    void put_bytes(uint32_t pos, const std::vector<uint8_t> &b) {
        ensure(uint64_t(pos) + b.size());
        std::copy(b.begin(), b.end(), data_.begin() + base_ + pos);
    }
    void truncate(uint32_t end) { data_.resize(static_cast<size_t>(base_ + end)); }
    std::vector<uint8_t> take() { return std::move(data_); }

private:
    bool big_;
    uint64_t base_;
    std::vector<uint8_t> data_;
};

// Positions are summed in 64 bits and narrowed here, so a layout too large for TIFF's 32-bit
// offsets throws instead of wrapping round.
uint32_t to32(uint64_t v, const char *what) {
    if (v > 0xFFFFFFFFu) throw std::length_error(std::string("TiffWriter: ") + what + " beyond 4 GiB");
    return static_cast<uint32_t>(v);
}

}  // namespace

TiffIfd &TiffIfd::entry(uint16_t tag, uint16_t type, std::vector<uint32_t> values) {
    if (is_rational(type) && values.size() % 2 != 0)
        throw std::invalid_argument("TiffWriter: a rational entry needs numerator, denominator pairs");
    // The count is in values of the type, not in numbers passed: the rationals {72, 1, 300, 1}
    // have count 2.
    uint32_t count = static_cast<uint32_t>(is_rational(type) ? values.size() / 2 : values.size());
    entries_.push_back({tag, type, count, false, 0, std::move(values), -1, false});
    return *this;
}

TiffIfd &TiffIfd::ascii(uint16_t tag, const std::string &text) {
    std::vector<uint32_t> values(text.begin(), text.end());
    // Where char is signed, a byte such as 0xE9 arrives as 0xFFFFFFE9; the mask restores the byte.
    for (uint32_t &v : values) v &= 0xFF;
    // The terminating NUL is part of the count: "abc" has count 4 and still fits in the entry,
    // "abcd" has 5 and does not.
    values.push_back(0);
    return entry(tag, 2, std::move(values));
}

// The count and value field are written as given and nothing is laid out for them, so a test can
// state a count or offset that matches no data.
TiffIfd &TiffIfd::raw_entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t valueField) {
    entries_.push_back({tag, type, count, true, valueField, {}, -1, false});
    return *this;
}

TiffIfd &TiffIfd::strips(std::vector<std::vector<uint8_t>> data, uint16_t offsetType) {
    // Both entries remember where this call's strips begin in strips_, so a second call describes
    // only its own. Their values stay empty until build() knows the positions; an offsetType of
    // SHORT needs those to stay below 65536.
    int first = static_cast<int>(strips_.size());
    uint32_t n = static_cast<uint32_t>(data.size());
    for (auto &s : data) strips_.push_back(std::move(s));
    entries_.push_back({273, offsetType, n, false, 0, {}, first, false});
    entries_.push_back({279, 4, n, false, 0, {}, first, true});
    return *this;
}

TiffIfd &TiffIfd::next_offset(uint32_t offset) {
    // The flag is separate from the value so that 0 can be forced as well, ending the chain before
    // a later IFD.
    hasNext_ = true;
    next_ = offset;
    return *this;
}

TiffIfd &TiffIfd::cut_after_entries() {
    cut_ = true;
    return *this;
}

TiffWriter::TiffWriter(bool bigEndian, uint32_t baseOffset)
    : bigEndian_(bigEndian), baseOffset_(baseOffset) {}

TiffWriter &TiffWriter::mark(uint16_t value) {
    mark_ = value;
    return *this;
}

TiffWriter &TiffWriter::version(uint16_t value) {
    version_ = value;
    return *this;
}

TiffWriter &TiffWriter::first_offset(uint32_t offset) {
    hasFirst_ = true;
    first_ = offset;
    return *this;
}

TiffIfd &TiffWriter::add_ifd() {
    ifds_.emplace_back();
    return ifds_.back();
}

// The offset is known before build(), so it can be used in entries at once. Blobs follow one
// another: with a base of 1000, a 10-byte blob gets 1000 and the next one 1010.
uint32_t TiffWriter::place(std::vector<uint8_t> bytes) {
    uint32_t offset = blobNext_;
    blobNext_ = to32(uint64_t(blobNext_) + bytes.size(), "blob");
    blobOffsets_.push_back(offset);
    blobs_.push_back(std::move(bytes));
    return offset;
}

TiffWriter &TiffWriter::blob_base(uint32_t offset) {
    // Affects only blobs placed from now on; offsets already returned stay as they are.
    blobBase_ = offset;
    blobNext_ = offset;
    return *this;
}

// Works in two passes because entries and IFD links point forward: the first assigns every
// position without writing, the second writes with all of them known. The stored IFDs and blobs
// are not used up.
std::vector<uint8_t> TiffWriter::build() {
    // Pass 1: where every IFD, value array and strip goes.
    struct Layout {
        std::vector<uint32_t> valuePos;  // per entry; 0 = inline
        std::vector<uint32_t> stripPos;  // per strip
        uint32_t entriesEnd = 0;
    };
    std::vector<Layout> layouts(ifds_.size());
    uint64_t pos = 8;
    size_t laidOut = 0;
    bool cut = false;
    uint32_t cutEnd = 0;
    // Clears positions left by an earlier build(), so an IFD that this run does not reach links as
    // 0.
    for (TiffIfd &ifd : ifds_) ifd.offset_ = 0;
    // The increment still runs after the pass that sets cut, so laidOut includes the cut IFD but
    // none after it.
    for (size_t i = 0; i < ifds_.size() && !cut; ++i, ++laidOut) {
        TiffIfd &ifd = ifds_[i];
        Layout &lay = layouts[i];
        // The entry count is a 16-bit field in the file.
        if (ifd.entries_.size() > 0xFFFF)
            throw std::length_error("TiffWriter: more than 65535 entries in one IFD");
        ifd.offset_ = to32(pos, "IFD");
        // An IFD at 8 with two entries ends them at 8 + 2 + 24 = 34; the next-IFD offset takes 34
        // to 37 and data starts at 38.
        lay.entriesEnd = to32(pos + 2 + 12 * uint64_t(ifd.entries_.size()), "IFD");
        uint64_t data = uint64_t(lay.entriesEnd) + 4;
        for (const TiffIfd::Entry &e : ifd.entries_) {
            uint64_t size = e.raw ? 0 : uint64_t(e.count) * value_size(e.type);
            // Up to 4 bytes fit in the entry's own value field: two SHORTs stay inline, three take
            // 6 bytes and go out of line. Position 0 can mean inline because the header occupies
            // it.
            if (size > 4) {
                lay.valuePos.push_back(to32(data, "value array"));
                data += size;
            } else {
                lay.valuePos.push_back(0);
            }
        }
        for (const auto &s : ifd.strips_) {
            lay.stripPos.push_back(to32(data, "strip"));
            data += s.size();
        }
        // Checks the end as well, since the last strip can start below the limit and finish beyond
        // it.
        to32(data, "IFD data");
        pos = data;
        if (ifd.cut_) {
            cut = true;
            cutEnd = lay.entriesEnd;
        }
    }

    // Pass 2: the bytes.
    Bytes out(bigEndian_, baseOffset_);
    // A mark of 0 selects the usual "MM" or "II". It is written byte by byte, high byte first, so
    // an overriding mark comes out the same in either byte order.
    uint16_t mark = mark_ != 0 ? mark_ : (bigEndian_ ? 0x4D4D : 0x4949);
    out.put8(0, mark >> 8);
    out.put8(1, mark & 0xFF);
    out.put16(2, version_);
    out.put32(4, hasFirst_ ? first_ : (ifds_.empty() ? 0 : ifds_[0].offset_));

    for (size_t i = 0; i < laidOut; ++i) {
        TiffIfd &ifd = ifds_[i];
        const Layout &lay = layouts[i];
        uint32_t at = ifd.offset_;
        out.put16(at, static_cast<uint32_t>(ifd.entries_.size()));
        for (size_t k = 0; k < ifd.entries_.size(); ++k) {
            const TiffIfd::Entry &e = ifd.entries_[k];
            uint32_t ep = at + 2 + 12 * static_cast<uint32_t>(k);
            out.put16(ep, e.tag);
            out.put16(ep + 2, e.type);
            out.put32(ep + 4, e.count);
            if (e.raw) {
                out.put32(ep + 8, e.valueField);
                continue;
            }
            std::vector<uint32_t> values = e.values;
            // Strip entries carry no values of their own; they are filled here from the strip
            // sizes or from the positions of the first pass.
            if (e.stripIndex >= 0) {
                values.clear();
                for (uint32_t s = 0; s < e.count; ++s) {
                    size_t idx = static_cast<size_t>(e.stripIndex) + s;
                    values.push_back(e.counts ? static_cast<uint32_t>(ifd.strips_[idx].size())
                                              : lay.stripPos[idx]);
                }
            }
            uint32_t vp = lay.valuePos[k];
            if (vp != 0)
                out.put32(ep + 8, vp);
            else
                out.put32(ep + 8, 0);  // inline values below fill the first bytes
            uint32_t dst = vp != 0 ? vp : ep + 8;
            uint32_t size = value_size(e.type);
            if (is_rational(e.type)) {
                for (size_t v = 0; v + 1 < values.size(); v += 2) {
                    out.put32(dst, values[v]);
                    out.put32(dst + 4, values[v + 1]);
                    dst += 8;
                }
            } else {
                for (uint32_t v : values) {
                    if (size == 1)
                        out.put8(dst, v);
                    else if (size == 2)
                        out.put16(dst, v);
                    else
                        out.put32(dst, v);
                    dst += size;
                }
            }
        }
        // A forced offset wins; otherwise the link goes to the next IFD, and the last one gets 0.
        uint32_t next = ifd.hasNext_ ? ifd.next_ : (i + 1 < ifds_.size() ? ifds_[i + 1].offset_ : 0);
        if (ifd.cut_) {
            // Value arrays of this IFD may already lie past the cut, so they are chopped off
            // again. The file ends right after the last entry, with no next-IFD offset, strips or
            // blobs.
            out.truncate(cutEnd);
            return out.take();
        }
        out.put32(lay.entriesEnd, next);
        for (size_t s = 0; s < ifd.strips_.size(); ++s) out.put_bytes(lay.stripPos[s], ifd.strips_[s]);
    }
    uint32_t end = to32(pos, "file");
    out.ensure(end);
    for (size_t b = 0; b < blobs_.size(); ++b) {
        // A blob may start exactly at the end of the IFD data but not before: with an end of 200,
        // offset 200 passes and 199 throws. Blobs are not checked against each other; where two
        // overlap, the later one wins.
        if (blobOffsets_[b] < end)
            throw std::logic_error("TiffWriter: blob at " + std::to_string(blobOffsets_[b]) +
                                   " overlaps the IFDs, which end at " + std::to_string(end));
        out.put_bytes(blobOffsets_[b], blobs_[b]);
    }
    return out.take();
}
