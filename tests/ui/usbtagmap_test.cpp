// UsbTagMap: the map's rules and every byte of "tag_map".
#include "usbtagmap.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Tests the tag map in memory: Stored serialises a map to a byte string, Load feeds such a string
// back, and no test touches the disk. Expected bytes are either written out by hand or assembled
// with U16, so the format is checked independently of the code that writes it. Damaged input is
// made by cutting or altering stored bytes. Because Load reports failure as false and leaves the
// map as it is, tests can also check which entries survived.
std::string Stored(UsbTagMap& map)
{
    CMemFile file;
    {
        // The inner block ends the archive before the file's bytes are read.
        CArchive ar(&file, CArchive::store);
        map.Serialize(ar);
        ar.Close();
    }
    return std::string(file.Data().begin(), file.Data().end());
}

// Loads bytes into map; true when the load ended without the framework's exception.
bool Load(UsbTagMap& map, const std::string& bytes)
{
    CMemFile file(std::vector<BYTE>(bytes.begin(), bytes.end()));
    try {
        CArchive ar(&file, CArchive::load);
        map.Serialize(ar);
        return true;
    } catch (const CException&) {
        // Entries added before the exception stay in the map. An exception of another type isn't
        // caught here and fails the test.
        return false;
    }
}

UsbTag Tag(int index, const wchar_t* id, const wchar_t* label)
{
    UsbTag t;
    t.index = index;
    t.instanceId = id;
    t.label = label;
    return t;
}

// Low byte first and without a terminator, so "k" becomes 6B 00.
std::string U16(const wchar_t* s)
{
    std::string out;
    for (; *s; ++s) {
        out += static_cast<char>(*s & 0xFF);
        out += static_cast<char>(*s >> 8);
    }
    return out;
}

// The explicit 28 is needed because the text contains zero bytes: count 4, key 4 + 4, index 4,
// instance id 4 + 4, empty label 4. The literals are split because a hex escape takes in every hex
// digit that follows, so "\x02a" would be one character.
const std::string kExample("\x01\x00\x00\x00" "\xFF\xFE\xFF\x02" "a\0b\0" "\x03\x00\x00\x00"
                           "\xFF\xFE\xFF\x02" "a\0b\0" "\xFF\xFE\xFF\x00", 28);

TEST(UsbTagMapTest, SetAndGetFollowTheKey)
{
    UsbTagMap map;
    // An empty key is ignored without an error, even when the tag itself carries a label.
    map.SetTag(L"", Tag(1, L"", L"lost"));
    EXPECT_EQ(map.GetCount(), 0);

    UsbTag absent = map.GetTag(L"\\5&1");
    // An index of -1 marks a missing entry; 0 is a valid index, as later tests store it.
    EXPECT_EQ(absent.index, -1);
    EXPECT_TRUE(absent.instanceId.IsEmpty());
    EXPECT_TRUE(absent.label.IsEmpty());

    map.SetTag(L"\\5&1", Tag(2, L"\\5&1", L"左"));
    map.SetTag(L"\\5&1", Tag(4, L"\\5&1", L"右"));
    EXPECT_EQ(map.GetCount(), 1);
    EXPECT_EQ(map.GetTag(L"\\5&1").index, 4);
    EXPECT_STREQ(map.GetTag(L"\\5&1").label, L"右");
    EXPECT_EQ(map.GetTag(L"\\5&1 ").index, -1);   // keys match exactly
    map.Clear();
    EXPECT_EQ(map.GetCount(), 0);
}

TEST(UsbTagMapTest, StoresTheDocumentedBytes)
{
    UsbTagMap empty;
    // An empty map still writes its four-byte count.
    EXPECT_EQ(Stored(empty), std::string(4, '\0'));

    UsbTagMap one;
    one.SetTag(L"ab", Tag(3, L"ab", L""));
    EXPECT_EQ(Stored(one), kExample);
}

