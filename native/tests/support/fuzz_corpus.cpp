/*
 * Finds a fuzz target's saved inputs on disk, loads their bytes and turns their file names into
 * test names. Both the listing and the loading resolve folders through one helper, so a listed
 * name can be passed straight back to be read.
 */
#include "support/fuzz_corpus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace kest::test {

namespace {

std::filesystem::path corpus_dir(std::string_view folder) {
    // Two steps up from this source file's compile-time path, so the source tree must exist where
    // the tests run.
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "fuzz" / folder;
}

}  // namespace

std::vector<std::string> fuzz_corpus_files(std::string_view folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a missing folder yields an empty range instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(corpus_dir(folder), ec)) {
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::uint8_t> read_fuzz_input(std::string_view folder, const std::string& name) {
    std::ifstream file(corpus_dir(folder) / name, std::ios::binary);
    EXPECT_TRUE(file) << "cannot open " << (corpus_dir(folder) / name).string();
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::string fuzz_input_test_name(const std::string& file_name) {
    std::string name;
    for (char c : file_name) name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return name;
}

}  // namespace kest::test
