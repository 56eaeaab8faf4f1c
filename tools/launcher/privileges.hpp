#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace darozo::tool {

// Who runs the tool. Whoever runs it with privileges that are not their own
// (through sudo, a set-user-ID file or a file capability) is untrusted, as
// sudo treats its users: they get their own identity and the ports an
// administrator allowed them, nothing else. Root running the tool directly,
// and a user running it with no privileges at all, are trusted with what
// they have.
struct Caller {
    bool untrusted = false;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::string name; // empty: not in the user database
    std::string home;
    std::string shell;
    std::vector<std::string> groups; // the names of the groups the caller is in
};

// Finds out who the caller is and, for an untrusted one, becomes them at
// once, before any file is opened: their user, group and groups, their
// HOME, USER, LOGNAME and SHELL, the capability bounding set emptied where
// the tool was root. Of its privileges the tool then keeps at most the
// right to ask for ports, and only if `keepPortRight`, inactive until
// obtainPortRights uses it. Refuses (Exit::badInput or Exit::noAccess) a
// caller it cannot become.
const Caller& becomeCaller(bool keepPortRight);

// The caller found by becomeCaller (a trusted one before it was called).
const Caller& currentCaller();

// What becomes of the supplementary groups when the user changes: those
// the group database gives the new user, the ones the process has (a
// set-user-ID start leaves the caller's own), or the new group alone (a
// user with no entry in the user database).
enum class Groups { ofTheUser, asTheyAre, theGroupAlone };

// Sets the real, effective and saved user and group ids, and the groups,
// as privileged helpers do (libcap-ng's capng_change_id): of the
// capabilities the process keeps at most the right to ask for ports,
// permitted and inactive, and only if `keepRightToPorts`. Refuses
// (Exit::noAccess) if any id did not change.
void changeIdentity(std::uint32_t uid, std::uint32_t gid, Groups groups, bool keepRightToPorts = false);

// Gives up for good the right to ask for ports that becomeCaller kept: from
// here on no call of this process can obtain a port.
void giveUpRightToPorts();

// The right kept by becomeCaller, raised for the one call that needs it
// (a no-op for a trusted caller): in effect only while `call` runs.
template <typename Call>
auto withRightToPorts(Call&& call);

// Empties the capability bounding set, so that no program run from here on
// can gain a capability by set-user-ID or file capabilities; refuses
// (Exit::noAccess) if the system does not let it. Not possible, and not
// needed, for a process that neither is root nor holds a capability.
void emptyCapabilityBoundingSet();

// Leaves the process with no capability in any set; refuses
// (Exit::noAccess) if one is still held.
void clearCapabilities();

// In a user namespace this process made, which gave it every capability
// there: leaves it none, in any set, the bounding set too; refuses
// (Exit::noAccess) if one is still held.
void clearNamespaceCapabilities();

// Makes every descriptor above standard error close on exec, so that a
// program started next gets none of this process's files.
void closeDescriptorsOnExec();

// Sets HOME, USER, LOGNAME and SHELL from the user database's entry.
void setUserEnvironment(const std::string& name, const std::string& home, const std::string& shell);

// The whole of a file an administrator keeps, read only if it and every
// folder above it are owned by root and writable by no one else (the path
// resolved once, no link followed); nothing if it does not exist. Refuses
// (Exit::noAccess) anything else, and a file longer than `limit` bytes.
std::optional<std::string> readAdministratorFile(const std::string& path, std::size_t limit);

namespace detail {
void raiseRightToPorts();
void lowerRightToPorts() noexcept;
} // namespace detail

template <typename Call>
auto withRightToPorts(Call&& call)
{
    struct Lowering {
        ~Lowering() { detail::lowerRightToPorts(); }
    };
    detail::raiseRightToPorts();
    const Lowering lowering;
    return call();
}

} // namespace darozo::tool
