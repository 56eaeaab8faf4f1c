/* Calls only what touches no port, so it runs anywhere, with or without
 * the right to do port I/O. */
#include <darozo32.h>
#include <stdio.h>

static int failures;

static void expect(int ok, const char *what)
{
    if (!ok) {
        printf("FAILED: %s\n", what);
        ++failures;
    }
}

int main(void)
{
    int16_t words[4] = {1234, 1234, 1234, 1234};
    int32_t cells[4] = {5678, 5678, 5678, 5678};
    int32_t frequency_low = QueryFrequency(0);
    int32_t frequency_high = QueryFrequency(4);
    int i;

    expect(VexaIoVersion() == DAROZO32_INTERFACE_VERSION, "VexaIoVersion");
    expect(frequency_low != 0 || frequency_high != 0, "QueryFrequency");
    expect(QueryFrequency(8) == 0, "QueryFrequency(8)");
    expect(QueryCounter(0) != 0 || QueryCounter(4) != 0, "QueryCounter");

    /* No board is selected: the transfers and the reset must do nothing. */
    expect(VexaPortSet(0) == 0, "VexaPortSet(0)");
    VexaMemoryRead16(0x0100, words, 4);
    VexaMemoryRead(0x4000 | 0x0100, cells, 4);
    VexaMemoryWrite16(0, words, 4);
    VexaReset();
    for (i = 0; i < 4; ++i)
        expect(words[i] == 1234 && cells[i] == 5678, "no transfer without a board");

    printf("darozo32 interface %d, frequency %lu:%lu, %s\n", VexaIoVersion(), (unsigned long)(uint32_t)frequency_high,
           (unsigned long)(uint32_t)frequency_low, failures ? "FAILED" : "ok");
    return failures ? 1 : 0;
}
