/* Starts a program the way the checks need it, from root:
 *
 *   as_user [--root DIR] [--ioperm FIRST COUNT]... [--no-rawio] [--no-setpcap] [--user UID GID] -- PROGRAM [ARG...]
 *
 * --ioperm obtains ports first, which the program inherits whoever it runs
 * as; --no-rawio leaves a root process without CAP_SYS_RAWIO (out of every
 * set, the bounding set too, so that starting a program cannot regain it),
 * --no-setpcap without CAP_SETPCAP the same way;
 * --user becomes that user, with no supplementary groups and no
 * capabilities; --root makes DIR the root of a mount namespace of its own
 * (as switch_root does, not chroot: the kernel refuses a user namespace to
 * a chrooted process, and `darozo run` makes one). */
#define _GNU_SOURCE
#include <grp.h>
#include <linux/capability.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/io.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

static void fail(const char* what)
{
    perror(what);
    exit(125);
}

static void dropCapability(int capability)
{
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    const unsigned bit = 1u << (capability % 32);
    if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
        fail("as_user: PR_CAPBSET_DROP");
    if (syscall(SYS_capget, &header, data) != 0)
        fail("as_user: capget");
    data[capability / 32].effective &= ~bit;
    data[capability / 32].permitted &= ~bit;
    data[capability / 32].inheritable &= ~bit;
    if (syscall(SYS_capset, &header, data) != 0)
        fail("as_user: capset");
}

int main(int argc, char** argv)
{
    int i = 1;
    for (; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
                mount(argv[i + 1], argv[i + 1], NULL, MS_BIND | MS_REC, NULL) != 0 || chdir(argv[i + 1]) != 0 ||
                mount(".", "/", NULL, MS_MOVE, NULL) != 0 || chroot(".") != 0 || chdir("/") != 0)
                fail("as_user: --root");
            i += 1;
        } else if (strcmp(argv[i], "--ioperm") == 0 && i + 2 < argc) {
            if (ioperm(strtoul(argv[i + 1], NULL, 0), strtoul(argv[i + 2], NULL, 0), 1) != 0)
                fail("as_user: ioperm");
            i += 2;
        } else if (strcmp(argv[i], "--no-rawio") == 0) {
            dropCapability(CAP_SYS_RAWIO);
        } else if (strcmp(argv[i], "--no-setpcap") == 0) {
            dropCapability(CAP_SETPCAP);
        } else if (strcmp(argv[i], "--user") == 0 && i + 2 < argc) {
            const uid_t uid = (uid_t)strtoul(argv[i + 1], NULL, 0);
            const gid_t gid = (gid_t)strtoul(argv[i + 2], NULL, 0);
            if (setgroups(0, NULL) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
                fail("as_user: becoming the user");
            i += 2;
        } else {
            fprintf(stderr, "as_user: '%s' is not an option\n", argv[i]);
            return 125;
        }
    }
    if (i + 1 >= argc) {
        fprintf(stderr, "as_user: no program after --\n");
        return 125;
    }
    execvp(argv[i + 1], argv + i + 1);
    fail("as_user: exec");
    return 125;
}
