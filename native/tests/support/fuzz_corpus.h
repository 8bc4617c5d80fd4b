#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The regression inputs of a fuzz target, kept in native/tests/fuzz/<folder>/:
// the seeds and every input that once found a fault. The unit tests replay them.

namespace kest::test {

// File names in the folder, sorted; empty when the folder is missing.
std::vector<std::string> fuzz_corpus_files(std::string_view folder);

// The bytes of one input; fails the calling test when it cannot be read.
std::vector<std::uint8_t> read_fuzz_input(std::string_view folder, const std::string& name);

// A test name for a file name: every character but letters and digits becomes '_'.
std::string fuzz_input_test_name(const std::string& file_name);

}  // namespace kest::test
