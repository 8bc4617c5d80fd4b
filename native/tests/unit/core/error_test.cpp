/*
 * Checks how an Error turns into text: the newest message first, then its causes from outermost to
 * innermost. Parameterized cases compare whole strings from debug(), and two plain tests cover a
 * long chain and context() on an object that is kept. A single cause is printed without a number;
 * with two or more, each gets an index counted from 0.
 */
#include "core/error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kest {
namespace {

struct RenderCase {
    const char* name;
    Error error;
    std::string expected;
};

void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class ErrorRender : public ::testing::TestWithParam<RenderCase> {};

TEST_P(ErrorRender, MatchesHostText) { EXPECT_EQ(GetParam().error.debug(), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorRender,
    ::testing::Values(
        RenderCase{"NoCause", Error("No active Kest Scrcpy session with id 'abc'"),
                   "No active Kest Scrcpy session with id 'abc'"},
        RenderCase{"OneCause", Error("inner").context("outer"), "outer\n\nCaused by:\n    inner"},
        RenderCase{"TwoCauses", Error("root").context("middle").context("top"),
                   "top\n\nCaused by:\n    0: middle\n    1: root"},
        RenderCase{"OneCauseMultiline", Error("line one\nline two").context("outer"),
                   "outer\n\nCaused by:\n    line one\n    line two"},
        RenderCase{"NumberedMultiline", Error("root\nmore").context("middle").context("top"),
                   "top\n\nCaused by:\n    0: middle\n    1: root\n       more"},
        RenderCase{"MessageLineFeedUntouched", Error("a\nb"), "a\nb"}),
    [](const auto& info) { return info.param.name; });

TEST(Error, ElevenCausesKeepFieldOfFive) {
    Error e("c0");
    // After the loop c11 is the message and c10 down to c0 are its 11 causes, so the indexes run
    // from 0 to 10. They are right-aligned in five columns: four spaces before 0, three before 10.
    for (int i = 1; i <= 11; ++i) e = std::move(e).context(fmt::format("c{}", i));
    const std::string text = e.debug();
    EXPECT_NE(text.find("\n   10: c0"), std::string::npos) << text;
    EXPECT_NE(text.find("\n    0: c10"), std::string::npos) << text;
}

TEST(Error, ContextKeepsOriginalUsable) {
    const Error inner("inner");
    const Error outer = inner.context("outer");
    EXPECT_EQ(inner.debug(), "inner");
    EXPECT_EQ(outer.message(), "outer");
    ASSERT_EQ(outer.causes().size(), 1u);
}

}  // namespace
}  // namespace kest
