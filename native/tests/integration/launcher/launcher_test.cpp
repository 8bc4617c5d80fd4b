// The launcher as the user starts it, in a temporary copy of the packaged
// layout. The host application is a probe that reports what it was given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launch_folder.h"

namespace corvane_test {
namespace {

constexpr wchar_t kLibApp[] = L"lib\\Corvane_app.exe";
constexpr wchar_t kLibCorvane[] = L"lib\\Corvane.exe";
constexpr wchar_t kBesideApp[] = L"Corvane_app.exe";

// Adds no escaping; a Windows path cannot contain a quote.
std::wstring quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

LaunchOptions with_arguments(std::wstring arguments) {
    LaunchOptions options;
    options.arguments = std::move(arguments);
    return options;
}

// Passing std::nullopt replaces the default path and leaves PATH unset for the launcher.
LaunchOptions with_path(std::optional<std::wstring> path) {
    LaunchOptions options;
    options.path = std::move(path);
    return options;
}

LaunchOptions with_exit_code(DWORD code) {
    LaunchOptions options;
    options.child_exit_code = code;
    return options;
}

LaunchOptions with_show_command(WORD show) {
    LaunchOptions options;
    options.show_command = show;
    return options;
}

// ---- which host is started ------------------------------------------------

struct ProbeCase {
    const char* name;
    // Paths relative to the launcher's folder; the probe is placed at each of them.
    std::vector<const wchar_t*> hosts;
    const wchar_t* started;
};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeOrder : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(ProbeOrder, StartsTheFirstCandidatePresent) {
    LaunchFolder layout;
    for (const wchar_t* host : GetParam().hosts) layout.add_host(host);

    const LaunchResult result = layout.launch({});
    ASSERT_TRUE(result.child) << "no host was started";
    // The probe reports its own module path, which identifies the copy that ran. Both sides are
    // converted to UTF-8 so that a failure prints readable text.
    EXPECT_EQ(narrow(result.child->module), narrow(layout.folder() + GetParam().started));
    EXPECT_TRUE(result.boxes.empty());
}

// AllThree and LibCorvaneBeatsBeside together fix the order: lib\Corvane_app.exe, then
// lib\Corvane.exe, then Corvane_app.exe beside the launcher. The "Only" cases show that missing
// candidates are passed over.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeOrder,
    ::testing::Values(ProbeCase{"AllThree", {kLibApp, kLibCorvane, kBesideApp}, kLibApp},
                      ProbeCase{"LibAppBeatsBeside", {kLibApp, kBesideApp}, kLibApp},
                      ProbeCase{"OnlyLibCorvane", {kLibCorvane}, kLibCorvane},
                      ProbeCase{"LibCorvaneBeatsBeside", {kLibCorvane, kBesideApp}, kLibCorvane},
                      ProbeCase{"OnlyBeside", {kBesideApp}, kBesideApp}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- start failures ---------------------------------------------------------

struct FailureCase {
    const char* name;
    std::vector<const wchar_t*> hosts;
    // Created as directories, even where the name looks like a program's.
    std::vector<const wchar_t*> folders;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class StartFailure : public ::testing::TestWithParam<FailureCase> {};

// Nothing startable: one error box naming the first candidate, then exit 1.
TEST_P(StartFailure, ShowsOneBoxNamingTheFirstCandidate) {
    LaunchFolder layout;
    for (const wchar_t* host : GetParam().hosts) layout.add_host(host);
    for (const wchar_t* folder : GetParam().folders) layout.add_folder(folder);

    // A probe that did run would end with 7, so the expected 1 can only be the launcher's own
    // code.
    const LaunchResult result = layout.launch(with_exit_code(7));
    EXPECT_EQ(result.exit_code, 1u);
    EXPECT_FALSE(result.child) << "a host ran although the start should fail";
    // Fatal, because front() below needs a record to exist.
    ASSERT_EQ(result.boxes.size(), 1u);
    const BoxRecord& box = result.boxes.front();
    EXPECT_EQ(narrow(box.text), narrow(L"Failed to start Corvane engine from:\n" + layout.folder() + kLibApp));
    EXPECT_EQ(narrow(box.caption), "Corvane Launch Error");
    EXPECT_EQ(box.style, 0x10u) << "error icon, OK button only";
    EXPECT_TRUE(box.without_owner);
}

// Corvane.exe is a candidate only inside lib, so a copy beside the launcher does not count. In the
// last case two working hosts are present, yet the start still fails at the folder that carries
// the first candidate's name.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailure,
    ::testing::Values(FailureCase{"NoCandidate", {}, {}},
                      FailureCase{"EmptyLibFolder", {}, {L"lib"}},
                      FailureCase{"HostBesideUnderTheLibName", {L"Corvane.exe"}, {}},
                      // Any entry of the name counts, so a folder hides the hosts behind it.
                      FailureCase{"FolderNamedLikeTheFirstCandidate", {kLibCorvane, kBesideApp}, {kLibApp}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- what the host is given -------------------------------------------------

struct ArgumentsCase {
    const char* name;
    const wchar_t* arguments;
};

void PrintTo(const ArgumentsCase& c, std::ostream* os) { *os << c.name; }

class CommandLine : public ::testing::TestWithParam<ArgumentsCase> {};

// The probe reports its raw command line, not a parsed argument list, so any change to quoting or
// spacing shows up. The report keeps one line per value, so arguments used here must not contain
// line breaks.
TEST_P(CommandLine, IsTheQuotedTargetAndTheArgumentsUnchanged) {
    LaunchFolder layout;
    layout.add_host(kLibApp);
    const std::wstring arguments = GetParam().arguments;

    const LaunchResult result = layout.launch(with_arguments(arguments));
    ASSERT_TRUE(result.child);
    std::wstring expected = quoted(layout.folder() + kLibApp);
    // Without arguments the command line ends at the closing quote, with no separating space.
    if (!arguments.empty()) expected += L" " + arguments;
    EXPECT_EQ(narrow(result.child->command_line), narrow(expected));
}

// The cases are texts that splitting and rejoining would alter: an empty quoted argument, an
// escaped quote, runs of spaces and tabs, and a trailing space. NonAscii also passes through the
// UTF-8 report and back.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLine,
    ::testing::Values(ArgumentsCase{"None", L""}, ArgumentsCase{"One", L"--verbose"},
                      ArgumentsCase{"Several", L"alpha beta gamma"},
                      ArgumentsCase{"QuotedParts", L"--open \"C:\\My Files\\a b.txt\" \"\" x\\\"y"},
                      ArgumentsCase{"InnerRunsOfSpaces", L"a   b\t c"},
                      ArgumentsCase{"TrailingSpace", L"last "},
                      ArgumentsCase{"NonAscii", L"--name=\u00e9t\u00e9 \u6771\u4eac"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostStart, RunsInTheLauncherFolder) {
    LaunchFolder layout;
    layout.add_host(kLibApp);

    const LaunchResult result = layout.launch({});
    ASSERT_TRUE(result.child);
    // The system reports a current directory without the trailing backslash
    // that the launcher hands over.
    EXPECT_EQ(narrow(result.child->current_directory + L"\\"), narrow(layout.folder()));
}

TEST(HostStart, PassesTheShowCommandOn) {
    LaunchFolder layout;
    layout.add_host(kLibApp);

    // Differs from the SW_SHOWNORMAL default in LaunchOptions, so a launcher that used a fixed
    // value would fail. The flag is checked as well, because the show command means nothing
    // without it.
    const LaunchResult result = layout.launch(with_show_command(SW_SHOWMINNOACTIVE));
    ASSERT_TRUE(result.child);
    EXPECT_TRUE(result.child->startup_flags & STARTF_USESHOWWINDOW);
    EXPECT_EQ(result.child->show_window, static_cast<unsigned>(SW_SHOWMINNOACTIVE));
}

struct PathCase {
    const char* name;
    std::optional<std::wstring> path;
    // What must follow "lib;" in the host's PATH, which is the original value character for
    // character.
    const wchar_t* after_library_folder;
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class PathVariable : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathVariable, StartsWithTheLibraryFolder) {
    LaunchFolder layout;
    layout.add_host(kLibApp);

    const LaunchResult result = layout.launch(with_path(GetParam().path));
    ASSERT_TRUE(result.child);
    EXPECT_TRUE(result.child->path_set);
    // The semicolon is expected even when nothing follows it, so Unset and Empty both end in
    // "lib;".
    EXPECT_EQ(narrow(result.child->path), narrow(layout.folder() + L"lib;" + GetParam().after_library_folder));
}

// The last case keeps its trailing semicolon, so the old value has to be carried over without
// tidying.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathVariable,
    ::testing::Values(PathCase{"Set", L"C:\\Windows\\system32;C:\\Tools", L"C:\\Windows\\system32;C:\\Tools"},
                      PathCase{"Unset", std::nullopt, L""}, PathCase{"Empty", L"", L""},
                      PathCase{"WithSpacesAndTrailingSemicolon", L"C:\\Program Files\\x;", L"C:\\Program Files\\x;"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- exit code --------------------------------------------------------------

class ExitCode : public ::testing::TestWithParam<DWORD> {};

TEST_P(ExitCode, IsTheHostsExitCode) {
    LaunchFolder layout;
    layout.add_host(kLibApp);

    const LaunchResult result = layout.launch(with_exit_code(GetParam()));
    // Needed besides the exit code: for the value 1, a failed start would return the same number.
    ASSERT_TRUE(result.child);
    EXPECT_EQ(result.exit_code, GetParam());
    EXPECT_TRUE(result.boxes.empty());
}

// 1 is also the launcher's own failure code, and the child and box checks tell the two apart.
// 0xC000013A has its top bit set, so it shows that all 32 bits survive; it reaches the probe as
// the decimal text 3221225786.
INSTANTIATE_TEST_SUITE_P(Cases, ExitCode, ::testing::Values(DWORD{3}, DWORD{0}, DWORD{1}, DWORD{0xC000013A}));

}  // namespace
}  // namespace corvane_test
