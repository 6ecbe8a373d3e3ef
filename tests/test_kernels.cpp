// test_kernels.cpp - every vector form of the row fix-ups and of the PackBits
// fast path against its plain byte loop: lengths 0 to 400 at several
// alignments, each instruction set this processor runs, and the dispatchers
// with features taken away.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codecs/packbits.h"
#include "decode/decode.h"
#include "decode/kernels.h"
#include "tests/codec_image.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kMaxLength = 400;
constexpr uint32_t kGuard = 64;                               // bytes around every buffer
constexpr uint32_t kAlignments[] = {0, 1, 3, 8, 15, 16, 31};  // offsets from a 64-byte boundary

// A buffer of noise with guard bytes in front and behind; at(align) is a
// place `align` bytes past a 64-byte boundary with kMaxLength + 3 bytes
// and the guard behind it.
class Buffer {
public:
    explicit Buffer(uint32_t seed) : bytes_(3 * kGuard + kMaxLength + 64) {
        std::mt19937 rng(seed);
        for (uint8_t &b : bytes_) b = (uint8_t)rng();
        place();
    }
    Buffer(const Buffer &other) : bytes_(other.bytes_) { place(); }
    Buffer &operator=(const Buffer &) = delete;
    uint8_t *at(uint32_t align) { return bytes_.data() + start_ + align; }
    const Bytes &all() const { return bytes_; }

private:
    void place() {
        const uintptr_t base = reinterpret_cast<uintptr_t>(bytes_.data()) + kGuard;
        start_ = kGuard + (64 - base % 64) % 64;
    }
    Bytes bytes_;
    size_t start_;
};

// The plain models: what each routine must do to the bytes of `before`.
Bytes complemented(Bytes bytes, size_t offset, size_t n) {
    for (size_t i = 0; i < n; ++i) bytes[offset + i] = (uint8_t)~bytes[offset + i];
    return bytes;
}
Bytes swapped(Bytes bytes, size_t offset, uint32_t groups) {
    for (uint32_t g = 0; g < groups; ++g) std::swap(bytes[offset + 3 * g], bytes[offset + 3 * g + 2]);
    return bytes;
}

// The features this processor has, whatever a test limited before.
uint32_t machine_features() {
    limit_cpu_features(~0u);
    return cpu_features();
}

// The dispatcher runs under each of these: all the processor has, AVX2
// taken away, and nothing beyond the build's baseline.
struct FeatureLimit {
    const char *name;
    uint32_t allowed;
};
const FeatureLimit kLimits[] = {{"all features", ~0u}, {"no AVX2", ~CPU_AVX2}, {"baseline", 0}};

// Restores the processor's features at the end of a test.
struct FeatureGuard {
    ~FeatureGuard() { limit_cpu_features(~0u); }
};

// A complement form and the least n it takes.
struct InvertForm {
    const char *name;
    std::function<void(uint8_t *, size_t)> run;
    size_t minimum;
    uint32_t needs;  // features the processor must have
    bool anyLength;  // not only multiples of 4
};

std::vector<InvertForm> invert_forms() {
    std::vector<InvertForm> forms = {{"scalar", invert_bytes_scalar, 0, 0, false}};
#if TIF_HAVE_SSE2
    forms.push_back({"sse2", invert_bytes_sse2, 16, 0, true});
#endif
#if TIF_HAVE_SSSE3_DISPATCH
    forms.push_back({"avx2", invert_bytes_avx2, 32, CPU_AVX2, true});
#endif
    return forms;
}

void check_invert(const std::string &name, const std::function<void(uint8_t *, size_t)> &run, size_t minimum,
                  bool anyLength) {
    Buffer buffer(7);
    for (uint32_t align : kAlignments)
        for (uint32_t n = (uint32_t)minimum; n <= kMaxLength; ++n) {
            if (!anyLength && n % 4 != 0) continue;
            Buffer b = buffer;
            const size_t offset = (size_t)(b.at(align) - b.all().data());
            const Bytes expected = complemented(b.all(), offset, n);
            run(b.at(align), n);
            ASSERT_EQ(b.all(), expected) << name << ": " << n << " bytes at alignment " << align;
        }
}

}  // namespace

