/*
 * Reads named inputs, keeps bulky data in a temporary file and writes outputs by replacing their
 * target, turning failures into bad-input errors that name the file. readInput drives Input block
 * by block. ScratchFile gathers appended bytes in memory and flushes them to the end of its file.
 * Both writeFileAtomically overloads are one-shot uses of OutputFile, whose constructor prepares
 * the replacement and whose write carries it out.
 */
#include "base/files.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "atomic_file.hpp"
#include "base/system.hpp"
#include "base/tool_error.hpp"
#include "user_text.hpp"

namespace darozo::tool {

std::string Input::shownAs(const std::string& name, const std::string& what)
{
    return what + " " + common::quoted(name);
}

Input::Input(const std::string& name, const std::string& what)
    : shown_(shownAs(name, what)), file_(stdin), standardInput_(name == "-")
{
    if (standardInput_) {
        useBinaryMode(stdin);
        return;
    }
    // With an error code the query does not throw; if it fails, fopen below reports the cause. The
    // check itself is needed because Linux lets fopen open a directory for reading and fails only
    // at the first read.
    std::error_code error;
    if (std::filesystem::is_directory(name, error))
        throw badInput(shown_ + ": is a directory");
    file_ = std::fopen(name.c_str(), "rb");
    if (file_ == nullptr)
        throw badInput(shown_ + ": cannot be opened (" + std::strerror(errno) + ")");
}

Input::~Input()
{
    // Standard input is borrowed and stays open. A constructor that throws never gets here, so
    // file_ is not null.
    if (!standardInput_)
        std::fclose(file_);
}

std::size_t Input::read(char* buffer, std::size_t size)
{
    const std::size_t got = std::fread(buffer, 1, size, file_);
    // A short read alone means the end of the input; ferror tells a failure apart.
    if (got < size && std::ferror(file_))
        throw badInput(shown_ + (standardInput_ ? ": standard input cannot be read" : ": cannot be read"));
    return got;
}

std::string readInput(const std::string& name, const std::string& what, std::size_t limit,
                      const std::string& limitReason)
{
    Input input(name, what);
    std::string content;
    char block[4096];
    // With limit 10, a 10-byte input leads to a request for 1 more byte, gets 0 and is returned;
    // an 11-byte input grows content to 11 and ends the loop. The request is at least 1 inside the
    // loop, so a result of 0 does mean the end.
    while (content.size() <= limit) {
        // One byte past the limit at most, to know that the input goes on.
        const std::size_t got = input.read(block, std::min(sizeof block, limit + 1 - content.size()));
        if (got == 0)
            return content;
        content.append(block, got);
    }
    throw badInput(input.shown() + ": more than " + std::to_string(limit) + " bytes, " + limitReason);
}

ScratchFile::ScratchFile(std::string what) : what_(std::move(what)), file_(openScratchFile())
{
    // Throwing from the constructor keeps the destructor from running, so fclose is not handed a
    // null stream.
    if (file_ == nullptr)
        fail("cannot be made");
}

ScratchFile::~ScratchFile()
{
    std::fclose(file_);
}

void ScratchFile::fail(const char* doing) const
{
    throw badInput(what_ + ", a temporary file, " + doing + " (" + std::strerror(errno) + ")");
}

void ScratchFile::append(const void* data, std::size_t size)
{
    constexpr std::size_t buffered = 64 * 1024;
    pending_.append(static_cast<const char*>(data), size);
    if (pending_.size() >= buffered)
        flush();
}

void ScratchFile::flush()
{
    if (pending_.empty())
        return;
    // read() moves the shared file position, so each flush seeks back to the end of what was
    // written. C also requires a positioning call when a stream switches from reading to writing.
    if (!seekFile(file_, written_) || std::fwrite(pending_.data(), 1, pending_.size(), file_) != pending_.size())
        fail("cannot be written");
    // Moving the bytes from pending_ to written_ leaves size() unchanged.
    written_ += pending_.size();
    pending_.clear();
}

void ScratchFile::read(std::uint64_t offset, void* data, std::size_t size)
{
    // The requested range may still be partly or wholly in pending_.
    flush();
    if (!seekFile(file_, offset) || std::fread(data, 1, size, file_) != size)
        fail("cannot be read back");
}

void writeFileAtomically(const std::filesystem::path& path, const std::string& content, const std::string& what)
{
    OutputFile(path, what).write(content);
}

void writeFileAtomically(const std::filesystem::path& path, const common::ContentProducer& produce,
                         const std::string& what)
{
    OutputFile(path, what).write(produce);
}

OutputFile::OutputFile(const std::filesystem::path& path, const std::string& what) : path_(path), what_(what)
{
    try {
        replacement_ = std::make_unique<common::FileReplacement>(path);
    } catch (const std::exception& error) {
        throw badInput(refusal(error));
    }
}

OutputFile::~OutputFile() = default;

void OutputFile::write(const std::string& content) const
{
    write([&content](const common::ContentWriter& piece) { piece(content); });
}

void OutputFile::write(const common::ContentProducer& produce) const
{
    try {
        replacement_->replaceWith(produce);
    } catch (const ToolError&) {
        // ToolError is itself a std::exception, so its handler must come first; otherwise its exit
        // status would be lost and its message wrapped in a second one.
        throw;
    } catch (const std::exception& error) {
        throw badInput(refusal(error));
    }
}

std::string OutputFile::refusal(const std::exception& error) const
{
    return what_ + " " + common::quoted(path_.string()) + ": " + error.what();
}

} // namespace darozo::tool
