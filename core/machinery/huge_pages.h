#pragma once

#include <cstdint>

// Asks the kernel for transparent huge pages over a block of `count` doubles
// of 4 MiB or more, as NumPy does for its own arrays: with the default
// "madvise" policy, first touching a block of megabytes page by page
// otherwise costs more than computing its values. Advice only.
void advise_huge_pages(double* first, std::int64_t count);
