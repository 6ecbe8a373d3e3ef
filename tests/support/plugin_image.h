// plugin_image.h - one image of the plug-in over an in-memory file, opened
// through the exports as a host opens it, for the tests that drive the
// exports one call at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "decode/tiff_image.h"
#include "host/memory_host.h"
#include "tif_plugin.h"

class PluginImage {
public:
    using Bytes = std::vector<uint8_t>;

    // What the constructor does beyond setting up the file: nothing (the
    // test calls init()), ORFXinit_image, or that and ORFXbuildDIBhead.
    enum class Setup { HostOnly, Init, InitAndHeader };

    // The handle init() leaves when ORFXinit_image stores none.
    static constexpr uint32_t kUnwritten = 0xDEADBEEF;

    // A memory host of its own over `bytes`.
    explicit PluginImage(Bytes bytes, Setup setup = Setup::InitAndHeader, uint32_t baseOffset = 0);
    // A host the test keeps, shared by several images.
    explicit PluginImage(MemoryHost &host, Setup setup = Setup::InitAndHeader, uint32_t baseOffset = 0);
    // Frees the header block and closes the image that init() opened.
    ~PluginImage();
    PluginImage(const PluginImage &) = delete;
    PluginImage &operator=(const PluginImage &) = delete;

    // ORFXinit_image over a file the host opens now; the handle reads
    // kUnwritten unless the call stores one.
    int32_t init(uint32_t baseOffset = 0);
    // For a test that closed the image itself: the destructor leaves it.
    void forget() { handle_ = 0; }
    int32_t rc() const { return rc_; }
    uint32_t handle() const { return handle_; }
    uint32_t file() const { return file_; }
    MemoryHost &host() { return *host_; }

    // ORFXbuildDIBhead for the current page. The header block is kept (and
    // freed by the next call or the destructor); nullptr on a failure.
    const uint8_t *build_header();
    const uint8_t *header() const { return header_; }
    // Slot i of the last header's HostImageSlot array.
    HostImageSlot info(uint32_t i) const { return info_[i]; }
    // Fields of the last header: the bitmap's width, height and bit count,
    // the row stride they give, the colour table's length and entry i as
    // 0xRRGGBB.
    int32_t header_width() const;
    int32_t header_height() const;
    uint32_t bit_count() const;
    uint32_t header_stride() const;
    uint32_t colours() const;
    uint32_t colour(uint32_t i) const;

    // ORFXread_rows of `rows` rows into a buffer of rows x stride bytes (and
    // 16 more) that starts out as 0xCC everywhere; expects `expected`.
    Bytes read(uint32_t rows, uint32_t stride, uint32_t firstByte = 0, ProgressInfo *progress = nullptr,
               int32_t expected = RC_OK);
    // ORFXget_page; kUnwritten if it stores nothing.
    uint32_t page();

    // The image record, to read its fields. The block is movable but never
    // moves while nothing else holds it; it is locked and unlocked at once.
    TiffImage *record();
    uint32_t current_row() { return record()->currentRow; }
    uint32_t dib_stride() { return record()->dibStride; }

private:
    void setup(Setup setup, uint32_t baseOffset);
    void free_header();

    std::unique_ptr<MemoryHost> own_;
    MemoryHost *host_;
    uint32_t file_ = 0;
    uint32_t handle_ = 0;
    int32_t rc_ = 0;
    uint8_t *header_ = nullptr;
    HostImageSlot info_[32] = {};
};
