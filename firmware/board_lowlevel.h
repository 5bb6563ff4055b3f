// Clock, interrupt-controller, watchdog and memory-map set-up done once from reset.
#pragma once

extern "C" {

// Called by the reset code in Supervisor mode, IRQ and FIQ masked, before the
// variables are initialised: it must touch no variable.
void LowLevelInit(void);

// Default AIC handlers installed by LowLevelInit.
void defaultSpuriousHandler(void);
void defaultFiqHandler(void);
void defaultIrqHandler(void);
}
