// A control folder for a running program's world: the world polls it for command files
// "usb-*.cmd" (one statement a line), so devices can be plugged, unplugged and their flash
// saved from outside while the real tool runs. Each file is renamed to "*.done" once all
// its lines were carried out.
//   plug N        the default device on port N arrives
//   unplug N      it leaves
//   dump DIR OFF LEN  LEN bytes from flash offset OFF (both numbers as strtoul reads them)
//                 of every device on ports 1-32 that the world knows go to
//                 DIR\usb-portN-OFF.bin (OFF in hexadecimal)
#include "world.h"

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

namespace usbsim {

namespace {

std::string g_dir;

bool dump(const std::string& dir, unsigned long offset, unsigned long length)
{
    if (length == 0 || offset > KW_FLASH_SIZE || length > KW_FLASH_SIZE - offset) return false;
    std::vector<unsigned char> flash(length);
    for (int port = 1; port <= 32; ++port) {
        char id[256];
        kw_port_device_id(port, id, sizeof id);
        if (kw_flash_read(id, (uint32_t)offset, flash.data(), (uint32_t)length) != KW_OK) continue;
        char path[MAX_PATH];
        _snprintf(path, sizeof path, "%s\\usb-port%d-%06lX.bin", dir.c_str(), port, offset);
        path[sizeof path - 1] = 0;
        FILE* f = fopen(path, "wb");
        if (!f) return false;
        bool ok = fwrite(flash.data(), 1, flash.size(), f) == flash.size();
        ok = fclose(f) == 0 && ok;
        if (!ok) return false;
    }
    return true;
}

bool command(const std::string& line)
{
    std::istringstream in(line);
    std::string word;
    if (!(in >> word)) return true;
    if (word == "plug" || word == "unplug") {
        int port;
        if (!(in >> port)) return false;
        if (word == "plug") return kw_plug_port(port) == KW_OK;
        char id[256];
        return kw_unplug(kw_port_device_id(port, id, sizeof id)) == KW_OK;
    }
    if (word == "dump") {
        std::string dir, offset, length;
        if (!(in >> dir >> offset >> length)) return false;
        return dump(dir, strtoul(offset.c_str(), nullptr, 0), strtoul(length.c_str(), nullptr, 0));
    }
    return false;
}

void run_file(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    fclose(f);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!command(line)) {
            std::string msg = "usbworld control: not carried out: " + line + "\n";
            OutputDebugStringA(msg.c_str());
        }
    }
    std::string done = path.substr(0, path.size() - 4) + ".done";
    MoveFileExA(path.c_str(), done.c_str(), MOVEFILE_REPLACE_EXISTING);
}

DWORD WINAPI poll(LPVOID)
{
    for (;;) {
        WIN32_FIND_DATAA fd;
        std::string pattern = g_dir + "\\usb-*.cmd";
        HANDLE h = FindFirstFileA(pattern.c_str(), &fd);
        if (h != INVALID_HANDLE_VALUE) {
            std::vector<std::string> files;
            do files.push_back(g_dir + "\\" + fd.cFileName);
            while (FindNextFileA(h, &fd));
            FindClose(h);
            for (const std::string& file : files) run_file(file);
        }
        Sleep(100);
    }
}

}  // namespace

bool start_control_folder(const std::string& dir)
{
    if (!g_dir.empty() || dir.empty()) return false;
    g_dir = dir;
    HANDLE t = CreateThread(nullptr, 0, &poll, nullptr, 0, nullptr);
    if (!t) return false;
    CloseHandle(t);
    return true;
}

}  // namespace usbsim
