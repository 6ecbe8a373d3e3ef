// codec_image.h - a TiffImage for decoder tests: the record and its input
// buffer in one global block, as the plug-in lays them out, reading from an
// in-memory file. ImageBlock is that block; CodecImage (here) and CcittImage
// (ccitt_image.h) set it up for their decoders.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "decode/decode.h"
#include "decode/tiff_image.h"
#include "host/memory_host.h"
#include "platform/platform.h"

// The record, its input buffer of `inSize` bytes and `extraBytes` behind
// the buffer, locked in one global block, reading from the start of
// `fileBytes` with the buffer empty; one plane, fill order 1.
class ImageBlock {
public:
    ImageBlock(std::vector<uint8_t> fileBytes, uint32_t inSize, uint32_t extraBytes = 0)
        : host_(std::move(fileBytes)) {
        handle_ = global_alloc(BLOCK_FLAGS, IMAGE_HEADER_BYTES + inSize + extraBytes);
        image_ = static_cast<TiffImage *>(global_lock(handle_));
        EXPECT_NE(image_, nullptr);
        image_->file = host_.open_file();
        image_->io = MemoryHost::procs();
        image_->inSize = inSize;
        image_->inPos = inSize;
        image_->dir.planarConfig = 1;
        image_->dir.fillOrder = 1;
    }
    ~ImageBlock() {
        global_unlock(handle_);
        global_free(handle_);
    }
    ImageBlock(const ImageBlock &) = delete;
    ImageBlock &operator=(const ImageBlock &) = delete;

    TiffImage *image() { return image_; }
    MemoryHost &host() { return host_; }

protected:
    MemoryHost host_;
    uint32_t handle_ = 0;
    TiffImage *image_ = nullptr;
};

// For the strip decoders: BlackIsZero, one strip for the whole page.
class CodecImage : public ImageBlock {
public:
    explicit CodecImage(std::vector<uint8_t> fileBytes, uint32_t inSize = 4096)
        : ImageBlock(std::move(fileBytes), inSize) {
        image_->dir.photometric = 1;
        image_->dir.rowsPerStrip = 0xFFFFFFFFu;
    }
    ~CodecImage() {
        if (image_->dir.stripOffsets) global_free(image_->dir.stripOffsets);
    }

    TiffDirectory &dir() { return image_->dir; }
    uint8_t *buf() { return image_in_buf(image_); }

    // Moves the file position and empties the buffer, as row delivery does.
    void seek(uint32_t offset) {
        image_->io->seek(image_->file, offset, 0);
        empty_input(image_);
    }
    // Gives the directory a StripOffsets array.
    void set_strip_offsets(const std::vector<uint32_t> &offsets) {
        if (image_->dir.stripOffsets) global_free(image_->dir.stripOffsets);
        uint32_t handle = global_alloc(BLOCK_FLAGS, (uint32_t)(offsets.size() * 4));
        void *p = global_lock(handle);
        if (!offsets.empty()) std::memcpy(p, offsets.data(), offsets.size() * 4);
        global_unlock(handle);
        image_->dir.stripOffsets = handle;
    }
    // The counts asked for by every read since the log was last cleared.
    std::vector<uint32_t> reads() const {
        std::vector<uint32_t> counts;
        for (const MemoryHostCall &call : host_.log())
            if (call.op == MemoryHostCall::Read) counts.push_back(call.arg1);
        return counts;
    }
};
