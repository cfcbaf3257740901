#!/bin/bash
# Fails unless every PE file built here can load on Windows XP SP3:
#  - no import of a function that first appeared in Windows Vista or later (the list below
#    follows the "minimum supported client" of the Win32 documentation), nor of a DLL that
#    XP does not ship;
#  - no import of a mingw runtime DLL (we link statically: the factory PC has none);
#  - subsystem and OS version in the PE header at most 5.1 (XP's loader refuses a higher
#    subsystem version as "not a valid Win32 application").
# Wine has all of these functions, so no test run under Wine can notice; only the import
# table tells.
#
# Usage: xpcheck.sh [FILE-OR-FOLDER...]   (default: the build folder, less the Wine prefix
# and CMake's own compiler probes, which are not programs of ours)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/env.sh"

OBJDUMP=${OBJDUMP:-i686-w64-mingw32-objdump}

# Functions by family. Names without their A/W suffix match both forms.
VISTA_FUNCTIONS=(
  # tick count
  GetTickCount64 QueryUnbiasedInterruptTime GetSystemTimePreciseAsFileTime
  # condition variables
  InitializeConditionVariable SleepConditionVariableCS SleepConditionVariableSRW
  WakeConditionVariable WakeAllConditionVariable
  # slim reader/writer locks
  InitializeSRWLock AcquireSRWLockExclusive AcquireSRWLockShared ReleaseSRWLockExclusive
  ReleaseSRWLockShared TryAcquireSRWLockExclusive TryAcquireSRWLockShared
  # one-time initialisation
  InitOnceInitialize InitOnceExecuteOnce InitOnceBeginInitialize InitOnceComplete
  # fiber-local storage
  FlsAlloc FlsFree FlsGetValue FlsSetValue
  # symbolic links and final path names
  CreateSymbolicLink CreateSymbolicLinkTransacted GetFinalPathNameByHandle
  # extended cancel and completion
  CancelIoEx CancelSynchronousIo GetQueuedCompletionStatusEx SetFileCompletionNotificationModes
  GetOverlappedResultEx
  # locale names
  LCMapStringEx GetLocaleInfoEx GetUserDefaultLocaleName GetSystemDefaultLocaleName
  LocaleNameToLCID LCIDToLocaleName CompareStringEx CompareStringOrdinal GetDateFormatEx
  GetTimeFormatEx GetNumberFormatEx GetCurrencyFormatEx EnumSystemLocalesEx IsValidLocaleName
  ResolveLocaleName GetCalendarInfoEx FindNLSStringEx GetNLSVersionEx EnumCalendarInfoExEx
  EnumDateFormatsExEx EnumTimeFormatsEx GetDurationFormatEx GetStringScripts
  GetThreadPreferredUILanguages SetThreadPreferredUILanguages GetUserPreferredUILanguages
  GetSystemPreferredUILanguages SetProcessPreferredUILanguages GetProcessPreferredUILanguages
  IdnToAscii IdnToUnicode NormalizeString IsNormalizedString
  # "Ex" creation of synchronisation objects, critical sections with flags
  CreateEventEx CreateMutexEx CreateSemaphoreEx CreateWaitableTimerEx InitializeCriticalSectionEx
  # thread pool of Vista
  CreateThreadpool CloseThreadpool CreateThreadpoolWork SubmitThreadpoolWork
  CloseThreadpoolWork WaitForThreadpoolWorkCallbacks CreateThreadpoolTimer SetThreadpoolTimer
  CloseThreadpoolTimer CreateThreadpoolWait SetThreadpoolWait CloseThreadpoolWait
  CreateThreadpoolIo StartThreadpoolIo CloseThreadpoolIo TrySubmitThreadpoolCallback
  # files, processes and threads
  GetFileInformationByHandleEx SetFileInformationByHandle OpenFileById ReOpenFile
  GetVolumeInformationByHandleW CreateFile2 QueryFullProcessImageName GetThreadId
  GetProcessIdOfThread GetCurrentProcessorNumber GetCurrentProcessorNumberEx
  QueryThreadCycleTime QueryProcessCycleTime QueryIdleProcessorCycleTime
  InitializeProcThreadAttributeList UpdateProcThreadAttribute DeleteProcThreadAttributeList
  CreateRemoteThreadEx FlushProcessWriteBuffers GetErrorMode GetThreadErrorMode
  SetThreadErrorMode RaiseFailFastException GetProductInfo GetLogicalProcessorInformationEx
  GetCurrentThreadStackLimits AddDllDirectory RemoveDllDirectory SetDefaultDllDirectories
  GetNamedPipeClientProcessId GetNamedPipeServerProcessId RegisterApplicationRestart
  RegisterApplicationRecoveryCallback PowerCreateRequest PowerSetRequest PowerClearRequest
  InterlockedCompareExchange64 WaitOnAddress WakeByAddressSingle WakeByAddressAll
  # registry, events
  RegGetValue RegDeleteTree RegSetKeyValue RegDeleteKeyValue RegCopyTree RegDeleteKeyEx
  RegOpenKeyTransacted RegCreateKeyTransacted RegLoadAppKey
  EventRegister EventUnregister EventWrite EventWriteString EventEnabled
  # shell, windows and dialogs
  SHGetKnownFolderPath SHGetKnownFolderIDList SHSetKnownFolderPath SHCreateItemFromParsingName
  SHGetStockIconInfo SHGetPropertyStoreForWindow SHOpenWithDialog
  TaskDialog TaskDialogIndirect
  ChangeWindowMessageFilter ChangeWindowMessageFilterEx SetProcessDPIAware IsProcessDPIAware
  SetProcessDpiAwarenessContext SetThreadDpiAwarenessContext GetDpiForWindow GetDpiForSystem
  AddClipboardFormatListener RemoveClipboardFormatListener ShutdownBlockReasonCreate
  ShutdownBlockReasonDestroy RegisterPowerSettingNotification UnregisterPowerSettingNotification
  CalculatePopupWindowPosition GetWindowDisplayAffinity SetWindowDisplayAffinity
  RegisterTouchWindow GetGestureInfo LogicalToPhysicalPoint PhysicalToLogicalPoint
  # device properties
  SetupDiGetDeviceProperty SetupDiGetDevicePropertyKeys SetupDiSetDeviceProperty
  SetupDiGetClassProperty SetupDiGetDeviceInterfaceProperty CM_Get_DevNode_Property
  CM_Get_DevNode_Property_Keys CM_Get_Device_Interface_Property
  # sockets
  inet_ntop inet_pton InetNtop InetPton WSAPoll GetAddrInfoEx FreeAddrInfoEx
)

