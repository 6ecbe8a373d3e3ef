// test_convert.cpp - the sample conversion and the predictor: the rules on
// hand-picked values, the fast converter against its plain twin on every
// layout (every 8-bit colour and alpha pair, every 16-bit value), the
// predictor's fast loops against the plain one, and the plan's refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "decode/convert.h"
#include "decode/kernels.h"
#include "platform/error_slot.h"
#include "tif_plugin.h"

namespace {

using Bytes = std::vector<uint8_t>;

TiffDirectory page(uint32_t photometric, uint32_t bits, uint32_t samples, uint32_t alpha = 0,
                   uint32_t extras = 0, uint16_t byteOrder = BYTE_ORDER_II) {
    TiffDirectory dir{};
    dir.byteOrder = byteOrder;
    dir.photometric = photometric;
    dir.bitsPerSample = bits;
    dir.samplesPerPixel = samples;
    dir.planarConfig = PLANAR_CHUNKY;
    dir.inkSet = 1;
    dir.alpha = alpha;
    dir.extraSamples = extras != 0 ? extras : (alpha != 0 ? 1 : 0);
    return dir;
}

Bytes convert(const TiffDirectory &dir, const Bytes &samples, bool plain = false) {
    SampleConversion conv;
    EXPECT_EQ(plan_conversion(&dir, &conv), RC_OK);
    const uint32_t pixels = static_cast<uint32_t>(samples.size() / conv.pixelBytes);
    Bytes dib(pixels * conv.dibBytes, 0xEE);
    if (plain) {
        convert_samples_plain(&conv, samples.data(), dib.data(), pixels);
    } else {
        convert_samples(&conv, samples.data(), dib.data(), pixels);
    }
    return dib;
}

TEST(Convert, RulesOnChosenValues) {
    struct Case {
        const char *name;
        TiffDirectory dir;
        Bytes samples, dib;
    };
    const Case cases[] = {
        // 16 to 8 bits, the nearest value: 128 rounds down, 129 up; both
        // byte orders.
        {"16-bit grey II",
         page(1, 16, 1),
         {128, 0, 129, 0, 0xFF, 0xFF, 0x7E, 0xFF, 0x7F, 0xFF},
         {0, 1, 255, 254, 255}},
        {"16-bit grey MM", page(1, 16, 1, 0, 0, BYTE_ORDER_MM), {0, 128, 0, 129, 0x80, 0x80}, {0, 1, 128}},
        {"16-bit WhiteIsZero", page(0, 16, 1), {0, 0, 0xFF, 0xFF, 129, 0}, {255, 0, 254}},
        // Unassociated: (c x a + 127) / 255 + 255 - a; associated: c + 255 - a,
        // at most 255; transparent is white, opaque the colour itself.
        {"grey unassociated", page(1, 8, 2, 2), {200, 128, 7, 0, 7, 255, 1, 128}, {227, 255, 7, 128}},
        {"grey associated", page(1, 8, 2, 1), {100, 128, 200, 100, 0, 0}, {227, 255, 255}},
        {"WhiteIsZero and alpha", page(0, 8, 2, 2), {55, 128, 0, 0}, {227, 255}},
        {"RGB unassociated", page(2, 8, 4, 2), {200, 10, 0, 128}, {127, 132, 227}},
        {"RGB 16-bit associated MM",
         page(2, 16, 4, 1, 0, BYTE_ORDER_MM),
         {0, 0, 0x80, 0, 0xFF, 0xFF, 0x80, 0},
         {255, 255, 127}},
        // Unspecified extras dropped; the alpha is the second extra.
        {"RGB, extra, alpha", page(2, 8, 5, 2), {200, 10, 0, 99, 128}, {127, 132, 227}},
        {"grey and two unspecified", page(1, 8, 3, 0, 2), {9, 1, 2, 10, 3, 4}, {9, 10}},
        // CMYK: (255 - ink)(255 - K) / 255 rounded down, blue first.
        {"CMYK", page(5, 8, 4), {100, 0, 255, 50, 0, 0, 0, 0}, {0, 205, 124, 255, 255, 255}},
        {"CMYK and alpha", page(5, 8, 5, 2), {100, 0, 255, 50, 0}, {0, 205, 124}},
        {"CMYK 16-bit", page(5, 16, 4), {0, 100, 0, 0, 0, 255, 0, 50}, {0, 205, 124}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TiffDirectory dir = c.dir;
        if (std::strcmp(c.name, "RGB, extra, alpha") == 0) dir.alphaExtra = 1, dir.extraSamples = 2;
        EXPECT_EQ(convert(dir, c.samples), c.dib);
        EXPECT_EQ(convert(dir, c.samples, true), c.dib);
    }
}

// Every layout the plan makes, fast form and plain form on the same rows:
// all 65536 pairs of an 8-bit sample and the next one (colour and alpha,
// ink and black), and every 16-bit value, on rows of every length the
// vector loops end on, with each instruction set. The bytes behind the
// row must stay as they were.
TEST(Convert, FastFormMatchesThePlainOne) {
#if TIF_HAVE_SSE2
    std::mt19937 rng(7);
    uint32_t layouts = 0;
    for (uint32_t photometric : {0u, 1u, 2u, 5u})
        for (uint32_t bits : {8u, 16u})
            for (uint32_t alpha : {0u, 1u, 2u})
                for (uint32_t extra : {0u, 1u, 2u})
                    for (uint16_t order : {BYTE_ORDER_II, BYTE_ORDER_MM}) {
                        const uint32_t channels = photometric == 2 ? 3 : photometric == 5 ? 4 : 1;
                        const uint32_t extras = extra + (alpha != 0 ? 1 : 0);
                        TiffDirectory dir = page(photometric, bits, channels + extras, alpha, extras, order);
                        dir.alphaExtra = extra;  // the alpha after the unspecified ones
                        SampleConversion conv;
                        ASSERT_EQ(plan_conversion(&dir, &conv), RC_OK);
                        const uint32_t pixels = 65536;
                        Bytes samples(static_cast<size_t>(pixels) * conv.pixelBytes);
                        for (uint8_t &b : samples) b = static_cast<uint8_t>(rng());
                        for (uint32_t i = 0; i < pixels; ++i) {
                            uint8_t *p = samples.data() + static_cast<size_t>(i) * conv.pixelBytes;
                            if (bits == 8) {
                                // Colour (or ink) and the alpha (or black): every pair.
                                p[0] = static_cast<uint8_t>(i);
                                p[alpha != 0 ? conv.alphaOffset : conv.channel[channels - 1]] =
                                    static_cast<uint8_t>(i >> 8);
                            } else {
                                p[0] = static_cast<uint8_t>(i >> 8);
                                p[1] = static_cast<uint8_t>(i);
                            }
                        }
                        // The whole row, then short rows at odd places (the vector
                        // loops' ends), with each instruction set and without.
                        for (uint32_t features : {~0u, CPU_SSSE3, CPU_KNOWN}) {
                            limit_cpu_features(features);
                            for (uint32_t from : {0u, 1u, 7u}) {
                                for (uint32_t n : {pixels - 7, 1u, 2u, 5u, 6u, 7u, 15u, 16u, 17u, 33u}) {
                                    Bytes fast(static_cast<size_t>(n) * conv.dibBytes + 16, 0xEE),
                                        plain = fast;
                                    const uint8_t *in =
                                        samples.data() + static_cast<size_t>(from) * conv.pixelBytes;
                                    ASSERT_TRUE(convert_samples_fast(&conv, in, fast.data(), n));
                                    convert_samples_plain(&conv, in, plain.data(), n);
                                    ASSERT_EQ(fast, plain)
                                        << "photometric " << photometric << " bits " << bits << " alpha "
                                        << alpha << " extras " << extras << " order " << order << " pixels "
                                        << n << " features " << features;
                                }
                            }
                        }
                        limit_cpu_features(~0u);
                        ++layouts;
                    }
    EXPECT_EQ(layouts, 4u * 2 * 3 * 3 * 2);
#else
    GTEST_SKIP() << "a build without the fast converter";
#endif
}

TEST(Convert, PredictorUndoesDifferencingOfEverySample) {
    // Two pixels of two 16-bit samples: the second pixel's samples add to
    // the first's, modulo 2^16, in the file's byte order.
    Bytes little = {0xFF, 0xFF, 0x01, 0x00, 0x02, 0x00, 0x03, 0x01};
    undo_predictor(little.data(), 2, 2, 16, false);
    EXPECT_EQ(little, (Bytes{0xFF, 0xFF, 0x01, 0x00, 0x01, 0x00, 0x04, 0x01}));
    Bytes big = {0x00, 0xFF, 0x12, 0x34, 0x00, 0x01, 0x01, 0x01};
    undo_predictor(big.data(), 2, 2, 16, true);
    EXPECT_EQ(big, (Bytes{0x00, 0xFF, 0x12, 0x34, 0x01, 0x00, 0x13, 0x35}));
    // Four 8-bit samples a pixel (RGBA): each steps over the other three.
    Bytes rgba = {10, 20, 30, 40, 1, 2, 3, 250, 1, 1, 1, 10};
    undo_predictor(rgba.data(), 3, 4, 8, false);
    EXPECT_EQ(rgba, (Bytes{10, 20, 30, 40, 11, 22, 33, 34, 12, 23, 34, 44}));

    // The running-sum loops of one and three 8-bit samples against the plain
    // loop, and the plain loop at 16 bits against a sum of whole values.
    std::mt19937 rng(3);
    for (uint32_t samples : {1u, 2u, 3u, 4u, 5u}) {
        for (uint32_t pixels : {0u, 1u, 2u, 7u, 64u, 333u}) {
            Bytes row(static_cast<size_t>(pixels) * samples * 2 + 4);
            for (uint8_t &b : row) b = static_cast<uint8_t>(rng());
            Bytes fast = row, plain = row;
            undo_predictor(fast.data(), pixels, samples, 8, false);
            undo_predictor_plain(plain.data(), pixels, samples, 8, false);
            EXPECT_EQ(fast, plain) << samples << " samples, " << pixels << " pixels";
            Bytes wide = row, want = row;
            undo_predictor(wide.data(), pixels, samples, 16, true);
            for (size_t i = samples; i < static_cast<size_t>(pixels) * samples; ++i) {
                const uint32_t sum = (want[2 * i] << 8 | want[2 * i + 1]) +
                                     (want[2 * (i - samples)] << 8 | want[2 * (i - samples) + 1]);
                want[2 * i] = static_cast<uint8_t>(sum >> 8);
                want[2 * i + 1] = static_cast<uint8_t>(sum);
            }
            EXPECT_EQ(wide, want) << samples << " samples of 16 bits, " << pixels << " pixels";
        }
    }
}

TEST(Convert, PlanRefusesLayoutsWithoutAConversion) {
    struct Case {
        const char *name;
        TiffDirectory dir;
        uint32_t id;
    };
    TiffDirectory planar = page(2, 16, 3);
    planar.planarConfig = PLANAR_SEPARATE;
    TiffDirectory inks = page(5, 8, 4);
    inks.inkSet = 2;
    const Case cases[] = {
        {"alpha declared beside RGB alone", page(2, 8, 3, 2), IDS_BAD_BITS_PER_SAMPLE},
        {"two extras declared, one sample", page(1, 16, 2, 2, 2), IDS_BAD_BITS_PER_SAMPLE},
        {"RGB of two samples", page(2, 16, 2), IDS_BAD_BITS_PER_SAMPLE},
        {"grey and 4-bit alpha", page(1, 4, 2, 2), IDS_BAD_BITS_PER_SAMPLE},
        {"12-bit samples and alpha", page(2, 12, 4, 2), IDS_BAD_BITS_PER_SAMPLE},
        {"palette and alpha", page(3, 8, 2, 2), IDS_BAD_BITS_PER_SAMPLE},
        {"16-bit palette", page(3, 16, 1), IDS_BAD_BITS_PER_SAMPLE},
        {"CMYK of three samples", page(5, 8, 3), IDS_BAD_BITS_PER_SAMPLE},
        {"another ink set", inks, IDS_BAD_BITS_PER_SAMPLE},
        {"photometric 6", page(6, 16, 3), IDS_BAD_BITS_PER_SAMPLE},
        {"separate planes", planar, IDS_BAD_PLANAR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(needs_sample_conversion(&c.dir));
        set_error_id(0);
        SampleConversion conv;
        EXPECT_EQ(plan_conversion(&c.dir, &conv), RC_UNSUPPORTED);
        EXPECT_EQ(get_error_id(), c.id);
    }
}

}  // namespace
