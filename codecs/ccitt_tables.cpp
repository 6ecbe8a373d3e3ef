// ccitt_tables.cpp - the run-length and mode code tables of the CCITT
// decoders, built at compile time from the code lists of ITU-T T.4.
//
// Each code list below is written exactly as the recommendation gives it,
// as a string of bits. The lookup tables are derived from the lists: a code
// of n bits fills every entry whose top n index bits equal the code, so one
// lookup on the next 12 (white), 13 (black) or 7 (mode) bits names the code
// that those bits begin with. The builders check at compile time that no two
// codes overlap and that the codes leave free only the patterns that begin
// with eight zero bits (white and black) or seven zero bits (modes).

#include <array>
#include <cstddef>
#include <cstdint>

#include "codecs/ccitt.h"

namespace {

// Code index i of a run-length list: 0-63 terminating codes, 64-90 make-up
// codes of the colour, 91-103 the extended make-up codes, 104 EOL.
constexpr std::size_t CODE_COUNT = 105;

// clang-format off
constexpr const char *WHITE_CODES[CODE_COUNT] = {
    // terminating codes, run lengths 0 to 63
    "00110101", "000111", "0111", "1000", "1011", "1100", "1110", "1111",                    // 0-7
    "10011", "10100", "00111", "01000", "001000", "000011", "110100", "110101",              // 8-15
    "101010", "101011", "0100111", "0001100", "0001000", "0010111", "0000011", "0000100",    // 16-23
    "0101000", "0101011", "0010011", "0100100", "0011000", "00000010", "00000011", "00011010",  // 24-31
    "00011011", "00010010", "00010011", "00010100", "00010101", "00010110", "00010111",       // 32-38
    "00101000", "00101001", "00101010", "00101011", "00101100", "00101101", "00000100",       // 39-45
    "00000101", "00001010", "00001011", "01010010", "01010011", "01010100", "01010101",       // 46-52
    "00100100", "00100101", "01011000", "01011001", "01011010", "01011011", "01001010",       // 53-59
    "01001011", "00110010", "00110011", "00110100",                                          // 60-63
    // make-up codes, 64 to 1728
    "11011", "10010", "010111", "0110111", "00110110", "00110111", "01100100", "01100101",   // 64-512
    "01101000", "01100111", "011001100", "011001101", "011010010", "011010011", "011010100",  // 576-1024
    "011010101", "011010110", "011010111", "011011000", "011011001", "011011010",            // 1088-1408
    "011011011", "010011000", "010011001", "010011010", "011000", "010011011",               // 1472-1728
    // extended make-up codes, 1792 to 2560
    "00000001000", "00000001100", "00000001101", "000000010010", "000000010011", "000000010100",
    "000000010101", "000000010110", "000000010111", "000000011100", "000000011101", "000000011110",
    "000000011111",
    // EOL
    "000000000001",
};

constexpr const char *BLACK_CODES[CODE_COUNT] = {
    // terminating codes, run lengths 0 to 63
    "0000110111", "010", "11", "10", "011", "0011", "0010", "00011",                          // 0-7
    "000101", "000100", "0000100", "0000101", "0000111", "00000100", "00000111",              // 8-14
    "000011000", "0000010111", "0000011000", "0000001000", "00001100111", "00001101000",     // 15-20
    "00001101100", "00000110111", "00000101000", "00000010111", "00000011000",               // 21-25
    "000011001010", "000011001011", "000011001100", "000011001101", "000001101000",          // 26-30
    "000001101001", "000001101010", "000001101011", "000011010010", "000011010011",          // 31-35
    "000011010100", "000011010101", "000011010110", "000011010111", "000001101100",          // 36-40
    "000001101101", "000011011010", "000011011011", "000001010100", "000001010101",          // 41-45
    "000001010110", "000001010111", "000001100100", "000001100101", "000001010010",          // 46-50
    "000001010011", "000000100100", "000000110111", "000000111000", "000000100111",          // 51-55
    "000000101000", "000001011000", "000001011001", "000000101011", "000000101100",          // 56-60
    "000001011010", "000001100110", "000001100111",                                          // 61-63
    // make-up codes, 64 to 1728
    "0000001111", "000011001000", "000011001001", "000001011011", "000000110011",            // 64-320
    "000000110100", "000000110101", "0000001101100", "0000001101101", "0000001001010",       // 384-640
    "0000001001011", "0000001001100", "0000001001101", "0000001110010", "0000001110011",     // 704-960
    "0000001110100", "0000001110101", "0000001110110", "0000001110111", "0000001010010",     // 1024-1280
    "0000001010011", "0000001010100", "0000001010101", "0000001011010", "0000001011011",     // 1344-1600
    "0000001100100", "0000001100101",                                                        // 1664-1728
    // extended make-up codes, 1792 to 2560
    "00000001000", "00000001100", "00000001101", "000000010010", "000000010011", "000000010100",
    "000000010101", "000000010110", "000000010111", "000000011100", "000000011101", "000000011110",
    "000000011111",
    // EOL
    "000000000001",
};

// Two-dimensional mode codes and the values modeTable gives for them.
struct ModeCode {
    const char *bits;
    uint8_t mode;
};
constexpr ModeCode MODE_CODES[] = {
    {"0001", 1},     // pass
    {"001", 2},      // horizontal
    {"1", 3},        // V0
    {"011", 4},      // VR1
    {"000011", 5},   // VR2
    {"0000011", 6},  // VR3
    {"010", 7},      // VL1
    {"000010", 8},   // VL2
    {"0000010", 9},  // VL3
    {"0000001", 10}, // extension
};
// clang-format on
constexpr uint8_t MODE_INVALID = 11;  // seven zero bits: EOL, EOFB, fill or damage

constexpr uint32_t code_length(const char *bits) {
    uint32_t n = 0;
    while (bits[n] != '\0') ++n;
    return n;
}

constexpr uint32_t code_value(const char *bits) {
    uint32_t value = 0;
    for (uint32_t k = 0; bits[k] != '\0'; ++k) value = value * 2 + (bits[k] == '1' ? 1 : 0);
    return value;
}

template <std::size_t N>
struct Lookup {
    std::array<uint8_t, N> entry{};
    std::array<bool, N> filled{};
    bool overlap = false;  // a code fell on entries another code had filled
    std::size_t free = 0;  // entries no code fills
};

// Fills the entries of one code of `bits` into a table indexed by the next
// `indexBits` bits.
template <std::size_t N>
constexpr void add_code(Lookup<N> &table, uint32_t indexBits, const char *bits, uint8_t value) {
    const uint32_t length = code_length(bits);
    if (length == 0 || length > indexBits) {
        table.overlap = true;
        return;
    }
    const uint32_t first = code_value(bits) << (indexBits - length);
    const uint32_t span = 1u << (indexBits - length);
    for (uint32_t k = first; k < first + span; ++k) {
        if (table.filled[k]) table.overlap = true;
        table.filled[k] = true;
        table.entry[k] = value;
    }
}

template <std::size_t N>
constexpr void count_free(Lookup<N> &table) {
    for (std::size_t k = 0; k < N; ++k)
        if (!table.filled[k]) ++table.free;
}

template <std::size_t N>
constexpr Lookup<N> build_run_lookup(const char *const (&codes)[CODE_COUNT], uint32_t indexBits) {
    Lookup<N> table{};
    for (std::size_t i = 0; i < CODE_COUNT; ++i) add_code(table, indexBits, codes[i], (uint8_t)i);
    count_free(table);
    return table;
}

constexpr Lookup<128> build_mode_lookup() {
    Lookup<128> table{};
    for (const ModeCode &code : MODE_CODES) add_code(table, 7, code.bits, code.mode);
    count_free(table);
    for (std::size_t k = 0; k < 128; ++k)
        if (!table.filled[k]) table.entry[k] = MODE_INVALID;
    return table;
}

constexpr std::array<uint8_t, CODE_COUNT> build_lengths(const char *const (&codes)[CODE_COUNT]) {
    std::array<uint8_t, CODE_COUNT> lengths{};
    for (std::size_t i = 0; i < CODE_COUNT; ++i) lengths[i] = (uint8_t)code_length(codes[i]);
    return lengths;
}

// The same lookups with each code's length packed in: index | bits << 8 for
// the runs, mode | bits << 4 for the modes, so that one load gives both. The
// free run entries hold index 0 and its length, as the two plain tables give
// them.
template <std::size_t N>
constexpr std::array<uint16_t, N> pack_runs(const Lookup<N> &table,
                                            const std::array<uint8_t, CODE_COUNT> &lengths) {
    std::array<uint16_t, N> packed{};
    for (std::size_t k = 0; k < N; ++k) packed[k] = (uint16_t)(table.entry[k] | lengths[table.entry[k]] << 8);
    return packed;
}

constexpr std::array<uint8_t, 12> MODE_LENGTHS = {0, 4, 3, 1, 3, 6, 7, 3, 6, 7, 7, 0};

constexpr std::array<uint8_t, 128> pack_modes(const Lookup<128> &table) {
    std::array<uint8_t, 128> packed{};
    for (std::size_t k = 0; k < 128; ++k)
        packed[k] = (uint8_t)(table.entry[k] | MODE_LENGTHS[table.entry[k]] << 4);
    return packed;
}

constexpr Lookup<4096> WHITE = build_run_lookup<4096>(WHITE_CODES, 12);
constexpr Lookup<8192> BLACK = build_run_lookup<8192>(BLACK_CODES, 13);
constexpr Lookup<128> MODES = build_mode_lookup();
constexpr std::array<uint8_t, CODE_COUNT> WHITE_BITS = build_lengths(WHITE_CODES);
constexpr std::array<uint8_t, CODE_COUNT> BLACK_BITS = build_lengths(BLACK_CODES);
constexpr std::array<uint16_t, 4096> WHITE_PACKED = pack_runs(WHITE, WHITE_BITS);
constexpr std::array<uint16_t, 8192> BLACK_PACKED = pack_runs(BLACK, BLACK_BITS);
constexpr std::array<uint8_t, 128> MODES_PACKED = pack_modes(MODES);

// The codes are prefix-free, and the only patterns they leave free are those
// beginning with eight zero bits that are not EOL: 16 - 1 white entries of 12
// bits, 32 - 2 black entries of 13 bits. Those entries hold 0.
static_assert(!WHITE.overlap && WHITE.free == 15, "white code list is not a complete prefix code");
static_assert(!BLACK.overlap && BLACK.free == 30, "black code list is not a complete prefix code");
// The mode codes leave free only 0000000.
static_assert(!MODES.overlap && MODES.free == 1, "mode code list is not a complete prefix code");
static_assert(WHITE.entry[1] == CCITT_EOL_INDEX && BLACK.entry[2] == CCITT_EOL_INDEX, "EOL misplaced");

}  // namespace

