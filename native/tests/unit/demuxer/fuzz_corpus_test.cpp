/*
 * Makes one parameterized test case out of each regular file in the corpus directory, so a failure
 * points at the input behind it. The directory is listed when the cases are registered, and each
 * case later reads its file as raw bytes and passes them to the replay. A separate plain test
 * fails when the listing is empty, which would otherwise leave no cases to run.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/demux_replay.h"

// Replays every input the fuzzer ever found a fault with (and its seeds)
// through the real demuxer: each must end cleanly.

namespace kest {
namespace {

std::filesystem::path corpus_dir() {
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz" / "corpus";
}

std::vector<std::string> corpus_files() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code, a directory that cannot be opened gives an empty range instead of an
    // exception during registration.
    for (const auto& entry : std::filesystem::directory_iterator(corpus_dir(), ec)) {
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

class FuzzRegression : public ::testing::TestWithParam<std::string> {};

TEST_P(FuzzRegression, EndsCleanly) {
    std::ifstream file(corpus_dir() / GetParam(), std::ios::binary);
    ASSERT_TRUE(file) << "cannot open " << GetParam();
    const std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    test::replay_demux_input(input);  // aborts the program on a broken invariant
}

INSTANTIATE_TEST_SUITE_P(Corpus, FuzzRegression, ::testing::ValuesIn(corpus_files()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name;
                             // Test names may hold only letters, digits and underscores, so
                             // "a-1.bin" becomes "a_1_bin"; names must stay distinct after this.
                             for (char c : info.param) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
                             return name;
                         });

TEST(FuzzRegressionCorpus, IsPresent) { EXPECT_FALSE(corpus_files().empty()) << corpus_dir().string(); }

}  // namespace
}  // namespace kest