TEST(Kernels, ComplementFormsMatchTheByteLoop) {
    const uint32_t machine = machine_features();
    for (const InvertForm &form : invert_forms()) {
        if ((machine & form.needs) != form.needs) {
            std::printf("this processor lacks the %s form; not tested\n", form.name);
            continue;
        }
        check_invert(form.name, form.run, form.minimum, form.anyLength);
    }
    FeatureGuard restore;
    for (const FeatureLimit &limit : kLimits) {
        limit_cpu_features(limit.allowed);
        EXPECT_EQ(cpu_features() & ~(limit.allowed | CPU_KNOWN), 0u) << limit.name;
        check_invert(std::string("invert_bytes, ") + limit.name, invert_bytes, 0, false);
    }
}

namespace {

// A form of the red-blue swap: swaps whole pixels inside `count` bytes and
// returns the pixels it did (swap_rgb_scalar does the rest).
struct SwapForm {
    const char *name;
    std::function<uint32_t(uint8_t *, uint32_t)> run;
    uint32_t minimum;
    uint32_t needs;
};

std::vector<SwapForm> swap_forms() {
    std::vector<SwapForm> forms;
#if TIF_HAVE_SSE2
    forms.push_back(
        {"sse2", [](uint8_t *row, uint32_t count) { return swap_rgb_sse2(row, count, 0); }, 0, 0});
#endif
#if TIF_HAVE_SSSE3_DISPATCH
    forms.push_back({"ssse3", swap_rgb_ssse3, 0, CPU_SSSE3});
    forms.push_back({"avx2", swap_rgb_avx2, 96, CPU_AVX2});
#endif
    return forms;
}

}  // namespace

TEST(Kernels, SwapFormsMatchTheByteLoop) {
    const uint32_t machine = machine_features();
    const Buffer buffer(11);
    for (const SwapForm &form : swap_forms()) {
        if ((machine & form.needs) != form.needs) {
            std::printf("this processor lacks the %s form; not tested\n", form.name);
            continue;
        }
        for (uint32_t align : kAlignments)
            for (uint32_t count = form.minimum; count <= kMaxLength; ++count) {
                Buffer b = buffer;
                const size_t offset = (size_t)(b.at(align) - b.all().data());
                const uint32_t done = form.run(b.at(align), count);
                // Whole pixels only, and the bytes behind them untouched.
                ASSERT_LE(3 * done, count) << form.name << ", " << count << " bytes";
                ASSERT_EQ(b.all(), swapped(buffer.all(), offset, done))
                    << form.name << ": " << count << " bytes at alignment " << align;
                // The byte loop finishes the row, the partial group included.
                swap_rgb_scalar(b.at(align), count, done);
                ASSERT_EQ(b.all(), swapped(buffer.all(), offset, (count + 2) / 3))
                    << form.name << " and the byte loop: " << count << " bytes at alignment " << align;
            }
    }
    FeatureGuard restore;
    for (const FeatureLimit &limit : kLimits) {
        limit_cpu_features(limit.allowed);
        for (uint32_t align : kAlignments)
            for (uint32_t count = 0; count <= kMaxLength; ++count) {
                Buffer b = buffer;
                const size_t offset = (size_t)(b.at(align) - b.all().data());
                swap_rgb(b.at(align), count, 24);
                ASSERT_EQ(b.all(), swapped(buffer.all(), offset, (count + 2) / 3))
                    << "swap_rgb, " << limit.name << ": " << count << " bytes at alignment " << align;
            }
    }
}

