#include <gtest/gtest.h>

#include "support/demux_replay.h"
#include "support/fuzz_corpus.h"

// Replays every input the fuzzer ever found a fault with (and its seeds)
// through the real demuxer: each must end cleanly.

namespace kest {
namespace {

constexpr std::string_view kCorpus = "corpus";

class FuzzRegression : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzRegression, EndsCleanly) {
    test::replay_demux_input(test::read_fuzz_input(kCorpus, GetParam()));  // aborts on a broken invariant
}

INSTANTIATE_TEST_SUITE_P(Corpus, FuzzRegression, ::testing::ValuesIn(test::fuzz_corpus_files(kCorpus)),
                         [](const auto& info) { return test::fuzz_input_test_name(info.param); });

TEST(FuzzRegressionCorpus, IsPresent) { EXPECT_FALSE(test::fuzz_corpus_files(kCorpus).empty()); }

}  // namespace
}  // namespace kest
