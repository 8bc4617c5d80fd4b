// The resources linked into the launcher that ships, read from its file
// without running it.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "launch_folder.h"

namespace corvane_test {
namespace {

constexpr WORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
// The wide forms of the resource types, whatever UNICODE says.
const LPCWSTR kIconType = MAKEINTRESOURCEW(3);
// A group only lists its images; each image is a separate resource of kIconType, found through the
// id in its entry.
const LPCWSTR kIconGroupType = MAKEINTRESOURCEW(14);
const LPCWSTR kManifestType = MAKEINTRESOURCEW(24);

// The shipping build itself, not the recording build that LaunchFolder copies under the same name.
std::wstring shipped_launcher() { return own_folder() + L"corvane_win_v2.exe"; }

struct ModuleFree {
    void operator()(HMODULE module) const { FreeLibrary(module); }
};
using ModuleHandle = std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFree>;

#pragma pack(push, 2)
// Two-byte packing matches the stored layout: 6 bytes for the header and 14 for an entry. With
// default alignment an entry would be padded to 16 bytes, and every entry after the first would be
// read from the wrong place.
struct GroupIconHeader {
    WORD reserved;
    WORD type;
    WORD count;
};
struct GroupIconEntry {
    BYTE width;
    BYTE height;
    BYTE colours;
    BYTE reserved;
    WORD planes;
    WORD bit_count;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

class LauncherResources : public ::testing::Test {
protected:
    void SetUp() override {
        // Maps the file as data, so none of its code runs. The handle serves the resource
        // functions but is not a plain base address, which is why LauncherImage loads the file in
        // another way.
        module_.reset(LoadLibraryExW(shipped_launcher().c_str(), nullptr,
                                     LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can rely on
        // an open module.
        ASSERT_TRUE(module_) << "cannot open " << narrow(shipped_launcher());
    }

    std::string resource(LPCWSTR type, LPCWSTR name, WORD language) const {
        HRSRC found = FindResourceExW(module_.get(), type, name, language);
        // A missing resource gives an empty string, so callers check the size before reading.
        // Otherwise the bytes are copied with their full length, embedded nulls included, and stay
        // valid without the module.
        if (found == nullptr) return {};
        HGLOBAL loaded = LoadResource(module_.get(), found);
        const char* bytes = static_cast<const char*>(LockResource(loaded));
        return bytes ? std::string(bytes, SizeofResource(module_.get(), found)) : std::string();
    }

    ModuleHandle module_;
};

TEST_F(LauncherResources, IconGroupHoldsSixImagesOf32Bits) {
    const std::string group = resource(kIconGroupType, MAKEINTRESOURCEW(101), kEnglishUs);
    ASSERT_GE(group.size(), sizeof(GroupIconHeader));
    GroupIconHeader header{};
    std::memcpy(&header, group.data(), sizeof(header));
    EXPECT_EQ(header.type, 1);
    ASSERT_EQ(header.count, 6);
    // Six entries and nothing more: 6 + 6 * 14 = 90 bytes. This also keeps the copies in the loop
    // below within the buffer.
    ASSERT_EQ(group.size(), sizeof(GroupIconHeader) + 6 * sizeof(GroupIconEntry));

    const int sizes[] = {16, 32, 48, 64, 128, 256};
    for (WORD i = 0; i < 6; ++i) {
        GroupIconEntry entry{};
        // Copied out rather than cast, so the read does not depend on how the string's buffer is
        // aligned.
        std::memcpy(&entry, group.data() + sizeof(GroupIconHeader) + i * sizeof(GroupIconEntry), sizeof(entry));
        SCOPED_TRACE(sizes[i]);
        // The size field is one byte and cannot hold 256, so the format stores that size as 0.
        EXPECT_EQ(entry.width == 0 ? 256 : entry.width, sizes[i]);
        EXPECT_EQ(entry.height == 0 ? 256 : entry.height, sizes[i]);
        EXPECT_EQ(entry.bit_count, 32);
        // The images are numbered 1 to 6 in order of size.
        EXPECT_EQ(entry.id, i + 1);
        const std::string image = resource(kIconType, MAKEINTRESOURCEW(entry.id), kEnglishUs);
        EXPECT_EQ(image.size(), entry.bytes);
    }
}

TEST_F(LauncherResources, IconLoadsAtEverySize) {
    HINSTANCE instance = reinterpret_cast<HINSTANCE>(module_.get());
    for (int size : {16, 32, 48, 64, 128, 256}) {
        HICON icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(101), IMAGE_ICON, size, size, 0));
        EXPECT_NE(icon, nullptr) << size;
        // Loaded without LR_SHARED, so each icon belongs to the test and has to be destroyed.
        if (icon) DestroyIcon(icon);
    }
}

TEST_F(LauncherResources, ManifestAsksForTheLauncherSettings) {
    // Resource id 1 is where Windows looks for the manifest of a program.
    const std::string manifest = resource(kManifestType, MAKEINTRESOURCEW(1), kEnglishUs);
    ASSERT_FALSE(manifest.empty());
    // A plain text search, not XML parsing: a different quote style or spacing in the manifest
    // would fail here even if the meaning were the same.
    for (const char* needle : {"level=\"asInvoker\"", "uiAccess=\"false\"", ">PerMonitorV2<",
                               "Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\""}) {
        EXPECT_NE(manifest.find(needle), std::string::npos) << needle;
    }
}

class VersionBlock : public ::testing::Test {
protected:
    void SetUp() override {
        const DWORD size = GetFileVersionInfoSizeW(shipped_launcher().c_str(), nullptr);
        ASSERT_GT(size, 0u);
        data_.resize(size);
        ASSERT_TRUE(GetFileVersionInfoW(shipped_launcher().c_str(), 0, size, data_.data()));
    }

