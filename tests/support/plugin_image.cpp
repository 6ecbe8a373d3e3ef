// plugin_image.cpp - one image of the plug-in over an in-memory file.
#include "tests/support/plugin_image.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/platform.h"

// Drives the plug-in's exports for one image the way a host does: init() opens a file on the
// memory host and passes it to ORFXinit_image, build_header() obtains the DIB header block, and
// the accessors decode that block's bytes. Both constructors end in setup(), which runs as many of
// these steps as asked. The handle, the last return code and the header pointer are shared by all
// calls, so init() has to succeed before the header, read() or record() mean anything.
PluginImage::PluginImage(Bytes bytes, Setup setup, uint32_t baseOffset)
    : own_(std::make_unique<MemoryHost>(std::move(bytes))), host_(own_.get()) {
    this->setup(setup, baseOffset);
}

PluginImage::PluginImage(MemoryHost &host, Setup setup, uint32_t baseOffset) : host_(&host) {
    this->setup(setup, baseOffset);
}

// The image is closed only after a successful init(). A HostOnly image that was never opened, and
// one given up with forget(), both have handle 0 and are left alone.
PluginImage::~PluginImage() {
    free_header();
    if (rc_ == RC_OK && handle_ != 0) ORFXclose_image(handle_);
}

void PluginImage::setup(Setup setup, uint32_t baseOffset) {
    if (setup == Setup::HostOnly) return;
    if (init(baseOffset) == RC_OK && setup == Setup::InitAndHeader) build_header();
}

int32_t PluginImage::init(uint32_t baseOffset) {
    file_ = host_->open_file();
    handle_ = kUnwritten;
    rc_ = ORFXinit_image(host_->host_file_id(), &handle_, file_, baseOffset, 0, MemoryHost::procs());
    return rc_;
}

const uint8_t *PluginImage::build_header() {
    // The old block goes first because header_ is the only pointer to it. It also leaves header_
    // null if the export fails, so the field accessors then read 0.
    free_header();
    std::memset(info_, 0, sizeof info_);
    if (ORFXbuildDIBhead(handle_, info_) != RC_OK) return nullptr;
    header_ = reinterpret_cast<uint8_t *>(info_[1]);
    return header_;
}

void PluginImage::free_header() {
    if (header_ == nullptr) return;
    // As a host frees it: the block is handed over locked.
    const uint32_t block = global_handle(header_);
    if (block != 0) {
        global_unlock(block);
        global_free(block);
    }
    header_ = nullptr;
}

namespace {

template <typename T>
T header_field(const uint8_t *header, uint32_t offset) {
    // Copying the bytes avoids an unaligned or wrongly typed read; without a header the result is
    // 0.
    T value{};
    if (header != nullptr) std::memcpy(&value, header + offset, sizeof value);
    return value;
}

}  // namespace

int32_t PluginImage::header_width() const {
    return header_field<int32_t>(header_, 4);
}
int32_t PluginImage::header_height() const {
    return header_field<int32_t>(header_, 8);
}
uint32_t PluginImage::bit_count() const {
    return header_field<uint16_t>(header_, 14);
}
uint32_t PluginImage::header_stride() const {
    // Rows are rounded up to whole 32-bit words: 33 pixels of 1 bit give (33 + 31) / 32 * 4 = 8
    // bytes.
    return (bit_count() * static_cast<uint32_t>(header_width()) + 31) / 32 * 4;
}
uint32_t PluginImage::colours() const {
    return header_field<uint32_t>(header_, 32);
}
uint32_t PluginImage::colour(uint32_t i) const {
    // The table follows the 40-byte header as blue, green, red and a fourth byte. Needs a built
    // header and i within the table; neither is checked.
    const uint8_t *q = header_ + 40 + 4 * i;
    return uint32_t(q[2]) << 16 | uint32_t(q[1]) << 8 | q[0];
}

PluginImage::Bytes PluginImage::read(uint32_t rows, uint32_t stride, uint32_t firstByte,
                                     ProgressInfo *progress, int32_t expected) {
    Bytes buffer(static_cast<size_t>(rows) * stride + 16, 0xCC);
    EXPECT_EQ(ORFXread_rows(handle_, buffer.data(), rows, stride, firstByte, progress), expected);
    return buffer;
}

uint32_t PluginImage::page() {
    uint32_t p = kUnwritten;
    EXPECT_EQ(ORFXget_page(handle_, &p), RC_OK);
    return p;
}

TiffImage *PluginImage::record() {
    auto *image = static_cast<TiffImage *>(global_lock(handle_));
    if (image == nullptr) {
        // An image that init() did not open: a failure, and zeros to read.
        ADD_FAILURE() << "no image record behind handle " << handle_;
        static TiffImage none{};
        return &none;
    }
    global_unlock(handle_);
    return image;
}
