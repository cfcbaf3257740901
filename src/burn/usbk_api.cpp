// Loading the USB access library and filling the function table.
#include "usbk_api.h"

#include <cstring>

namespace {

// Stand-bys of the table while no usable library is loaded: each fails as the library would.
template <class... Args>
BOOL WINAPI NotLoaded(Args...)
{
    // Set on each call, so a caller that reads GetLastError after the FALSE gets this code and not
    // one left by an earlier call.
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
}

UsbKApi StandByTable()
{
    // Starts uninitialised, so every member of UsbKApi must be assigned below; a function added to
    // the struct needs a line here and one in UsbKLoad.
    UsbKApi t;
    // The template arguments repeat the slot's parameter list. The assignment compiles only when
    // they match, which also makes the stdcall stand-by pop the right number of argument bytes in
    // a 32-bit build.
    t.LstK_InitEx = NotLoaded<KLST_HANDLE*, INT, KLST_PATTERN_MATCH*>;
    t.LstK_FindByVidPid = NotLoaded<KLST_HANDLE, INT, INT, KLST_DEVINFO_HANDLE*>;
    t.LstK_Free = NotLoaded<KLST_HANDLE>;
    t.UsbK_Init = NotLoaded<KUSB_HANDLE*, KLST_DEVINFO_HANDLE>;
    t.UsbK_Free = NotLoaded<KUSB_HANDLE>;
    t.UsbK_ClaimInterface = NotLoaded<KUSB_HANDLE, UCHAR, BOOL>;
    t.UsbK_ReleaseInterface = NotLoaded<KUSB_HANDLE, UCHAR, BOOL>;
    t.UsbK_ReadPipe = NotLoaded<KUSB_HANDLE, UCHAR, UCHAR*, UINT, UINT*, LPOVERLAPPED>;
    t.UsbK_WritePipe = NotLoaded<KUSB_HANDLE, UCHAR, UCHAR*, UINT, UINT*, LPOVERLAPPED>;
    t.UsbK_FlushPipe = NotLoaded<KUSB_HANDLE, UCHAR>;
    t.UsbK_ResetPipe = NotLoaded<KUSB_HANDLE, UCHAR>;
    t.OvlK_Init = NotLoaded<KOVL_POOL_HANDLE*, KUSB_HANDLE, INT, INT>;
    t.OvlK_Acquire = NotLoaded<KOVL_HANDLE*, KOVL_POOL_HANDLE>;
    t.OvlK_Release = NotLoaded<KOVL_HANDLE>;
    t.OvlK_ReUse = NotLoaded<KOVL_HANDLE>;
    t.OvlK_Free = NotLoaded<KOVL_POOL_HANDLE>;
    t.OvlK_WaitOrCancel = NotLoaded<KOVL_HANDLE, INT, UINT*>;
    t.HotK_Init = NotLoaded<KHOT_HANDLE*, KHOT_PARAMS*>;
    t.HotK_Free = NotLoaded<KHOT_HANDLE>;
    return t;
}

// Must stay above g_table, which copies it: globals of one source file are initialised in the
// order of their definitions.
const UsbKApi kStandBy = StandByTable();

// Written only on the user interface thread while no worker or notification runs (the
// engine loads the library at its creation and frees it only when it is released).
UsbKApi g_table = kStandBy;
// The library reference owned here; null also while a table put in by UsbKInstall is in use.
HMODULE g_module = nullptr;
// True only after UsbKLoad has found all functions; UsbKInstall leaves it false.
bool g_loaded = false;

// Fn is deduced from the slot, so the address is cast to exactly that slot's type; nothing checks
// that the DLL's function really has this signature. A missing name leaves the slot untouched.
template <class Fn>
bool Resolve(HMODULE module, const char* name, Fn* slot)
{
    FARPROC p = GetProcAddress(module, name);
    if (!p) return false;
    *slot = reinterpret_cast<Fn>(p);
    return true;
}

std::wstring ExeFolder()
{
    wchar_t path[MAX_PATH + 1] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A return of MAX_PATH means the path was cut, and a cut path would name another place, so it
    // counts as a failure like 0.
    if (n == 0 || n >= MAX_PATH) return std::wstring();
    std::wstring s(path, n);
    size_t slash = s.find_last_of(L"\\/");
    // Keeps the separator, so a file name can be appended directly: C:\Tool\app.exe has its last
    // backslash at index 7, and the first 8 characters give C:\Tool\.
    return slash == std::wstring::npos ? std::wstring() : s.substr(0, slash + 1);
}

std::wstring SystemFolder()
{
    wchar_t path[MAX_PATH + 1] = {};
    UINT n = GetSystemDirectoryW(path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::wstring();
    std::wstring s(path, n);
    // Windows returns this folder without a final backslash unless it is a drive root. back() is
    // valid because n is not 0 here.
    if (s.back() != L'\\') s += L'\\';
    return s;
}

bool FileExists(const std::wstring& path)
{
    DWORD attrs = GetFileAttributesW(path.c_str());
    // A directory of that name does not count as the file, and a failed query reads as absent.
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// Refers to the live table, so a later load, unload or install changes what a kept reference
// calls.
const UsbKApi& UsbK() { return g_table; }
bool UsbKIsLoaded() { return g_loaded; }

std::wstring TrustedDllPath(const wchar_t* fileName)
{
    std::wstring exe = ExeFolder();
    // Without the empty check, a failed ExeFolder would make this test the bare name against the
    // current directory.
    if (!exe.empty() && FileExists(exe + fileName)) return exe + fileName;
    return SystemFolder() + fileName;
}

HMODULE LoadTrustedDll(const wchar_t* fileName)
{
    // Only a bare name is accepted, since a separator could lead out of the two folders, as in
    // ..\x.dll. The null test comes first because the later ones read the string.
    if (!fileName || !*fileName || wcschr(fileName, L'\\') || wcschr(fileName, L'/')) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::wstring path = TrustedDllPath(fileName);
    // A full path, and the DLL's own imports are looked up from its folder first.
    return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

void UsbKUnload()
{
    // The stand-bys go in before FreeLibrary, so no slot is left pointing into unmapped code. A
    // second call finds g_module null and frees nothing.
    g_table = kStandBy;
    g_loaded = false;
    if (g_module) {
        FreeLibrary(g_module);
        g_module = nullptr;
    }
}

bool UsbKLoad(const wchar_t* fileName)
{
    // The old library goes first even if the new one then fails to load; the stand-bys stay in
    // place in that case.
    UsbKUnload();
    HMODULE module = LoadTrustedDll(fileName);
    if (!module) return false;
    UsbKApi t;
    // Filled in a local table, and && stops at the first missing name, so g_table never holds a
    // half-filled set.
    bool all = Resolve(module, "LstK_InitEx", &t.LstK_InitEx) &&
               Resolve(module, "LstK_FindByVidPid", &t.LstK_FindByVidPid) &&
               Resolve(module, "LstK_Free", &t.LstK_Free) &&
               Resolve(module, "UsbK_Init", &t.UsbK_Init) &&
               Resolve(module, "UsbK_Free", &t.UsbK_Free) &&
               Resolve(module, "UsbK_ClaimInterface", &t.UsbK_ClaimInterface) &&
               Resolve(module, "UsbK_ReleaseInterface", &t.UsbK_ReleaseInterface) &&
               Resolve(module, "UsbK_ReadPipe", &t.UsbK_ReadPipe) &&
               Resolve(module, "UsbK_WritePipe", &t.UsbK_WritePipe) &&
               Resolve(module, "UsbK_FlushPipe", &t.UsbK_FlushPipe) &&
               Resolve(module, "UsbK_ResetPipe", &t.UsbK_ResetPipe) &&
               Resolve(module, "OvlK_Init", &t.OvlK_Init) &&
               Resolve(module, "OvlK_Acquire", &t.OvlK_Acquire) &&
               Resolve(module, "OvlK_Release", &t.OvlK_Release) &&
               Resolve(module, "OvlK_ReUse", &t.OvlK_ReUse) &&
               Resolve(module, "OvlK_Free", &t.OvlK_Free) &&
               Resolve(module, "OvlK_WaitOrCancel", &t.OvlK_WaitOrCancel) &&
               Resolve(module, "HotK_Init", &t.HotK_Init) &&
               Resolve(module, "HotK_Free", &t.HotK_Free);
    if (!all) {
        // A partial table would let some operation call a missing function: keep none.
        FreeLibrary(module);
        // Set after FreeLibrary, which may itself change the thread's last error.
        SetLastError(ERROR_PROC_NOT_FOUND);
        return false;
    }
    g_module = module;
    g_table = t;
    g_loaded = true;
    return true;
}

void UsbKInstall(const UsbKApi& table)
{
    // Frees a real library before its table is overwritten, and leaves UsbKIsLoaded() false.
    UsbKUnload();
    g_table = table;
}
