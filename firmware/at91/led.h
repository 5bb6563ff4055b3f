// The board's LEDs on PA0..PA3 (index 0..3), each lit by driving its line low.
#pragma once

#include "at91/pio.h"

constexpr unsigned int LED_COUNT = 4;
extern const Pin pinsLeds[LED_COUNT];

// Each returns 1 when done, 0 (doing nothing) for an index of LED_COUNT or more.
unsigned char LED_Configure(unsigned int led);  // line as in pinsLeds: output, dark
unsigned char LED_Set(unsigned int led);  // light it
unsigned char LED_Clear(unsigned int led);  // darken it
