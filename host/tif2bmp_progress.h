// tif2bmp_progress.h - the progress bar tif2bmp draws on a terminal.
#pragma once

#include <string>

// One line of the bar, "LABEL [#####     ]  42%", that fits in `columns`
// columns without reaching the last one (so that no terminal wraps it). A
// label too long for the room left is shortened from the left, behind
// "..."; on a narrow terminal the label, then the bar, are left out.
// Characters outside ASCII are counted as two columns, the widest a
// terminal draws them, and control characters are shown as '?'.
std::string progress_line(const std::string &label, int percent, int columns);