# DLLs that Windows XP does not have at all (lower case; * matches like the shell's)
VISTA_DLLS=(dwmapi.dll 'api-ms-win-*' 'ext-ms-win-*' ucrtbase.dll 'vcruntime*' 'msvcp1[0-9]*'
  bcrypt.dll ncrypt.dll ktmw32.dll avrt.dll mmdevapi.dll wevtapi.dll d2d1.dll dwrite.dll
  propsys.dll shcore.dll 'd3d1[0-2]*' dxgi.dll tdh.dll)

# mingw runtime DLLs: present means a dynamic link slipped in
RUNTIME_DLLS=('libgcc_s_*' 'libstdc++*' 'libwinpthread*' 'libgomp*' 'libssp*' 'libatomic*'
  'libquadmath*')

# The msvcrt.dll of XP lacks the secure "_s" functions and the errno accessors that Vista's
# msvcrt added; mingw's headers declare them all the same.
VISTA_MSVCRT_FUNCTIONS=(_get_errno _set_errno _get_doserrno _set_doserrno _get_fmode _set_fmode
  _get_invalid_parameter_handler _set_invalid_parameter_handler _get_printf_count_output
  _set_printf_count_output)

failures=0
fail() { echo "xpcheck: $1: $2" >&2; failures=$((failures + 1)); }

