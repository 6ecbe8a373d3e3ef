// row_fixtures.h - small encoders for hand-made strips in the row tests: a
// bit writer (most significant bit first), LZW strips made of literal codes
// (in the usual and the old-style form) and PackBits strips made of literal
// packets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class BitWriter {
public:
    // Appends the bits of a text such as "0011 0101" (spaces ignored).
    BitWriter &bits(const std::string &text) {
        for (char c : text) {
            if (c == ' ') continue;
            put(c == '1');
        }
        return *this;
    }
    // Appends the low `count` bits of `value`, highest first.
    BitWriter &code(uint32_t value, uint32_t count) {
        for (uint32_t i = count; i-- > 0;) put(((value >> i) & 1) != 0);
        return *this;
    }
    // Pads with 0 bits to the next byte boundary.
    BitWriter &align() {
        while (used_ != 0) put(false);
        return *this;
    }
    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out = bytes_;
        return out;
    }

private:
    void put(bool bit) {
        if (used_ == 0) bytes_.push_back(0);
        if (bit) bytes_.back() |= static_cast<uint8_t>(0x80 >> used_);
        used_ = (used_ + 1) % 8;
    }
    std::vector<uint8_t> bytes_;
    uint32_t used_ = 0;
};

// `data` as 9-bit LZW literal codes into `w`, with a clear code first and
// again every 200 literals (so the code width never grows), and an end
// code when `endCode` is set.
template <typename Writer>
Writer &lzw_literal_codes(Writer &w, const std::vector<uint8_t> &data, bool endCode) {
    w.code(256, 9);
    uint32_t sinceClear = 0;
    for (uint8_t b : data) {
        if (sinceClear == 200) {
            w.code(256, 9);
            sinceClear = 0;
        }
        w.code(b, 9);
        ++sinceClear;
    }
    if (endCode) w.code(257, 9);
    return w;
}

// An LZW strip of lzw_literal_codes, most significant bit first.
inline std::vector<uint8_t> lzw_literals(const std::vector<uint8_t> &data, bool endCode = true) {
    BitWriter w;
    return lzw_literal_codes(w, data, endCode).align().bytes();
}

// Codes packed least significant bit first, as old-style LZW packs them.
class LsbCodeWriter {
public:
    LsbCodeWriter &code(uint32_t value, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            if (used_ == 0) bytes_.push_back(0);
            if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(1u << used_);
            used_ = (used_ + 1) % 8;
        }
        return *this;
    }
    std::vector<uint8_t> bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    uint32_t used_ = 0;
};

// lzw_literals in the old-style form: the same 9-bit codes, lowest bit first.
inline std::vector<uint8_t> old_lzw_literals(const std::vector<uint8_t> &data, bool endCode = true) {
    LsbCodeWriter w;
    return lzw_literal_codes(w, data, endCode).bytes();
}

// A PackBits strip of literal packets of at most 128 bytes.
inline std::vector<uint8_t> packbits_literals(const std::vector<uint8_t> &data) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < data.size(); i += 128) {
        size_t n = data.size() - i < 128 ? data.size() - i : 128;
        out.push_back(static_cast<uint8_t>(n - 1));
        out.insert(out.end(), data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + n));
    }
    return out;
}
