// tif2bmp_words.cpp - a page's fields and refusals in words.
#include "host/tif2bmp_words.h"

namespace {

// Turns the fields of a TIFF page into text, for a full listing and for explaining why a page or
// file was refused. Both paths share the helpers here, which pair a number with its name and treat
// a field as usable only when the page was found and its value is known. The refusal path searches
// the plug-in's message for a topic, then words the matching fields; an empty result means there
// is nothing to add, and with_words then leaves the message unchanged. Nothing is kept between
// calls.
std::string number(uint64_t v) {
    return std::to_string(v);
}

// "5 (LZW)", or "5" when the value has no name.
std::string named(uint64_t v, std::string (*name)(uint64_t)) {
    // A null name function is allowed: field_text passes one by default, and the result is then
    // the bare number.
    const std::string n = name != nullptr ? name(v) : "";
    return n.empty() ? number(v) : number(v) + " (" + n + ")";
}

bool readable(const PageFields &page, const FieldValue &field) {
    return page.found && field.known;
}

// "RGB and alpha", "CMYK", "grey and 2 extra samples": what the samples of
// a pixel hold, or "" when the fields do not tell.
std::string samples_kind(const PageFields &page) {
    // Stays empty when the photometric value can't be read, which the sample count below relies
    // on.
    std::string colour;
    if (readable(page, page.photometric)) {
        switch (page.photometric.value) {
            case 0:
            case 1:
                colour = "grey";
                break;
            case 3:
                colour = "palette";
                break;
            default:
                colour = photometric_name(page.photometric.value);
                break;
        }
    }
    if (!page.extraSamples.present || !readable(page, page.samplesPerPixel)) return colour;
    // Samples the colour itself takes up; the rest are extras. With no known colour this is 0, so
    // every sample counts as extra. RGB with 4 samples gives 4 - 3 = 1 extra.
    const uint64_t colourSamples = colour == "grey" || colour == "palette" ? 1
                                   : colour == "CMYK"                      ? 4
                                   : colour.empty()                        ? 0
                                                                           : 3;
    // The comparison keeps the unsigned subtraction from wrapping when a page has fewer samples
    // than its colour needs.
    const uint64_t extra =
        page.samplesPerPixel.value > colourSamples ? page.samplesPerPixel.value - colourSamples : 0;
    // ExtraSamples 1 and 2: associated and unassociated alpha.
    const bool alpha =
        readable(page, page.extraSamples) && (page.extraSamples.value == 1 || page.extraSamples.value == 2);
    // Alpha is named only for a single extra sample; two or more are just counted, whatever their
    // type.
    const std::string more = extra == 1 && alpha ? "alpha"
                             : extra == 1        ? "an extra sample"
                                                 : number(extra) + " extra samples";
    return colour.empty() ? more : colour + " and " + more;
}

}  // namespace

// Present but not known gives "unknown"; neither present nor known gives "missing". A field that
// is absent yet known still prints its value.
std::string field_text(const PageFields &page, const FieldValue &field, std::string (*name)(uint64_t)) {
    if (!page.found || (field.present && !field.known)) return "unknown";
    if (!field.present && !field.known) return "missing";
    return named(field.value, name) + (field.varies ? " (first of differing values)" : "");
}

std::string page_fields_text(const PageFields &page, const std::string &width, const std::string &length) {
    std::string t = "width=" + width + " length=" + length;
    t += " bitsPerSample=" + field_text(page, page.bitsPerSample);
    t += " samplesPerPixel=" + field_text(page, page.samplesPerPixel);
    t += " compression=" + field_text(page, page.compression, compression_name);
    t += " photometric=" + field_text(page, page.photometric, photometric_name);
    t += " planar=" + field_text(page, page.planar, planar_name);
    // Checked first, because on a page that was not found the absence of tile fields does not show
    // that it has strips.
    if (!page.found) {
        t += " layout=unknown";
    } else if (page.tileWidth.present || page.tileLength.present) {
        // Either tile field is enough to choose this layout; the other may then print as
        // "missing".
        t += " layout=tiles tileWidth=" + field_text(page, page.tileWidth) +
             " tileLength=" + field_text(page, page.tileLength);
    } else {
        // An absent rowsPerStrip prints "all" rather than "missing".
        t += " layout=strips rowsPerStrip=" +
             (page.rowsPerStrip.present ? field_text(page, page.rowsPerStrip) : std::string("all"));
    }
    t += " orientation=" + field_text(page, page.orientation, orientation_name);
    if (page.predictor.present) t += " predictor=" + field_text(page, page.predictor, predictor_name);
    if (page.extraSamples.present) t += " extraSamples=" + field_text(page, page.extraSamples);
    return t;
}

