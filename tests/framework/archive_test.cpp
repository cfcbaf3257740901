// CArchive: the string encoding at its length boundaries, the reader's general form,
// damaged lengths, integers, and class registration.
#include "afx.h"

#include <gtest/gtest.h>

namespace {

// Checks the bytes CArchive writes and what it reads back, using a CMemFile in place of a disk
// file. Stored and Loaded each run one string through a fresh archive, so the string tests can
// compare exact bytes, feed in handmade ones and make round trips. The later tests cover integers
// and counts, use in the wrong direction, and finding and creating a serialisable class by name.
std::string Stored(const CString& s)
{
    CMemFile file;
    {
        CArchive ar(&file, CArchive::store);
        ar << s;
        ar.Close();
    }
    return std::string(file.Data().begin(), file.Data().end());
}

CString Loaded(const std::string& bytes)
{
    CMemFile file(std::vector<BYTE>(bytes.begin(), bytes.end()));
    CArchive ar(&file, CArchive::load);
    CString s;
    ar >> s;
    return s;
}

// The string's UTF-16 units as raw bytes, two for each unit, without a terminator.
std::string Utf16(const CString& s)
{
    return std::string(reinterpret_cast<const char*>(s.GetString()), s.GetLength() * 2u);
}

}  // namespace

TEST(ArchiveStringTest, LengthPrefixAtItsBoundaries)
{
    // Each prefix begins with the Unicode tag FF FE FF. Lengths up to 254 take one byte; 255 is
    // the escape to a 16-bit length. 0xFFFE cannot be written in 16 bits because FF FF FE FF would
    // not be a plain length, so it moves on to the 32-bit form.
    struct Case {
        int length;
        std::string prefix;
    } cases[] = {
        {0, std::string("\xFF\xFE\xFF\x00", 4)},
        {1, std::string("\xFF\xFE\xFF\x01", 4)},
        {254, std::string("\xFF\xFE\xFF\xFE", 4)},
        {255, std::string("\xFF\xFE\xFF\xFF\xFF\x00", 6)},
        {0xFFFD, std::string("\xFF\xFE\xFF\xFF\xFD\xFF", 6)},
        {0xFFFE, std::string("\xFF\xFE\xFF\xFF\xFF\xFF\xFE\xFF\x00\x00", 10)},
    };
    for (const Case& c : cases) {
        CString s(L'a', c.length);
        std::string bytes = Stored(s);
        SCOPED_TRACE(c.length);
        EXPECT_EQ(bytes.substr(0, c.prefix.size()), c.prefix);
        // For 254 characters this is 4 + 508 = 512 bytes; for 255 it is 6 + 510 = 516.
        EXPECT_EQ(bytes.size(), c.prefix.size() + 2u * c.length);
        EXPECT_EQ(bytes.substr(c.prefix.size()), Utf16(s));
        EXPECT_EQ(Loaded(bytes), s);
    }
}

TEST(ArchiveStringTest, ReadsTheEightBitForms)
{
    // The literal is split because "\x03abc" would be read as one long hex escape.
    EXPECT_EQ(Loaded(std::string("\x03" "abc", 4)), L"abc");
    EXPECT_EQ(Loaded(std::string("\x00", 1)), L"");
    // FF then a 16-bit length that is not the Unicode tag: 8-bit characters
    std::string longForm = std::string("\xFF\x2C\x01", 3) + std::string(300, 'z');
    EXPECT_EQ(Loaded(longForm), CString(L'z', 300));
    // FF FFFF then a 32-bit length
    std::string dwordForm = std::string("\xFF\xFF\xFF\x02\x00\x00\x00", 7) + "ok";
    EXPECT_EQ(Loaded(dwordForm), L"ok");
    // the 64-bit form after FF FFFF FFFFFFFF
    std::string qwordForm = std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01\x00\x00\x00\x00\x00\x00\x00", 15) + "q";
    EXPECT_EQ(Loaded(qwordForm), L"q");
    // D6 D0 is a single character only in code page 936, so other systems leave this check out.
    if (GetACP() == 936) {
        EXPECT_EQ(Loaded(std::string("\x02\xD6\xD0", 3)), CString(L"\x4E2D"));
    }
}

