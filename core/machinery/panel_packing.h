#pragma once

#include <cstdint>

// An operand as the product reads it: element (i, k), i along the result's
// rows (left operand) or columns (right operand) and k along the depth, at
// first + i * outer_step + k * depth_step. One of the two steps is 1.
struct OperandView {
    const double* first;
    std::int64_t outer_step;
    std::int64_t depth_step;
    std::int64_t extent;
};

// Packs the panel of the micro-kernel's tile_rows lines (row panel, of the
// left operand) or tile_cols lines (column panel, of the right one) from
// `line`, over the depth steps [first_step, first_step + steps): for each
// step, the panel's values one after the other, zeros past the operand's
// edge. Values are copied, never computed: every path gives the same panel.
void pack_row_panel(const OperandView& from, std::int64_t line, std::int64_t first_step, std::int64_t steps,
                    double* into);
void pack_col_panel(const OperandView& from, std::int64_t line, std::int64_t first_step, std::int64_t steps,
                    double* into);

// Packs `panels` whole panels at once, from the one starting at line `line`,
// for an operand whose lines lie side by side (outer_step 1): each step's
// values are read in one run across all of them, as they lie in memory
// (alone, a panel's values are short runs a line apart, which the prefetcher
// does not follow). Panel i is written at into + i * width * steps, width
// being the panel's; the panels are the same as those packed one by one.
void pack_row_panels_across(const OperandView& from, std::int64_t line, std::int64_t panels,
                            std::int64_t first_step, std::int64_t steps, double* into);
void pack_col_panels_across(const OperandView& from, std::int64_t line, std::int64_t panels,
                            std::int64_t first_step, std::int64_t steps, double* into);
