// The tool's resources as the program carries them: texts stored as the right UTF-16,
// the templates' titles, sizes and styles, the menu, the icon and the manifest.
#include "afxctl.h"
#include "afxdlgs.h"
#include "resource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checks the resources by reading them back from the running module, since they are linked into
// the test program itself. Dialog templates go through the layer's loader and parser, and Facts
// then reads size and font from the raw bytes. Strings and the menu are read through the layer's
// own calls, while the menu's stored flags and the manifest are read as raw resource data. Each
// expected text is compared in full, apart from the manifest, which is searched for fragments.
struct TemplateFacts {
    DialogTemplateInfo info;
    short cx = 0, cy = 0;
    CString face;
    WORD pointSize = 0;
};

// Reads the size and the font of an extended template besides what the layer parses.
TemplateFacts Facts(UINT id)
{
    TemplateFacts f;
    std::vector<BYTE> bytes;
    EXPECT_TRUE(LoadDialogTemplate(id, &bytes)) << id;
    // Without bytes the fixed offsets below would read past the end; the zeroed facts then fail
    // the caller's comparisons.
    if (bytes.empty()) return f;
    EXPECT_TRUE(ParseDialogTemplate(bytes.data(), bytes.size(), &f.info));
    EXPECT_TRUE(f.info.extended) << id;
    // In an extended template the fields up to the position take 22 bytes: version 2, signature 2,
    // help id 4, extended style 4, style 4, item count 2, x 2, y 2. Width and height follow, and
    // the menu field starts at 26.
    std::memcpy(&f.cx, bytes.data() + 22, 2);
    std::memcpy(&f.cy, bytes.data() + 24, 2);
    // after the header: menu, class and title (all plain strings here), then the font
    const wchar_t* p = reinterpret_cast<const wchar_t*>(bytes.data() + 26);
    for (int field = 0; field < 3; ++field) {
        // 0xFFFF announces an ordinal in the next word, so two words are skipped. Otherwise it is
        // a terminated string; an empty one is a single zero word, which wcslen + 1 also covers.
        if (*p == 0xFFFF) p += 2; else p += wcslen(p) + 1;
    }
    f.pointSize = static_cast<WORD>(*p);
    f.face = p + 3;   // point size, weight, italic + charset
    return f;
}

