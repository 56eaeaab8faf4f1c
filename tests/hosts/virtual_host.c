/* A host program as users write them: it links libdarozo32 and knows
 * nothing of the virtual board.
 *
 * Usage: virtual_host BASE [ioperm|instructions] [fork] [exit N|signal N]
 *   Says "host pid: PID", prints the four 24-bit words at word address 0x100,
 *   then writes 24-bit words at 0x200 and 16-bit words at 0x300 (seven
 *   words), reads both back and exits 0 if they came back as written.
 * ioperm: first asks for the board's six ports with ioperm, as hosts written
 *   for the hardware do, and stops (exit 4) if that is refused; then as above.
 * instructions: drives the board with its own IN and OUT instructions
 *   (<sys/io.h>), not the library: writes the 16-bit word 0xBEEF at word
 *   address 0x10 and reads it back. Also reports what a raw iopl(3) system
 *   call answers.
 * fork: first a child process writes two 24-bit words at 0x400, says
 *   "child pid: PID" and exits 0; the host waits for it and goes on as above.
 * exit N: ends with status N after the round trip, whatever it found.
 * signal N: ends by signal N after the round trip, before the process's
 *   exit handlers could write anything out. */
#include <darozo32.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static int byInstructions(unsigned short base)
{
    long granted = syscall(SYS_iopl, 3);
    unsigned short back;
    printf("iopl(3): %ld\n", granted);
    outw(0x4010, (unsigned short)(base + 2));
    outw(0xBEEF, base);
    outw(0x4010, (unsigned short)(base + 2));
    back = inw(base);
    printf("read back: 0x%04X\n", back);
    return back == 0xBEEF ? 0 : 1;
}

static int forkedWriter(unsigned short base)
{
    static const int32_t words[2] = {0x0A0B0C, 0x0D0E0F};
    int status = 0;
    pid_t child;
    fflush(stdout);
    child = fork();
    if (child < 0)
        return 0;
    if (child == 0) {
        VexaPortSet((int16_t)base);
        VexaMemoryWrite(0x4000 | 0x400, words, 2);
        printf("child pid: %ld\n", (long)getpid());
        exit(0);
    }
    return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int main(int argc, char** argv)
{
    static const int32_t wide[4] = {0x123456, 0xFFFFFF, 0, 0xABCDEF};
    static const int16_t narrow[3] = {0x1234, -1, 0x7FFF};
    int32_t loaded[4];
    int32_t wideBack[4];
    int16_t narrowBack[3];
    int failures = 0;
    int i;
    unsigned short base;
    int askForPorts = 0, instructions = 0, forks = 0, exitStatus = -1, endingSignal = 0;

    if (argc < 2) {
        fprintf(stderr, "usage: virtual_host BASE [ioperm|instructions] [fork] [exit N|signal N]\n");
        return 2;
    }
    base = (unsigned short)strtol(argv[1], NULL, 0);
    for (i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "ioperm") == 0) {
            askForPorts = 1;
        } else if (strcmp(argv[i], "instructions") == 0) {
            instructions = 1;
        } else if (strcmp(argv[i], "fork") == 0) {
            forks = 1;
        } else if (strcmp(argv[i], "exit") == 0 && i + 1 < argc) {
            exitStatus = atoi(argv[++i]);
        } else if (strcmp(argv[i], "signal") == 0 && i + 1 < argc) {
            endingSignal = atoi(argv[++i]);
        } else {
            fprintf(stderr, "virtual_host: %s: not a word it knows\n", argv[i]);
            return 2;
        }
    }
    if (instructions)
        return byInstructions(base);
    printf("host pid: %ld\n", (long)getpid());
    if (askForPorts && ioperm(base, 6, 1) != 0) {
        fprintf(stderr, "virtual_host: ioperm: %s\n", strerror(errno));
        return 4;
    }
    if (forks && !forkedWriter(base)) {
        fprintf(stderr, "virtual_host: the forked writer failed\n");
        return 5;
    }
    VexaPortSet((int16_t)base);

    VexaMemoryRead(0x4000 | 0x100, loaded, 4);
    printf("loaded:");
    for (i = 0; i < 4; ++i)
        printf(" 0x%06lX", (unsigned long)loaded[i]);
    printf("\n");

    VexaMemoryWrite(0x4000 | 0x200, wide, 4);
    VexaMemoryWrite16(0x0300, narrow, 3);
    VexaMemoryRead(0x4000 | 0x200, wideBack, 4);
    VexaMemoryRead16(0x0300, narrowBack, 3);
    for (i = 0; i < 4; ++i)
        failures += wideBack[i] != wide[i];
    for (i = 0; i < 3; ++i)
        failures += narrowBack[i] != narrow[i];
    printf("round trip: %s\n", failures == 0 ? "ok" : "MISMATCH");
    fflush(stdout);
    if (endingSignal != 0) {
        signal(endingSignal, SIG_DFL);
        raise(endingSignal);
    }
    if (exitStatus >= 0)
        return exitStatus;
    return failures == 0 ? 0 : 1;
}