// The length counts characters. 254 still fits the single byte after the FF FE FF mark; at 255
// that byte becomes FF as an escape and a 16-bit length follows, low byte first.
TEST(UsbTagMapTest, LabelLengthPrefixAtTheByteBoundary)
{
    struct Case {
        int length;
        std::string prefix;
    } cases[] = {
        {254, std::string("\xFF\xFE\xFF\xFE", 4)},
        {255, std::string("\xFF\xFE\xFF\xFF\xFF\x00", 6)},
    };
    for (const Case& c : cases) {
        UsbTagMap map;
        map.SetTag(L"k", Tag(0, L"k", CString(L'x', c.length)));
        std::string bytes = Stored(map);
        // count, key "k", index, instance id "k", then the label
        const size_t labelAt = 4 + 6 + 4 + 6;
        ASSERT_GT(bytes.size(), labelAt + c.prefix.size());
        EXPECT_EQ(bytes.substr(labelAt, c.prefix.size()), c.prefix) << c.length;
        // Two bytes for each character: 20 + 4 + 508 = 532 for length 254, and 20 + 6 + 510 = 536
        // for 255.
        EXPECT_EQ(bytes.size(), labelAt + c.prefix.size() + 2u * c.length);

        UsbTagMap back;
        ASSERT_TRUE(Load(back, bytes));
        EXPECT_EQ(back.GetTag(L"k").label.GetLength(), c.length);
    }
}

TEST(UsbTagMapTest, EntriesAreWrittenInOrdinalKeyOrder)
{
    UsbTagMap map;
    // Inserted in the reverse of the expected order, so insertion order can't make the test pass.
    map.SetTag(L"\\b", Tag(2, L"\\b", L""));
    map.SetTag(L"\\B", Tag(1, L"\\B", L""));
    map.SetTag(L"\\a", Tag(0, L"\\a", L""));
    std::string bytes = Stored(map);
    size_t upper = bytes.find(U16(L"\\B"));
    size_t lowerA = bytes.find(U16(L"\\a"));
    size_t lowerB = bytes.find(U16(L"\\b"));
    ASSERT_NE(upper, std::string::npos);
    EXPECT_LT(upper, lowerA);   // 'B' (0x42) before 'a' (0x61)
    EXPECT_LT(lowerA, lowerB);
}

TEST(UsbTagMapTest, LoadRoundTripAndTheKeyAloneDecides)
{
    UsbTagMap map;
    // The instance id differs from the key on purpose: it must be stored and returned, yet never
    // be found by GetTag.
    map.SetTag(L"\\port1", Tag(0, L"\\other", L"标签一"));
    map.SetTag(L"\\port2", Tag(15, L"\\port2", L"二"));
    UsbTagMap back;
    ASSERT_TRUE(Load(back, Stored(map)));
    EXPECT_EQ(back.GetCount(), 2);
    UsbTag t = back.GetTag(L"\\port1");
    EXPECT_EQ(t.index, 0);
    EXPECT_STREQ(t.instanceId, L"\\other");
    EXPECT_STREQ(t.label, L"标签一");
    EXPECT_EQ(back.GetTag(L"\\other").index, -1);

    // loading adds to what is there
    UsbTagMap more;
    more.SetTag(L"\\port9", Tag(9, L"\\port9", L""));
    ASSERT_TRUE(Load(more, Stored(map)));
    // One entry of its own plus two loaded ones.
    EXPECT_EQ(more.GetCount(), 3);
}

TEST(UsbTagMapTest, RepeatedKeyKeepsTheLaterEntry)
{
    std::string entry1 = std::string("\xFF\xFE\xFF\x01", 4) + U16(L"k") + std::string("\x01\0\0\0", 4) +
                         std::string("\xFF\xFE\xFF\x01", 4) + U16(L"k") + std::string("\xFF\xFE\xFF\x01", 4) + U16(L"1");
    std::string entry2 = std::string("\xFF\xFE\xFF\x01", 4) + U16(L"k") + std::string("\x02\0\0\0", 4) +
                         std::string("\xFF\xFE\xFF\x01", 4) + U16(L"k") + std::string("\xFF\xFE\xFF\x01", 4) + U16(L"2");
    UsbTagMap map;
    // The stored count is 2 although only one entry remains, so the count tells how many entries
    // to read, not how many result.
    ASSERT_TRUE(Load(map, std::string("\x02\0\0\0", 4) + entry1 + entry2));
    EXPECT_EQ(map.GetCount(), 1);
    EXPECT_EQ(map.GetTag(L"k").index, 2);
    EXPECT_STREQ(map.GetTag(L"k").label, L"2");
}

