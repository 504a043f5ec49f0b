// The Windows adapter driver: the entry points of FTD2XX.dll, resolved at run time and
// stored as they are in an adapter-driver table (they are stdcall, as the table's pointer
// types say on 32-bit Windows).
#include "link/drivers/d2xx_win32.h"

#include <cstring>

namespace {

// Longest path the driver builds; a path that would be longer is not tried, never cut.
constexpr DWORD PATH_BYTES = MAX_PATH;

const D2xxLoader systemLoader{
    .loadLibraryEx = LoadLibraryExA,
    .getLastError = GetLastError,
    .getSystemDirectory = GetSystemDirectoryA,
    .getModuleFileName = GetModuleFileNameA,
    .getProcAddress = GetProcAddress,
    .freeLibrary = FreeLibrary,
};

AdapterDriver d2xxDriver;

// One entry point of the library, converted to the type of the table entry it fills.
class Entry {
  public:
    Entry(const D2xxLoader& loader, HMODULE library, const char* name)
        : address_(loader.getProcAddress(library, name)) {}
    template <typename Fn> operator Fn() const {
        // GetProcAddress gives an untyped pointer; the table's type is the entry's own.
        return reinterpret_cast<Fn>(reinterpret_cast<void*>(address_));
    }

  private:
    FARPROC address_;
};

// Writes `folder` (the first folderLength characters), a backslash and the library's name
// into `out`. False when that does not fit.
bool LibraryIn(const char* folder, std::size_t folderLength, char (&out)[PATH_BYTES]) {
    const std::size_t nameLength = std::strlen(D2XX_LIBRARY);
    if (folderLength == 0 || folderLength + 1 + nameLength + 1 > PATH_BYTES) {
        return false;
    }
    std::memcpy(out, folder, folderLength);
    out[folderLength] = '\\';
    std::memcpy(out + folderLength + 1, D2XX_LIBRARY, nameLength + 1);
    return true;
}

// The library's full path in the system folder (System32, or SysWOW64 as a 32-bit
// program sees it). False when the folder cannot be read or the path would not fit.
bool InSystemFolder(const D2xxLoader& loader, char (&out)[PATH_BYTES]) {
    char folder[PATH_BYTES];
    // The length without the terminator, or the size needed when the buffer is too small.
    const UINT length = loader.getSystemDirectory(folder, PATH_BYTES);
    return length > 0 && length < PATH_BYTES && LibraryIn(folder, length, out);
}

// The library's full path in the folder of the program's own file. False when that file's
// path cannot be read whole or the library's path would not fit.
bool InProgramFolder(const D2xxLoader& loader, char (&out)[PATH_BYTES]) {
    char program[PATH_BYTES];
    // A path that filled the buffer was cut short (and is then not terminated on XP).
    const DWORD length = loader.getModuleFileName(nullptr, program, PATH_BYTES);
    if (length == 0 || length >= PATH_BYTES) {
        return false;
    }
    std::size_t folderLength = length;
    while (folderLength > 0 && program[folderLength - 1] != '\\' &&
           program[folderLength - 1] != '/') {
        --folderLength;
    }
    // Without the separator; "C:\kestrel.exe" gives "C:", and so "C:\FTD2XX.dll".
    return folderLength > 1 && LibraryIn(program, folderLength - 1, out);
}

// Finds the library in the program's folder or the system folder, never in the current
// folder, where anyone could have put a file of that name.
HMODULE FindLibrary(const D2xxLoader& loader) {
    HMODULE library = loader.loadLibraryEx(D2XX_LIBRARY, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (library != nullptr || loader.getLastError() != ERROR_INVALID_PARAMETER) {
        return library;
    }
    // This Windows does not know the flag. A plain search by name would look in the
    // current folder too, so the two folders are tried by full path; the library's own
    // dependencies are then looked for beside it first.
    char path[PATH_BYTES];
    if (InSystemFolder(loader, path)) {
        library = loader.loadLibraryEx(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (library != nullptr) {
            return library;
        }
    }
    if (InProgramFolder(loader, path)) {
        library = loader.loadLibraryEx(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    return library;
}

} // namespace

const D2xxLoader& SystemLoader() {
    return systemLoader;
}

const AdapterDriver* LoadD2xxDriver(const D2xxLoader& loader) {
    HMODULE library = FindLibrary(loader);
    if (library == nullptr) {
        return NullAdapterDriver();
    }
    const AdapterDriver table{
        .Close = Entry(loader, library, "FT_Close"),
        .CreateDeviceInfoList = Entry(loader, library, "FT_CreateDeviceInfoList"),
        .OpenEx = Entry(loader, library, "FT_OpenEx"),
        .SetFlowControl = Entry(loader, library, "FT_SetFlowControl"),
        .SetDataCharacteristics = Entry(loader, library, "FT_SetDataCharacteristics"),
        .SetBaudRate = Entry(loader, library, "FT_SetBaudRate"),
        .SetLatencyTimer = Entry(loader, library, "FT_SetLatencyTimer"),
        .SetChars = Entry(loader, library, "FT_SetChars"),
        .SetBreakOn = Entry(loader, library, "FT_SetBreakOn"),
        .SetBreakOff = Entry(loader, library, "FT_SetBreakOff"),
        .GetStatus = Entry(loader, library, "FT_GetStatus"),
        .Read = Entry(loader, library, "FT_Read"),
        .Write = Entry(loader, library, "FT_Write"),
        .GetDeviceInfo = Entry(loader, library, "FT_GetDeviceInfo"),
    };
    if (!AdapterDriverComplete(table)) {
        // A partial library is as good as none: every call fails, the device list first.
        loader.freeLibrary(library);
        return NullAdapterDriver();
    }
    d2xxDriver = table;
    return &d2xxDriver;
}
