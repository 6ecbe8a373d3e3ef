// codec_streams.h - encoders for the codec tests: LZW code streams packed
// as a TIFF writer packs them, a decoder over such a stream, and a PackBits
// coder with optional no-op headers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "codecs/lzw.h"
#include "tests/codec_image.h"

namespace codec_streams {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t A = 65, B = 66;

// Packs codes most significant bit first, then zero padding.
class CodeStream {
public:
    CodeStream &add(uint32_t code, uint32_t width = 9) {
        for (uint32_t bit = width; bit-- > 0;) {
            if (bits_ % 8 == 0) bytes_.push_back(0);
            if (code >> bit & 1) bytes_.back() |= (uint8_t)(0x80 >> bits_ % 8);
            bits_++;
        }
        return *this;
    }
    CodeStream &add(std::initializer_list<uint32_t> codes) {
        for (uint32_t c : codes) add(c);
        return *this;
    }
    // Starts the next code at a byte offset (zero bits in between).
    CodeStream &skip_to(uint32_t byte) {
        bytes_.resize(byte, 0);
        bits_ = byte * 8;
        return *this;
    }
    // Starts the next code with the next 32-bit word, as after an end code.
    CodeStream &next_word() { return skip_to((bits_ + 31) / 32 * 4); }
    Bytes bytes() const {
        Bytes out = bytes_;
        out.resize(out.size() + 16, 0);
        return out;
    }

private:
    Bytes bytes_;
    uint32_t bits_ = 0;
};

// A decoder over a stream, as at the start of a strip; without string
// history, it is the plain twin: every string from the links, straight into
// the row.
class Lzw {
public:
    Lzw(const CodeStream &codes, uint32_t rowBytes, bool withHistory = true)
        : img_(codes.bytes()), d_(lzw_create(rowBytes, withHistory)) {
        EXPECT_NE(d_, nullptr);
    }
    ~Lzw() { lzw_free(d_); }
    LzwDecoder *operator->() { return d_; }
    LzwDecoder *get() { return d_; }
    // Decodes one row into a buffer of 0xEE bytes.
    Bytes row(int32_t expectedRc = RC_OK) {
        Bytes out(d_->rowBytes, 0xEE);
        EXPECT_EQ(lzw_decode_row(img_.image(), out.data(), d_), expectedRc);
        return out;
    }

private:
    CodecImage img_;
    LzwDecoder *d_;
};

inline Bytes text(const std::string &s, uint32_t size) {
    Bytes out(s.begin(), s.end());
    out.resize(size, 0xEE);
    return out;
}

// A PackBits coder for the tests: runs of 3 or more become run packets,
// everything else literal packets of up to 128 bytes. With noopEvery n > 0,
// a no-op header (0x80) goes before every n-th packet.
inline Bytes pack(const Bytes &row, unsigned noopEvery = 0) {
    Bytes out;
    size_t i = 0;
    unsigned packets = 0;
    while (i < row.size()) {
        if (noopEvery != 0 && ++packets % noopEvery == 0) out.push_back(0x80);
        size_t run = 1;
        while (i + run < row.size() && run < 128 && row[i + run] == row[i]) run++;
        if (run >= 3) {
            out.push_back((uint8_t)(1 - (int)run));
            out.push_back(row[i]);
            i += run;
            continue;
        }
        size_t start = i, n = 0;
        while (i < row.size() && n < 128) {
            if (i + 2 < row.size() && row[i] == row[i + 1] && row[i] == row[i + 2]) break;
            i++;
            n++;
        }
        out.push_back((uint8_t)(n - 1));
        out.insert(out.end(), row.begin() + (long)start, row.begin() + (long)i);
    }
    return out;
}

}  // namespace codec_streams