# Reads one `objdump -p` listing and prints one line per problem.
# Header versions look like "MajorSubsystemVersion\t4"; the import table has "DLL Name: X"
# followed by one "\t<vma>\t<hint>  <name>" line per function.
AWK_CHECK='
BEGIN {
  n = split(fns, a, " "); for (i = 1; i <= n; i++) vista[a[i]] = 1
  n = split(crt, a, " "); for (i = 1; i <= n; i++) vistacrt[a[i]] = 1
  n = split(dlls, a, " "); for (i = 1; i <= n; i++) badDll[i] = glob(a[i]); nBad = n
  n = split(rt, a, " "); for (i = 1; i <= n; i++) rtDll[i] = glob(a[i]); nRt = n
}
function glob(p) { gsub(/\./, "\\.", p); gsub(/\*/, ".*", p); gsub(/\?/, ".", p); return "^" p "$" }
function isVista(name, base) {
  if (name in vista) return 1
  if (name ~ /[AW]$/) { base = substr(name, 1, length(name) - 1); if (base in vista) return 1 }
  return 0
}
$1 ~ /^(Major|Minor)(Subsystem|OSystem)Version$/ { ver[$1] = $2 }
/^The Import Tables/ { inImports = 1; next }
/^The (Export Tables|Function Table)|^PE File Base Relocations/ { inImports = 0 }
inImports && /DLL Name:/ {
  dll = $0; sub(/.*DLL Name: */, "", dll); low = tolower(dll)
  for (i = 1; i <= nBad; i++) if (low ~ badDll[i]) print "imports " dll ", which Windows XP does not have"
  for (i = 1; i <= nRt; i++) if (low ~ rtDll[i]) print "imports the runtime DLL " dll " (the link must be static)"
  next
}
inImports && /^$/ { dll = "" }
inImports && dll != "" && $0 ~ /^[ \t]+[0-9a-fA-F]+[ \t]+[0-9]+[ \t]+[A-Za-z_]/ && NF == 3 {
  name = $3
  if (isVista(name)) print "imports " name " from " dll " (Windows Vista or later)"
  else if (tolower(dll) == "msvcrt.dll" && ((name in vistacrt) || name ~ /_s$/))
    print "imports " name " from " dll " (Vista'"'"'s msvcrt.dll, not XP'"'"'s)"
}
END {
  split("Subsystem OSystem", kinds, " ")
  for (k = 1; k <= 2; k++) {
    ma = ver["Major" kinds[k] "Version"]; mi = ver["Minor" kinds[k] "Version"]
    if (ma == "" || mi == "") print "no " kinds[k] " version in the PE header"
    else if (ma + 0 > 5 || (ma + 0 == 5 && mi + 0 > 1))
      print kinds[k] " version " ma "." mi " is above Windows XP'"'"'s 5.1"
  }
}'

check_pe() {
  local file=$1 dump problems line
  if ! dump=$("$OBJDUMP" -p "$file" 2>&1); then
    fail "$file" "objdump cannot read it: ${dump%%$'\n'*}"
    return
  fi
  problems=$(awk -v fns="${VISTA_FUNCTIONS[*]}" -v crt="${VISTA_MSVCRT_FUNCTIONS[*]}" \
    -v dlls="${VISTA_DLLS[*]}" -v rt="${RUNTIME_DLLS[*]}" "$AWK_CHECK" <<<"$dump")
  while IFS= read -r line; do
    if [ -n "$line" ]; then fail "$file" "$line"; fi
  done <<<"$problems"
}

pe_files() {  # folder -> every PE file under it, outside the Wine prefix and CMake's probes
  find "$1" \( -name wineprefix -o -name CMakeFiles \) -prune -o -type f \
    \( -iname '*.exe' -o -iname '*.dll' -o -iname '*.cpl' -o -iname '*.ocx' \) -print | sort
}

targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("$KORVEL_BUILD")
count=0
for t in "${targets[@]}"; do
  if [ -d "$t" ]; then
    while IFS= read -r f; do check_pe "$f"; count=$((count + 1)); done < <(pe_files "$t")
  elif [ -f "$t" ]; then
    check_pe "$t"; count=$((count + 1))
  else
    fail "$t" "no such file or folder"
  fi
done

if [ "$count" -eq 0 ]; then
  fail "${targets[*]}" "no PE file found to check"
fi
if [ "$failures" -gt 0 ]; then
  echo "xpcheck: $failures problem(s) in $count PE file(s): they would not run on Windows XP" >&2
  exit 1
fi
echo "xpcheck: $count PE file(s) load on Windows XP (imports and header versions checked)"
