/*
 * darozo32: x86 port I/O, block transfers to an I/O-mapped add-in board,
 * and the high-resolution performance counter, behind a plain C interface.
 *
 * Every function is declared with DAROZO32_CALL between its return type and
 * its name. On 32-bit Windows that is __stdcall, the convention that Visual
 * Basic "Declare", Delphi "stdcall" and ctypes.windll callers use; everywhere
 * else it is the platform's default convention.
 *
 * The library never obtains the right to execute IN and OUT. The calling
 * process must already hold it (on Windows NT a driver grants it, on Linux
 * the process calls ioperm or iopl, or runs with that right); without it the
 * first port access faults.
 *
 * The library reports no errors. Board functions do nothing while no board
 * is selected; timing functions return 0 when the platform cannot be read.
 * The board functions share one process-wide record of the selected board and
 * are not thread-safe: the host serialises every call that touches the board.
 */
#ifndef DAROZO32_H
#define DAROZO32_H

#include <stdint.h>

/* What VexaIoVersion returns: the version of this interface. */
#define DAROZO32_INTERFACE_VERSION 3

#if defined(_WIN32) && !defined(_WIN64)
#define DAROZO32_CALL __stdcall
#else
#define DAROZO32_CALL
#endif

/* Consumers define nothing: on Windows they get dllimport, unless they link
 * the library statically and say so with DAROZO32_STATIC. The Windows build
 * exports through darozo32.def alone, which fixes names and ordinals. */
#if defined(DAROZO32_BUILDING)
#if defined(_WIN32)
#define DAROZO32_API
#else
#define DAROZO32_API __attribute__((visibility("default")))
#endif
#elif defined(_WIN32) && !defined(DAROZO32_STATIC)
#define DAROZO32_API __declspec(dllimport)
#else
#define DAROZO32_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Interface version and raw ports. A port number is 16 bits; any value from
 * 0x0000 to 0xFFFF is used as given, without check. Each port function makes
 * exactly one access of its width and touches nothing else. */

/* Returns DAROZO32_INTERFACE_VERSION (3). Touches no port. */
DAROZO32_API int16_t DAROZO32_CALL VexaIoVersion(void);

/* Reads one byte from the port; returns it sign-extended (0xFF gives -1). */
DAROZO32_API int16_t DAROZO32_CALL VexaInpb(uint16_t port);

/* Reads one 16-bit word from the port; returns it as read. */
DAROZO32_API int16_t DAROZO32_CALL VexaInpw(uint16_t port);

/* Writes bits 0 to 7 of value to the port; returns value AND 0xFF (0..255). */
DAROZO32_API int32_t DAROZO32_CALL VexaOutpb(uint16_t port, int32_t value);

/* Writes the 16-bit value to the port; returns the same value. */
DAROZO32_API int16_t DAROZO32_CALL VexaOutpw(uint16_t port, int16_t value);

/* Board selection. The board's registers are 16-bit words at base + 0 (data),
 * base + 2 (address) and base + 4 (reset). A board is selected while the base
 * port, read as a signed 16-bit value, lies from 0x0101 to 0x7FFF. */

/* Records base as the board's base port without touching a port, and forgets
 * what the library knew of the board's address register, so the next
 * transfer loads it. A base outside 0x0101..0x7FFF leaves no board selected.
 * Returns base. */
DAROZO32_API int16_t DAROZO32_CALL VexaPortSet(int16_t base);

/* With a board selected: forgets the base port, then writes the word 0 to
 * the reset register. Without one: does nothing. */
DAROZO32_API void DAROZO32_CALL VexaReset(void);

/* Board memory. The board address holds the word address (0x0000..0x3FFF) in
 * bits 0 to 13 and in bit 14 the format: 1 moves 24-bit words (two port
 * transfers each: bits 8 to 23, then bits 0 to 7 in the low byte), 0 moves
 * 16-bit words (one transfer each). Bit 15 is ignored.
 *
 * The address register is written only when the library's copy of it
 * differs, so a region streamed in several calls, each continuing where the
 * last one ended, costs one port access per 16-bit word and two per 24-bit
 * word. The word address is not checked against the memory size.
 *
 * A count of 0 or less, or a null buffer, moves nothing, but the address
 * register is still loaded if it differed. Without a selected board these
 * calls do nothing at all. */

/* Reads count words into buffer: 16-bit words zero-extended (0..65535),
 * 24-bit words as 0..0xFFFFFF. */
DAROZO32_API void DAROZO32_CALL VexaMemoryRead(int16_t address, int32_t *buffer, int16_t count);

/* Writes count words from buffer: in 16-bit format bits 0 to 15 of each
 * element, in 24-bit format bits 0 to 23 (bits 24 to 31 are dropped). */
DAROZO32_API void DAROZO32_CALL VexaMemoryWrite(int16_t address, const int32_t *buffer, int16_t count);

/* Reads count words into buffer: 16-bit words as read, 24-bit words as their
 * low 16 bits. */
DAROZO32_API void DAROZO32_CALL VexaMemoryRead16(int16_t address, int16_t *buffer, int16_t count);

/* Writes count words from buffer: in 16-bit format as given, in 24-bit format
 * sign-extended to 24 bits (-1 is stored as 0xFFFFFF). */
DAROZO32_API void DAROZO32_CALL VexaMemoryWrite16(int16_t address, const int16_t *buffer, int16_t count);

/* Timing. Each call samples the platform afresh and returns four consecutive
 * bytes of the 64-bit value, starting at byte offset, read as a little-endian
 * 32-bit integer: offset 0 gives the low half, 4 the high half. Bytes that lie
 * outside the 8 bytes of the value read as zero, so offsets 5 to 7 and -1 to
 * -3 give partial slices and any other offset gives 0.
 *
 * On Windows the counter is QueryPerformanceCounter's; on Linux it is the
 * monotonic clock in nanoseconds, with a frequency of 1,000,000,000.
 * Both return 0 if the platform call fails. */

/* A slice of the counter, in ticks. */
DAROZO32_API int32_t DAROZO32_CALL QueryCounter(int16_t offset);

/* A slice of the counter's frequency, in ticks per second. */
DAROZO32_API int32_t DAROZO32_CALL QueryFrequency(int16_t offset);

#ifdef __cplusplus
}
#endif

#endif /* DAROZO32_H */
