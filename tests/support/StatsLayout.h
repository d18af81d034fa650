// The layout descriptor that the statistics dump writes into its record
// before it asks the driver, for tests and benchmarks that make the same
// request by hand.
#pragma once

#include <cstdint>
#include <cstring>

#include "zqi.h"

// Writes the descriptor words, the layout fields and the sections' own
// addresses into `stats`.
inline void SetStatsLayout(zqa_stats_v2_s* stats) {
    const uint32_t words[6] = {12, 6, 0, 6431, 1, 64};
    std::memcpy(stats->desc_word, words, sizeof words);
    stats->layout_id = 275;
    stats->layout_sections = 30;
    stats->layout_revision = 1;
    stats->layout_width = 32;
    stats->section[0] = stats->section1;
    stats->section[1] = stats->section2;
    stats->section[2] = stats->section3;
}
