// Stands in for a driver installer: writes "installer_ran.txt" into its current directory
// with its own path, so a test can tell that it was started and from where.
#include <windows.h>

#include <cstdio>

int main()
{
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    FILE* f = _wfopen(L"installer_ran.txt", L"wb");
    if (!f) return 1;
    fwrite(self, sizeof(wchar_t), wcslen(self), f);
    fclose(f);
    return 0;
}
