/*
 * Prepares the environment, and for Wine the command, so that a Windows host loads the board's DLL
 * from a folder of builtins, or so that a plain run on the real board no longer finds those
 * builtins. The load order overrides and the DLL path, two environment variables, are the state
 * that the routes share and rewrite. prepareHostOnBuiltins finds out whether the host runs under
 * Wine and in which width, then checks the folder, the DLLs, the overrides and the running
 * session, and only then sets the variables. The traced route clears both with prepareRealHost
 * before it takes that same path.
 */
#include "launcher/wine_route.hpp"
#include "base/system.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <thread>

#include "launcher/host_platform.hpp"
#include "launcher/host_program.hpp"
#include "base/tool_error.hpp"
#include "user_text.hpp"

namespace darozo::tool::wine {

namespace {

// The DLL is a path below a folder of builtins, not a full one; the description is for messages.
struct WidthFiles {
    Width width;
    const char* dll;
    const char* description;
};
// filesFor picks by position, so the 32-bit entry must stay first and the 64-bit one second.
constexpr WidthFiles widths[] = {
    {Width::win32, DAROZO_WINE_DLL_32, "32-bit"},
    {Width::win64, DAROZO_WINE_DLL_64, "64-bit"},
};

const WidthFiles& filesFor(Width width)
{
    return width == Width::win32 ? widths[0] : widths[1];
}

// What Wine takes apart names and the words of an order with.
constexpr std::string_view separators = ", \t";

// Changes A to Z alone, whatever the locale, so that names compare the same under every setting of
// the user.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

std::string lowered(std::string_view text)
{
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(), lower);
    return result;
}

// Empty parts are kept: "a;;b" gives "a", "" and "b", and an empty text gives one empty part. The
// parts are views into the text and last no longer than it does.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// The words of `text` apart by Wine's separators.
std::vector<std::string_view> words(std::string_view text)
{
    std::vector<std::string_view> found;
    for (std::size_t start = text.find_first_not_of(separators); start != std::string_view::npos;) {
        // The last word has no separator after it; min turns the npos found there into the end of
        // the text, where the next search then finds nothing and ends the loop.
        const std::size_t end = std::min(text.find_first_of(separators, start), text.size());
        found.push_back(text.substr(start, end - start));
        start = text.find_first_not_of(separators, end);
    }
    return found;
}

// Only the first letter of a word counts, in either case, and the second different letter settles
// the order. "n,b" gives nativeThenBuiltin, "b,b" stays builtin, and a text with neither letter,
// the empty one included, stays disabled. words() yields no empty word, so word[0] exists.
LoadOrder parseOrder(std::string_view text)
{
    LoadOrder order = LoadOrder::disabled;
    for (const auto word : words(text)) {
        if (word[0] == 'n' || word[0] == 'N') {
            if (order == LoadOrder::disabled)
                order = LoadOrder::native;
            else if (order == LoadOrder::builtin)
                return LoadOrder::builtinThenNative;
        } else if (word[0] == 'b' || word[0] == 'B') {
            if (order == LoadOrder::disabled)
                order = LoadOrder::builtin;
            else if (order == LoadOrder::native)
                return LoadOrder::nativeThenBuiltin;
        }
    }
    return order;
}

// A last ".dll" goes, as Wine drops it.
std::string_view withoutDllSuffix(std::string_view name)
{
    const std::size_t dot = name.rfind('.');
    // Only one suffix goes, in any case of letters: "a.dll.DLL" becomes "a.dll", while "a.b" stays
    // whole.
    if (dot != std::string_view::npos && sameName(name.substr(dot), ".dll"))
        return name.substr(0, dot);
    return name;
}

// The file name of a name with a folder, as Wine takes it: past a drive
// letter, the last backslash and the last slash.
std::string_view baseName(std::string_view name)
{
    // The three cuts work on what the one before left: "c:/a\b/x" becomes "/a\b/x", then "b/x",
    // then "x".
    if (name.size() >= 2 && name[1] == ':')
        name.remove_prefix(2);
    if (const auto slash = name.rfind('\\'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos)
        name.remove_prefix(slash + 1);
    return name;
}

// How an override names one of the board's modules.
enum class Naming { bare, anyFolder, withFolder };
// The module is spelt as moduleName gives it, not as the caller wrote it.
struct ModuleName {
    std::string module;
    Naming naming;
};

// Expects a name without its ".dll", since the modules it is compared with have none. A name that
// fits neither width in one of the three forms gives nothing.
std::optional<ModuleName> moduleNamed(std::string_view name)
{
    for (const Width width : bothWidths) {
        const std::string module = moduleName(width);
        if (sameName(name, module))
            return ModuleName{module, Naming::bare};
        if (name.size() > 1 && name[0] == '*' && sameName(name.substr(1), module))
            return ModuleName{module, Naming::anyFolder};
        // A base name shorter than the name shows that a drive letter or a folder stood before it.
        if (baseName(name).size() < name.size() && sameName(baseName(name), module))
            return ModuleName{module, Naming::withFolder};
    }
    return std::nullopt;
}

const char* describe(LoadOrder order)
{
    switch (order) {
    case LoadOrder::disabled:
        return "disabled";
    case LoadOrder::native:
        return "native";
    case LoadOrder::builtin:
        return "builtin";
    case LoadOrder::nativeThenBuiltin:
        return "native, then builtin";
    case LoadOrder::builtinThenNative:
        return "builtin, then native";
    }
    return "unknown";
}

// Keeps an unset variable apart from an empty one. The value is copied, so it stays good when the
// same variable is set or cleared afterwards.
std::optional<std::string> environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// A folder of the tool's Wine builtins, where it is installed, which the
// build tree has below its top too: the virtual board's, and the real
// board's traced DLLs (--trace).
struct Builtins {
    const char* installed; // from the tool's folder
    const char* whose;     // for messages: "the virtual board's"
};
constexpr Builtins virtualBuiltins{DAROZO_WINE_BUILTINS_INSTALLED, "the virtual board's"};
constexpr Builtins tracedBuiltins{DAROZO_WINE_TRACED_BUILTINS_INSTALLED, "the real board's traced"};

std::filesystem::path builtinsPlace(const Builtins& builtins = virtualBuiltins)
{
    // Any ".." is folded as text, without a look at the disk, so a message can name the place even
    // when no folder is there.
    return (ownExecutable().parent_path() / builtins.installed).lexically_normal();
}

std::optional<std::filesystem::path> existingFolder(const std::filesystem::path& place)
{
    std::error_code error;
    // With the error code, a place that cannot be examined counts as no folder instead of
    // throwing.
    if (!std::filesystem::is_directory(place, error))
        return std::nullopt;
    return std::filesystem::weakly_canonical(place, error);
}

bool isFile(const std::filesystem::path& path)
{
    // A path that cannot be examined counts as no file instead of throwing.
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// The width of the Windows program in `path`, if it is one.
std::optional<Width> widthOfFile(const std::filesystem::path& path)
{
    const auto start = regularFileStart(path, programHeaderBytes);
    return start ? programWidth(*start) : std::nullopt;
}

// Where PROGRAM is if it may be a Windows program: a file by its path,
// which Wine reads whether or not it may be run, or what exec would find on
// PATH.
std::optional<std::filesystem::path> windowsProgram(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return isFile(program) ? std::optional<std::filesystem::path>(program) : std::nullopt;
    return findProgram(program);
}

// No value removes the variable altogether, rather than leaving it set and empty.
void setOrClear(const char* name, const std::optional<std::string>& value)
{
    if (value)
        setEnvironment(name, *value);
    else
        unsetEnvironment(name);
}

const std::string noWine = "there is no wine in PATH (Debian's package: wine)";

// The prefix the host's Wine will use.
std::optional<std::filesystem::path> winePrefix()
{
    // An empty WINEPREFIX counts as unset, so HOME decides.
    if (const auto prefix = environment("WINEPREFIX"); prefix && !prefix->empty())
        return std::filesystem::path(*prefix);
    if (const auto home = environment("HOME"); home && !home->empty())
        return std::filesystem::path(*home) / ".wine";
    return std::nullopt;
}

// A session that this run did not start serves every Wine program of the
// prefix: its wineserver, and the services it starts (services.exe runs
// what `sc start` asks for) outside the host's restrictions, with whatever
// rights its own start gave it. The host joins none, save one as
// restricted as itself (another virtual run's). A session that is ending
// (a wineserver stays 3 seconds after its last program) is waited for.
void refuseSessionsNotOurs()
{
    const auto prefix = winePrefix();
    if (!prefix)
        return;
    // Longer than the 3 seconds that a wineserver stays, so a session that is merely ending does
    // not refuse the run.
    constexpr auto patience = std::chrono::seconds(5);
    // The steady clock keeps the wait at its length even if the system's time is changed
    // meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const auto session = runningWineSession(*prefix);
        // Asked anew on each turn: the wait ends as soon as the session is gone, or when the one
        // found is restricted.
        if (!session || session->restricted)
            return;
        if (std::chrono::steady_clock::now() >= deadline) {
            const std::string shown = common::quoted(prefix->string());
            throw noAccess("run: a Wine session runs in the prefix " + shown + " (wineserver" +
                           (session->serverProcess > 0 ? " process " + std::to_string(session->serverProcess) : "") +
                           "), and this run did not start it: a host on the virtual board would be served by its "
                           "processes, which are outside the host's restrictions; end the session (WINEPREFIX=" +
                           shown + " wineserver -k) or give the host another prefix (WINEPREFIX)");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace

std::filesystem::path dllBelowFolder(Width width)
{
    return filesFor(width).dll;
}

// The file name without folder and extension, as overrides name a module: a DLL at "x/y.dll" gives
// "y".
std::string moduleName(Width width)
{
    return dllBelowFolder(width).stem().string();
}

// One entry covers both widths, bare and with the "*" for any folder. For modules p and q, in that
// order, it is "p,q,*p,*q=b".
std::string toolOverrides()
{
    std::string names;
    for (const char* form : {"", "*"}) {
        for (const Width width : bothWidths) {
            // Piece by piece: GCC 12 at -O3 takes "," + std::string for an
            // overlapping copy (-Wrestrict).
            if (!names.empty())
                names += ',';
            names += form;
            names += moduleName(width);
        }
    }
    return names + "=b";
}

// Gives one Override for each name: "x,y.dll=n" yields x and y, both native, and each carries the
// whole entry for messages. Duplicates stay, in their order, because withBuiltins needs to know
// which came last.
std::vector<Override> parseOverrides(std::string_view value)
{
    std::vector<Override> overrides;
    for (const auto entry : split(value, ';')) {
        const std::size_t equals = entry.find('=');
        // An entry without "=" gives no order and yields no Override.
        if (equals == std::string_view::npos)
            continue;
        const LoadOrder order = parseOrder(entry.substr(equals + 1));
        for (const auto name : words(entry.substr(0, equals)))
            overrides.push_back({std::string(withoutDllSuffix(name)), order, std::string(entry)});
    }
    return overrides;
}

BoardOverrides withVirtualBoard(std::optional<std::string_view> callers)
{
    // This text ends the refusal's sentence after "the host would not get".
    return withBuiltins(callers, "the virtual board's DLL; leave the entry out for the virtual board");
}

// The tool's entry goes after the caller's, so for the same name the tool's is the one kept. Only
// a caller's name with a folder can still come before it. That case is returned as a refusal, not
// thrown, because prepareHostOnBuiltins lets it pass for a host that is not under Wine.
BoardOverrides withBuiltins(std::optional<std::string_view> callers, const std::string& whatIsLost)
{
    const std::string tool = toolOverrides();
    if (!callers || callers->empty())
        return {tool, std::nullopt};
    // The last entry for a name is the one Wine keeps; a name with a folder
    // is looked up before both of the tool's.
    std::map<std::string, const Override*> last;
    // The map points into this vector, so it must stay alive and unchanged until the loop below is
    // done.
    const auto overrides = parseOverrides(*callers);
    for (const auto& entry : overrides)
        last[lowered(entry.name)] = &entry;
    std::optional<std::string> refusal;
    for (const auto& entry : overrides) {
        const auto named = moduleNamed(entry.name);
        // What counts is the last entry for the name, not the one at hand: for a board module m,
        // "c:\m=n;c:\m=b" ends as builtin and refuses nothing. The map was filled from the same
        // list, so the lookup finds an entry.
        const Override& kept = *last[lowered(entry.name)];
        if (refusal || !named || named->naming != Naming::withFolder || kept.order == LoadOrder::builtin)
            continue;
        refusal = "run: " + std::string(overridesVariable) + " has the entry " + common::quoted(kept.entry) +
                  ", which names " + named->module + " with a folder: Wine looks that up before darozo's " +
                  common::quoted(tool) + ", and with its load order (" + describe(kept.order) +
                  ") the host would not get " + whatIsLost;
    }
    // The caller's text is not empty here, so back() has a character to read. A ";" already at its
    // end is used as it is, and no empty entry arises.
    const bool separated = callers->back() == ';';
    return {std::string(*callers) + (separated ? "" : ";") + tool, refusal};
}

// Takes the board's modules out of entries whose order is builtin alone, and leaves other entries
// as typed. For a board module m, "m,x=b;y=n" becomes "x=b;y=n". If no entry remains it returns
// nothing, and setOrClear then removes the variable.
std::optional<std::string> withoutVirtualBoard(std::string_view callers)
{
    std::vector<std::string> kept;
    for (const auto entry : split(callers, ';')) {
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos || parseOrder(entry.substr(equals + 1)) != LoadOrder::builtin) {
            if (!entry.empty())
                kept.emplace_back(entry);
            continue;
        }
        std::string names;
        bool dropped = false;
        for (const auto name : words(entry.substr(0, equals))) {
            // Any form of the name counts here: bare, with "*" or with a folder.
            if (moduleNamed(withoutDllSuffix(name)))
                dropped = true;
            else {
                if (!names.empty())
                    names += ',';
                names += name;
            }
        }
        // An entry with no board module keeps its exact text. One that lost a name is built again
        // from the names left, and one with no name left goes altogether.
        if (!dropped)
            kept.emplace_back(entry);
        else if (!names.empty())
            kept.push_back(names + "=" + std::string(entry.substr(equals + 1)));
    }
    if (kept.empty())
        return std::nullopt;
    std::string value;
    for (const auto& entry : kept)
        value += (value.empty() ? "" : ";") + entry;
    return value;
}

std::string withFolderFirst(const std::filesystem::path& folder, std::optional<std::string_view> callers)
{
    const std::string shown = folder.string();
    // The colon separates the folders in this variable, so a path that holds one would be read as
    // two.
    if (shown.find(':') != std::string::npos)
        throw noAccess("run: the path " + common::quoted(shown) + " holds a colon, which " + dllPathVariable +
                       " cannot carry");
    if (!callers || callers->empty())
        return shown;
    return shown + ":" + std::string(*callers);
}

std::optional<std::string> withoutFolders(std::string_view callers,
                                          const std::function<bool(const std::filesystem::path&)>& isBoardFolder)
{
    // No value means that no folder was kept yet. An empty string could not say that, since an
    // empty part is kept too: when "a" is dropped from "a::b", the result is ":b".
    std::optional<std::string> value;
    for (const auto folder : split(callers, ':')) {
        if (!folder.empty() && isBoardFolder(std::filesystem::path(folder)))
            continue;
        value = value ? *value + ":" + std::string(folder) : std::string(folder);
    }
    return value;
}

std::optional<Width> programWidth(std::span<const unsigned char> start)
{
    // The DOS header's "MZ", and at e_lfanew the "PE\0\0" signature and the
    // file header's machine.
    constexpr std::size_t newHeaderAt = 0x3C;
    // The offset takes four bytes at 0x3C, so at least 64 bytes must be there before it is read.
    if (start.size() < newHeaderAt + 4 || start[0] != 'M' || start[1] != 'Z')
        return std::nullopt;
    const auto header = static_cast<std::size_t>(littleEndian(start, newHeaderAt, 4));
    // The offset comes from the file and may be anything. Subtracting it from the size, once it is
    // known to be no larger, cannot wrap around as an addition could. The 6 bytes are 4 of
    // signature and 2 of machine.
    if (header > start.size() || start.size() - header < 6)
        return std::nullopt;
    // "P" is 0x50 and "E" is 0x45; read with the lowest byte first, followed by two zeros, they
    // make this number.
    if (littleEndian(start, header, 4) != 0x00004550)
        return std::nullopt;
    switch (littleEndian(start, header + 4, 2)) {
    case 0x014C:
        return Width::win32;
    case 0x8664:
        return Width::win64;
    // A Windows program for another machine gives nothing, just as a file that is no Windows
    // program does.
    default:
        return std::nullopt;
    }
}

bool isWineLauncher(std::string_view program)
{
    // Only the file name counts, and exactly: "/opt/x/wine" is taken, "wine-9" is not.
    const auto name = std::filesystem::path(program).filename().string();
    return name == "wine" || name == "wine64";
}

// The exit status holds just the low byte of the Windows code: 0xC0000096 arrives as 0x96, which
// is 150, and 0xC0000135 as 0x35, which is 53. A host outside Wine may return the same numbers for
// reasons of its own, so the wording then has an "if". Other statuses give nothing.
std::optional<std::string> explainStatus(int status, bool underWine, const std::filesystem::path& folder)
{
    const std::string ended = "run: the host ended with status " + std::to_string(status) +
                              (underWine ? ", which Wine gives for " : "; if Wine ran it, that is ");
    if (status == 150)
        return ended + "STATUS_PRIVILEGED_INSTRUCTION: it executed a port instruction, which the virtual board's "
                       "DLL never does, so it ran on another darozo32.dll or darozo64.dll (such as the hardware one "
                       "beside it, by a " + overridesVariable + " entry set after darozo's) or does port I/O of its "
                       "own; nothing reached a port";
    if (status == 53)
        return ended + "STATUS_DLL_NOT_FOUND: a DLL the host needs was not loaded; if it is darozo32.dll or "
                       "darozo64.dll, Wine did not take the virtual board's from " + folder.string() + " (a " +
                       overridesVariable + " entry set after darozo's?); WINEDEBUG=+loaddll shows which";
    return std::nullopt;
}

std::optional<std::filesystem::path> builtinsFolder()
{
    return existingFolder(builtinsPlace());
}

namespace {

// The route of prepareVirtualHost, for either folder of builtins.
VirtualHost prepareHostOnBuiltins(const std::vector<std::string>& command, const Builtins& builtins,
                                  const std::string& whatIsLost)
{
    VirtualHost host{command, false, existingFolder(builtinsPlace(builtins))};
    // Both widths are required until a program's header names one, since a program known to Wine
    // by a bare name may be of either.
    std::vector<Width> needed{Width::win32, Width::win64};
    if (isWineLauncher(command[0])) {
        host.underWine = true;
        // By its path, exec says what is wrong with it.
        if (command[0].find('/') == std::string::npos && !findProgram(command[0]))
            throw noAccess("run: PROGRAM " + common::quoted(command[0]) + " is Wine, and " + noWine);
        if (command.size() > 1) {
            // Wine's own status would blame a DLL: a program named by its
            // path is checked as a PROGRAM is. A bare name may be Wine's own
            // (notepad) or on the Windows PATH.
            if (command[1].find('/') != std::string::npos && !command[1].starts_with('-')) {
                if (auto refusal = unreadableProgram(command[1]))
                    throw std::move(*refusal);
            }
            // An option or a name that is no readable Windows program here leaves both widths
            // required.
            if (const auto width = widthOfFile(command[1]))
                needed = {*width};
        }
    } else if (const auto program = windowsProgram(command[0])) {
        // A program found without a Windows header is a native one: its command stays as given and
        // underWine stays false.
        if (const auto width = widthOfFile(*program)) {
            host.underWine = true;
            needed = {*width};
            const auto wine = findProgram("wine");
            if (!wine)
                throw noAccess("run: PROGRAM " + common::quoted(command[0]) + " is a " +
                               filesFor(*width).description + " Windows program, which runs under Wine, and " +
                               noWine);
            // Wine and the program go in by the paths found, and the arguments follow unchanged:
            // "app.exe -q" becomes wine's path, the path of app.exe and "-q".
            host.command = {wine->string(), program->string()};
            host.command.insert(host.command.end(), std::next(command.begin()), command.end());
        }
    }

    // These checks come before either variable is set, so a refusal leaves both as this function
    // found them.
    if (host.underWine) {
        const auto package = std::string(" (install the package ") + DAROZO_WINE_SUPPORT_PACKAGE + ")";
        if (!host.folder)
            throw noAccess("run: a Windows host needs " + std::string(builtins.whose) +
                           " DLLs for Wine, and there is no folder " + builtinsPlace(builtins).string() + package);
        for (const Width width : needed) {
            const auto dll = *host.folder / dllBelowFolder(width);
            if (!isFile(dll))
                throw noAccess("run: " + std::string(filesFor(width).description) + " Windows hosts need " +
                               builtins.whose + " " + dll.string() + ", which is missing" + package);
        }
    }
    // Only a host that is not under Wine gets here without a folder; it runs with the environment
    // untouched.
    if (!host.folder)
        return host;
    // A program that is not Wine may never start it; if it does, its status
    // says what happened.
    const auto overrides = withBuiltins(environment(overridesVariable), whatIsLost);
    // A host that is not under Wine goes on despite a refusal, and the variables are still set for
    // it.
    if (overrides.refusal && host.underWine)
        throw noAccess(*overrides.refusal);
    // Comes after the checks that answer at once, because it may wait for seconds.
    if (host.underWine)
        refuseSessionsNotOurs();
    // withFolderFirst may throw over a colon in the path, so it is called before the overrides are
    // set and neither variable is left half prepared.
    setEnvironment(dllPathVariable, withFolderFirst(*host.folder, environment(dllPathVariable)));
    setEnvironment(overridesVariable, overrides.value);
    return host;
}

} // namespace

VirtualHost prepareVirtualHost(const std::vector<std::string>& command)
{
    return prepareHostOnBuiltins(command, virtualBuiltins,
                                 "the virtual board's DLL; leave the entry out for the virtual board");
}

// Both kinds of builtins have their DLLs at the same place below their folder, so this one test
// finds the virtual board's and the traced ones. Either width is enough to drop a folder. A
// variable that is not set stays so.
void prepareRealHost()
{
    if (const auto folders = environment(dllPathVariable)) {
        setOrClear(dllPathVariable, withoutFolders(*folders, [](const std::filesystem::path& folder) {
                       return std::any_of(std::begin(bothWidths), std::end(bothWidths), [&](Width width) {
                           return isFile(folder / dllBelowFolder(width));
                       });
                   }));
    }
    if (const auto overrides = environment(overridesVariable))
        setOrClear(overridesVariable, withoutVirtualBoard(*overrides));
}

void prepareTracedRealHost(const std::vector<std::string>& command)
{
    // Must come first: afterwards it would take out the very folder and entries that
    // prepareHostOnBuiltins sets.
    prepareRealHost();
    // Only the checks and the environment matter here. The command that comes back is not used, so
    // the caller goes on with its own.
    prepareHostOnBuiltins(command, tracedBuiltins,
                          "the traced DLL, and no trace; leave the entry out for --trace");
}

} // namespace darozo::tool::wine