    // The result points into data_ and must not be used after that buffer changes or goes away.
    // The length counts bytes for the root block and the translation table, but characters for
    // strings.
    void* query(const std::wstring& key, UINT* length) {
        void* value = nullptr;
        if (!VerQueryValueW(data_.data(), key.c_str(), &value, length)) return nullptr;
        return value;
    }

    std::vector<unsigned char> data_;
};

TEST_F(VersionBlock, FixedPartIsVersionOneOfAnApplication) {
    UINT length = 0;
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(query(L"\\", &length));
    ASSERT_NE(fixed, nullptr);
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    // The high word is the major and the low word the minor version, so 0x00010000 is 1.0; with
    // the zero low half the full version is 1.0.0.0.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS__WINDOWS32));
    // Only flags covered by the mask are defined, so the others are left out of the comparison.
    EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u);
}

TEST_F(VersionBlock, TranslationIsUsEnglishWithCodePage1252) {
    UINT length = 0;
    const auto* translation = static_cast<const WORD*>(query(L"\\VarFileInfo\\Translation", &length));
    ASSERT_NE(translation, nullptr);
    // Four bytes are two WORDs, so exactly one pair of language and code page is declared.
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 1252);
}

TEST_F(VersionBlock, StringsNameTheLauncher) {
    const struct {
        const wchar_t* key;
        const wchar_t* value;
    } strings[] = {
        {L"FileDescription", L"corvane_win_v2"}, {L"InternalName", L"corvane_win_v2"},
        {L"ProductName", L"corvane_win_v2"},     {L"OriginalFilename", L"corvane_win_v2.exe"},
        {L"FileVersion", L"1.0.0"},              {L"ProductVersion", L"1.0.0"},
    };
    for (const auto& entry : strings) {
        UINT length = 0;
        // The block name is that translation pair in hexadecimal: 0409 is the language and 04E4 is
        // 1252. If the translation changes, this key has to change with it.
        const auto* text =
            static_cast<const wchar_t*>(query(std::wstring(L"\\StringFileInfo\\040904E4\\") + entry.key, &length));
        ASSERT_NE(text, nullptr) << narrow(entry.key);
        EXPECT_EQ(narrow(text), narrow(entry.value)) << narrow(entry.key);
    }
}

TEST(LauncherImage, IsAGuiProgramThatLeavesTheLibraryAlone) {
    // Maps the file as an image without running its entry point or loading what it imports.
    // Sections then lie at their virtual addresses, so the offsets in the headers can simply be
    // added to the base.
    ModuleHandle module(LoadLibraryExW(shipped_launcher().c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES));
    ASSERT_TRUE(module);
    const auto* base = reinterpret_cast<const unsigned char*>(module.get());
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI) << "no console window";

    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    ASSERT_NE(imports.VirtualAddress, 0u);
    // The import table has no count; a descriptor whose Name is zero ends it.
    for (const auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         entry->Name != 0; ++entry) {
        const std::string name = reinterpret_cast<const char*>(base + entry->Name);
        // Searches for part of the name, so any file extension matches too.
        EXPECT_EQ(name.find("kest_lib_corvane"), std::string::npos) << name;
    }
}

}  // namespace
}  // namespace corvane_test
