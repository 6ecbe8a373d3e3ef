// codec_image.h - a TiffImage for decoder tests: the record and its input
// buffer in one global block, as the plug-in lays them out, reading from an
// in-memory file.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "host/memory_host.h"
#include "platform/platform.h"
#include "plugin/tiff_image.h"

class CodecImage {
public:
    explicit CodecImage(std::vector<uint8_t> fileBytes, uint32_t inSize = 4096)
        : host_(std::move(fileBytes)) {
        handle_ = global_alloc(BLOCK_FLAGS, IMAGE_HEADER_BYTES + inSize);
        image_ = static_cast<TiffImage *>(global_lock(handle_));
        EXPECT_NE(image_, nullptr);
        image_->file = host_.open_file();
        image_->io = MemoryHost::procs();
        image_->inSize = inSize;
        image_->inPos = inSize;
        image_->dir.planarConfig = 1;
        image_->dir.fillOrder = 1;
        image_->dir.photometric = 1;
        image_->dir.rowsPerStrip = 0xFFFFFFFFu;
    }
    ~CodecImage() {
        if (image_->dir.stripOffsets) global_free(image_->dir.stripOffsets);
        global_unlock(handle_);
        global_free(handle_);
    }
    CodecImage(const CodecImage &) = delete;
    CodecImage &operator=(const CodecImage &) = delete;

    TiffImage *image() { return image_; }
    TiffDirectory &dir() { return image_->dir; }
    MemoryHost &host() { return host_; }
    uint8_t *buf() { return image_in_buf(image_); }

    // Moves the file position and empties the buffer, as row delivery does.
    void seek(uint32_t offset) {
        image_->io->seek(image_->file, offset, 0);
        image_->inPos = image_->inSize;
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

private:
    MemoryHost host_;
    uint32_t handle_ = 0;
    TiffImage *image_ = nullptr;
};
