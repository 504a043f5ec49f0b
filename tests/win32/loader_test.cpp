// kestrel-loader-test.exe: how the Windows driver finds FTD2XX.dll, run under Wine. The
// real loader does the loading; a loader table around it makes LoadLibraryExA refuse
// LOAD_LIBRARY_SEARCH_DEFAULT_DIRS, as Windows 7 without its loader update does, names a
// folder of the test's own as the system folder and another as the program's, and notes
// every load that is asked for.
//
// Usage: kestrel-loader-test.exe [gtest options] SIM_DLL PARTIAL_DLL WORK_FOLDER
//   SIM_DLL      the test-only FTD2XX.dll (all fourteen entry points)
//   PARTIAL_DLL  the same without FT_GetDeviceInfo
//   WORK_FOLDER  an existing folder the test may fill
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "link/drivers/d2xx_win32.h"

namespace {

std::string simDll;
std::string partialDll;
std::string workFolder;

// One load the driver asked for.
struct Load {
    std::string name;
    DWORD flags;
    bool operator==(const Load&) const = default;
};
void PrintTo(const Load& load, std::ostream* out) {
    *out << load.name << " (flags 0x" << std::hex << load.flags << std::dec << ")";
}

// What the stand-in loader does and saw; reset by every test.
struct Stage {
    bool refuseSearchFlag = true; // answer the flag with ERROR_INVALID_PARAMETER
    DWORD flagError = ERROR_INVALID_PARAMETER;
    std::string systemFolder;
    std::string programFile;
    std::vector<Load> loads;
    std::vector<HMODULE> loaded;
    int frees = 0;
    DWORD lastError = 0;
} stage;

HMODULE WINAPI StageLoadLibraryEx(LPCSTR name, HANDLE reserved, DWORD flags) {
    stage.loads.push_back({name, flags});
    if ((flags & LOAD_LIBRARY_SEARCH_DEFAULT_DIRS) != 0 && stage.refuseSearchFlag) {
        stage.lastError = stage.flagError;
        return nullptr;
    }
    HMODULE module = LoadLibraryExA(name, reserved, flags);
    stage.lastError = module != nullptr ? 0 : GetLastError();
    if (module != nullptr) {
        stage.loaded.push_back(module);
    }
    return module;
}
DWORD WINAPI StageGetLastError() {
    return stage.lastError;
}
UINT WINAPI StageGetSystemDirectory(LPSTR buffer, UINT size) {
    const std::string& folder = stage.systemFolder;
    if (folder.size() + 1 > size) {
        return static_cast<UINT>(folder.size() + 1);
    }
    std::memcpy(buffer, folder.c_str(), folder.size() + 1);
    return static_cast<UINT>(folder.size());
}
DWORD WINAPI StageGetModuleFileName(HMODULE, LPSTR buffer, DWORD size) {
    // As Windows does: a name that does not fit is cut to the buffer and its size returned.
    const std::string& file = stage.programFile;
    const DWORD n = static_cast<DWORD>(file.size() < size ? file.size() : size);
    std::memcpy(buffer, file.c_str(), n);
    if (n < size) {
        buffer[n] = '\0';
    }
    return n;
}
BOOL WINAPI StageFreeLibrary(HMODULE module) {
    ++stage.frees;
    return FreeLibrary(module);
}

const D2xxLoader STAGE_LOADER{
    .loadLibraryEx = StageLoadLibraryEx,
    .getLastError = StageGetLastError,
    .getSystemDirectory = StageGetSystemDirectory,
    .getModuleFileName = StageGetModuleFileName,
    .getProcAddress = GetProcAddress,
    .freeLibrary = StageFreeLibrary,
};

std::string Folder(const std::string& name) {
    const std::string path = workFolder + "\\" + name;
    CreateDirectoryA(path.c_str(), nullptr);
    DeleteFileA((path + "\\FTD2XX.dll").c_str());
    return path;
}

class LoaderTest : public testing::Test {
  protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Release(); }

    // A fresh stage: what an earlier case loaded let go, the two folders empty.
    void Reset() {
        Release();
        stage = Stage{};
        system = Folder("system");
        program = Folder("program");
        current = Folder("current");
        stage.systemFolder = system;
        stage.programFile = program + "\\kestrel.exe";
        // A library in the current folder, which no search may pick up.
        ASSERT_TRUE(CopyFileA(simDll.c_str(), (current + "\\FTD2XX.dll").c_str(), FALSE));
        ASSERT_TRUE(SetCurrentDirectoryA(current.c_str()));
    }
    static void Release() {
        for (HMODULE module : stage.loaded) {
            FreeLibrary(module);
        }
        stage.loaded.clear();
    }

    static void Put(const std::string& dll, const std::string& folder) {
        ASSERT_TRUE(CopyFileA(dll.c_str(), (folder + "\\FTD2XX.dll").c_str(), FALSE)) << folder;
    }
    // The file the driver's table came from, "" for the null driver.
    static std::string LoadedFrom(const AdapterDriver* driver) {
        if (driver == NullAdapterDriver()) {
            return "";
        }
        HMODULE module = nullptr;
        GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCSTR>(reinterpret_cast<void*>(driver->Close)), &module);
        char path[MAX_PATH] = "";
        GetModuleFileNameA(module, path, MAX_PATH);
        return path;
    }

    std::string system, program, current;
};

