// The atomic writer on Linux: where a replacement lands (through links, with
// its folder swapped meanwhile), and what it refuses for an own file.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "atomic_file.hpp"
#include "file_tree.hpp"
#include "folder.hpp"
#include "scratch_directory.hpp"

using darozo::common::FileReplacement;
using darozo::common::OwnFile;
using darozo::common::RefusedPlace;

namespace {

constexpr OwnFile testFile{"the test's file", "another path"};

// A file the user names (dump --output), or an own file (the board's state).
enum class Kind { named, own };

std::string kindName(Kind kind)
{
    return kind == Kind::named ? "named" : "own";
}

void PrintTo(Kind kind, std::ostream* out)
{
    *out << kindName(kind);
}

// A case of a table shows as its name.
template <typename Case>
    requires requires(const Case& testCase) { testCase.name; }
void PrintTo(const Case& testCase, std::ostream* out)
{
    *out << testCase.name;
}

FileReplacement replacement(const std::filesystem::path& path, Kind kind)
{
    return kind == Kind::named ? FileReplacement(path) : FileReplacement(path, testFile);
}

mode_t modeOf(const std::filesystem::path& path)
{
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

class OwnFiles : public ::testing::Test {
protected:
    void SetUp() override { previousMask_ = ::umask(022); }
    void TearDown() override { ::umask(previousMask_); }

    ScratchDirectory directory{"darozo32-atomic-"};

private:
    mode_t previousMask_ = 0;
};

struct ReplaceCase {
    const char* name;
    std::vector<std::string> before;
    const char* target;
    // Where the new content lands, and the whole folder afterwards.
    const char* landsAt;
    std::vector<std::string> after;
};

class Replacing : public OwnFiles, public ::testing::WithParamInterface<std::tuple<ReplaceCase, Kind>> {};

} // namespace

TEST_P(Replacing, LandsInTheFileNamedAndLeavesNoTemporary)
{
    const auto& [testCase, kind] = GetParam();
    plantTree(directory.path(), testCase.before);
    replacement(directory / testCase.target, kind).replaceWith("new");
    EXPECT_EQ(treeOf(directory.path()), testCase.after);
    // A new file is made as any other for a file the user names, for the
    // user alone for an own file.
    EXPECT_EQ(modeOf(directory / testCase.landsAt), kind == Kind::named ? 0644u : 0600u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Replacing,
    ::testing::Combine(
        ::testing::Values(
            ReplaceCase{"a_new_file", {}, "file", "file", {"file = new"}},
            ReplaceCase{"an_existing_file", {"file = old"}, "file", "file", {"file = new"}},
            ReplaceCase{"through_a_link",
                        {"other/", "other/file = old", "file -> other/file"},
                        "file",
                        "other/file",
                        {"file -> other/file", "other/", "other/file = new"}},
            ReplaceCase{"through_a_link_to_a_link_relative_to_its_own_folder",
                        {"a/", "b/", "b/file = old", "a/next -> ../b/file", "file -> a/next"},
                        "file",
                        "b/file",
                        {"a/", "a/next -> ../b/file", "b/", "b/file = new", "file -> a/next"}},
            ReplaceCase{"through_an_absolute_link",
                        {"other/", "other/file = old", "file -> @/other/file"},
                        "file",
                        "other/file",
                        {"file -> @/other/file", "other/", "other/file = new"}},
            ReplaceCase{"a_link_that_names_no_file_is_replaced_itself",
                        {"file -> missing"}, "file", "file", {"file = new"}},
            ReplaceCase{"a_link_into_a_missing_folder_is_replaced_itself",
                        {"file -> none/missing"}, "file", "file", {"file = new"}}),
        ::testing::Values(Kind::named, Kind::own)),
    [](const auto& testInfo) {
        return std::string(std::get<0>(testInfo.param).name) + "_" + kindName(std::get<1>(testInfo.param));
    });

namespace {

// A content made piece by piece: whole, or the file as it was.
struct ProducedCase {
    const char* name;
    std::vector<std::string> before;
    bool producerFails;
    std::vector<std::string> after;
};

class Producing : public OwnFiles, public ::testing::WithParamInterface<ProducedCase> {};

} // namespace

TEST_P(Producing, LandsWholeOrNotAtAll)
{
    const ProducedCase& testCase = GetParam();
    plantTree(directory.path(), testCase.before);
    const auto produce = [&](const darozo::common::ContentWriter& write) {
        write("n");
        write("");
        write("ew");
        if (testCase.producerFails)
            throw std::runtime_error("the producer gives up");
    };
    if (testCase.producerFails)
        EXPECT_THROW(FileReplacement(directory / "file").replaceWith(produce), std::runtime_error);
    else
        FileReplacement(directory / "file").replaceWith(produce);
    EXPECT_EQ(treeOf(directory.path()), testCase.after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Producing,
    ::testing::Values(ProducedCase{"a_new_file", {}, false, {"file = new"}},
                      ProducedCase{"an_existing_file", {"file = old"}, false, {"file = new"}},
                      ProducedCase{"a_failure_leaves_no_file", {}, true, {}},
                      ProducedCase{"a_failure_keeps_the_old_one", {"file = old"}, true, {"file = old"}},
                      ProducedCase{"a_failure_keeps_the_link_and_its_file",
                                   {"other/", "other/file = old", "file -> other/file"},
                                   true,
                                   {"file -> other/file", "other/", "other/file = old"}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

namespace {

class ADevice : public OwnFiles, public ::testing::WithParamInterface<Kind> {};

} // namespace

TEST_P(ADevice, IsWrittenAsItIsNotReplaced)
{
    struct stat before {};
    ASSERT_EQ(::lstat("/dev/null", &before), 0);
    replacement("/dev/null", GetParam()).replaceWith("into the device");
    struct stat after {};
    ASSERT_EQ(::lstat("/dev/null", &after), 0);
    EXPECT_TRUE(S_ISCHR(after.st_mode));
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    EXPECT_FALSE(std::filesystem::exists("/dev/null." + std::to_string(::getpid()) + ".tmp"));
}

INSTANTIATE_TEST_SUITE_P(Table, ADevice, ::testing::Values(Kind::named, Kind::own),
                         [](const auto& testInfo) { return kindName(testInfo.param); });

namespace {

// How a file the user names names one of this process's open descriptors.
struct DescriptorPathCase {
    const char* name;
    // The one descriptor the path can name, if it names a fixed one.
    std::optional<int> fixed;
    std::string (*path)(int descriptor, const std::filesystem::path& folder);
};

// What the descriptor is open on, and so what writing "new" to it must leave.
enum class OpenOn { aFileForAppending, aFileAtAnOffset, aPipe, aSocket };

std::string openOnName(OpenOn target)
{
    switch (target) {
    case OpenOn::aFileForAppending:
        return "a_file_for_appending";
    case OpenOn::aFileAtAnOffset:
        return "a_file_at_an_offset";
    case OpenOn::aPipe:
        return "a_pipe";
    case OpenOn::aSocket:
        return "a_socket";
    }
    return "";
}

void PrintTo(OpenOn target, std::ostream* out)
{
    *out << openOnName(target);
}

std::string contentOf(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string readUpTo(int descriptor, std::size_t most)
{
    std::string text(most, '\0');
    const ssize_t got = ::read(descriptor, text.data(), text.size());
    text.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return text;
}

class AnOpenDescriptor : public OwnFiles,
                         public ::testing::WithParamInterface<std::tuple<DescriptorPathCase, OpenOn>> {};

} // namespace

// A shell's `( echo before; darozo ... --output /dev/stdout ) >> log` keeps
// what the log holds: the descriptor is written, never the file it names
// replaced.
TEST_P(AnOpenDescriptor, IsWrittenAsItIsAtItsOwnOffsetAndNeverReplaced)
{
    const auto& [form, target] = GetParam();
    const auto log = directory / "log";
    int descriptor = -1;
    int otherEnd = -1;
    switch (target) {
    case OpenOn::aFileForAppending:
        plantTree(directory.path(), {"log = before\n"});
        descriptor = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        break;
    case OpenOn::aFileAtAnOffset:
        plantTree(directory.path(), {"log = 0123456789"});
        descriptor = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_EQ(::lseek(descriptor, 4, SEEK_SET), 4);
        break;
    case OpenOn::aPipe:
    case OpenOn::aSocket: {
        int ends[2];
        ASSERT_EQ(target == OpenOn::aPipe ? ::pipe2(ends, O_CLOEXEC)
                                          : ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends),
                  0);
        otherEnd = ends[0];
        descriptor = ends[1];
        break;
    }
    }
    ASSERT_GE(descriptor, 0);
    const bool onAFile = target == OpenOn::aFileForAppending || target == OpenOn::aFileAtAnOffset;
    struct stat before {};
    if (onAFile) {
        ASSERT_EQ(::lstat(log.c_str(), &before), 0);
    }
    plantTree(directory.path(), {"link -> /dev/fd/" + std::to_string(form.fixed.value_or(descriptor))});

    // Standard output or error stands in for the descriptor while it is written.
    int written = descriptor;
    int saved = -1;
    if (form.fixed) {
        std::fflush(nullptr);
        saved = ::dup(*form.fixed);
        ASSERT_EQ(::dup2(descriptor, *form.fixed), *form.fixed);
        written = *form.fixed;
    }
    std::string failure;
    try {
        FileReplacement(form.path(written, directory.path())).replaceWith("new");
    } catch (const std::exception& error) {
        failure = error.what();
    }
    const off_t offset = ::lseek(written, 0, SEEK_CUR);
    if (form.fixed) {
        ::dup2(saved, *form.fixed);
        ::close(saved);
    }
    ::close(descriptor);

    EXPECT_EQ(failure, "");
    switch (target) {
    case OpenOn::aFileForAppending:
        EXPECT_EQ(contentOf(log), "before\nnew");
        break;
    case OpenOn::aFileAtAnOffset:
        EXPECT_EQ(contentOf(log), "0123new789");
        EXPECT_EQ(offset, 7);
        break;
    case OpenOn::aPipe:
    case OpenOn::aSocket:
        EXPECT_EQ(readUpTo(otherEnd, 16), "new");
        ::close(otherEnd);
        break;
    }
    if (onAFile) {
        struct stat after {};
        ASSERT_EQ(::lstat(log.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the file was replaced";
    }
    for (const auto& entry : std::filesystem::directory_iterator(directory.path()))
        EXPECT_TRUE(entry.path().filename() == "log" || entry.path().filename() == "link") << entry.path();
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnOpenDescriptor,
    ::testing::Combine(
        ::testing::Values(
            DescriptorPathCase{"dev_stdout", 1, [](int, const std::filesystem::path&) { return std::string("/dev/stdout"); }},
            DescriptorPathCase{"dev_stderr", 2, [](int, const std::filesystem::path&) { return std::string("/dev/stderr"); }},
            DescriptorPathCase{"dev_fd", std::nullopt,
                               [](int descriptor, const std::filesystem::path&) {
                                   return "/dev/fd/" + std::to_string(descriptor);
                               }},
            DescriptorPathCase{"proc_self_fd", std::nullopt,
                               [](int descriptor, const std::filesystem::path&) {
                                   return "/proc/self/fd/" + std::to_string(descriptor);
                               }},
            DescriptorPathCase{"proc_own_pid_fd", std::nullopt,
                               [](int descriptor, const std::filesystem::path&) {
                                   return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(descriptor);
                               }},
            DescriptorPathCase{"a_link_to_dev_fd", std::nullopt,
                               [](int, const std::filesystem::path& folder) { return (folder / "link").string(); }}),
        ::testing::Values(OpenOn::aFileForAppending, OpenOn::aFileAtAnOffset, OpenOn::aPipe, OpenOn::aSocket)),
    [](const auto& testInfo) {
        return std::string(std::get<0>(testInfo.param).name) + "_" + openOnName(std::get<1>(testInfo.param));
    });

TEST_F(OwnFiles, ADescriptorThisProcessHasNotOpenIsNotWritten)
{
    const int closed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(closed, 0);
    ::close(closed);
    const std::string path = "/dev/fd/" + std::to_string(closed);
    try {
        FileReplacement(path).replaceWith("new");
        ADD_FAILURE() << "written";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), path + ": cannot be written (Bad file descriptor)");
    }
}

namespace {

// What another process does to the path after the replacement found its
// place and before it writes.
struct SwapCase {
    const char* name;
    std::vector<std::string> before;
    const char* target;
    void (*swap)(const std::filesystem::path& root);
    std::vector<std::string> after;
};

class SwappedMeanwhile : public OwnFiles, public ::testing::WithParamInterface<std::tuple<SwapCase, Kind>> {};

} // namespace

TEST_P(SwappedMeanwhile, TheReplacementStaysInTheFolderFirstFound)
{
    const auto& [testCase, kind] = GetParam();
    plantTree(directory.path(), testCase.before);
    const auto prepared = replacement(directory / testCase.target, kind);
    testCase.swap(directory.path());
    prepared.replaceWith("new");
    EXPECT_EQ(treeOf(directory.path()), testCase.after);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SwappedMeanwhile,
    ::testing::Combine(
        ::testing::Values(
            SwapCase{"its_folder_for_a_link_to_another",
                     {"work/", "work/file = old", "other/", "other/file = other's"},
                     "work/file",
                     [](const std::filesystem::path& root) {
                         std::filesystem::rename(root / "work", root / "away");
                         std::filesystem::create_directory_symlink("other", root / "work");
                     },
                     {"away/", "away/file = new", "other/", "other/file = other's", "work -> other"}},
            SwapCase{"the_path_above_its_folder",
                     {"a/", "a/work/", "a/work/file = old"},
                     "a/work/file",
                     [](const std::filesystem::path& root) {
                         std::filesystem::rename(root / "a", root / "a-away");
                         std::filesystem::create_directories(root / "a" / "work");
                     },
                     {"a-away/", "a-away/work/", "a-away/work/file = new", "a/", "a/work/"}},
            SwapCase{"the_file_for_a_link_elsewhere",
                     {"file = old", "elsewhere = precious"},
                     "file",
                     [](const std::filesystem::path& root) {
                         std::filesystem::remove(root / "file");
                         std::filesystem::create_symlink("elsewhere", root / "file");
                     },
                     {"elsewhere = precious", "file = new"}}),
        ::testing::Values(Kind::named, Kind::own)),
    [](const auto& testInfo) {
        return std::string(std::get<0>(testInfo.param).name) + "_" + kindName(std::get<1>(testInfo.param));
    });

namespace {

struct FolderCase {
    const char* name;
    mode_t mode;
    // The folder's owner when not this user.
    std::optional<uid_t> owner;
    // Why the folder is refused for an own file, if it is.
    const char* refusal;
};

class AnOwnFilesFolder : public OwnFiles, public ::testing::WithParamInterface<FolderCase> {};

} // namespace

TEST_P(AnOwnFilesFolder, IsRefusedWhereAnotherUserCouldReplaceTheFile)
{
    const auto& testCase = GetParam();
    if (testCase.owner && ::geteuid() != 0 && *testCase.owner != ::geteuid())
        GTEST_SKIP() << "giving a folder to another user needs root";
    const auto folder = directory / "folder";
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), testCase.mode), 0);
    if (testCase.owner) {
        ASSERT_EQ(::chown(folder.c_str(), *testCase.owner, static_cast<gid_t>(-1)), 0);
    }
    const auto file = folder / "file";

    if (testCase.refusal == nullptr) {
        FileReplacement(file, testFile).replaceWith("new");
        EXPECT_EQ(treeOf(folder), (std::vector<std::string>{"file = new"}));
    } else {
        try {
            FileReplacement(file, testFile).replaceWith("new");
            ADD_FAILURE() << "not refused";
        } catch (const RefusedPlace& refusal) {
            EXPECT_EQ(refusal.what(), "the folder " + folder.string() + " " + testCase.refusal +
                                          "; another user could replace the test's file there; choose another"
                                          " folder with another path");
        }
        EXPECT_EQ(treeOf(folder), std::vector<std::string>{});
    }
    // A file the user names is written wherever the user says.
    FileReplacement(folder / "named").replaceWith("named");
    EXPECT_TRUE(std::filesystem::is_regular_file(folder / "named"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnOwnFilesFolder,
    ::testing::Values(FolderCase{"the_users_own", 0755, std::nullopt, nullptr},
                      FolderCase{"the_users_alone", 0700, std::nullopt, nullptr},
                      FolderCase{"sticky_for_everyone", 01777, std::nullopt, nullptr},
                      FolderCase{"sticky_for_the_group", 01770, std::nullopt, nullptr},
                      FolderCase{"roots", 0755, 0, nullptr},
                      FolderCase{"writable_by_everyone", 0777, std::nullopt, "is writable by others and not sticky"},
                      FolderCase{"writable_by_others_but_not_the_group", 0757, std::nullopt,
                                 "is writable by others and not sticky"},
                      FolderCase{"writable_by_the_group", 0775, std::nullopt, "is writable by its group and not sticky"},
                      FolderCase{"another_users", 0755, 12345, "belongs to another user (uid 12345)"},
                      FolderCase{"another_users_sticky_one", 01777, 12345, "belongs to another user (uid 12345)"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

namespace {

// A link where another user could have made it: "tmp" is sticky and open to
// everyone, as /tmp is.
struct LinkCase {
    const char* name;
    std::vector<std::string> before;
    const char* target;
    const char* refusal;
    // The folder after a file the user names is written there.
    std::vector<std::string> afterNamed;
};

class ALinkOthersCouldHaveMade : public OwnFiles, public ::testing::WithParamInterface<LinkCase> {};

} // namespace

TEST_P(ALinkOthersCouldHaveMade, IsNeverFollowedToAnOwnFile)
{
    const auto& testCase = GetParam();
    plantTree(directory.path(), testCase.before);
    const auto before = treeOf(directory.path());
    try {
        FileReplacement(directory / testCase.target, testFile).replaceWith("new");
        ADD_FAILURE() << "not refused";
    } catch (const RefusedPlace& refusal) {
        EXPECT_EQ(refusal.what(), rooted(testCase.refusal, directory.path()));
    }
    EXPECT_EQ(treeOf(directory.path()), before);

    FileReplacement(directory / testCase.target).replaceWith("new");
    EXPECT_EQ(treeOf(directory.path()), testCase.afterNamed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ALinkOthersCouldHaveMade,
    ::testing::Values(
        LinkCase{"at_its_name",
                 {"tmp/ 1777", "victim = precious", "tmp/file -> ../victim"},
                 "tmp/file",
                 "the test's file @/tmp/file is a symbolic link in a folder where other users can make one; refused",
                 {"tmp/", "tmp/file -> ../victim", "victim = new"}},
        LinkCase{"as_its_folder",
                 {"tmp/ 1777", "mine/", "mine/file = precious", "tmp/folder -> ../mine"},
                 "tmp/folder/file",
                 "the folder @/tmp/folder is a symbolic link in a folder where other users can make one; refused",
                 {"mine/", "mine/file = new", "tmp/", "tmp/folder -> ../mine"}},
        LinkCase{"on_the_way_from_a_link_of_the_users",
                 {"tmp/ 1777", "victim = precious", "tmp/next -> ../victim", "file -> tmp/next"},
                 "file",
                 "the test's file @/tmp/next is a symbolic link in a folder where other users can make one; refused",
                 {"file -> tmp/next", "tmp/", "tmp/next -> ../victim", "victim = new"}},
        LinkCase{"in_a_folder_open_to_the_group",
                 {"shared/ 1770", "victim = precious", "shared/file -> ../victim"},
                 "shared/file",
                 "the test's file @/shared/file is a symbolic link in a folder where other users can make one; refused",
                 {"shared/", "shared/file -> ../victim", "victim = new"}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(OwnFiles, FoldersMadeForThemAreTheUsersAloneWhateverTheUmask)
{
    ::umask(002);
    std::filesystem::create_directory(directory / "there");
    ::chmod((directory / "there").c_str(), 0755);
    darozo::common::makeFolders(directory / "there" / "new" / "newer");
    EXPECT_EQ(modeOf(directory / "there"), 0755u);
    EXPECT_EQ(modeOf(directory / "there" / "new"), 0700u);
    EXPECT_EQ(modeOf(directory / "there" / "new" / "newer"), 0700u);
    FileReplacement(directory / "there" / "new" / "newer" / "file", testFile).replaceWith("new");
}