// The tests run in order and the first match wins, so the old LZW case outranks whatever the
// message says. Except for bits per sample, a topic whose field can't be read falls through to the
// later tests, ending with the tile check.
std::string explain_refusal(const PageFields &page, const std::string &message, bool oldLzw) {
    if (!page.found) return "";
    const auto about = [&](const char *topic) { return message.find(topic) != std::string::npos; };
    const std::string compression = "compression " + named(page.compression.value, compression_name);
    if (oldLzw) return "its LZW data, in the old bit-reversed form of early TIFF writers, is damaged";
    if (about("(Compression)") && readable(page, page.compression)) return compression + " is not supported";
    if (about("(Bits/Sample)")) {
        if (!readable(page, page.bitsPerSample) || !readable(page, page.samplesPerPixel)) return "";
        const uint64_t bits = page.bitsPerSample.value, samples = page.samplesPerPixel.value;
        // Must precede the wording below, which quotes one bit size for all samples.
        if (page.bitsPerSample.varies) return "samples of differing sizes in one pixel are not supported";
        const std::string kind = samples_kind(page);
        // Sizes other than 1, 2, 4 and 8 are blamed alone: 16 bits with 3 samples gives "16 bits
        // per sample (3 samples per pixel) are not supported".
        if (bits != 1 && bits != 2 && bits != 4 && bits != 8) {
            return number(bits) + " bits per sample" +
                   (samples > 1 ? " (" + number(samples) + " samples per pixel)" : "") + " are not supported";
        }
        // The size itself is ordinary here, so the whole combination is named, with the
        // compression added unless its value is 1: "4 samples per pixel (RGB and alpha) of 8 bits,
        // compression 5 (LZW), are not supported".
        return number(samples) + (samples == 1 ? " sample" : " samples") + " per pixel" +
               (kind.empty() ? "" : " (" + kind + ")") + " of " + number(bits) + " bits" +
               (page.compression.value != 1 ? ", " + compression + "," : "") +
               (samples == 1 ? " is" : " are") + " not supported";
    }
    // The topic has no closing bracket, so longer wording after this word still matches.
    if (about("(Photometric") && readable(page, page.photometric)) {
        return "photometric interpretation " + named(page.photometric.value, photometric_name) +
               (page.compression.value != 1 && readable(page, page.compression) ? " with " + compression
                                                                                : "") +
               " is not supported";
    }
    if (about("(Planar") && readable(page, page.planar)) {
        return "separate planes (planar configuration " + number(page.planar.value) + ")" +
               (page.compression.value != 1 ? " with " + compression : "") + " are not supported";
    }
    if (about("(Predictor)") && readable(page, page.predictor)) {
        return "predictor " + named(page.predictor.value, predictor_name) + " with " +
               number(page.bitsPerSample.value) + " bits per sample is not supported";
    }
    // A message about something else: a tiled page has no strips to read.
    if (page.tileWidth.present || page.tileLength.present) {
        return "the page is tiled (tiles of " + field_text(page, page.tileWidth) + " x " +
               field_text(page, page.tileLength) + " pixels)";
    }
    return "";
}

std::string explain_header(uint32_t version) {
    if (version == 43) return "the file is BigTIFF (version 43, with 8-byte offsets)";
    return "";
}

std::string with_words(const std::string &text, const std::string &words) {
    if (words.empty()) return text;
    std::string sentence = words;
    // Only ASCII a to z is raised, independent of locale; a digit, as in "16 bits", stays as it
    // is. The empty check above makes index 0 valid.
    if (sentence[0] >= 'a' && sentence[0] <= 'z') sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
    // Avoids a doubled full stop: "Bad page." and "Bad page" both lead to "Bad page. The page is
    // tiled."
    return text + (!text.empty() && text.back() == '.' ? " " : ". ") + sentence + ".";
}
