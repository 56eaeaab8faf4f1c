// darozo: the library's functions from a shell, on a real board or on the
// virtual one.
#include <CLI/CLI.hpp>

#include <darozo32.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/arguments.hpp"
#include "base/system.hpp"
#include "cli/board_operations.hpp"
#include "launcher/board_policy.hpp"
#include "base/board_region.hpp"
#include "board_state_file.hpp"
#include "environment_variables.hpp"
#include "base/files.hpp"
#include "launcher/hardware_access.hpp"
#include "launcher/host_platform.hpp"
#include "cli/library.hpp"
#include "launcher/privileges.hpp"
#include "launcher/real_board_run.hpp"
#include "base/tool_error.hpp"
#include "launcher/virtual_run.hpp"
#include "cli/virtual_session.hpp"
#include "trace/trace_command.hpp"
#include "launcher/wine_route.hpp"
#include "user_text.hpp"
#include "cli/word_file.hpp"

namespace darozo::tool {
namespace {

struct Global {
    bool virtualBoard = false;
    bool traced = false; // --trace
    std::string statePath;
    std::string command; // as messages name it
    std::optional<std::filesystem::path> trace; // --trace, by its absolute path
    std::string traceGiven;                     // and as it was given

    std::filesystem::path state() const
    {
        return statePath.empty() ? virt::defaultStatePath() : std::filesystem::path(statePath);
    }
};

// --trace on real ports: the traced library in place of the linked one,
// loaded once the right to ports is given up; it opens the trace at its first
// call, as the caller.
const Library& tracedLibrary(const Global& global, std::optional<std::uint16_t> base)
{
    static const Library loaded = [&] {
        // Now that this process holds no privilege: the file as the library
        // will open it, and what the library then fails to record.
        openTraceFile(*global.trace, global.traceGiven);
        hearOwnLosses(global.command);
        if (base)
            setEnvironment(common::environment::handoff::tracedBoardBase, hex(*base, 4));
        else
            unsetEnvironment(common::environment::handoff::tracedBoardBase);
        return loadTracedLibrary(tracedLibraryPath());
    }();
    return loaded;
}

// Runs `command` on the library whose ports answer: on the virtual board the
// virtual-board library, which executes no port instruction at all; else
// the real library, with the right to exactly `ports` obtained first, if
// the caller may have them.
template <typename Command>
void onBoard(const Global& global, std::optional<std::uint16_t> base, PortRange ports, Command&& command)
{
    if (global.virtualBoard) {
        command(openVirtualBoard(base, global.state(), global.command));
        return;
    }
    authorisePorts(currentCaller(), {{ports, base}}, "");
    const HardwareAccess access(ports);
    command(global.traced ? tracedLibrary(global, base) : linkedLibrary());
    access.check();
}

// The ports' own commands leave the virtual board where the environment
// puts it.
template <typename Command>
void onRawPorts(const Global& global, PortRange ports, Command&& command)
{
    onBoard(global, std::nullopt, ports, std::forward<Command>(command));
}

const Library& portFreeLibrary(const Global& global)
{
    return global.virtualBoard ? openVirtualBoard(std::nullopt, global.state(), global.command) : linkedLibrary();
}

void printVersion(const Library& library)
{
    std::cout << "darozo " << DAROZO_TOOL_VERSION << "\n"
              << "interface version " << library.ioVersion() << " (library), " << DAROZO32_INTERFACE_VERSION
              << " (header)\n";
}

void printClock(const Library& library)
{
    const auto QueryFrequency = library.queryFrequency;
    const auto QueryCounter = library.queryCounter;
    const auto slice = [](std::int32_t value) { return static_cast<std::uint64_t>(static_cast<std::uint32_t>(value)); };
    const std::uint64_t frequency = slice(QueryFrequency(4)) << 32 | slice(QueryFrequency(0));
    // The halves come from separate samples: read the high half on both
    // sides of the low one, and again if the low half carried in between.
    std::uint32_t high = static_cast<std::uint32_t>(QueryCounter(4));
    std::uint64_t low = slice(QueryCounter(0));
    if (const auto again = static_cast<std::uint32_t>(QueryCounter(4)); again != high) {
        high = again;
        low = slice(QueryCounter(0));
    }
    const std::uint64_t counter = std::uint64_t{high} << 32 | low;
    std::cout << "frequency: " << frequency << " Hz\n";
    std::cout << "counter:   " << counter << " ticks";
    if (frequency != 0) {
        const auto seconds = static_cast<long double>(counter) / static_cast<long double>(frequency);
        char text[64];
        std::snprintf(text, sizeof text, "%.6Lf", seconds);
        std::cout << " (" << text << " s)";
    }
    std::cout << "\n";
}

struct DumpOptions {
    std::string base, address, count, format = "24", output;
    bool raw = false;
};

void dump(const Global& global, const DumpOptions& options)
{
    const std::uint16_t base = parseBase(options.base);
    const std::uint16_t address = parseWordAddress(options.address);
    const std::uint16_t count = parseCount(options.count);
    const WordFormat format = parseFormat(options.format);
    checkRegion(address, count, "--count " + options.count);

    std::optional<OutputFile> output;
    if (!options.output.empty())
        output.emplace(options.output, "--output");
    std::vector<std::uint32_t> words;
    onBoard(global, base, boardPorts(base, BoardUse::transfer),
            [&](const Library& library) { words = readWords(library, base, address, count, format); });

    const std::string content = options.raw ? rawWords(words, format) : dumpText(address, words, format);
    if (output) {
        output->write(content);
        return;
    }
    if (options.raw)
        useBinaryMode(stdout);
    std::cout << content << std::flush;
}

struct LoadOptions {
    std::string base, address, format = "24", file;
    bool raw = false, verify = false;
};

Exit load(const Global& global, const LoadOptions& options)
{
    const std::uint16_t base = parseBase(options.base);
    const std::uint16_t address = parseWordAddress(options.address);
    const WordFormat format = parseFormat(options.format);
    const auto words = readWordFile(options.file, address, format, options.raw);

    std::vector<std::uint32_t> readBack;
    onBoard(global, base, boardPorts(base, BoardUse::transfer), [&](const Library& library) {
        std::optional<StateWriteOut> writeOut;
        if (global.virtualBoard)
            writeOut.emplace(global.state());
        writeWords(library, base, address, words, format);
        if (options.verify)
            readBack = readWords(library, base, address, static_cast<std::uint16_t>(words.size()), format);
        if (writeOut) {
            // A reset writes the virtual board's changes out; that they
            // reached the state file is what makes the load done.
            resetBoard(library, base);
            writeOut->check(address, words);
        }
    });

    const unsigned bits = static_cast<unsigned>(format);
    std::cout << "wrote " << words.size() << " " << bits << "-bit words at word address " << hex(address, 4) << " to "
              << hex(address + words.size() - 1, 4) << "\n";
    if (!options.verify)
        return Exit::success;
    const auto mismatches = compareWords(address, words, readBack);
    if (mismatches.empty()) {
        std::cout << "verified: all " << words.size() << " words read back as written\n";
        return Exit::success;
    }
    for (const auto& mismatch : mismatches)
        std::cerr << "darozo: verify: " << describe(mismatch, format) << "\n";
    std::cerr << "darozo: verify failed: " << mismatches.size() << " of " << words.size() << " words differ\n";
    return Exit::verifyMismatch;
}

void reset(const Global& global, const std::string& baseText)
{
    const std::uint16_t base = parseBase(baseText);
    onBoard(global, base, boardPorts(base, BoardUse::reset), [&](const Library& library) { resetBoard(library, base); });
    std::cout << "reset the board at base port " << hex(base, 4) << "\n";
}

struct RealRunOptions {
    std::vector<std::string> ports;
    std::string user;
};

int run(const Global& global, const std::string& baseText, const std::vector<std::string>& command,
        const RealRunOptions& real)
{
    if (!global.virtualBoard) {
        RealBoardRun options{parseBase(baseText), {}, real.user, command, global.traced};
        for (const auto& range : real.ports)
            options.extraPorts.push_back(parsePortRange(range));
        const HostEnd end = runOnRealBoard(options);
        if (end.signal != 0)
            endBySignal(end.signal);
        return end.exitStatus;
    }
    if (!real.ports.empty())
        throw badInput("run: --ports is for a real board; the virtual board needs no rights");
    if (!real.user.empty())
        becomeVirtualHostUser(real.user);
    // A damaged state is refused here rather than inside the host.
    placeVirtualBoard(parseBase(baseText), global.state());
    const auto host = wine::prepareVirtualHost(command);
    const std::uint64_t traceFrom = global.trace ? traceFileEnd(*global.trace) : 0;
    HostEnd end = runOnVirtualBoard(virtualLibraryPath(), host.command);
    if (global.trace)
        addTracesCut(end, tracesCutSince(*global.trace, traceFrom));
    std::cout.flush();
    for (const auto& message : lossMessages(end))
        std::cerr << "darozo: " << message << "\n";
    if (end.signal != 0)
        endBySignal(end.signal);
    if (host.folder) {
        if (const auto why = wine::explainStatus(end.exitStatus, host.underWine, *host.folder)) {
            std::cerr << "darozo: " << *why << "\n";
            if (host.underWine)
                return static_cast<int>(Exit::noAccess);
        }
    }
    return statusAfterHost(end);
}

// Without -- before it, the host's own options would be taken for the
// tool's (its --help too): PROGRAM must be all that follows the first --.
void checkHostAfterSeparator(int argc, char** argv, const std::vector<std::string>& program)
{
    if (program.empty())
        return;
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto separator = std::find(arguments.begin(), arguments.end(), "--");
    if (separator != arguments.end() && std::equal(std::next(separator), arguments.end(), program.begin(), program.end()))
        return;
    throw badInput("run: PROGRAM " + common::quoted(program.front()) +
                   " comes without -- before it; put -- before the program and its arguments (darozo run --base B "
                   "-- PROGRAM [ARGS...]), else their options are taken for darozo's");
}

// The first of what the command line left over that looks like an option
// (a word with a leading dash that is not a number, nor the -- before a
// host), without its =VALUE.
std::optional<std::string> firstUnknownOption(const std::vector<std::string>& leftover)
{
    for (const auto& word : leftover) {
        if (word.size() > 1 && word[0] == '-' && word != "--" && !parseNumber(std::string_view(word).substr(1)))
            return word.substr(0, word.find('='));
    }
    return std::nullopt;
}

int runTool(int argc, char** argv)
{
    // First of all, before the command line is read and before any file is
    // opened: a caller who lent the tool privileges not their own gets
    // their own identity back now, the right to ask for ports kept until
    // the command shows whether it needs real ports.
    becomeCaller(true);

    // Named, so that the usage line does not show the binary's full path.
    CLI::App app{"darozo: I/O ports and the add-in board's memory through the darozo32 library.\n"
                 "Numbers are decimal or 0x hex. Board word addresses run from 0 to 0x3FFF.",
                 "darozo"};
    app.require_subcommand(1);
    app.fallthrough();
    Global global;
    auto* virtualFlag = app.add_flag("--virtual", global.virtualBoard,
                                     "use the virtual board (the virtual-board library) instead of real ports; "
                                     "no rights needed");
    app.add_option("--virtual-state", global.statePath,
                   "the file that keeps the virtual board's memory (default: DAROZO32_VIRTUAL_STATE, else under "
                   "the user's state directory)")
        ->type_name("FILE")
        ->needs(virtualFlag);

    auto* versionCommand =
        app.add_subcommand("version", "print the library's interface version and the tool's version");
    auto* clockCommand = app.add_subcommand("clock", "print the counter's frequency and a reading of the counter");

    struct RawOptions {
        std::string port, value;
    };
    RawOptions inbOptions, inwOptions, outbOptions, outwOptions;
    const std::string baseHelp = "the board's base port, " + rangeText(lowestBase, highestBase);
    const std::string addressHelp = "the first word address, " + rangeText(0, lastWordAddress);
    auto* inbCommand = app.add_subcommand("inb", "read a byte from PORT");
    inbCommand->add_option("PORT", inbOptions.port, "the port, " + rangeText(0, highestPort))->type_name("")->required();
    auto* inwCommand = app.add_subcommand("inw", "read a 16-bit word from PORT");
    inwCommand->add_option("PORT", inwOptions.port, "the port, " + rangeText(0, highestPort))->type_name("")->required();
    auto* outbCommand = app.add_subcommand("outb", "write the byte VALUE to PORT");
    outbCommand->add_option("PORT", outbOptions.port, "the port, " + rangeText(0, highestPort))->type_name("")->required();
    outbCommand->add_option("VALUE", outbOptions.value, "the byte, " + rangeText(0, 0xFF))->type_name("")->required();
    auto* outwCommand = app.add_subcommand("outw", "write the 16-bit word VALUE to PORT");
    outwCommand->add_option("PORT", outwOptions.port, "the port, " + rangeText(0, highestPort))->type_name("")->required();
    outwCommand->add_option("VALUE", outwOptions.value, "the word, " + rangeText(0, 0xFFFF))->type_name("")->required();

    DumpOptions dumpOptions;
    auto* dumpCommand = app.add_subcommand("dump", "print COUNT words of board memory from word address A");
    dumpCommand->add_option("--base", dumpOptions.base, baseHelp)
        ->type_name("B")
        ->required();
    dumpCommand->add_option("--address", dumpOptions.address, addressHelp)
        ->type_name("A")
        ->required();
    dumpCommand->add_option("--count", dumpOptions.count, "how many words, " + rangeText(1, boardMemoryWords))->type_name("N")->required();
    dumpCommand->add_option("--format", dumpOptions.format, "16 or 24-bit words")
        ->type_name("16|24")
        ->capture_default_str();
    dumpCommand
        ->add_option("--output", dumpOptions.output,
                     "write to this file (replaced only once the dump is complete) instead of standard output")
        ->type_name("FILE");
    dumpCommand->add_flag("--raw", dumpOptions.raw,
                          "little-endian binary instead of text: 2 bytes a 16-bit word, 3 bytes a 24-bit word");

    LoadOptions loadOptions;
    auto* loadCommand = app.add_subcommand("load", "write the words of FILE to board memory from word address A");
    loadCommand->add_option("--base", loadOptions.base, baseHelp)
        ->type_name("B")
        ->required();
    loadCommand->add_option("--address", loadOptions.address, addressHelp)
        ->type_name("A")
        ->required();
    loadCommand->add_option("--format", loadOptions.format, "16 or 24-bit words")
        ->type_name("16|24")
        ->capture_default_str();
    loadCommand->add_flag("--verify", loadOptions.verify, "read the words back and report each one that differs");
    loadCommand->add_flag("--raw", loadOptions.raw,
                          "FILE is little-endian binary: 2 bytes a 16-bit word, 3 bytes a 24-bit word");
    loadCommand
        ->add_option("FILE", loadOptions.file,
                     "the words: decimal or 0x hex numbers separated by white space, '#' starts a comment; "
                     "- reads standard input")
        ->type_name("")
        ->required();

    std::string resetBase;
    auto* resetCommand = app.add_subcommand("reset", "reset the board and release it");
    resetCommand->add_option("--base", resetBase, baseHelp)->type_name("B")->required();

    std::string runBase;
    std::vector<std::string> runCommand;
    RealRunOptions realRun;
    auto* runCommandSub = app.add_subcommand(
        "run", "run a host program (Linux): darozo run [--virtual] --base B -- PROGRAM [ARGS...]; with --virtual "
               "against the virtual board, without it on the real board, unprivileged with exactly its ports; a Windows "
               "PROGRAM (or wine PROGRAM) runs under Wine, with the virtual board's DLL on the virtual board");
    runCommandSub->add_option("--base", runBase, baseHelp)
        ->type_name("B")
        ->required();
    runCommandSub
        ->add_option("--ports", realRun.ports, "real board: more ports for the host, FIRST-LAST or one PORT (repeat it)")
        ->type_name("FIRST-LAST")
        ->allow_extra_args(false);
    runCommandSub
        ->add_option("--user", realRun.user,
                     "root only: run the host as this user (default: the one who invoked darozo, through sudo "
                     "too); on the real board a host runs as root only with --user root")
        ->type_name("NAME");
    auto* programOption =
        runCommandSub
            ->add_option("PROGRAM", runCommand, "the program and its arguments, after --; with --virtual, a Windows "
                                                "program is started with the wine of PATH")
            ->type_name("")
            ->required();

    // The bus trace: reading one, and recording one on the virtual board.
    TraceCommandOptions traceOptions;
    auto* traceCommand = app.add_subcommand(
        "trace", "read a bus trace of the virtual board as board operations, or write it as waveforms (--vcd)");
    traceCommand->add_option("FILE", traceOptions.file, "the trace (- reads standard input)")
        ->type_name("")
        ->required();
    traceCommand
        ->add_option("--base", traceOptions.base,
                     "the board's base port, for a trace that does not say it (or says otherwise)")
        ->type_name("B");
    auto* jsonFlag = traceCommand->add_flag("--json", traceOptions.json, "JSON instead of text, for scripts");
    auto* allWordsFlag = traceCommand
                             ->add_flag("--all-words", traceOptions.allWords,
                                        "every word of each block, not only the first and last four of a long one")
                             ->excludes(jsonFlag);
    traceCommand
        ->add_option("--vcd", traceOptions.vcd,
                     "write every port access as waveforms to this Value Change Dump (for GTKWave, PulseView, "
                     "sigrok-cli) instead of printing")
        ->type_name("VCD")
        ->excludes(jsonFlag)
        ->excludes(allWordsFlag);
    std::string tracePath;
    app.add_option("--trace", tracePath,
                   "record every port access to FILE, added to its end: the virtual board's, or on the real board "
                   "those made through the library, with the values the hardware gave; darozo trace FILE reads it "
                   "back (see darozo(1))")
        ->type_name("FILE");

    // The global options work after the command too, where its own help
    // would not show them.
    for (auto* command : app.get_subcommands({})) {
        if (command != traceCommand)
            command->footer("Global options, before or after the command: --virtual (the virtual board, no rights "
                            "needed), --virtual-state FILE, --trace FILE (with run, the host's port accesses too); "
                            "see darozo --help.");
    }
    // Every message of the tool's starts with its name, and shows no control
    // character of the command line; one about a global option points at
    // darozo --help, where those options are.
    app.failure_message([](const CLI::App* failed, const CLI::Error& error) {
        const std::string what = error.what();
        const std::string named = what.substr(0, what.find_first_of(" :"));
        std::string help = "darozo";
        if (failed->get_option_no_throw(named) == nullptr) {
            for (const auto* command : failed->get_subcommands())
                help += " " + command->get_name();
        }
        return "darozo: " + common::escaped(what) + "; see " + help + " --help\n";
    });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // Before help, which a host's own --help would call up, and before
        // what CLI11 makes of the host's options.
        if (*runCommandSub)
            checkHostAfterSeparator(argc, argv, programOption->results());
        const auto leftover = app.remaining(true);
        // An unknown command word is left over, and CLI11 would only say
        // that a command is missing.
        if (!leftover.empty() && !app.get_subcommands().size() && !leftover.front().starts_with('-')) {
            std::cerr << "darozo: " << common::quoted(leftover.front()) << " is not a command; see darozo --help\n";
            return static_cast<int>(Exit::badInput);
        }
        // An unknown option (a misspelt one), before what its absence makes
        // CLI11 say: "--address is required" for "--adress".
        if (const auto unknown = firstUnknownOption(leftover); unknown && error.get_exit_code() != 0) {
            std::string command = "darozo";
            for (const auto* sub : app.get_subcommands())
                command += " " + sub->get_name();
            std::cerr << "darozo: " << common::quoted(*unknown) << " is not an option of " << command << "; see "
                      << command << " --help\n";
            return static_cast<int>(Exit::badInput);
        }
        const int code = app.exit(error);
        return static_cast<int>(code == 0 ? Exit::success : Exit::badInput);
    }
    if (*runCommandSub)
        checkHostAfterSeparator(argc, argv, programOption->results());
    global.command = app.get_subcommands().front()->get_name();

