// Runs the real KorvelFactoryTool.exe with simulated devices around it: N devices in the
// simulated USB world (inside the tool's process, through the libusbK stand-in beside the
// executable) and N simulated serial devices on seeded COM ports, a generated demo package,
// an SN list, the RAM loader images and fake driver-store files.
//
//   simrun --tool <exe> [--devices N] [--out <folder>] [--drive]
//
// The current directory is the tool's working folder (its "start in"). Without --drive the
// operator uses the tool; with --drive this program burns every device on both pages
// through the real window (clicks, the file dialogs, the start buttons), checks cells, the
// SN list, the burn count and every device's flash, and leaves screenshots, the run log and
// the flash images in the out folder. Either way, command files in "control\" plug and
// unplug devices while the tool runs: "usb-*.cmd" are read by the USB world, "serial-*.cmd"
// here (lines "plug N" / "unplug N", N counted from 1). Exit status 0 when all went well.
#include "guidriver.h"
#include "portseed.h"
#include "serialsim.h"
#include "testutil.h"
#include "zipfixture.h"

#include <windows.h>
#include <commctrl.h>
#include <dbt.h>
#include <setupapi.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Control ids of the tool's windows (its resource header is not ours to include here:
// this program sees the tool only from outside, as an operator does).
const int kMainInstallUsb = 1000;
const int kMainUsbBurn = 1004;
const int kSelectFirmware = 1003;
const int kStartBurn = 1004;
const int kSaveLabel = 1006;
const int kImportSn = 1015;
const int kBurnCount = 1016;
const int kSnPathEdit = 1008;
const int kFirstCellId = 10000;   // four ids a cell: title, label, progress, status

const DWORD kSnAddress = 0x7FF004;
const DWORD kFlashbootAddr = 0x0;
const DWORD kMasterAddr = 0x10000;

int g_failures = 0;

std::string Utf8(const CString& s)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, s, s.GetLength(), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s, s.GetLength(), &out[0], n, nullptr, nullptr);
    return out;
}