// The exported tables are plain arrays; their initialisers spell out the
// entries of the compile-time tables above.
// clang-format off
#define CCITT_E4(t, i) t[(i)], t[(i) + 1], t[(i) + 2], t[(i) + 3]
#define CCITT_E16(t, i) CCITT_E4(t, i), CCITT_E4(t, (i) + 4), CCITT_E4(t, (i) + 8), CCITT_E4(t, (i) + 12)
#define CCITT_E64(t, i) \
    CCITT_E16(t, i), CCITT_E16(t, (i) + 16), CCITT_E16(t, (i) + 32), CCITT_E16(t, (i) + 48)
#define CCITT_E256(t, i) \
    CCITT_E64(t, i), CCITT_E64(t, (i) + 64), CCITT_E64(t, (i) + 128), CCITT_E64(t, (i) + 192)
#define CCITT_E1024(t, i) \
    CCITT_E256(t, i), CCITT_E256(t, (i) + 256), CCITT_E256(t, (i) + 512), CCITT_E256(t, (i) + 768)
#define CCITT_E4096(t, i) \
    CCITT_E1024(t, i), CCITT_E1024(t, (i) + 1024), CCITT_E1024(t, (i) + 2048), CCITT_E1024(t, (i) + 3072)
#define CCITT_E105(t) CCITT_E64(t, 0), CCITT_E16(t, 64), CCITT_E16(t, 80), CCITT_E4(t, 96), CCITT_E4(t, 100), t[104]

