// Reading standard input as it arrives, line by line.
#ifndef AGETRIM_INPUT_H
#define AGETRIM_INPUT_H

#include <cstddef>
#include <cstdint>
#include <vector>

// A block of standard input: lines, each ended by a NUL where its newline
// was.
struct text_block {
    char *text;
    size_t used;
};

// Called for each line as it arrives, with its length and number (from 1);
// it may end the run.
using line_check = void (*)(const char *text, size_t length, int64_t number);

// Reads standard input into blocks, each line ended by a NUL where its
// newline was, none split between two blocks, the blocks' memory kept as
// long as the process, as the command line's is. Each line is checked as it
// comes, so that a check that ends the run ends it at once, however much
// input follows; a line longer than 64 KiB ends the run as no date, its
// whole length said. A failure to read ends the run. Answers the number of
// lines.
size_t read_lines(std::vector<text_block> *blocks, line_check check);

#endif
