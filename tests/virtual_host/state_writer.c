/* A host that keeps committing one region of the board: round after round it
 * writes the round's number into every word of the region, resets the board
 * (which writes the change out) and then says so on standard output.
 * Usage: state_writer BASE FIRST COUNT ROUNDS */
#include <darozo32.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv)
{
    int32_t words[0x4000];
    int16_t base;
    int first, count, rounds, round, i;

    if (argc != 5) {
        fprintf(stderr, "usage: state_writer BASE FIRST COUNT ROUNDS\n");
        return 2;
    }
    base = (int16_t)strtol(argv[1], NULL, 0);
    first = (int)strtol(argv[2], NULL, 0);
    count = (int)strtol(argv[3], NULL, 0);
    rounds = (int)strtol(argv[4], NULL, 0);
    if (first < 0 || count < 1 || first + count > 0x4000) {
        fprintf(stderr, "state_writer: the region must lie in the board\n");
        return 2;
    }
    for (round = 1; round <= rounds; ++round) {
        for (i = 0; i < count; ++i)
            words[i] = round;
        VexaPortSet(base);
        VexaMemoryWrite((int16_t)(0x4000 | first), words, (int16_t)count);
        VexaReset();
        printf("committed %d\n", round);
        fflush(stdout);
    }
    return 0;
}
