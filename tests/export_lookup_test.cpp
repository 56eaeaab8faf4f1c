/*
 * Loads the built library at run time and looks its functions up through GetProcAddress, by name
 * and by ordinal. The expected pairs come from exportTable, and the fixture loads the module
 * afresh for each test and frees it afterwards.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <set>

#include "darozo32.h"

struct ExportEntry {
    const char* name;
    int ordinal;
};

// Generated from darozo32.def.
constexpr ExportEntry exportTable[] = {
#include "export_table.inc"
};

class LoadedLibrary : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(module, nullptr) << moduleFile() << " did not load"; }
    void TearDown() override { FreeLibrary(module); }

    // The library beside the test unless DAROZO32_MODULE_UNDER_TEST names
    // another flavour's file.
    static const char* moduleFile()
    {
        const char* chosen = std::getenv("DAROZO32_MODULE_UNDER_TEST");
        // A variable that is set but empty counts as not set.
        return chosen != nullptr && *chosen != '\0' ? chosen : DAROZO32_MODULE_FILE;
    }

    HMODULE module = LoadLibraryA(moduleFile());
};

TEST_F(LoadedLibrary, NameAndOrdinalGiveTheSameFunction)
{
    for (const auto& entry : exportTable) {
        const FARPROC byName = GetProcAddress(module, entry.name);
        // MAKEINTRESOURCEA puts the ordinal where the name pointer goes; GetProcAddress takes a
        // value with a zero high part as an ordinal.
        const FARPROC byOrdinal = GetProcAddress(module, MAKEINTRESOURCEA(entry.ordinal));
        EXPECT_NE(byName, nullptr) << entry.name;
        EXPECT_EQ(byName, byOrdinal) << entry.name << " @" << entry.ordinal;
    }
}

TEST_F(LoadedLibrary, UnassignedOrdinalsStayEmpty)
{
    std::set<int> assigned;
    for (const auto& entry : exportTable)
        assigned.insert(entry.ordinal);
    // The gaps between the assigned ordinals must give null, so a function exported there by
    // accident fails here.
    for (int ordinal = 1; ordinal <= 24; ++ordinal) {
        if (!assigned.contains(ordinal)) {
            EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(ordinal)), nullptr) << "@" << ordinal;
        }
    }
}

TEST_F(LoadedLibrary, VersionThroughTheOrdinal)
{
    using Version = decltype(&VexaIoVersion);
    // Ordinal 1 must stay VexaIoVersion, for the result is called through that function's type.
    const auto version = reinterpret_cast<Version>(reinterpret_cast<void (*)()>(GetProcAddress(module, MAKEINTRESOURCEA(1))));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version(), 3);
}
