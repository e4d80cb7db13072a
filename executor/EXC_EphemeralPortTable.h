/*
 * Ephemeral source ports of one return address.
 *
 * One bit per 16-bit value (bit v%8 of byte v/8, 1 = handed out) and a
 * cursor that moves one past each value handed out (next fit). The cursor
 * stays within EXC_EPT_FIRST_PORT..65535: after 65535 it goes back to
 * EXC_EPT_FIRST_PORT, so 0 (also the failure value) and the well-known
 * ports are never handed out by a search.
 *
 * Values are plain numbers; a caller frees a value in the form in which it
 * was handed out. Guarded by lockConfig like the return-address table.
 */
#pragma once

#include <cstdint>

constexpr uint32_t EXC_EPT_BITMAP_BYTES = 8192;
constexpr uint16_t EXC_EPT_FIRST_PORT = 1025;

struct EphemeralPortTable {
    uint8_t aucPortBits[EXC_EPT_BITMAP_BYTES];
    uint16_t usNextPort;
};

/* Clears every bit; the cursor starts at EXC_EPT_FIRST_PORT. 0. */
int32_t EXC_EPTInit(EphemeralPortTable* pept);
/* Hands out the next free value from the cursor on: 0, or -68 with *pusPort 0 and the cursor unchanged. */
int32_t EXC_EPTGetPort(EphemeralPortTable* pept, uint16_t* pusPort);
/* Sets the value's bit. 0. */
int32_t EXC_EPTMarkPort(EphemeralPortTable* pept, uint16_t usPort);
/* Clears the value's bit. 0. */
int32_t EXC_EPTFreePort(EphemeralPortTable* pept, uint16_t usPort);
