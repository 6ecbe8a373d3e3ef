// tif2bmp_words.h - what tif2bmp says about a page in a person's words: the
// fields of --info with their values' names, and what it found in a page
// that the plug-in refused. The plug-in decides what it refuses; these words
// only name, from the page's fields, what its message is about.
#pragma once

#include <cstdint>
#include <string>

#include "host/tif2bmp_fields.h"

// "5 (LZW)", "unknown", "missing": a field's value for --info.
std::string field_text(const PageFields &page, const FieldValue &field,
                       std::string (*name)(uint64_t) = nullptr);

// The page's fields as --info prints them, before dibBitCount: every key
// from width to the orientation (predictor and extraSamples when present).
// `width` and `length` are the plug-in's when it built the DIB header.
std::string page_fields_text(const PageFields &page, const std::string &width, const std::string &length);

// What the page holds that the plug-in's message `message` is about, such as
// "compression 34925 (LZMA) is not supported" or "16 bits per sample are not
// supported"; "" when the fields say nothing more than the message.
// `oldLzw`: the page's first strip starts as LZW written in the old,
// bit-reversed form.
std::string explain_refusal(const PageFields &page, const std::string &message, bool oldLzw);

// What the file's header holds when the plug-in refuses a file before any
// page: "the file is BigTIFF (version 43, with 8-byte offsets)"; "" when
// there is nothing to add.
std::string explain_header(uint32_t version);

// `text` followed by the sentence `words` (capitalised); `text` when
// `words` is empty.
std::string with_words(const std::string &text, const std::string &words);
