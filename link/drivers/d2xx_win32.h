// The Windows adapter driver: FTD2XX.dll, the adapter maker's D2XX library, loaded at run
// time so that the program starts (and says what is wrong) without it.
#pragma once

#include <windows.h>

#include "link/ftd2xx.h"

// The name of the library, and how it is looked for.
constexpr const char* D2XX_LIBRARY = "FTD2XX.dll";

// The loader calls the driver makes, as a table so that a test can stand in for the
// system: make LoadLibraryExA refuse a flag, say which files exist, and see which paths
// are tried in which order. Each entry has the signature of the Windows call it stands for.
struct D2xxLoader {
    HMODULE(WINAPI* loadLibraryEx)(LPCSTR name, HANDLE reserved, DWORD flags);
    DWORD(WINAPI* getLastError)();
    UINT(WINAPI* getSystemDirectory)(LPSTR buffer, UINT size);
    DWORD(WINAPI* getModuleFileName)(HMODULE module, LPSTR buffer, DWORD size);
    FARPROC(WINAPI* getProcAddress)(HMODULE module, LPCSTR name);
    BOOL(WINAPI* freeLibrary)(HMODULE module);
};

// The system's own loader calls.
const D2xxLoader& SystemLoader();

// Loads FTD2XX.dll and resolves its fourteen entry points. The library is looked for in
// the program's folder and the system folder, never in the current folder:
// - first by name with LOAD_LIBRARY_SEARCH_DEFAULT_DIRS, which searches exactly those
//   (program's folder first);
// - where Windows does not know that flag (Vista, and 7 without its loader update, answer
//   ERROR_INVALID_PARAMETER), by full path: the system folder's FTD2XX.dll, then the one
//   in the program's folder.
// Returns the driver table to install: the library's entry points, or, when no library
// is found or it lacks an entry point, the null driver, whose every call fails, so the log
// reports an invalid USB adapter. Call once, before the worker starts.
const AdapterDriver* LoadD2xxDriver(const D2xxLoader& loader = SystemLoader());