void Say(const std::string& text)
{
    fwrite(text.data(), 1, text.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

void Check(bool ok, const std::string& what)
{
    if (!ok) {
        ++g_failures;
        Say("CHECK FAILED: " + what);
    }
}

CString Wide(const std::string& s) { return CString(s.c_str()); }

// A path as the build names it (a Unix one under Wine) in Windows form.
CString WinPath(const std::string& s)
{
    CString p = Wide(s);
    if (!p.IsEmpty() && p[0] == L'/') p = L"Z:" + p;
    p.Replace(L"/", L"\\");
    return p;
}

CString CurrentDir()
{
    wchar_t buf[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, buf);
    CString dir(buf);
    if (dir.Right(1) != L"\\") dir += L"\\";
    return dir;
}

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// ---------------------------------------------------------------------------
// What the devices get
// ---------------------------------------------------------------------------
struct Demo {
    CString dir;              // the tool's working folder, with a backslash
    CString package;          // demo.kvp
    CString snList;           // sn.csv
    std::string flashboot, master, burner, ramLoader;
    std::vector<CString> driverFiles;
    int devices = 16;
};

bool PlaceFile(const CString& path, const std::string& bytes)
{
    int slash = path.ReverseFind(L'\\');
    if (slash > 0 && !testutil::MakeDirs(path.Left(slash))) return false;
    return testutil::WriteBytes(path, bytes);
}

bool Prepare(Demo* d)
{
    d->flashboot = zipfixture::Noise(12 * 1024, 11);
    d->master = zipfixture::Noise(96 * 1024 + 123, 12);
    d->burner = zipfixture::Noise(24 * 1024, 13);
    d->ramLoader = zipfixture::Noise(6 * 1024 + 5, 14);
    d->package = d->dir + L"demo.kvp";
    if (!zipfixture::WriteZip(d->package, {{"flashboot.bin", d->flashboot}, {"master.bin", d->master}}))
        return false;
    // one SN for every device of both pages, and one for each device plugged back
    std::string csv;
    for (int i = 1; i <= 2 * d->devices + 2; ++i) {
        char line[32];
        snprintf(line, sizeof line, "KV%06d,0\r\n", i);
        csv += line;
    }
    d->snList = d->dir + L"sn.csv";
    if (!testutil::WriteBytes(d->snList, csv)) return false;
    // the USB page's fallback burner image and the serial RAM loader, below the folder
    if (!PlaceFile(d->dir + L"images\\burner.img", d->burner)) return false;
    if (!PlaceFile(d->dir + L"ramloader\\flash_proxy.img", d->ramLoader)) return false;
    // the USB page opens only with the libusb0 driver in the store
    for (const wchar_t* f : {L"C:\\Windows\\System32\\DriverStore\\FileRepository\\korvel_libusb0_demo\\amd64\\libusb0.sys",
                             L"C:\\Windows\\System32\\DRVSTORE\\korvel_lib_demo\\x86\\libusb0.sys"}) {
        if (GetFileAttributesW(f) != INVALID_FILE_ATTRIBUTES) continue;
        if (!PlaceFile(f, "stand-in driver file")) return false;
        d->driverFiles.push_back(f);
    }
    return true;
}

void RemoveDriverFiles(const Demo& d)
{
    for (const CString& f : d.driverFiles) {
        CString package = f.Left(f.ReverseFind(L'\\'));
        testutil::RemoveTree(package.Left(package.ReverseFind(L'\\')));
    }
}

// ---------------------------------------------------------------------------
// The simulated serial devices and their ports
// ---------------------------------------------------------------------------
struct SerialSide {
    serialsim::SerialSim sim;
    testutil::PortSeeder seeder;
    std::vector<int> devs;
    std::vector<std::string> coms;
    std::vector<bool> present;
};

CString PortInstance(int i)
{
    CString id;
    id.Format(L"ROOT\\PORTS\\KVDEMO_%04d", i + 1);
    return id;
}

// Ports an earlier run left behind when it was killed.
void RemoveStalePorts(int count)
{
    const GUID ports = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    HDEVINFO set = SetupDiCreateDeviceInfoList(&ports, nullptr);
    if (set == INVALID_HANDLE_VALUE) return;
    for (int i = 0; i < count; ++i) {
        SP_DEVINFO_DATA dev = {};
        dev.cbSize = sizeof dev;
        if (SetupDiOpenDeviceInfoW(set, PortInstance(i), nullptr, 0, &dev)) SetupDiRemoveDevice(set, &dev);
    }
    SetupDiDestroyDeviceInfoList(set);
}

bool SeedPort(SerialSide* s, int i)
{
    testutil::SeedPort p = {PortInstance(i), L"Korvel demo serial (" + Wide(s->coms[i]) + L")",
                            L"Korvel demo serial", Wide(s->coms[i])};
    return s->seeder.Add(p);
}

void BroadcastPort(UINT event, const std::string& com)
{
    CString name = Wide(com);
    std::vector<unsigned char> buf(sizeof(DEV_BROADCAST_PORT_W) + (name.GetLength() + 1) * sizeof(wchar_t), 0);
    auto* b = reinterpret_cast<DEV_BROADCAST_PORT_W*>(buf.data());
    b->dbcp_size = static_cast<DWORD>(buf.size());
    b->dbcp_devicetype = DBT_DEVTYP_PORT;
    memcpy(b->dbcp_name, name.GetString(), (name.GetLength() + 1) * sizeof(wchar_t));
    DWORD_PTR result = 0;
    SendMessageTimeoutW(HWND_BROADCAST, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(buf.data()),
                        SMTO_ABORTIFHUNG, 5000, &result);
}

bool StartSerial(SerialSide* s, const Demo& d)
{
    if (!s->sim.start()) {
        Say("serial simulator did not start: " + s->sim.lastError());
        return false;
    }
    RemoveStalePorts(16);
    for (int i = 0; i < d.devices; ++i) {
        std::string com;
        int dev = s->sim.createDeviceAuto(40, &com);
        if (dev < 0) {
            Say("serial device not created: " + s->sim.lastError());
            return false;
        }
        s->sim.setRamLoaderImage(dev, Bytes(d.ramLoader));
        s->devs.push_back(dev);
        s->coms.push_back(com);
        s->present.push_back(true);
        if (!SeedPort(s, i)) {
            Say("port not seeded: " + Utf8(s->seeder.lastError()));
            return false;
        }
    }
    return true;
}

// Serial plug and unplug: the device, its entry in the port listing and the broadcast that
// a real adapter's driver makes.
void SerialCommand(SerialSide* s, const std::string& line)
{
    std::istringstream in(line);
    std::string word;
    int n = 0;
    if (!(in >> word >> n) || n < 1 || n > static_cast<int>(s->devs.size())) return;
    int i = n - 1;
    if (word == "unplug" && s->present[i]) {
        s->sim.unplug(s->devs[i]);
        s->seeder.RemoveAll();
        for (size_t k = 0; k < s->devs.size(); ++k)
            if (static_cast<int>(k) != i && s->present[k]) SeedPort(s, static_cast<int>(k));
        s->present[i] = false;
        BroadcastPort(DBT_DEVICEREMOVECOMPLETE, s->coms[i]);
        Say("serial " + s->coms[i] + " unplugged");
    } else if (word == "plug" && !s->present[i]) {
        s->sim.replug(s->devs[i]);
        SeedPort(s, i);
        s->present[i] = true;
        BroadcastPort(DBT_DEVICEARRIVAL, s->coms[i]);
        Say("serial " + s->coms[i] + " plugged");
    }
}

void PollSerialCommands(SerialSide* s, const CString& control)
{
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW(control + L"serial-*.cmd", &fd);
    if (h == INVALID_HANDLE_VALUE) return;
    std::vector<CString> files;
    do files.push_back(control + fd.cFileName);
    while (FindNextFileW(h, &fd));
    FindClose(h);
    for (const CString& f : files) {
        std::istringstream lines(testutil::ReadBytes(f));
        std::string line;
        while (std::getline(lines, line)) SerialCommand(s, line);
        MoveFileExW(f, f.Left(f.GetLength() - 4) + L".done", MOVEFILE_REPLACE_EXISTING);
    }
}

// ---------------------------------------------------------------------------
// The tool, seen from outside
// ---------------------------------------------------------------------------
struct Tool {
    PROCESS_INFORMATION pi = {};
    HWND main = nullptr;
    DWORD uiThread = 0;
};

bool StartTool(const CString& exe, const CString& dir, const CString& usbScript, Tool* t)
{
    SetEnvironmentVariableW(L"KORVEL_USBSIM", usbScript);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    CString cmd = L"\"" + exe + L"\"";
    if (!CreateProcessW(nullptr, const_cast<LPWSTR>(cmd.GetString()), nullptr, nullptr, FALSE, 0,
                        nullptr, dir, &si, &t->pi))
        return false;
    guidriver::PumpUntil([&] {
        HWND w = FindWindowW(nullptr, L"KorvelFactoryTool");
        DWORD pid = 0;
        if (w) t->uiThread = GetWindowThreadProcessId(w, &pid);
        t->main = pid == t->pi.dwProcessId && IsWindowVisible(w) ? w : nullptr;
        return t->main != nullptr;
    }, 60000);
    return t->main != nullptr;
}

bool ToolRunning(const Tool& t) { return WaitForSingleObject(t.pi.hProcess, 0) == WAIT_TIMEOUT; }

struct PageSearch {
    int mustHave;
    int mustLack;
    HWND found;
};
BOOL CALLBACK FindPageProc(HWND wnd, LPARAM param)
{
    PageSearch* s = reinterpret_cast<PageSearch*>(param);
    wchar_t cls[16] = {};
    GetClassNameW(wnd, cls, 16);
    if (lstrcmpW(cls, L"#32770") == 0 && GetDlgItem(wnd, s->mustHave) &&
        (s->mustLack == 0 || !GetDlgItem(wnd, s->mustLack))) {
        s->found = wnd;
        return FALSE;
    }
    return TRUE;
}
// The pages are dialogs inside the sheet: the main page has the driver buttons, the USB
// page the save-labels button, the serial page the SN import without it.
HWND FindPage(HWND main, int mustHave, int mustLack)
{
    PageSearch s = {mustHave, mustLack, nullptr};
    EnumChildWindows(main, FindPageProc, reinterpret_cast<LPARAM>(&s));
    return s.found;
}
HWND MainPage(HWND main) { return FindPage(main, kMainInstallUsb, 0); }
HWND UsbPage(HWND main) { return FindPage(main, kSaveLabel, kMainInstallUsb); }
HWND SerialPage(HWND main) { return FindPage(main, kImportSn, kSaveLabel); }

// GetWindowText does not read another program's controls; WM_GETTEXT does.
CString TextOf(HWND wnd)
{
    if (!wnd) return CString();
    wchar_t buf[1024] = {};
    DWORD_PTR n = 0;
    if (!SendMessageTimeoutW(wnd, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 10000, &n))
        return CString();
    return CString(buf, static_cast<int>(n));
}

HWND CellControl(HWND page, int cell, int part)
{
    return guidriver::FindControl(page, kFirstCellId + 4 * cell + part);
}
CString CellTitle(HWND page, int cell) { return TextOf(CellControl(page, cell, 0)); }
CString CellStatus(HWND page, int cell) { return TextOf(CellControl(page, cell, 3)); }

// The window as it is on the (virtual) screen, as a 24-bit BMP file.
bool Screenshot(HWND wnd, const CString& path)
{
    SetWindowPos(wnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    RedrawWindow(wnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW | RDW_FRAME);
    guidriver::Pump(300);
    RECT r;
    GetWindowRect(wnd, &r);
    int w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return false;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = h;   // bottom-up, as the file stores it
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 24;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(mem, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, dib);
    BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
    GdiFlush();
    const DWORD stride = static_cast<DWORD>((w * 3 + 3) & ~3);
    BITMAPFILEHEADER fh = {};
    fh.bfType = 0x4D42;
    fh.bfOffBits = sizeof fh + sizeof bi.bmiHeader;
    fh.bfSize = fh.bfOffBits + stride * h;
    bi.bmiHeader.biSizeImage = stride * h;
    bool ok = false;
    if (FILE* f = _wfopen(path, L"wb")) {
        ok = fwrite(&fh, sizeof fh, 1, f) == 1 && fwrite(&bi.bmiHeader, sizeof bi.bmiHeader, 1, f) == 1 &&
             fwrite(bits, stride * h, 1, f) == 1;
        ok = fclose(f) == 0 && ok;
    }
    SelectObject(mem, old);
    DeleteObject(dib);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return ok;
}

bool ClickWhenEnabled(HWND page, int id)
{
    HWND b = guidriver::FindControl(page, id);
    guidriver::PumpUntil([&] { return b && IsWindowEnabled(b); }, 20000);
    return guidriver::Click(b);
}

bool ChooseFile(const Tool& t, HWND page, int button, const CString& path)
{
    guidriver::FileDialogAnswerer answer(path, t.uiThread);
    if (!ClickWhenEnabled(page, button)) return false;
    return answer.Answered() == 1;
}

// How the driver unplugs and plugs back the last device of a page, and finds its cell.
struct Replug {
    std::function<void(bool plug)> plug;
    std::function<bool(const CString& title)> isCell;
};

// Chooses the package, imports the SN list, starts, waits for every cell to finish; then
// unplugs the last device (its cell must say so) and plugs it back (it must burn again).
// Returns the cells' final texts.
bool BurnOnPage(const Tool& t, HWND page, const Demo& d, const char* name, int expected,
                std::vector<CString>* titles, std::vector<CString>* statuses, DWORD timeoutMs,
                const Replug& replug, const CString& screenshot)
{
    guidriver::BoxAnswerer boxes(IDOK, t.uiThread);
    Check(ChooseFile(t, page, kSelectFirmware, d.package), std::string(name) + ": package chosen");
    Check(ChooseFile(t, page, kImportSn, d.snList), std::string(name) + ": SN list chosen");
    // the import's box is answered; its result shows as the list's path on the page
    HWND snPath = guidriver::FindControl(page, kSnPathEdit);
    bool imported = guidriver::PumpUntil([&] { return TextOf(snPath) == d.snList; }, 10000);
    Check(imported, std::string(name) + ": SN list imported");
    guidriver::PumpUntil([&] { return !boxes.Seen().empty(); }, 10000);
    boxes.Clear();
    if (!ClickWhenEnabled(page, kStartBurn)) {
        Check(false, std::string(name) + ": start clicked");
        return false;
    }
    auto finished = [&](int i) {
        CString s = CellStatus(page, i);
        return s.Find(L"烧录成功") == 0 || s.Find(L"出错") == 0 || s.Find(L"error=") == 0 ||
               s.Find(L"SN号已耗尽") == 0;
    };
    bool done = guidriver::PumpUntil([&] {
        for (int i = 0; i < expected; ++i)
            if (!finished(i)) return false;
        return true;
    }, timeoutMs);
    Check(done, std::string(name) + ": every cell finished in time");
    Screenshot(t.main, screenshot);
    int last = -1;
    for (int i = 0; i < 16; ++i)
        if (replug.isCell(CellTitle(page, i))) last = i;
    Check(last >= 0, std::string(name) + ": the last device has a cell");
    if (last >= 0) {
        replug.plug(false);
        Check(guidriver::PumpUntil([&] { return CellStatus(page, last) == L"设备已移除！"; }, 30000),
              std::string(name) + ": an unplugged device's cell says so");
        replug.plug(true);
        Check(guidriver::PumpUntil([&] { return CellStatus(page, last).Find(L"烧录成功") == 0; }, timeoutMs),
              std::string(name) + ": a device plugged back burns again");
    }
    for (int i = 0; i < 16; ++i) {
        titles->push_back(CellTitle(page, i));
        statuses->push_back(CellStatus(page, i));
    }
    for (const guidriver::Box& b : boxes.Seen()) Say(std::string(name) + ": unexpected box: " + Utf8(b.caption));
    Check(boxes.Seen().empty(), std::string(name) + ": no box during the burn");
    return done;
}

void StopOnPage(const Tool& t, HWND page)
{
    guidriver::BoxAnswerer boxes(IDOK, t.uiThread);
    guidriver::Click(guidriver::FindControl(page, kStartBurn));
    guidriver::Pump(200);
}

bool FlashHolds(const std::vector<uint8_t>& flash, DWORD base, DWORD addr, const std::string& want)
{
    if (addr < base || addr - base + want.size() > flash.size()) {
        Say("flash: " + std::to_string(flash.size()) + " bytes read, too few");
        return false;
    }
    for (size_t i = 0; i < want.size(); ++i) {
        if (flash[addr - base + i] != static_cast<uint8_t>(want[i])) {
            char line[96];
            snprintf(line, sizeof line, "flash: first difference at 0x%lX", static_cast<unsigned long>(addr + i));
            Say(line);
            return false;
        }
    }
    return true;
}

std::string SnOf(const CString& status)
{
    int at = status.Find(L"SN=");
    return at < 0 ? std::string() : Utf8(status.Mid(at + 3));
}

// ---------------------------------------------------------------------------
// The whole run, driven
// ---------------------------------------------------------------------------
int Drive(const Tool& t, const Demo& d, SerialSide* serial, const CString& out, const CString& control)
{
    std::vector<std::string> summary;
    const DWORD kBurnTimeout = 600000;   // a hang guard for 16 devices, never a speed check

    // the window shows before its pages are made
    HWND mainPage = nullptr;
    guidriver::PumpUntil([&] { return (mainPage = MainPage(t.main)) != nullptr; }, 20000);
    guidriver::Pump(300);
    Check(mainPage != nullptr, "main page shown");
    Screenshot(t.main, out + L"page-main.bmp");

    // USB: the main page's button leads to the USB page
    guidriver::Click(guidriver::FindControl(mainPage, kMainUsbBurn));
    HWND usb = nullptr;
    guidriver::PumpUntil([&] { return (usb = UsbPage(t.main)) != nullptr && IsWindowVisible(usb); }, 20000);
    Check(usb != nullptr, "USB page shown");
    std::vector<CString> usbTitles, usbStatus;
    if (usb) {
        Screenshot(t.main, out + L"page-usb-idle.bmp");
        CString lastKey;
        lastKey.Format(L"&%d", d.devices);
        Replug usbReplug = {
            [&](bool plug) {
                // through the control folder, as scripts/simctl.sh does
                CString name;
                name.Format(L"usb-%s.cmd", plug ? L"plug" : L"unplug");
                testutil::WriteBytes(control + name, (plug ? "plug " : "unplug ") + std::to_string(d.devices) + "\r\n");
            },
            [&](const CString& title) { return title.Right(lastKey.GetLength()) == lastKey; }};
        BurnOnPage(t, usb, d, "USB", d.devices, &usbTitles, &usbStatus, kBurnTimeout, usbReplug,
                   out + L"page-usb-finished.bmp");
        Check(TextOf(guidriver::FindControl(usb, kBurnCount)) == CString(std::to_string(d.devices + 1).c_str()),
              "USB: burn count " + std::to_string(d.devices + 1));
        StopOnPage(t, usb);
    }

    // the USB devices' flash, saved by the world inside the tool
    CString outDir = out.Left(out.GetLength() - 1);
    std::string cmd = "dump " + Utf8(outDir) + " 0 0x30000\r\ndump " + Utf8(outDir) + " 0x7FF000 0x1000\r\n";
    testutil::WriteBytes(control + L"usb-dump.cmd", cmd);
    bool dumped = guidriver::PumpUntil([&] {
        return GetFileAttributesW(control + L"usb-dump.done") != INVALID_FILE_ATTRIBUTES;
    }, 30000);
    Check(dumped, "USB flash saved by the simulated world");
    std::vector<std::string> usbSns;
    for (int port = 1; port <= d.devices; ++port) {
        CString low, high;
        low.Format(L"%susb-port%d-000000.bin", out.GetString(), port);
        high.Format(L"%susb-port%d-7FF000.bin", out.GetString(), port);
        std::string lo = testutil::ReadBytes(low), hi = testutil::ReadBytes(high);
        std::vector<uint8_t> f0(lo.begin(), lo.end()), f1(hi.begin(), hi.end());
        // the cell of this port: its title names the port's key, which ends in "&<port>"
        int cell = -1;
        CString key;
        key.Format(L"&%d", port);
        for (int i = 0; i < static_cast<int>(usbTitles.size()); ++i)
            if (usbTitles[i].Right(key.GetLength()) == key) cell = i;
        std::string sn = cell >= 0 ? SnOf(usbStatus[cell]) : std::string();
        bool flashOk = FlashHolds(f0, 0, kFlashbootAddr, d.flashboot) && FlashHolds(f0, 0, kMasterAddr, d.master) &&
                       !sn.empty() && FlashHolds(f1, 0x7FF000, kSnAddress, sn);
        bool cellOk = cell >= 0 && usbStatus[cell] == L"烧录成功！SN=" + Wide(sn);
        Check(cellOk, "USB port " + std::to_string(port) + ": cell says success with its SN");
        Check(flashOk, "USB port " + std::to_string(port) + ": flash holds the images and the SN");
        usbSns.push_back(sn);
        char line[256];
        snprintf(line, sizeof line, "USB     port %-2d  %-10s  %-8s  %s", port, sn.c_str(), flashOk && cellOk ? "ok" : "FAILED",
                 cell >= 0 ? Utf8(usbStatus[cell]).c_str() : "(no cell)");
        summary.push_back(line);
    }

    // Serial: the tab to its right
    HWND tab = nullptr;
    {
        wchar_t cls[32] = {};
        HWND w = guidriver::FindControl(t.main, 0x3020);
        if (w) GetClassNameW(w, cls, 32);
        tab = lstrcmpiW(cls, WC_TABCONTROLW) == 0 ? w : nullptr;
    }
    Check(tab != nullptr, "the sheet's tabs found");
    if (tab) {
        PostMessageW(tab, WM_KEYDOWN, VK_RIGHT, 1);
        PostMessageW(tab, WM_KEYUP, VK_RIGHT, 0xC0000001);
    }
    HWND ser = nullptr;
    guidriver::PumpUntil([&] { return (ser = SerialPage(t.main)) != nullptr && IsWindowVisible(ser); }, 20000);
    Check(ser != nullptr, "serial page shown");
    std::vector<CString> serTitles, serStatus;
    if (ser) {
        Screenshot(t.main, out + L"page-serial-idle.bmp");
        Replug serialReplug = {
            [&](bool plug) {
                CString name;
                name.Format(L"serial-%s.cmd", plug ? L"plug" : L"unplug");
                testutil::WriteBytes(control + name, (plug ? "plug " : "unplug ") + std::to_string(d.devices) + "\r\n");
                PollSerialCommands(serial, control);
            },
            [&](const CString& title) { return title == Wide(serial->coms.back()); }};
        BurnOnPage(t, ser, d, "serial", d.devices, &serTitles, &serStatus, kBurnTimeout, serialReplug,
                   out + L"page-serial-finished.bmp");
        Check(TextOf(guidriver::FindControl(ser, kBurnCount)) ==
                  CString(std::to_string(2 * d.devices + 2).c_str()),
              "serial: burn count " + std::to_string(2 * d.devices + 2));
        StopOnPage(t, ser);
    }
    for (size_t i = 0; i < serial->devs.size(); ++i) {
        int cell = -1;
        for (int c = 0; c < static_cast<int>(serTitles.size()); ++c)
            if (serTitles[c] == Wide(serial->coms[i])) cell = c;
        std::string sn = cell >= 0 ? SnOf(serStatus[cell]) : std::string();
        std::vector<uint8_t> f0, f1;
        serial->sim.readFlash(serial->devs[i], 0, 0x30000, &f0);
        serial->sim.readFlash(serial->devs[i], 0x7FF000, 0x1000, &f1);
        testutil::WriteBytes(out + Wide("serial-" + serial->coms[i] + "-000000.bin"), std::string(f0.begin(), f0.end()));
        testutil::WriteBytes(out + Wide("serial-" + serial->coms[i] + "-7FF000.bin"), std::string(f1.begin(), f1.end()));
        bool flashOk = FlashHolds(f0, 0, kFlashbootAddr, d.flashboot) && FlashHolds(f0, 0, kMasterAddr, d.master) &&
                       !sn.empty() && FlashHolds(f1, 0x7FF000, kSnAddress, sn);
        bool cellOk = cell >= 0 && serStatus[cell] == L"烧录成功！SN=" + Wide(sn);
        Check(cellOk, "serial " + serial->coms[i] + ": cell says success with its SN");
        Check(flashOk, "serial " + serial->coms[i] + ": flash holds the images and the SN");
        char line[256];
        snprintf(line, sizeof line, "serial  %-7s  %-10s  %-8s  %s", serial->coms[i].c_str(), sn.c_str(),
                 flashOk && cellOk ? "ok" : "FAILED", cell >= 0 ? Utf8(serStatus[cell]).c_str() : "(no cell)");
        summary.push_back(line);
        usbSns.push_back(sn);
    }

    // every SN handed out once, and each marked used in the list
    std::vector<std::string> sorted = usbSns;
    std::sort(sorted.begin(), sorted.end());
    Check(std::unique(sorted.begin(), sorted.end()) == sorted.end(), "no SN burned twice");
    std::string csv = testutil::ReadBytes(d.snList);
    int used = 0;
    for (size_t at = csv.find(",1\r\n"); at != std::string::npos; at = csv.find(",1\r\n", at + 1)) ++used;
    // and the two SNs of the first burns of the devices that were plugged again
    Check(used == 2 * d.devices + 2, "SN list: " + std::to_string(2 * d.devices + 2) +
                                         " lines marked used, found " + std::to_string(used));
    for (const std::string& sn : usbSns)
        Check(!sn.empty() && csv.find(sn + ",1\r\n") != std::string::npos, "SN " + sn + " marked used");

    Say("");
    Say("page    port     SN          result    cell");
    for (const std::string& l : summary) Say(l);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    CString exe, out;
    int devices = 16;
    bool drive = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--tool" && i + 1 < argc) exe = WinPath(argv[++i]);
        else if (a == "--out" && i + 1 < argc) out = WinPath(argv[++i]);
        else if (a == "--devices" && i + 1 < argc) devices = atoi(argv[++i]);
        else if (a == "--drive") drive = true;
    }
    if (exe.IsEmpty() || devices < 1 || devices > 16) {
        Say("usage: simrun --tool <KorvelFactoryTool.exe> [--devices 1-16] [--out <folder>] [--drive]");
        return 2;
    }
    Demo d;
    d.dir = CurrentDir();
    d.devices = devices;
    if (out.IsEmpty()) out = d.dir + L"out\\";
    if (out.Right(1) != L"\\") out += L"\\";
    CString control = d.dir + L"control\\";
    // nothing left of an earlier run: its results, its commands
    testutil::RemoveTree(out.Left(out.GetLength() - 1));
    testutil::RemoveTree(control.Left(control.GetLength() - 1));
    testutil::MakeDirs(out.Left(out.GetLength() - 1));
    testutil::MakeDirs(control.Left(control.GetLength() - 1));
    // a clean start: no settings, labels or run log of an earlier run
    for (const wchar_t* f : {L"global_storage", L"tag_map", L"log\\run.log"}) DeleteFileW(d.dir + f);

    if (!Prepare(&d)) {
        Say("could not prepare the demo files in the working folder");
        return 1;
    }
    CString usbScript = d.dir + L"usbsim.txt";
    std::string script = "burner " + Utf8(d.dir) + "images\\burner.img\r\ncontrol " +
                         Utf8(control.Left(control.GetLength() - 1)) + "\r\n";
    for (int p = 1; p <= devices; ++p) script += "plug " + std::to_string(p) + "\r\n";
    testutil::WriteBytes(usbScript, script);

    int status = 0;
    {
        SerialSide serial;
        if (!StartSerial(&serial, d)) {
            RemoveDriverFiles(d);
            return 1;
        }
        Say("demo package: " + Utf8(d.package));
        Say("SN list:      " + Utf8(d.snList));
        std::string coms;
        for (const std::string& c : serial.coms) coms += (coms.empty() ? "" : " ") + c;
        Say("USB devices:  ports 1-" + std::to_string(devices) + " of the simulated world");
        Say("serial ports: " + coms);
        Tool t;
        if (!StartTool(exe, d.dir, usbScript, &t)) {
            Say("the tool did not show its window");
            status = 1;
        } else if (drive) {
            Drive(t, d, &serial, out, control);
            // closed as an operator closes it; nothing burns any more
            PostMessageW(t.main, WM_CLOSE, 0, 0);
            Check(WaitForSingleObject(t.pi.hProcess, 60000) == WAIT_OBJECT_0, "the tool ended after its close");
            std::string log = testutil::ReadBytes(d.dir + L"log\\run.log");
            Check(!log.empty(), "run log written");
            testutil::WriteBytes(out + L"run.log", log);
            status = g_failures ? 1 : 0;
            Say(g_failures ? std::to_string(g_failures) + " check(s) failed" : "all checks passed");
        } else {
            Say("the tool runs; plug/unplug with scripts/simctl.sh; close the tool to end");
            while (ToolRunning(t)) {
                PollSerialCommands(&serial, control);
                guidriver::Pump(100);
            }
        }
        if (t.pi.hProcess) {
            if (ToolRunning(t)) TerminateProcess(t.pi.hProcess, 1);
            CloseHandle(t.pi.hProcess);
            CloseHandle(t.pi.hThread);
        }
    }
    RemoveDriverFiles(d);
    return status;
}
