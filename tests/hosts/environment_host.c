/* A host that says what `darozo run` gave it: its width, the loader's
 * settings it was started with, the darozo32 libraries loaded into it, and
 * the answers to its own ioperm calls for the board's six ports at 0x300 and
 * for one port outside them.
 *
 * Usage: environment_host */
#define _GNU_SOURCE
#include <errno.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/io.h>

static int show_library(struct dl_phdr_info *info, size_t size, void *unused)
{
    (void)size;
    (void)unused;
    if (strstr(info->dlpi_name, "darozo32") != NULL)
        printf("loaded: %s\n", info->dlpi_name);
    return 0;
}

static void show_ioperm(unsigned long first, unsigned long count)
{
    errno = 0;
    const int answer = ioperm(first, count, 1);
    printf("ioperm 0x%04lX %lu: %d%s\n", first, count, answer, answer == 0 ? "" : errno == EPERM ? " EPERM" : " other");
}

int main(void)
{
    static const char *const names[] = {"LD_PRELOAD", "LD_LIBRARY_PATH", "DAROZO32_VIRTUAL_LIBRARY"};
    printf("width: %d-bit\n", (int)(8 * sizeof(void *)));
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        const char *value = getenv(names[i]);
        printf("%s: %s\n", names[i], value != NULL ? value : "(unset)");
    }
    dl_iterate_phdr(show_library, NULL);
    show_ioperm(0x300, 6);
    show_ioperm(0x400, 1);
    return 0;
}
