/* A host program for the checks on real ports in the guest. It links
 * libdarozo32, asks for its rights with ioperm as hosts do, and runs the
 * operations on its command line in order, printing one line for each, so
 * that a check can compare both the lines and the bus trace. Built for
 * Windows it links the hardware DLL, which lies beside it, and runs under
 * Wine in the guest; there it has no ioperm, iopl, status, stream or reach
 * (Wine's server, not the host, would open /proc/self), and pidfile writes
 * the id Windows gives the process:
 *
 *   guest_ports OP [ARG...] [OP [ARG...]]...
 *
 *   ioperm FIRST COUNT     iopermoff FIRST COUNT                 iopl LEVEL         status
 *   inb PORT               inw PORT           outb PORT VALUE    outw PORT VALUE
 *   portset BASE           reset
 *   read ADDRESS COUNT [null]                 read16 ADDRESS COUNT [null]
 *   write ADDRESS COUNT V,V,...|-|null        write16 ADDRESS COUNT V,V,...|-|null
 *   stream BASE COUNT      (COUNT 16-bit words read in one transfer, timed)
 *   mark PORT N            (a 32-bit write of 0xDA32000N: a width the library
 *                           never uses, so a trace cannot mistake it)
 *   pidfile FILE           (writes this process's id to FILE, as /proc names
 *                           it: a host of `darozo run` is the first process of
 *                           a PID namespace, whose ids are not the caller's)
 *   sleep MILLISECONDS
 *   reach FILE             (tries each way into the process whose id FILE
 *                           holds: ptrace, process_vm_readv, /proc/PID/mem,
 *                           /proc/PID/fd, pidfd_getfd)
 */
#define _GNU_SOURCE
#include <darozo32.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/io.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#define MAX_ELEMENTS 0x4000

static int32_t wide[MAX_ELEMENTS];
static int16_t narrow[MAX_ELEMENTS];

static long number(const char* text)
{
    char* end = NULL;
    const long value = strtol(text, &end, 0);
    if (end == text || *end != '\0') {
        fprintf(stderr, "guest_ports: '%s' is not a number\n", text);
        exit(2);
    }
    return value;
}

#if !defined(_WIN32)
static const char* errorName(int error)
{
    switch (error) {
    case EPERM:
        return "EPERM";
    case EINVAL:
        return "EINVAL";
    case ENOSYS:
        return "ENOSYS";
    case EACCES:
        return "EACCES";
    case EFAULT:
        return "EFAULT";
    default:
        return strerror(error);
    }
}

static void printResult(const char* call, int result)
{
    if (result == 0)
        printf("%s: 0\n", call);
    else
        printf("%s: -1 %s\n", call, errorName(errno));
}

/* The lines of /proc/self/status that say who the process is. */
static void printStatus(void)
{
    static const char* const wanted[] = {"Uid:", "Gid:", "Groups:", "CapInh:", "CapPrm:", "CapEff:", "CapBnd:",
                                         "CapAmb:", "NoNewPrivs:"};
    char line[512];
    FILE* status = fopen("/proc/self/status", "r");
    if (status == NULL) {
        printf("status: cannot open /proc/self/status\n");
        return;
    }
    while (fgets(line, sizeof line, status) != NULL) {
        for (size_t i = 0; i < sizeof wanted / sizeof wanted[0]; ++i) {
            if (strncmp(line, wanted[i], strlen(wanted[i])) == 0)
                printf("status %s", line);
        }
    }
    fclose(status);
}
#endif

/* Fills the buffer from "V,V,..."; returns how many values it held. */
static long fill(const char* list)
{
    long n = 0;
    char* copy = strdup(list);
    for (char* item = strtok(copy, ","); item != NULL && n < MAX_ELEMENTS; item = strtok(NULL, ",")) {
        wide[n] = (int32_t)number(item);
        narrow[n] = (int16_t)wide[n];
        ++n;
    }
    free(copy);
    return n;
}