alignas(64) const uint8_t whiteLookup[4096] = {CCITT_E4096(WHITE.entry, 0)};
alignas(64) const uint8_t blackLookup[8192] = {CCITT_E4096(BLACK.entry, 0), CCITT_E4096(BLACK.entry, 4096)};
const uint8_t whiteCodeBits[105] = {CCITT_E105(WHITE_BITS)};
const uint8_t blackCodeBits[105] = {CCITT_E105(BLACK_BITS)};
const uint8_t leftMask[8] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
alignas(64) const uint8_t modeTable[128] = {CCITT_E64(MODES.entry, 0), CCITT_E64(MODES.entry, 64)};
alignas(64) const uint16_t whiteCodes[4096] = {CCITT_E4096(WHITE_PACKED, 0)};
alignas(64) const uint16_t blackCodes[8192] = {CCITT_E4096(BLACK_PACKED, 0), CCITT_E4096(BLACK_PACKED, 4096)};
alignas(64) const uint8_t modeCodes[128] = {CCITT_E64(MODES_PACKED, 0), CCITT_E64(MODES_PACKED, 64)};

// clang-format on
#undef CCITT_E105
#undef CCITT_E4096
#undef CCITT_E1024
#undef CCITT_E256
#undef CCITT_E64
#undef CCITT_E16
#undef CCITT_E4
