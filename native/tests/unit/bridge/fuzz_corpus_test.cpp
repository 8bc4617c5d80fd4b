#include <gtest/gtest.h>

#include "support/bridge_replay.h"
#include "support/fuzz_corpus.h"

// Replays the bridge fuzzer's seeds and every input it found a fault with:
// each series of requests must get the replies the interface promises.

namespace kest {
namespace {

constexpr std::string_view kCorpus = "bridge-corpus";

class BridgeFuzzRegression : public ::testing::TestWithParam<std::string> {};

TEST_P(BridgeFuzzRegression, RepliesAsPromised) {
    const auto outcome = test::replay_bridge_input(test::read_fuzz_input(kCorpus, GetParam()));  // aborts on a bad reply
    EXPECT_GT(outcome.calls, 0u);
}

INSTANTIATE_TEST_SUITE_P(Corpus, BridgeFuzzRegression, ::testing::ValuesIn(test::fuzz_corpus_files(kCorpus)),
                         [](const auto& info) { return test::fuzz_input_test_name(info.param); });

TEST(BridgeFuzzRegressionCorpus, IsPresent) { EXPECT_FALSE(test::fuzz_corpus_files(kCorpus).empty()); }

}  // namespace
}  // namespace kest
