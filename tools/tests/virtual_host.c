/* A host program as users write them: it links libdarozo32 and knows
 * nothing of the virtual board.
 *
 * Usage: virtual_host BASE
 *   Prints the four 24-bit words at word address 0x100, then writes 24-bit
 *   words at 0x200 and 16-bit words at 0x300, reads both back and exits 0
 *   if they came back as written.
 * Usage: virtual_host BASE ioperm
 *   First asks for the board's six ports with ioperm, as hosts written for
 *   the hardware do, and stops (exit 4) if that is refused; then as above.
 * Usage: virtual_host BASE instructions
 *   Drives the board with its own IN and OUT instructions (<sys/io.h>), not
 *   the library: writes the 16-bit word 0xBEEF at word address 0x10 and
 *   reads it back. Also reports what a raw iopl(3) system call answers. */
#include <darozo32.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>
#include <sys/syscall.h>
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

    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: virtual_host BASE [ioperm|instructions]\n");
        return 2;
    }
    base = (unsigned short)strtol(argv[1], NULL, 0);
    if (argc == 3 && strcmp(argv[2], "instructions") == 0)
        return byInstructions(base);
    if (argc == 3 && strcmp(argv[2], "ioperm") == 0 && ioperm(base, 6, 1) != 0) {
        fprintf(stderr, "virtual_host: ioperm: %s\n", strerror(errno));
        return 4;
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
    return failures == 0 ? 0 : 1;
}
