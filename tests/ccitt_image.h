// ccitt_image.h - a TiffImage for the CCITT decoder tests: the record, its
// input buffer and the two line arrays in one global block, as the plug-in
// lays them out, reading from an in-memory file. Also a bit-string packer for
// hand-coded rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "codecs/ccitt.h"
#include "codecs/ccitt_bits.h"
#include "decode/decode.h"
#include "decode/tiff_image.h"
#include "host/memory_host.h"
#include "platform/platform.h"
#include "tests/codec_image.h"

// Packs a string of '0' and '1' (other characters are ignored, so codes can
// be spaced out) into bytes, most significant bit first. The last byte is
// padded with `pad` bits.
inline std::vector<uint8_t> pack_bits(const std::string &bits, char pad = '0') {
    std::vector<uint8_t> bytes;
    int used = 0;
    auto put = [&](bool one) {
        if (used == 0) bytes.push_back(0);
        if (one) bytes.back() |= (uint8_t)(0x80 >> used);
        used = (used + 1) % 8;
    };
    for (char c : bits)
        if (c == '0' || c == '1') put(c == '1');
    while (used != 0) put(pad == '1');
    return bytes;
}

// One run of a colour (0 white, else black) from the record's input, read
// with the row decoders' own run reader: make-up codes and a terminating
// code, with codes enough for the longest run. The code tables' tests read
// runs one at a time through it.
inline int32_t decode_run(TiffImage *image, int32_t colour) {
    uint32_t buffer;
    int32_t count;
    ccitt::load_bits(image, buffer, count);
    ccitt::Input in = ccitt::take_input(image);
    uint32_t budget = CCITT_RUN_LIMIT / 64 + 2;
    bool ok = true;
    const uint32_t run = colour == 0 ? ccitt::read_run<false>(in, buffer, count, budget, ok)
                                     : ccitt::read_run<true>(in, buffer, count, budget, ok);
    ccitt::give_input(in);
    ccitt::store_bits(image, buffer, count);
    return (int32_t)run;
}

// Sets `count` pixels of `row` from pixel `start` to 0 with the row
// decoders' plain clearing loop; a negative start or count clears nothing.
// Kept out of line: inlined into a test with a 3-byte row, the compiler
// warns of clear_bits' 8-byte spans, which no 3-byte run reaches.
[[gnu::noinline]] inline void clear_run(uint8_t *row, int32_t start, int32_t count) {
    if (count <= 0 || start < 0) return;
    ccitt::clear_bits(row, (uint32_t)start, (uint32_t)count);
}

class CcittImage : public ImageBlock {
public:
    // A record sized for rows of `width` pixels (lineToggle 2 x width + 2),
    // the two line arrays behind the input buffer, positioned at the start
    // of `fileBytes` with an empty reader and an all-white reference line.
    CcittImage(std::vector<uint8_t> fileBytes, uint32_t width, uint32_t photometric = 0)
        : ImageBlock(std::move(fileBytes), input_capacity(width), 2 * line_toggle(width) * 4), width_(width) {
        image_->lineToggle = line_toggle(width);
        image_->dir.width = width;
        image_->dir.photometric = photometric;
        start_strip(0);
    }

    uint32_t width() const { return width_; }
    // Entry k of the reference line, or of the coding line that the next row fills.
    int32_t *ref_line() { return image_line_arrays(image_) + image_->refLineOffset; }
    int32_t *coding_line() {
        return image_line_arrays(image_) + (image_->refLineOffset ^ image_->lineToggle);
    }

    // What row delivery does at a strip's start: seek, empty the input
    // buffer and the bit reader, and reset the reference line.
    void start_strip(uint32_t offset) {
        image_->io->seek(image_->file, offset, 0);
        empty_input(image_);
        image_->bitBuffer = 0;
        image_->bitCount = 0;
        reset_ref_line(image_, width_);
    }

    // Decodes one row with `decoder` into a buffer with guard bytes behind
    // the row, checks that the guards are untouched, and returns the row.
    template <typename Decoder>
    std::vector<uint8_t> decode(Decoder decoder, int32_t *result = nullptr) {
        const uint32_t bytes = (width_ + 7) / 8;
        std::vector<uint8_t> buffer(bytes + 8, 0xA5);
        const int32_t rc = decoder(image_, buffer.data(), width_);
        if (result) *result = rc;
        for (uint32_t k = bytes; k < buffer.size(); ++k)
            EXPECT_EQ(buffer[k], 0xA5) << "byte " << k << " after the row";
        buffer.resize(bytes);
        return buffer;
    }
    std::vector<uint8_t> row_1d(int32_t *result = nullptr) { return decode(decode_row_1d, result); }
    std::vector<uint8_t> row_2d(int32_t *result = nullptr) { return decode(decode_row_2d, result); }
    std::vector<uint8_t> row_g3_2d(int32_t *result = nullptr) { return decode(decode_row_g3_2d, result); }

private:
    // The entries of one line array for rows of `width` pixels.
    static uint32_t line_toggle(uint32_t width) { return 2 * width + 2; }

    uint32_t width_;
};
