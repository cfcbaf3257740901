// Damaged packages: every single-byte change of a small package is either refused or
// unpacks to exactly the original images, every truncation is refused, and nothing lands
// outside the extraction folder.
#include "firmwaremanager.h"

#include "afxfind.h"
#include "testutil.h"
#include "zipfixture.h"

#include <gtest/gtest.h>

#include <map>

using namespace zipfixture;
using testutil::ReadBytes;
using testutil::WriteBytes;

namespace {

// Names come back in the order the search returns them, and LoadChecked compares them with an
// alphabetical list.
std::vector<std::wstring> TopLevel(const CString& dir)
{
    std::vector<std::wstring> names;
    CFileFind finder;
    BOOL more = finder.FindFile(dir + L"*.*");
    while (more) {
        // CFileFind has no current entry until FindNextFile is called, and that call returns FALSE
        // on the last entry. The name is therefore read after it and before the loop condition is
        // tested again.
        more = finder.FindNextFile();
        if (!finder.IsDots()) names.push_back(finder.GetFileName().str());
    }
    return names;
}

class CorruptionSweep : public ::testing::Test {
protected:
    CorruptionSweep() : cwd(work.path()) {}

    void SetUp() override
    {
        Entry master("master.bin", Noise(300, 11));
        // Method 0 stores the bytes uncompressed, so the sweep also changes image data directly
        // and not only compressed streams.
        master.method = 0;
        ASSERT_TRUE(WriteZip(work / L"orig.zip",
                             {Entry("flashboot.bin", std::string(200, 'f') + Noise(40, 5)), master,
                              Entry("sub/extra.bin", Noise(120, 9)),
                              Entry("burn.cfg", "{\"burn_items\":[{\"name\":\"master.bin\",\"addr\":\"0x20000\"},"
                                                "{\"name\":\"sub/extra.bin\",\"addr\":\"0x400000\"}]}")}));
        original = ReadBytes(work / L"orig.zip");
        fm.setPackagePath(L"orig.zip");
        // The intact package is loaded first. Its list and unpacked files are the reference for
        // each damaged one, and also the state a refused load has to leave in place.
        ASSERT_TRUE(fm.loadPackage(USB_TEMP_IMAGE_DIR));
        for (const FirmwareManager::BurnItem& item : fm.getBurnImages()) {
            images.push_back({item.name.str(), item.addr});
            contents[item.name.str()] = ReadBytes(item.name);
        }
        ASSERT_EQ(3u, images.size());
        fm.setPackagePath(L"bad.zip");
    }

    // Loads the damaged bytes; true when the package was accepted.
    bool LoadChecked(const std::string& bytes, const std::string& what)
    {
        EXPECT_TRUE(WriteBytes(work / L"bad.zip", bytes));
        bool accepted = fm.loadPackage(USB_TEMP_IMAGE_DIR);
        std::vector<std::pair<std::wstring, long>> now;
        for (const FirmwareManager::BurnItem& item : fm.getBurnImages()) now.push_back({item.name.str(), item.addr});
        EXPECT_EQ(images, now) << what;
        for (const auto& image : contents) EXPECT_EQ(image.second, ReadBytes(image.first.c_str())) << what;
        std::vector<std::wstring> top = TopLevel(work.path());
        EXPECT_EQ((std::vector<std::wstring>{L"bad.zip", L"orig.zip", L"temp_image"}), top) << what;
        return accepted;
    }

    testutil::TempDir work;
    testutil::ScopedCurrentDir cwd;
    FirmwareManager fm;
    std::string original;
    std::vector<std::pair<std::wstring, long>> images;
    std::map<std::wstring, std::string> contents;
};

TEST_F(CorruptionSweep, EveryChangedByte)
{
    int accepted = 0;
    for (size_t i = 0; i < original.size(); ++i) {
        // Each byte is changed twice: all bits flipped, then a single bit chosen by the offset.
        // Offset 10 flips bit 2, a mask of 4.
        for (unsigned char mask : {static_cast<unsigned char>(0xFF), static_cast<unsigned char>(1u << (i % 8))}) {
            std::string bytes = original;
            bytes[i] = static_cast<char>(bytes[i] ^ mask);
            if (LoadChecked(bytes, "offset " + std::to_string(i) + " mask " + std::to_string(mask))) ++accepted;
            // Stops at the first damaged package that fails, which keeps the output short and its
            // files in place for the rest of the test.
            if (HasFailure()) return;
        }
    }
    // The number is only printed. An accepted package is no failure, because LoadChecked has
    // already compared its images.
    std::printf("%d of %zu changed packages still unpacked to the original images\n", accepted,
                original.size() * 2);
}

TEST_F(CorruptionSweep, EveryTruncationIsRefused)
{
    // Also the cuts inside the end record's trailing zero bytes, which the core would read
    // back as the zeros they were.
    for (size_t len = 0; len < original.size(); ++len) {
        EXPECT_FALSE(LoadChecked(original.substr(0, len), "length " + std::to_string(len))) << len;
        if (HasFailure()) return;
    }
}

}  // namespace
