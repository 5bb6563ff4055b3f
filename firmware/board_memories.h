// Memory map commands: which memory is seen at address 0.
#pragma once

extern "C" {

// Maps the SRAM at address 0, whatever the mapping was.
void BOARD_RemapRam(void);
// Maps the flash at address 0, whatever the mapping was.
void BOARD_RemapFlash(void);
}