const Load BY_NAME{"FTD2XX.dll", LOAD_LIBRARY_SEARCH_DEFAULT_DIRS};
Load ByPath(const std::string& folder) {
    return {folder + "\\FTD2XX.dll", LOAD_WITH_ALTERED_SEARCH_PATH};
}

TEST_F(LoaderTest, WhereTheSearchFlagIsRefusedTheTwoFoldersAreTriedByFullPath) {
    struct Case {
        const char* name;
        bool inSystem;
        bool inProgram;
        int triedPaths; // after the refused search: system folder, then program folder
        bool fromSystem;
    };
    const Case cases[] = {
        {"in neither: not even the current folder's", false, false, 2, false},
        {"in the system folder only", true, false, 1, true},
        {"in both: the system folder's", true, true, 1, true},
        {"in the program's folder only", false, true, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        if (c.inSystem) {
            Put(simDll, system);
        }
        if (c.inProgram) {
            Put(simDll, program);
        }
        const AdapterDriver* driver = LoadD2xxDriver(STAGE_LOADER);
        std::vector<Load> expected{BY_NAME, ByPath(system), ByPath(program)};
        expected.resize(1 + c.triedPaths, BY_NAME);
        EXPECT_EQ(expected, stage.loads);
        if (!c.inSystem && !c.inProgram) {
            EXPECT_EQ(NullAdapterDriver(), driver);
        } else {
            const std::string from = (c.fromSystem ? system : program) + "\\FTD2XX.dll";
            EXPECT_EQ(0, lstrcmpiA(from.c_str(), LoadedFrom(driver).c_str())) << LoadedFrom(driver);
            // The table is the library's own: its device list answers.
            uint32_t count = 0;
            EXPECT_EQ(FT_OK, driver->CreateDeviceInfoList(&count));
            EXPECT_EQ(1u, count);
        }
    }
}

TEST_F(LoaderTest, AnAcceptedSearchOrAnyOtherFailureIsTheAnswer) {
    // Where the flag is known, its search is the only one: here it finds nothing, since
    // neither the program's folder (the test's own) nor the system folder has the library.
    stage.refuseSearchFlag = false;
    EXPECT_EQ(NullAdapterDriver(), LoadD2xxDriver(STAGE_LOADER));
    EXPECT_EQ(std::vector<Load>{BY_NAME}, stage.loads);

    // A refusal for another reason is no sign of an old loader: nothing more is tried.
    Reset();
    Put(simDll, system);
    stage.flagError = ERROR_ACCESS_DENIED;
    EXPECT_EQ(NullAdapterDriver(), LoadD2xxDriver(STAGE_LOADER));
    EXPECT_EQ(std::vector<Load>{BY_NAME}, stage.loads);
}

TEST_F(LoaderTest, APathThatWouldNotFitIsNeverTriedCutShort) {
    Put(simDll, system);
    Put(simDll, program);
    // A system folder of MAX_PATH characters, and a program path that Windows cut short.
    stage.systemFolder = system + std::string(MAX_PATH, 'x');
    stage.programFile = program + "\\" + std::string(MAX_PATH, 'y') + ".exe";
    EXPECT_EQ(NullAdapterDriver(), LoadD2xxDriver(STAGE_LOADER));
    EXPECT_EQ(std::vector<Load>{BY_NAME}, stage.loads);

    // The longest that fits is tried: the folder, a backslash and the name in MAX_PATH
    // bytes with the terminator.
    Reset();
    Put(simDll, program);
    const std::size_t room = MAX_PATH - 1 - std::strlen("\\FTD2XX.dll");
    stage.systemFolder = system + std::string(room - system.size(), 'x');
    const AdapterDriver* driver = LoadD2xxDriver(STAGE_LOADER);
    ASSERT_EQ(3u, stage.loads.size());
    EXPECT_EQ(MAX_PATH - 1, stage.loads[1].name.size());
    EXPECT_EQ(ByPath(program), stage.loads[2]);
    EXPECT_NE(NullAdapterDriver(), driver);
}

TEST_F(LoaderTest, ALibraryWithoutEveryEntryPointIsLetGo) {
    Put(partialDll, system);
    EXPECT_EQ(NullAdapterDriver(), LoadD2xxDriver(STAGE_LOADER));
    EXPECT_EQ((std::vector<Load>{BY_NAME, ByPath(system)}), stage.loads);
    EXPECT_EQ(1, stage.frees);
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s [gtest options] SIM_DLL PARTIAL_DLL WORK_FOLDER\n",
                     argv[0]);
        return 2;
    }
    simDll = argv[1];
    partialDll = argv[2];
    workFolder = argv[3];
    return RUN_ALL_TESTS();
}