static void transfer(const char* op, int16_t address, int16_t count, const char* buffer)
{
    const int isNull = buffer != NULL && strcmp(buffer, "null") == 0;
    const int isWrite = op[0] == 'w';
    const int is16 = strstr(op, "16") != NULL;
    long filled = 0;
    if (isWrite && !isNull && strcmp(buffer, "-") != 0)
        filled = fill(buffer);
    if (count > MAX_ELEMENTS || (isWrite && !isNull && count > filled)) {
        fprintf(stderr, "guest_ports: %s: count %d is more than the buffer holds\n", op, count);
        exit(2);
    }
    for (long i = filled; i < MAX_ELEMENTS && !isWrite; ++i) {
        wide[i] = 0x5A5A5A5A;
        narrow[i] = 0x5A5A;
    }
    if (is16 && isWrite)
        VexaMemoryWrite16(address, isNull ? NULL : narrow, count);
    else if (is16)
        VexaMemoryRead16(address, isNull ? NULL : narrow, count);
    else if (isWrite)
        VexaMemoryWrite(address, isNull ? NULL : wide, count);
    else
        VexaMemoryRead(address, isNull ? NULL : wide, count);
    printf("%s 0x%04X %d:", op, (unsigned)(uint16_t)address, count);
    for (int i = 0; !isWrite && !isNull && i < count; ++i)
        printf(" %ld", is16 ? (long)narrow[i] : (long)wide[i]);
    printf("\n");
}

#if !defined(_WIN32)
static void stream(int16_t base, int16_t count)
{
    struct timespec start, end;
    VexaPortSet(base);
    clock_gettime(CLOCK_MONOTONIC, &start);
    VexaMemoryRead16(0, narrow, count);
    clock_gettime(CLOCK_MONOTONIC, &end);
    const long long ns = (end.tv_sec - start.tv_sec) * 1000000000LL + (end.tv_nsec - start.tv_nsec);
    printf("stream 0x%04X %d: %lld ns\n", (unsigned)(uint16_t)base, count, ns);
}
#endif

static void writePid(const char* file)
{
#if defined(_WIN32)
    const long pid = (long)GetCurrentProcessId();
#else
    char name[32] = {0};
    const ssize_t length = readlink("/proc/self", name, sizeof name - 1);
    const long pid = length > 0 ? strtol(name, NULL, 10) : (long)getpid();
#endif
    FILE* out = fopen(file, "w");
    if (out == NULL || fprintf(out, "%ld\n", pid) < 0 || fclose(out) != 0) {
        perror("guest_ports: pidfile");
        exit(2);
    }
}

static void sleepFor(long milliseconds)
{
#if defined(_WIN32)
    Sleep((DWORD)milliseconds);
#else
    const struct timespec span = {milliseconds / 1000, milliseconds % 1000 * 1000000L};
    nanosleep(&span, NULL);
#endif
}

#if !defined(_WIN32)

/* Each way into another process, one line each. Address 0 is never mapped:
 * a read that may reach the process fails with EFAULT, one that may not with
 * EPERM. */
static void reach(const char* file)
{
    long pid = 0;
    FILE* in = fopen(file, "r");
    if (in == NULL || fscanf(in, "%ld", &pid) != 1) {
        perror("guest_ports: reach");
        exit(2);
    }
    fclose(in);
    if (ptrace(PTRACE_ATTACH, (pid_t)pid, NULL, NULL) == 0) {
        waitpid((pid_t)pid, NULL, 0);
        ptrace(PTRACE_DETACH, (pid_t)pid, NULL, NULL);
        printf("ptrace: 0\n");
    } else {
        printResult("ptrace", -1);
    }
    char byte = 0;
    struct iovec local = {&byte, 1}, remote = {NULL, 1};
    printResult("process_vm_readv", process_vm_readv((pid_t)pid, &local, 1, &remote, 1, 0) == 1 ? 0 : -1);
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/mem", pid);
    const int mem = open(path, O_RDWR);
    printResult("/proc/PID/mem", mem >= 0 ? 0 : -1);
    if (mem >= 0)
        close(mem);
    snprintf(path, sizeof path, "/proc/%ld/fd/0", pid);
    const int input = open(path, O_RDONLY);
    printResult("/proc/PID/fd/0", input >= 0 ? 0 : -1);
    if (input >= 0)
        close(input);
    const long pidfd = syscall(SYS_pidfd_open, (pid_t)pid, 0);
    printResult("pidfd_open", pidfd >= 0 ? 0 : -1);
    if (pidfd >= 0) {
        const long taken = syscall(SYS_pidfd_getfd, (int)pidfd, 0, 0);
        printResult("pidfd_getfd", taken >= 0 ? 0 : -1);
        if (taken >= 0)
            close((int)taken);
        close((int)pidfd);
    }
}
#endif

