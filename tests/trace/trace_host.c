/* A host program whose port traffic the bus trace tests record. It knows only
 * darozo32.h and the import library, and runs against the virtual library.
 *
 *   trace_host every BASE         every function, each as a host uses it
 *   trace_host marks BASE         one of each thing the reader marks
 *   trace_host stream BASE WORDS  WORDS 24-bit words written and read back
 *   trace_host poll PORT COUNT    COUNT word reads of PORT, and no reset
 *   trace_host fork BASE          (not on Windows) the board used on both sides of a fork
 *
 * Exit status 0 when everything read back as expected.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "darozo32.h"

enum { maxWords = 0x4000 };

static int32_t elements32[maxWords];
static int16_t elements16[maxWords];

static int failures = 0;

static void expect(int good, const char* what)
{
    if (!good) {
        fprintf(stderr, "trace_host: %s\n", what);
        ++failures;
    }
}

static int every(int16_t base)
{
    const int32_t wide[3] = {0x123456, 0xABCDEF, 0x000001};
    const int16_t narrow[4] = {0x1111, 0x2222, -1, (int16_t)0x8000};
    int32_t wideBack[3];
    int16_t narrowBack[6];

    /* Neither touches a port. */
    expect(VexaIoVersion() == DAROZO32_INTERFACE_VERSION, "interface version");
    expect(QueryFrequency(0) != 0 || QueryFrequency(4) != 0, "a frequency");
    (void)QueryCounter(0);

    VexaPortSet(base);
    VexaMemoryWrite(0x4010, wide, 3);
    VexaMemoryWrite16(0x0020, narrow, 4);
    VexaMemoryRead(0x4010, wideBack, 3);
    expect(memcmp(wide, wideBack, sizeof wide) == 0, "24-bit words read back");
    VexaMemoryRead16(0x0020, narrowBack, 2);
    VexaMemoryRead16(0x0022, narrowBack + 2, 2); /* continues: no address write */
    expect(memcmp(narrow, narrowBack, sizeof narrow) == 0, "16-bit words read back");
    VexaMemoryRead(0x4010, wideBack, 0);     /* loads the address, moves nothing */
    VexaMemoryWrite16(0x4050, NULL, 2);      /* loads the address, moves nothing */

    /* The registers by hand, as some hosts drive them. */
    VexaOutpw((uint16_t)(base + 2), 0x4030);
    VexaOutpw((uint16_t)base, 0x0BAD);
    expect(VexaInpw((uint16_t)(base + 2)) == 0x4031, "the address register stepped");
    VexaOutpb(0x80, 0x42);
    expect(VexaInpb(0x379) == -1, "no device at 0x379");

    VexaReset();
    return failures;
}

static int marks(int16_t base)
{
    int16_t words[4];

    VexaMemoryRead16(0x0000, words, 1);      /* no board selected: nothing happens */
    VexaOutpw((uint16_t)(base + 2), 0x4000); /* no board selected, and replaced before use */
    VexaPortSet(base);
    VexaMemoryRead16(0x0010, words, 2);
    VexaPortSet(base);                       /* forgets the address register... */
    VexaMemoryRead16(0x0012, words, 2);      /* ...so writes what the board already holds */
    VexaInpb((uint16_t)base);                /* a byte access to the data register */
    VexaMemoryRead16(0x3FFE, words, 4);      /* runs past 0x3FFF */
    VexaInpw(0x378);                         /* no device */
    VexaOutpw((uint16_t)(base + 2), 0x0040);
    VexaInpw((uint16_t)base);                /* the first half of a 24-bit word... */
    VexaOutpw((uint16_t)(base + 2), 0x0040); /* ...dropped */
    VexaPortSet(0x280);                      /* not where the board sits */
    VexaMemoryWrite16(0x0000, words, 1);
    VexaMemoryRead16(0x0000, words, 1);
    VexaReset();
    VexaReset();                             /* no board selected any more */
    return 0;
}

static int stream(int16_t base, long count)
{
    long index;
    for (index = 0; index < count; ++index)
        elements32[index] = (int32_t)(((unsigned long)index * 2654435761u) & 0xFFFFFFu);
    VexaPortSet(base);
    for (index = 0; index < count; index += 256) {
        const long chunk = count - index < 256 ? count - index : 256;
        VexaMemoryWrite((int16_t)(0x4000 | index), elements32 + index, (int16_t)chunk);
    }
    memset(elements16, 0, sizeof elements16);
    VexaMemoryRead16(0x4000, elements16, (int16_t)count);
    for (index = 0; index < count; ++index)
        expect(elements16[index] == (int16_t)(elements32[index] & 0xFFFF), "streamed word read back");
    VexaReset();
    return failures;
}

static int poll(uint16_t port, long count)
{
    long index;
    for (index = 0; index < count; ++index)
        (void)VexaInpw(port);
    return 0;
}

#if !defined(_WIN32)
static int forked(int16_t base)
{
    int16_t word = 0x5A5A;
    int status = 0;
    pid_t child;
    VexaPortSet(base);
    VexaMemoryWrite16(0x0100, &word, 1);
    child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        VexaMemoryRead16(0x0100, &word, 1);
        exit(word == 0x5A5A ? 0 : 1);
    }
    waitpid(child, &status, 0);
    VexaMemoryRead16(0x0101, &word, 1);
    VexaReset();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
#endif

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "every") == 0)
        return every((int16_t)strtol(argv[2], NULL, 0));
    if (argc == 3 && strcmp(argv[1], "marks") == 0)
        return marks((int16_t)strtol(argv[2], NULL, 0));
    if (argc == 4 && strcmp(argv[1], "stream") == 0) {
        const long count = strtol(argv[3], NULL, 0);
        if (count < 1 || count > maxWords)
            return 2;
        return stream((int16_t)strtol(argv[2], NULL, 0), count);
    }
    if (argc == 4 && strcmp(argv[1], "poll") == 0)
        return poll((uint16_t)strtoul(argv[2], NULL, 0), strtol(argv[3], NULL, 0));
#if !defined(_WIN32)
    if (argc == 3 && strcmp(argv[1], "fork") == 0)
        return forked((int16_t)strtol(argv[2], NULL, 0));
#endif
    fprintf(stderr, "usage: trace_host every|marks BASE | stream BASE WORDS | poll PORT COUNT | fork BASE\n");
    return 2;
}