// Sizes are in dialog units, as stored, so they don't depend on the screen's font or resolution.
TEST(ResourcesTest, DialogTemplates)
{
    struct Case {
        UINT id;
        const wchar_t* caption;
        short cx, cy;
        const wchar_t* face;
    } cases[] = {
        {IDD_ABOUTBOX, L"关于 KorvelFactoryTool", 195, 62, L"Microsoft Sans Serif"},
        {IDD_KORVELFACTORYTOOL_DIALOG, L"KorvelFactoryTool", 590, 340, L"MS Shell Dlg"},
        {IDD_MAIN_PAGE, L"主页", 550, 330, L"MS Shell Dlg"},
        {IDD_BURN_PAGE, L"USB烧录", 550, 330, L"MS Shell Dlg"},
        {IDD_SERIAL_BURN_PAGE, L"串口烧录", 550, 330, L"MS Shell Dlg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        TemplateFacts f = Facts(c.id);
        EXPECT_STREQ(f.info.caption, c.caption);
        EXPECT_EQ(f.cx, c.cx);
        EXPECT_EQ(f.cy, c.cy);
        EXPECT_EQ(f.pointSize, 9);
        EXPECT_STREQ(f.face, c.face);
    }
    TemplateFacts main = Facts(IDD_KORVELFACTORYTOOL_DIALOG);
    EXPECT_TRUE(main.info.exStyle & WS_EX_APPWINDOW);
    EXPECT_TRUE(main.info.style & DS_CENTER);
    EXPECT_TRUE(Facts(IDD_MAIN_PAGE).info.style & WS_CHILD);
    // Compared whole, not by single bits: the WS_CHILD bit (0x40000000) is clear here, unlike in
    // the main page's template.
    EXPECT_EQ(Facts(IDD_SERIAL_BURN_PAGE).info.style, 0x80C800C8u);
}

TEST(ResourcesTest, Strings)
{
    struct Case {
        UINT id;
        const wchar_t* text;
    } cases[] = {
        {IDS_ABOUTBOX, L"关于 KorvelFactoryTool(&A)..."},
        {IDS_START_BURN, L"开始烧录"},
        {IDS_STOP_BURN, L"停止烧录"},
        {IDS_INVALID_FIRMWARE, L"无效的固件!"},
        {IDS_BURN_STOPPED, L"烧录已停止！"},
        {IDS_CONNECT_DEVICE, L"请连接待烧录的设备！"},
    };
    for (const Case& c : cases) EXPECT_STREQ(AfxLoadString(c.id), c.text) << c.id;
}

TEST(ResourcesTest, MenuBarHasTheEmptyDisabledItemAndAbout)
{
    CMenu menu;
    ASSERT_TRUE(menu.LoadMenu(IDR_MENU_MAIN));
    ASSERT_EQ(menu.GetMenuItemCount(), 2u);
    // Asked by position, which fixes the order of the two items; the later calls find them by
    // command id.
    EXPECT_EQ(menu.GetMenuItemID(0), static_cast<UINT>(ID_MENU_EMPTY));
    EXPECT_EQ(menu.GetMenuItemID(1), static_cast<UINT>(ID_MENU_ABOUT));
    CString text;
    menu.GetMenuString(ID_MENU_EMPTY, text, MF_BYCOMMAND);
    EXPECT_TRUE(text.IsEmpty());
    EXPECT_TRUE(menu.GetMenuState(ID_MENU_EMPTY, MF_BYCOMMAND) & MF_DISABLED);
    // disabled, not greyed, as stored (Wine reports every disabled item as greyed too)
    HINSTANCE inst = GetModuleHandleW(nullptr);
    HRSRC res = FindResourceW(inst, MAKEINTRESOURCEW(IDR_MENU_MAIN), reinterpret_cast<LPCWSTR>(RT_MENU));
    ASSERT_NE(res, nullptr);
    // The pointer refers to the loaded module's own data, so nothing has to be freed.
    const WORD* words = static_cast<const WORD*>(LockResource(LoadResource(inst, res)));
    // An exact comparison: a greyed bit stored beside MF_DISABLED would make it fail.
    EXPECT_EQ(words[2], MF_DISABLED);        // after the 4-byte header: the first item's flags
    EXPECT_EQ(words[3], ID_MENU_EMPTY);
    menu.GetMenuString(ID_MENU_ABOUT, text, MF_BYCOMMAND);
    EXPECT_STREQ(text, L"关于");
    EXPECT_FALSE(menu.GetMenuState(ID_MENU_ABOUT, MF_BYCOMMAND) & (MF_DISABLED | MF_GRAYED));
}

TEST(ResourcesTest, IconAndManifest)
{
    HINSTANCE inst = GetModuleHandleW(nullptr);
    EXPECT_NE(LoadIconW(inst, MAKEINTRESOURCEW(IDR_MAINFRAME)), nullptr);
    // Type 24 is RT_MANIFEST, and id 1 is the one used for an executable's manifest.
    HRSRC res = FindResourceW(inst, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(res, nullptr);
    const char* text = static_cast<const char*>(LockResource(LoadResource(inst, res)));
    // Resource data has no terminating zero, so the length must come from SizeofResource.
    std::string manifest(text, SizeofResource(inst, res));
    EXPECT_NE(manifest.find("level=\"requireAdministrator\""), std::string::npos);
    EXPECT_NE(manifest.find("uiAccess=\"false\""), std::string::npos);
    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos);
    EXPECT_NE(manifest.find(">true</dpiAware>"), std::string::npos);
}

}  // namespace