TEST(UsbTagMapTest, FileCutInsideAnEntryKeepsTheEntriesBefore)
{
    UsbTagMap map;
    map.SetTag(L"\\a", Tag(0, L"\\a", L"first"));
    map.SetTag(L"\\b", Tag(1, L"\\b", L"second"));
    std::string bytes = Stored(map);
    size_t secondAt = bytes.find(U16(L"\\b")) - 4;   // its key's prefix
    // The cuts fall in the second key's prefix, in its index (bytes 8 to 11 of the entry), right
    // before the instance id, and one byte before the end of the label. An entry enters the map
    // only once it has been read whole.
    for (size_t cut : {secondAt + 2, secondAt + 10, secondAt + 12, bytes.size() - 1}) {
        UsbTagMap loaded;
        EXPECT_FALSE(Load(loaded, bytes.substr(0, cut))) << cut;
        EXPECT_EQ(loaded.GetCount(), 1) << cut;
        EXPECT_STREQ(loaded.GetTag(L"\\a").label, L"first");
    }
}

TEST(UsbTagMapTest, ReadsEightBitStrings)
{
    // key "ab" and label "中" in the 8-bit form (length byte, code page 936 bytes)
    std::string bytes = std::string("\x01\0\0\0", 4) + "\x02" "ab" + std::string("\x07\0\0\0", 4) +
                        "\x02" "ab" + "\x02\xD6\xD0";
    UsbTagMap map;
    ASSERT_TRUE(Load(map, bytes));
    UsbTag t = map.GetTag(L"ab");
    EXPECT_EQ(t.index, 7);
    EXPECT_STREQ(t.instanceId, L"ab");
    if (GetACP() == 936) {
        EXPECT_STREQ(t.label, L"中");
    }
    // On code page 936 the two label bytes form one character; on others they are expected to give
    // two.
    EXPECT_EQ(t.label.GetLength(), GetACP() == 936 ? 1 : 2);
}

TEST(UsbTagMapTest, DamagedFilesNeverCrashAndAllocateOnlyWhatTheyHold)
{
    UsbTagMap map;
    map.SetTag(L"\\1&2&3", Tag(5, L"\\1&2&3", L"标签"));
    map.SetTag(L"\\4&5&6", Tag(6, L"\\4&5&6", L"另一个"));
    const std::string good = Stored(map);
    // Every proper prefix must fail, including the empty file, which lacks even the count.
    for (size_t n = 0; n < good.size(); ++n) {
        UsbTagMap cut;
        EXPECT_FALSE(Load(cut, good.substr(0, n))) << n;
    }
    for (size_t at = 0; at < good.size(); ++at) {
        // Flips the lowest bit, the highest bit and all bits of each byte in turn.
        for (unsigned char flip : {0x01, 0x80, 0xFF}) {
            std::string bad = good;
            bad[at] = static_cast<char>(bad[at] ^ flip);
            UsbTagMap loaded;
            // The result is ignored because some changes, such as another letter in a label, still
            // give a readable file.
            Load(loaded, bad);   // any outcome but a crash or a huge allocation
            // A raised count, such as 2 turned into 3, runs out of data instead of producing a
            // further entry.
            EXPECT_LE(loaded.GetCount(), 2);
        }
    }
    // a huge count and a huge string length in a short file
    UsbTagMap huge;
    EXPECT_FALSE(Load(huge, std::string("\xFF\xFF\xFF\xFF", 4) + "\xFF\xFE\xFF\xFF\xFF\xFF\xFF\xFF\x7F" "abc"));
    // The load must already fail at the first key, so nothing has been added.
    EXPECT_EQ(huge.GetCount(), 0);
}

TEST(UsbTagMapTest, RegisteredAsSerialisableClass)
{
    const CRuntimeClass* cls = CRuntimeClass::FromName("UsbTagMap");
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(cls->m_wSchema, 1u);
    // The caller owns the created object, hence the delete at the end.
    CObject* made = cls->CreateObject();
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->IsKindOf(RUNTIME_CLASS(UsbTagMap)));
    delete made;
}

}  // namespace
