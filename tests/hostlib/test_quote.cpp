// Names and texts made one line for a message.
#include <gtest/gtest.h>

#include <string>

#include "base/quote.h"

namespace {

// Checks two ways of making text safe for one line of output. A name with a control character is
// split: plain runs go in '...', control runs in $'...', so "a\nb" becomes 'a'$'\n''b'. Without
// one, even a blank or an apostrophe brings no quotes.
TEST(QuoteName, NamesWithoutControlCharactersStandAsTheyAreOthersAsAShellTakesThemBack) {
    const struct {
        std::string name, quoted;
    } cases[] = {
        {"clip.krl", "clip.krl"},
        {"/tmp/a b/it's.krl", "/tmp/a b/it's.krl"},
        {"", ""},
        {"a\nb", "'a'$'\\n''b'"},
        {"\nlead", "$'\\n''lead'"},
        {"trail\r\n", "'trail'$'\\r\\n'"},
        {"it's\tx", "'it'\\''s'$'\\t''x'"},
        {"esc\x1b[0m", "'esc'$'\\x1b''[0m'"},
        {std::string("nul\0x", 5), "'nul'$'\\x00''x'"},
        {"del\x7f", "'del'$'\\x7f'"},
        {"caf\xc3\xa9\n", "'caf\xc3\xa9'$'\\n'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.quoted);
        EXPECT_EQ(krl::QuoteName(c.name), c.quoted);
        // The explicit length of 6 keeps the closing NUL in the searched set.
        EXPECT_EQ(krl::QuoteName(c.name).find_first_of(std::string("\n\r\t\x1b\x7f\0", 6)), std::string::npos);
    }
}

// Same escapes, but no quotes; UTF-8 bytes stay.
TEST(OneLine, EscapesEveryControlCharacterAndLeavesTheRest) {
    EXPECT_EQ(krl::OneLine("krlhost: a: cannot open: no such file"), "krlhost: a: cannot open: no such file");
    EXPECT_EQ(krl::OneLine("x\ny\rz\tw\x01v\x7f"), "x\\ny\\rz\\tw\\x01v\\x7f");
    EXPECT_EQ(krl::OneLine("caf\xc3\xa9"), "caf\xc3\xa9");
}

} // namespace
