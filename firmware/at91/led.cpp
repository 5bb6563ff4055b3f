// LED utility over the board's four LEDs (their lines in pinsLeds).
#include "at91/led.h"

#include "at91/cpu.h"

unsigned char LED_Configure(unsigned int led)
{
    if (led >= LED_COUNT) {
        return 0;
    }
    return PIO_Configure(&pinsLeds[led], 1);
}

// An LED wired to an output that starts high (type PIO_OUTPUT_1) is dark while the line
// is high, so it lights by going low; one that starts low is the other way round.
RAMFUNC unsigned char LED_Set(unsigned int led)
{
    if (led >= LED_COUNT) {
        return 0;
    }
    if (pinsLeds[led].type == PIO_OUTPUT_0) {
        PIO_Set(&pinsLeds[led]);
    } else {
        PIO_Clear(&pinsLeds[led]);
    }
    return 1;
}

RAMFUNC unsigned char LED_Clear(unsigned int led)
{
    if (led >= LED_COUNT) {
        return 0;
    }
    if (pinsLeds[led].type == PIO_OUTPUT_0) {
        PIO_Clear(&pinsLeds[led]);
    } else {
        PIO_Set(&pinsLeds[led]);
    }
    return 1;
}
