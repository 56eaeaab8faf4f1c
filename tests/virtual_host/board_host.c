/* A host program as a user would write one: it knows only darozo32.h and the
 * import library. The tests run it, unchanged, against the virtual library.
 *
 *   board_host write   BASE ADDRESS COUNT SEED ELEMENT   write, read back both ways
 *   board_host check   BASE ADDRESS COUNT SEED ELEMENT   read back what "write" left
 *   board_host race    BASE ADDRESS COUNT SEED ELEMENT READY OTHER
 *                      load the board, say READY, wait for OTHER, then "write"
 *   board_host absent  PORT                              the port reads as no device
 *
 * ELEMENT is 32 (VexaMemoryWrite) or 16 (VexaMemoryWrite16); ADDRESS carries
 * the format in bit 14. Exit status 0 when everything read back as expected.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "darozo32.h"

enum { maxCount = 0x4000 };

static int32_t elements32[maxCount];
static int16_t elements16[maxCount];

static uint32_t pattern(unsigned long seed, unsigned index)
{
    uint32_t value = (uint32_t)seed * 2654435761u + index * 40503u;
    return value ^ (value >> 13);
}

/* The cell the board holds after element `index` was written. */
static uint32_t expectedCell(long address, unsigned long seed, int element, unsigned index)
{
    const int wide = (address & 0x4000) != 0;
    const uint32_t value = pattern(seed, index);
    if (element == 16) {
        const int16_t narrow = (int16_t)(value & 0xFFFF);
        return wide ? (uint32_t)(int32_t)narrow & 0xFFFFFFu : (uint16_t)narrow;
    }
    return wide ? value & 0xFFFFFFu : value & 0xFFFFu;
}

static int readBack(long base, long address, long count, unsigned long seed, int element)
{
    int mismatches = 0;
    VexaPortSet((int16_t)base);
    VexaMemoryRead((int16_t)address, elements32, (int16_t)count);
    VexaMemoryRead16((int16_t)address, elements16, (int16_t)count);
    for (unsigned index = 0; index < (unsigned)count; ++index) {
        const uint32_t cell = expectedCell(address, seed, element, index);
        if ((uint32_t)elements32[index] != cell || elements16[index] != (int16_t)(cell & 0xFFFF)) {
            if (++mismatches <= 4)
                fprintf(stderr, "word %u: read %#lx and %#x, expected %#lx\n", index,
                        (unsigned long)(uint32_t)elements32[index], (unsigned)(uint16_t)elements16[index],
                        (unsigned long)cell);
        }
    }
    VexaReset();
    return mismatches == 0 ? 0 : 1;
}

static void writeRegion(long base, long address, long count, unsigned long seed, int element)
{
    for (unsigned index = 0; index < (unsigned)count; ++index) {
        elements32[index] = (int32_t)pattern(seed, index);
        elements16[index] = (int16_t)(pattern(seed, index) & 0xFFFF);
    }
    VexaPortSet((int16_t)base);
    if (element == 16)
        VexaMemoryWrite16((int16_t)address, elements16, (int16_t)count);
    else
        VexaMemoryWrite((int16_t)address, elements32, (int16_t)count);
}

static int fileExists(const char* path)
{
    FILE* file = fopen(path, "rb");
    if (file == NULL)
        return 0;
    fclose(file);
    return 1;
}

static int rendezvous(long base, const char* ready, const char* other)
{
    int16_t word;
    const time_t giveUp = time(NULL) + 60;
    FILE* file;
    VexaPortSet((int16_t)base);
    VexaMemoryRead16(0x4000, &word, 1); /* the board's memory is now this process's copy */
    file = fopen(ready, "wb");
    if (file == NULL)
        return 0;
    fclose(file);
    while (!fileExists(other)) {
        if (time(NULL) > giveUp) {
            fprintf(stderr, "%s never appeared\n", other);
            return 0;
        }
    }
    return 1;
}

int main(int argc, char** argv)
{
    if (argc == 3 && strcmp(argv[1], "absent") == 0) {
        const uint16_t port = (uint16_t)strtoul(argv[2], NULL, 0);
        int16_t word;
        int16_t byte;
        VexaOutpw(port, 0x1234);
        VexaOutpb(port, 0x12);
        word = VexaInpw(port);
        byte = VexaInpb(port);
        if (word != -1 || byte != -1) {
            fprintf(stderr, "port %#x read %d and %d\n", port, word, byte);
            return 1;
        }
        return 0;
    }
    if (argc >= 7) {
        const long base = strtol(argv[2], NULL, 0);
        const long address = strtol(argv[3], NULL, 0);
        const long count = strtol(argv[4], NULL, 0);
        const unsigned long seed = strtoul(argv[5], NULL, 0);
        const int element = atoi(argv[6]);
        if (count < 1 || count > maxCount || (element != 16 && element != 32))
            return 2;
        if (strcmp(argv[1], "check") == 0 && argc == 7)
            return readBack(base, address, count, seed, element);
        if (strcmp(argv[1], "race") == 0 && argc == 9 && !rendezvous(base, argv[7], argv[8]))
            return 3;
        if ((strcmp(argv[1], "write") == 0 && argc == 7) || strcmp(argv[1], "race") == 0) {
            writeRegion(base, address, count, seed, element);
            return readBack(base, address, count, seed, element);
        }
    }
    fprintf(stderr, "usage: board_host write|check|race BASE ADDRESS COUNT SEED 16|32 [READY OTHER]\n"
                    "       board_host absent PORT\n");
    return 2;
}