static void mark(uint16_t port, long n)
{
    const uint32_t value = 0xDA320000u | (uint32_t)(n & 0xFFFF);
    __asm__ volatile("outl %0, %w1" : : "a"(value), "Nd"(port));
    printf("mark %ld\n", n);
}

int main(int argc, char** argv)
{
#if defined(_WIN32)
    /* The C runtime buffers _IOLBF fully, and a fault ends the host with
     * what it holds unwritten. */
    setvbuf(stdout, NULL, _IONBF, 0);
#else
    setvbuf(stdout, NULL, _IOLBF, 0);
#endif
    int i = 1;
#define ARG(k) (i + (k) < argc ? argv[i + (k)] : (fprintf(stderr, "guest_ports: %s needs more\n", argv[i]), exit(2), ""))
    while (i < argc) {
        const char* op = argv[i];
        if (0) {
#if !defined(_WIN32)
        } else if (strcmp(op, "ioperm") == 0 || strcmp(op, "iopermoff") == 0) {
            const long first = number(ARG(1)), count = number(ARG(2));
            const int on = op[6] == '\0';
            char call[64];
            snprintf(call, sizeof call, "%s 0x%04lX %ld", op, first, count);
            printResult(call, ioperm((unsigned long)first, (unsigned long)count, on));
            i += 3;
        } else if (strcmp(op, "iopl") == 0) {
            const long level = number(ARG(1));
            char call[64];
            snprintf(call, sizeof call, "iopl %ld", level);
            printResult(call, iopl((int)level));
            i += 2;
        } else if (strcmp(op, "stream") == 0) {
            stream((int16_t)number(ARG(1)), (int16_t)number(ARG(2)));
            i += 3;
        } else if (strcmp(op, "reach") == 0) {
            reach(ARG(1));
            i += 2;
        } else if (strcmp(op, "status") == 0) {
            printStatus();
            i += 1;
#endif
        } else if (strcmp(op, "inb") == 0 || strcmp(op, "inw") == 0) {
            const uint16_t port = (uint16_t)number(ARG(1));
            const int16_t value = op[2] == 'b' ? VexaInpb(port) : VexaInpw(port);
            printf("%s 0x%04X: %d\n", op, (unsigned)port, value);
            i += 2;
        } else if (strcmp(op, "outb") == 0) {
            const uint16_t port = (uint16_t)number(ARG(1));
            const int32_t value = (int32_t)number(ARG(2));
            printf("outb 0x%04X %ld: %ld\n", (unsigned)port, (long)value, (long)VexaOutpb(port, value));
            i += 3;
        } else if (strcmp(op, "outw") == 0) {
            const uint16_t port = (uint16_t)number(ARG(1));
            const int16_t value = (int16_t)number(ARG(2));
            printf("outw 0x%04X %d: %d\n", (unsigned)port, value, VexaOutpw(port, value));
            i += 3;
        } else if (strcmp(op, "portset") == 0) {
            const int16_t base = (int16_t)number(ARG(1));
            printf("portset 0x%04X: %d\n", (unsigned)(uint16_t)base, VexaPortSet(base));
            i += 2;
        } else if (strcmp(op, "reset") == 0) {
            VexaReset();
            printf("reset\n");
            i += 1;
        } else if (strcmp(op, "read") == 0 || strcmp(op, "read16") == 0 || strcmp(op, "write") == 0 ||
                   strcmp(op, "write16") == 0) {
            const int16_t address = (int16_t)number(ARG(1));
            const int16_t count = (int16_t)number(ARG(2));
            const int isWrite = op[0] == 'w';
            const int hasBuffer = isWrite || (i + 3 < argc && strcmp(argv[i + 3], "null") == 0);
            transfer(op, address, count, hasBuffer ? ARG(3) : NULL);
            i += hasBuffer ? 4 : 3;
        } else if (strcmp(op, "pidfile") == 0) {
            writePid(ARG(1));
            i += 2;
        } else if (strcmp(op, "sleep") == 0) {
            sleepFor(number(ARG(1)));
            i += 2;
        } else if (strcmp(op, "mark") == 0) {
            mark((uint16_t)number(ARG(1)), number(ARG(2)));
            i += 3;
        } else {
            fprintf(stderr, "guest_ports: unknown operation '%s'\n", op);
            return 2;
        }
    }
    return 0;
}
