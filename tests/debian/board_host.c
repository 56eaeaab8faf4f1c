/* A host as users build it against the installed packages: prints the three
 * 16-bit words at word address 0x10 of the board at 0x300, then 16 or 32
 * for its own width. Under `darozo run --virtual` they come from the virtual
 * board of the host's own width. */
#include <darozo32.h>

#include <stdio.h>

int main(void)
{
    int16_t words[3] = {0, 0, 0};

    VexaPortSet(0x300);
    VexaMemoryRead16(0x10, words, 3);
    printf("%04X %04X %04X, %u-bit host\n", (unsigned)(uint16_t)words[0], (unsigned)(uint16_t)words[1],
           (unsigned)(uint16_t)words[2], (unsigned)(8 * sizeof(void *)));
    return 0;
}
