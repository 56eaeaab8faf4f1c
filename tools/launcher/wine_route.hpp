#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace darozo::tool::wine {

// `darozo run` for Windows hosts under Wine. On the virtual board Wine loads
// the virtual board's DLL in place of the hardware one beside the host: the
// tool names a folder of the virtual DLLs, each marked as a Wine builtin,
// first in WINEDLLPATH, and appends to WINEDLLOVERRIDES an entry that gives
// the modules the load order "builtin only". Nothing is written into the
// host's folder or the Wine prefix. On the real board it takes both out
// again, so that a host there never loads the virtual DLL.

inline constexpr const char* overridesVariable = "WINEDLLOVERRIDES";
inline constexpr const char* dllPathVariable = "WINEDLLPATH";

// The width of a Windows program.
enum class Width { win32, win64 };
inline constexpr Width bothWidths[] = {Width::win32, Width::win64};
// The virtual DLL for a width below the folder that WINEDLLPATH names
// (i386-windows/darozo32.dll), and the module's name, as the host imports it
// without ".dll".
std::filesystem::path dllBelowFolder(Width width);
std::string moduleName(Width width);

// The entry the tool appends: both modules by name, and by "*name", which
// Wine looks up before the bare name for a DLL found in a folder (the host's
// own), so that neither a prefix's registry nor an earlier entry of the
// caller's decides for them.
std::string toolOverrides();

// What Wine does with a module.
enum class LoadOrder { disabled, native, builtin, nativeThenBuiltin, builtinThenNative };

// One module name of a WINEDLLOVERRIDES entry, as Wine reads the variable:
// entries apart by ';', each "names=order", the names apart by ',', blanks or
// tabs, a last ".dll" dropped; of the order only the first letter of each
// word counts, 'n' or 'b' (any case), up to two; without '=' an entry is
// nothing.
struct Override {
    std::string name;  // as written, without ".dll"
    LoadOrder order;
    std::string entry; // the whole entry, for messages
};
std::vector<Override> parseOverrides(std::string_view value);

// The caller's WINEDLLOVERRIDES (if set) with the tool's entry appended.
// Wine takes the last entry for a name, and looks a DLL in a folder up by
// its full path before "*name" and the name: an entry of the caller's that
// names a module with a folder and does not give it "builtin only" would
// still decide, and `refusal` says so, naming it.
struct BoardOverrides {
    std::string value;
    std::optional<std::string> refusal;
};
BoardOverrides withVirtualBoard(std::optional<std::string_view> callers);
// The same for another folder of the tool's builtins: `whatIsLost` ends the
// refusal ("the host would not get ...").
BoardOverrides withBuiltins(std::optional<std::string_view> callers, const std::string& whatIsLost);

// The caller's WINEDLLOVERRIDES without the names of the board's modules
// that an entry gives "builtin only", as the tool's does; nothing if nothing
// is left.
std::optional<std::string> withoutVirtualBoard(std::string_view callers);

// WINEDLLPATH with `folder` first; refused (Exit::noAccess) if the folder's
// path holds a colon, which separates the variable's folders.
std::string withFolderFirst(const std::filesystem::path& folder, std::optional<std::string_view> callers);

// WINEDLLPATH without the folders for which `isBoardFolder` holds; nothing if
// nothing is left.
std::optional<std::string> withoutFolders(std::string_view callers,
                                          const std::function<bool(const std::filesystem::path&)>& isBoardFolder);

// A Windows program's width from the start of its file (at least the first
// 4 KiB, or the whole file if shorter); nothing if the bytes are not a
// Windows program of either width.
std::optional<Width> programWidth(std::span<const unsigned char> start);
// How much of a file programWidth needs.
inline constexpr std::size_t programHeaderBytes = 4096;

// `wine` and `wine64`, by the last part of the path.
bool isWineLauncher(std::string_view program);

// What to tell a user whose host ended with `status` on the virtual board,
// if Wine gives it when the virtual board's DLL was not the one loaded: 53,
// the low byte of STATUS_DLL_NOT_FOUND, and 150, of
// STATUS_PRIVILEGED_INSTRUCTION. `underWine`: the command was Wine's, not a
// program that may have started it. `folder` is the tool's folder of Wine
// builtins.
std::optional<std::string> explainStatus(int status, bool underWine, const std::filesystem::path& folder);

// The whole route on this platform, for `darozo run`.

// What the virtual route found out about the host before it starts.
struct VirtualHost {
    std::vector<std::string> command; // what to run: `wine PROGRAM ...` for a Windows program
    bool underWine = false;           // the command starts Wine itself
    std::optional<std::filesystem::path> folder; // the tool's folder of Wine builtins, if it has one
};

// Before the host starts on the virtual board: sets WINEDLLPATH and
// WINEDLLOVERRIDES if the tool's folder of Wine builtins is there, whatever
// the program, which may start Wine in turn; and for a command that runs Wine (PROGRAM `wine`, or a Windows program, which it
// starts with the `wine` of PATH) checks that the folder holds the DLL for
// the program's width (both, if the width cannot be told), refusing with
// Exit::noAccess what would not run on the virtual board.
VirtualHost prepareVirtualHost(const std::vector<std::string>& command);

// Before a host starts on the real board: WINEDLLPATH without any folder of
// the virtual DLLs, WINEDLLOVERRIDES without the tool's entries.
void prepareRealHost();

// Before a host starts on the real board with --trace: as prepareRealHost,
// then as prepareVirtualHost with the tool's folder of the real board's
// traced DLLs (lib/darozo32/wine-traced), so that Wine loads the traced DLL in
// place of the hardware one beside the host; the same refusals.
void prepareTracedRealHost(const std::vector<std::string>& command);

// The tool's folder of Wine builtins, if it has one.
std::optional<std::filesystem::path> builtinsFolder();

} // namespace darozo::tool::wine