TEST(Kernels, InterleaveFormsMatchTheByteLoop) {
    std::vector<std::pair<std::string, std::function<uint32_t(uint8_t *, const uint8_t *, const uint8_t *,
                                                              const uint8_t *, uint32_t)>>>
        forms;
#if TIF_HAVE_SSSE3_DISPATCH
    if (machine_features() & CPU_SSSE3) forms.push_back({"ssse3", interleave_planes_ssse3});
#endif
    FeatureGuard restore;
    for (const FeatureLimit &limit : kLimits)
        forms.push_back(
            {std::string("interleave_planes, ") + limit.name,
             [limit](uint8_t *row, const uint8_t *r, const uint8_t *g, const uint8_t *b, uint32_t count) {
                 limit_cpu_features(limit.allowed);
                 interleave_planes(row, r, g, b, count);
                 return count;
             }});
    forms.push_back(
        {"scalar", [](uint8_t *row, const uint8_t *r, const uint8_t *g, const uint8_t *b, uint32_t count) {
             interleave_planes_scalar(row, r, g, b, count, 0);
             return count;
         }});

    Buffer planes(13);
    const Buffer rowNoise(17);
    const uint8_t *red = planes.at(0);
    for (const auto &form : forms)
        for (uint32_t align : kAlignments)
            for (uint32_t count = 0; 3 * count <= kMaxLength; ++count) {
                // The three planes at different alignments, one after another.
                const uint8_t *green = planes.at(align) + count;
                const uint8_t *blue = green + count + (align % 5);
                if (blue + count > planes.all().data() + planes.all().size()) continue;
                Buffer row = rowNoise;
                const size_t offset = (size_t)(row.at(align) - row.all().data());
                const uint32_t done = form.second(row.at(align), red, green, blue, count);
                ASSERT_LE(done, count) << form.first;
                Bytes expected = rowNoise.all();
                for (uint32_t j = 0; j < done; ++j) {
                    expected[offset + 3 * j] = blue[j];
                    expected[offset + 3 * j + 1] = green[j];
                    expected[offset + 3 * j + 2] = red[j];
                }
                ASSERT_EQ(row.all(), expected)
                    << form.first << ": " << count << " pixels at alignment " << align;
                interleave_planes_scalar(row.at(align), red, green, blue, count, done);
                for (uint32_t j = done; j < count; ++j) {
                    expected[offset + 3 * j] = blue[j];
                    expected[offset + 3 * j + 1] = green[j];
                    expected[offset + 3 * j + 2] = red[j];
                }
                ASSERT_EQ(row.all(), expected) << form.first << " and the byte loop: " << count << " pixels";
            }
}

namespace {

// PackBits strips: packets of every length and kind, WhiteIsZero or not,
// and the same strips with bytes changed or cut short.
Bytes packbits_strip(std::mt19937 &rng, size_t bytes) {
    Bytes out;
    while (out.size() < bytes) {
        const uint32_t kind = rng() % 8;
        if (kind < 3) {
            // A literal of 1 to 128 bytes, mostly short.
            const uint32_t n = kind == 0 ? 1 + rng() % 128 : 1 + rng() % 40;
            out.push_back((uint8_t)(n - 1));
            for (uint32_t i = 0; i < n; ++i) out.push_back((uint8_t)rng());
        } else if (kind < 6) {
            // A run of 2 to 129 (0x80 is a run of 129).
            const uint32_t n = kind == 3 ? 2 + rng() % 128 : 2 + rng() % 30;
            out.push_back((uint8_t)(1 - (int32_t)n));
            out.push_back((uint8_t)rng());
        } else if (kind == 6) {
            out.push_back(0x80);
            out.push_back((uint8_t)rng());
        } else {
            out.push_back((uint8_t)rng());  // a header of any kind
        }
    }
    return out;
}

}  // namespace

TEST(Kernels, PackBitsFastPathsDecodeAlike) {
    std::mt19937 rng(23);
    const uint32_t counts[] = {0, 1, 3, 16, 31, 143, 144, 145, 200, 257, 300, 399, 400, 1000, 2100, 5000};
    for (int round = 0; round < 40; ++round) {
        Bytes strip = packbits_strip(rng, 6000 + rng() % 20000);
        if (round % 3 == 1) {
            // Damaged: bytes changed anywhere.
            for (int i = 0; i < 20; ++i) strip[rng() % strip.size()] = (uint8_t)rng();
        } else if (round % 3 == 2) {
            strip.resize(strip.size() / 2);  // the rest reads as what the buffer held
        }
        const uint32_t count = counts[round % (sizeof counts / sizeof counts[0])];
        const uint32_t inSize = round % 4 == 3 ? 129 + rng() % 600 : 4096;
        const uint32_t photometric = round % 2;
        CodecImage fast(strip, inSize), plain(strip, inSize);
        fast.dir().photometric = plain.dir().photometric = photometric;
        for (uint32_t r = 0; r < 60; ++r) {
            Bytes rowFast(count + 40, 0xEE), rowPlain(count + 40, 0xEE);
            const int32_t rcFast = decode_packbits(fast.image(), rowFast.data(), count);
            const int32_t rcPlain = decode_packbits_portable(plain.image(), rowPlain.data(), count);
            const std::string where = "round " + std::to_string(round) + ", count " + std::to_string(count) +
                                      ", row " + std::to_string(r);
            ASSERT_EQ(rcFast, rcPlain) << where;
            ASSERT_EQ(rowFast, rowPlain) << where;
            ASSERT_EQ(fast.image()->inPos, plain.image()->inPos) << where;
        }
    }
}
