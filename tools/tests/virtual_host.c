/* A host program as users write them: it links libdarozo32 and knows
 * nothing of the virtual board. Usage: virtual_host BASE
 * Prints the four 24-bit words at word address 0x100, then writes 24-bit
 * words at 0x200 and 16-bit words at 0x300, reads both back and exits 0
 * if they came back as written. */
#include <darozo32.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv)
{
    static const int32_t wide[4] = {0x123456, 0xFFFFFF, 0, 0xABCDEF};
    static const int16_t narrow[3] = {0x1234, -1, 0x7FFF};
    int32_t loaded[4];
    int32_t wideBack[4];
    int16_t narrowBack[3];
    int failures = 0;
    int i;

    if (argc != 2) {
        fprintf(stderr, "usage: virtual_host BASE\n");
        return 2;
    }
    VexaPortSet((int16_t)strtol(argv[1], NULL, 0));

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
