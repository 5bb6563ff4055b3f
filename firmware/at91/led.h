// LED utility: the board's LEDs by index. Their lines are the board's (pinsLeds, defined
// in board_pins.cpp); an LED on an output starting high is lit by driving it low.
#pragma once

#include "at91/pio.h"

constexpr unsigned int LED_COUNT = 4;
extern const Pin pinsLeds[LED_COUNT];  // defined by the board

// Each returns 1 when done, 0 (doing nothing) for an index of LED_COUNT or more.
unsigned char LED_Configure(unsigned int led);  // line as in pinsLeds: output, dark
unsigned char LED_Set(unsigned int led);  // light it
unsigned char LED_Clear(unsigned int led);  // darken it
