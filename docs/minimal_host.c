/* minimal_host.c - a whole host of the tif plug-in: writes page PAGE (default
 * 0) of a TIFF file as a BMP file. Build and run it from the repository:
 *   cc -Iinclude docs/minimal_host.c -Lbuild -ltif -ltifmem -Wl,-rpath,build -o build/minimal_host
 *   build/minimal_host samples/sample.tif build/page2.bmp 2
 * On Windows it links tif.dll's import library (see the host guide). */
#include <stdio.h>
#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include "tif_plugin.h"

/* The host's files: hostFileId 1 names the input; file handle n is files[n]. */
static const char *inputPath;
static FILE *files[4];

static int32_t HOSTCALL host_open(uint32_t hostFileId, uint32_t mode, uint32_t *fileOut) {
    for (uint32_t n = 1; n < 4 && hostFileId == 1 && mode == 0; n++)
        if (files[n] == NULL) {
            if ((files[n] = fopen(inputPath, "rb")) == NULL) return 0;
            *fileOut = n;
            return 1;
        }
    return 0;
}
static int32_t HOSTCALL host_close(uint32_t file) {
    fclose(files[file]);
    files[file] = NULL;
    return 0;
}
static int32_t HOSTCALL host_read(uint32_t file, void *buffer, uint32_t count) {
    size_t got = fread(buffer, 1, count, files[file]);
    return ferror(files[file]) ? -1 : (int32_t)got; /* fewer than count at the end of the file */
}
static uint32_t HOSTCALL host_seek(uint32_t file, uint32_t offset, uint32_t origin) {
    fseek(files[file], (long)offset, origin == 0 ? SEEK_SET : SEEK_CUR);
    return (uint32_t)ftell(files[file]); /* the new position from the start of the file */
}
static const HostIoProcs procs = {host_open, host_close, host_read, NULL, host_seek};

static void put32(unsigned char *p, uint32_t v) {
    p[0] = v;
    p[1] = v >> 8;
    p[2] = v >> 16;
    p[3] = v >> 24;
}

int main(int argc, char **argv) {
    uint32_t file = 0, image = 0, page = argc > 3 ? (uint32_t)atoi(argv[3]) : 0;
    unsigned char mark[2] = {0};
    HostImageSlot info[21] = {0}; /* the plug-in writes slots 1 to 4 and 20 */
    char message[128] = "";
    int written = 0;
    if (argc < 3) return fprintf(stderr, "usage: minimal_host IN.tif OUT.bmp [PAGE]\n"), 2;
    inputPath = argv[1];
    if (host_open(1, 0, &file) != 1) return perror(argv[1]), 1;
    if (host_read(file, mark, 2) != 2 || !ORFXverify_img(mark, 0, 0))
        return host_close(file), fprintf(stderr, "%s: not a TIFF file\n", argv[1]), 1;
    host_seek(file, 0, 0);
    int32_t rc = ORFXinit_image(1, &image, file, 0, 0, &procs); /* closes the file if it fails */
    if (rc == RC_OK && page != 0) rc = ORFXset_page(image, (int32_t)page);
    if (rc == RC_OK) rc = ORFXbuildDIBhead(image, info);
    if (rc == RC_OK) {
        const unsigned char *head = (const unsigned char *)info[1]; /* BITMAPINFOHEADER, colours */
        uint32_t width = (uint32_t)info[3], length = (uint32_t)info[4], bits = head[14];
        uint32_t stride = (bits * width + 31) / 32 * 4, headBytes = 40 + 4 * (head[32] | head[33] << 8);
        unsigned char *rows = calloc((size_t)length * stride + 1, 1), bmp[14] = {'B', 'M'};
        rc = rows ? ORFXset_row(image, 0) : RC_NO_MEMORY;
        /* One band of the whole page; it arrives bottom-up, as a BMP stores it. */
        if (rc == RC_OK) rc = ORFXread_rows(image, rows, length, stride, 0, NULL);
        FILE *out = rc == RC_OK ? fopen(argv[2], "wb") : NULL;
        if (out) {
            put32(bmp + 2, 14 + headBytes + stride * length);
            put32(bmp + 10, 14 + headBytes);
            fwrite(bmp, 1, 14, out), fwrite(head, 1, headBytes, out), fwrite(rows, stride, length, out);
            written = fclose(out) == 0;
        }
        free(rows);
        /* The header block is the host's to free. */
#ifdef _WIN32
        HGLOBAL block = GlobalHandle(head);
        GlobalUnlock(block);
        GlobalFree(block);
#else
        uint32_t block = tifmem_handle(head);
        tifmem_unlock(block);
        tifmem_free(block);
#endif
    }
    if (image != 0) ORFXclose_image(image);
    if (written) return printf("%s: page %u of %u\n", argv[2], page, (unsigned)info[20]), 0;
    if (rc == RC_OK) return perror(argv[2]), 1;
    if (rc != RC_DECODE_ERROR && rc != RC_CANCELLED) ORFXerror_string(message, sizeof message);
    return fprintf(stderr, "%s: code %d %s\n", argv[1], rc, message), 1;
}