TEST(ArchiveStringTest, DamagedLengthRaisesEndOfFileBeforeAllocating)
{
    const std::string cases[] = {
        std::string("\xFF\xFE\xFF\x05" "a\0", 6),                                   // 5 units, 1 held
        std::string("\xFF\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 10),                 // 2^31 - 1 units
        std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 15),  // 2^63 - 1 bytes
        std::string("\xFF\xFE", 2),                                                 // tag cut short
        std::string(),
    };
    for (const std::string& bytes : cases) {
        // The sizes 6, 10, 15, 2 and 0 all differ, so the trace tells which case failed.
        SCOPED_TRACE(bytes.size());
        try {
            Loaded(bytes);
            ADD_FAILURE() << "no exception";
        } catch (const CArchiveException& e) {
            // Only CArchiveException is caught. A failed allocation raised as another type would
            // therefore fail the test, as would a different cause.
            EXPECT_EQ(e.m_cause, CArchiveException::endOfFile);
        }
    }
}

TEST(ArchiveTest, IntegersAreLittleEndianAndShortReadsRaise)
{
    CMemFile file;
    {
        CArchive ar(&file, CArchive::store, 128);
        ar << static_cast<DWORD>(0x7FF004) << static_cast<WORD>(0x1234) << static_cast<BYTE>(9);
        // 400 bytes through a 128-byte buffer force several flushes here and several refills in
        // the reading loop below.
        for (int i = 0; i < 100; ++i) ar << static_cast<DWORD>(i);   // crosses the buffer
        ar.WriteCount(5);
        ar.WriteCount(70000);
    }
    const auto& d = file.Data();
    // The last two terms are the counts: 5 fits a WORD, while 70000 takes FFFF and then a DWORD.
    // The total is 415 bytes.
    ASSERT_EQ(d.size(), 4u + 2 + 1 + 400 + 2 + 6);
    EXPECT_EQ(std::string(d.begin(), d.begin() + 7), std::string("\x04\xF0\x7F\x00\x34\x12\x09", 7));

    file.SeekToBegin();
    CArchive ar(&file, CArchive::load, 128);
    DWORD a; WORD b; BYTE c;
    ar >> a >> b >> c;
    EXPECT_EQ(a, 0x7FF004u);
    EXPECT_EQ(b, 0x1234);
    EXPECT_EQ(c, 9);
    for (DWORD i = 0; i < 100; ++i) {
        DWORD v;
        ar >> v;
        ASSERT_EQ(v, i);
    }
    EXPECT_EQ(ar.ReadCount(), 5u);
    EXPECT_EQ(ar.ReadCount(), 70000u);
    // Every byte has been consumed by now, so four more cannot be had.
    EXPECT_THROW(ar >> a, CArchiveException);
}

TEST(ArchiveTest, WrongDirectionRaises)
{
    CMemFile file;
    CArchive ar(&file, CArchive::load);
    EXPECT_THROW(ar << static_cast<BYTE>(1), CArchiveException);
}

namespace {
class Registered : public CObject {
    DECLARE_SERIAL(Registered)
public:
    DWORD value = 0;
    void Serialize(CArchive& ar) override
    {
        if (ar.IsStoring()) ar << value;
        else ar >> value;
    }
};
// The last argument is the schema number that the test below expects in m_wSchema.
IMPLEMENT_SERIAL(Registered, CObject, 1)
}  // namespace

TEST(ObjectTest, SerialisableClassesRegisterByName)
{
    // The lookup goes by the bare class name, although the class sits in an unnamed namespace.
    const CRuntimeClass* cls = CRuntimeClass::FromName("Registered");
    ASSERT_EQ(cls, RUNTIME_CLASS(Registered));
    EXPECT_EQ(cls->m_wSchema, 1u);
    CObject* made = cls->CreateObject();
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->IsKindOf(RUNTIME_CLASS(CObject)));
    EXPECT_TRUE(made->IsSerializable());
    EXPECT_FALSE(CObject::classCObject.IsDerivedFrom(RUNTIME_CLASS(Registered)));
    // CreateObject hands over a heap object that the caller must delete.
    delete made;
    EXPECT_EQ(CRuntimeClass::FromName("NoSuchClass"), nullptr);
}
