// tif2bmp_progress.cpp - lays out one line of the progress bar.
#include "host/tif2bmp_progress.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// A character of the label: its bytes and the columns it may take.
struct Glyph {
    std::string bytes;
    int width;
};

std::vector<Glyph> glyphs_of(const std::string &text) {
    std::vector<Glyph> glyphs;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            glyphs.push_back({c < 0x20 || c == 0x7F ? std::string("?") : std::string(1, text[i]), 1});
            ++i;
            continue;
        }
        // A UTF-8 sequence: the lead byte and its continuation bytes; a
        // stray byte stands alone.
        size_t end = i + 1;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80 && end - i < 4)
            ++end;
        glyphs.push_back({text.substr(i, end - i), 2});
        i = end;
    }
    return glyphs;
}

// The label in at most `room` columns: whole, or its end behind "...".
std::string fit_label(const std::string &label, int room) {
    const std::vector<Glyph> glyphs = glyphs_of(label);
    int width = 0;
    for (const Glyph &g : glyphs) width += g.width;
    std::string out;
    if (width <= room) {
        for (const Glyph &g : glyphs) out += g.bytes;
        return out;
    }
    std::string tail;
    int used = 3;
    for (size_t i = glyphs.size(); i-- > 0;) {
        if (used + glyphs[i].width > room) break;
        used += glyphs[i].width;
        tail.insert(0, glyphs[i].bytes);
    }
    return "..." + tail;
}

}  // namespace

std::string progress_line(const std::string &label, int percent, int columns) {
    const int room = columns - 1;
    if (room < 4) return "";
    char number[8];
    std::snprintf(number, sizeof number, "%3d%%", std::clamp(percent, 0, 100));
    // The bar takes at most a third of what is left beside the number, and
    // is left out when it would be too short to read.
    int barWidth = std::min(30, (room - 4 - 3) / 3);
    if (barWidth < 5) barWidth = 0;
    std::string bar;
    if (barWidth > 0) {
        const int filled = std::clamp(percent, 0, 100) * barWidth / 100;
        bar = "[" + std::string(filled, '#') + std::string(barWidth - filled, ' ') + "] ";
    }
    const int labelRoom = room - 4 - static_cast<int>(bar.size()) - 1;
    std::string line;
    if (labelRoom >= 10 && !label.empty()) line = fit_label(label, labelRoom) + " ";
    return line + bar + number;
}