    const bool onRealPorts = !global.virtualBoard && (*inbCommand || *inwCommand || *outbCommand || *outwCommand ||
                                                      *dumpCommand || *loadCommand || *resetCommand || *runCommandSub);
    if (!onRealPorts)
        giveUpRightToPorts();

    // What the board's library in this process fails to record is heard as
    // the process ends, with its other losses (openVirtualBoard). On the
    // virtual route this process holds no privilege by now, and opens the
    // file at once; on the real board the file is opened only once every
    // privilege is given up.
    if (!tracePath.empty()) {
        if (!global.virtualBoard && (*versionCommand || *clockCommand))
            throw badInput("--trace: " + std::string(*versionCommand ? "version" : "clock") +
                           " touches no port of the real board; give --trace with a command that does");
        global.trace = recordTraceTo(tracePath, global.virtualBoard);
        global.traceGiven = tracePath;
        global.traced = true;
    }
    if (*traceCommand)
        return static_cast<int>(printTrace(traceOptions));

    if (*versionCommand) {
        printVersion(portFreeLibrary(global));
    } else if (*clockCommand) {
        printClock(portFreeLibrary(global));
    } else if (*inbCommand || *inwCommand) {
        const bool word = static_cast<bool>(*inwCommand);
        const std::uint16_t port = parseRawPort(word ? inwOptions.port : inbOptions.port, word);
        std::uint16_t value = 0;
        onRawPorts(global, rawPorts(port, word), [&](const Library& library) {
            value = word ? static_cast<std::uint16_t>(library.inpw(port))
                         : static_cast<std::uint16_t>(library.inpb(port) & 0xFF);
        });
        std::cout << hex(port, 4) << ": read " << (word ? "word " : "byte ") << hex(value, word ? 4 : 2) << "\n";
    } else if (*outbCommand || *outwCommand) {
        const bool word = static_cast<bool>(*outwCommand);
        const auto& options = word ? outwOptions : outbOptions;
        const std::uint16_t port = parseRawPort(options.port, word);
        const auto value = static_cast<std::uint16_t>(
            parseArgument("VALUE", options.value, 0, word ? 0xFFFF : 0xFF, word ? "a word value" : "a byte value"));
        std::uint32_t written = 0;
        onRawPorts(global, rawPorts(port, word), [&](const Library& library) {
            if (global.virtualBoard && word)
                checkBoardWrite(port, global.state());
            written = word ? static_cast<std::uint16_t>(library.outpw(port, static_cast<std::int16_t>(value)))
                           : static_cast<std::uint32_t>(library.outpb(port, value));
        });
        std::cout << hex(port, 4) << ": wrote " << (word ? "word " : "byte ") << hex(written, word ? 4 : 2) << "\n";
    } else if (*dumpCommand) {
        dump(global, dumpOptions);
    } else if (*loadCommand) {
        return static_cast<int>(load(global, loadOptions));
    } else if (*resetCommand) {
        reset(global, resetBase);
    } else if (*runCommandSub) {
        return run(global, runBase, runCommand, realRun);
    }
    return static_cast<int>(Exit::success);
}

} // namespace
} // namespace darozo::tool

int main(int argc, char** argv)
{
    try {
        return darozo::tool::runTool(argc, argv);
    } catch (...) {
        const auto failure = darozo::tool::failureOf(std::current_exception());
        std::cout.flush();
        std::cerr << failure.message << "\n";
        return static_cast<int>(failure.status);
    }
}
