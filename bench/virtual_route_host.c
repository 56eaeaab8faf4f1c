/* Times the virtual board as a host program sees it: streams the whole
 * memory as 24-bit words in calls of 256 words and prints the cost of one
 * port access. Links the library by its usual name; which library answers
 * is up to whoever starts it. Usage: virtual_route_host BASE [PASSES] */
#include <darozo32.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void)
{
    struct timespec moment;
    clock_gettime(CLOCK_MONOTONIC, &moment);
    return (double)moment.tv_sec * 1e9 + (double)moment.tv_nsec;
}

int main(int argc, char** argv)
{
    static int32_t words[256];
    const int16_t base = (int16_t)strtol(argc > 1 ? argv[1] : "0x300", NULL, 0);
    const int passes = argc > 2 ? atoi(argv[2]) : 20;
    double best = 0;
    int pass, call;

    for (pass = 0; pass <= passes; ++pass) {
        const double start = now();
        VexaPortSet(base);
        for (call = 0; call < 0x4000 / 256; ++call)
            VexaMemoryRead((int16_t)(0x4000 | (call * 256)), words, 256);
        {
            const double perAccess = (now() - start) / (2.0 * 0x4000);
            /* The first pass loads the state file. */
            if (pass > 0 && (best == 0 || perAccess < best))
                best = perAccess;
        }
    }
    printf("%.1f\n", best);
    return 0;
}
