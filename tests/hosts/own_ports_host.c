/* A host program that asks for its port with ioperm and executes IN itself
 * (<sys/io.h>), never loading libdarozo32: what a trace of the real board
 * cannot record, and `darozo run --trace` warns of.
 *
 * Usage: own_ports_host PORT    reads a byte of PORT and prints it */
#include <stdio.h>
#include <stdlib.h>
#include <sys/io.h>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const unsigned long port = strtoul(argv[1], NULL, 0);
    if (ioperm(port, 1, 1) != 0) {
        perror("own_ports_host: ioperm");
        return 4;
    }
    printf("0x%04lX: 0x%02X\n", port, (unsigned)inb((unsigned short)port));
    return 0;
}
