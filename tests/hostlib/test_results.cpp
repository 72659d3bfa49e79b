// The one line said for each result code a module returns.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "hostlib/results.h"

namespace {

TEST(ResultText, EveryCodeHasItsOwnText) {
    std::set<std::string> texts;
    for (int16 code : {resultOk, resultCanceled, errSeekFailed, errReadFailed, errWriteFailed, errOutOfMemory,
                       errBadParameters, errCannotRead})
        texts.insert(krl::ResultText(code));
    EXPECT_EQ(texts.size(), 8u);
    EXPECT_EQ(krl::ResultText(-4242), "error -4242 from the host's memory services or the module");
}

} // namespace
