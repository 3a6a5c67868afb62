// Reading standard input as it arrives, line by line, in blocks that live
// as long as the process.
#include "input.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "options.h"

// The blocks' memory. The lines live as long as the process, as the command
// line does, since entries point into them.
static std::vector<std::unique_ptr<char[]>> input_text;

// The longest line of standard input that may hold a date; a longer one is
// not kept.
constexpr size_t longest_line = 65536;

// Starts a new block after b, whose size is *size, moving into it the line
// begun at *start in b, which then starts the new block.
static void next_block(text_block &b, size_t *size, size_t *start, std::vector<text_block> *blocks)
{
    const size_t partial = b.used - *start;
    const size_t next = std::max<size_t>(size_t {1} << 20, 2 * partial + 2);
    input_text.emplace_back(new char[next]);
    char *text = input_text.back().get();
    if (partial > 0)
        std::memcpy(text, b.text + *start, partial);
    if (b.text != nullptr)
        blocks->push_back({b.text, *start});
    b = {text, partial};
    *start = 0;
    *size = next - 1; // room for a newline after an unended last line
}

// Reads standard input into *b, whose size is size, at its end; false at the
// end of the input.
static bool read_more(text_block &b, size_t size)
{
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, b.text + b.used, size - b.used);
        if (n >= 0) {
            b.used += static_cast<size_t>(n);
            return n > 0;
        }
        if (errno != EINTR)
            fail_call("read", "standard input");
    }
}

// Ends the run for line number, of which the first length bytes are at text
// and more than a date can be: reads on to its end to say its length.
[[noreturn]] static void fail_long_line(const char *text, size_t length, int64_t number)
{
    char rest[65536];
    text_block more {rest, 0};
    for (const char *nl = nullptr; nl == nullptr && read_more(more, sizeof rest); more.used = 0) {
        nl = static_cast<const char *>(std::memchr(rest, '\n', more.used));
        length += nl != nullptr ? static_cast<size_t>(nl - rest) : more.used;
    }
    fail_unparsable_date(text, number, length);
}

size_t read_lines(std::vector<text_block> *blocks, line_check check)
{
    size_t size = 0;
    size_t start = 0; // the line being read, in b
    int64_t lines = 0;
    text_block b {nullptr, 0};
    for (bool more = true; more;) {
        if (b.used - start > longest_line)
            fail_long_line(b.text + start, b.used - start, lines + 1);
        if (b.used == size)
            next_block(b, &size, &start, blocks);
        more = read_more(b, size);
        if (!more && b.used > start)
            b.text[b.used++] = '\n';
        for (char *nl = nullptr;
             (nl = static_cast<char *>(std::memchr(b.text + start, '\n', b.used - start)));
             start = static_cast<size_t>(nl - b.text) + 1) {
            *nl = '\0';
            check(b.text + start, static_cast<size_t>(nl - b.text) - start, ++lines);
        }
    }
    blocks->push_back(b);
    return static_cast<size_t>(lines);
}
