// The board's lines as the kit's drivers need them: the LED utility's table and the
// USB port's hooks for the D+ pull-up and the USB lights.
#include "at91/cpu.h"
#include "at91/led.h"
#include "at91/usb_udp.h"
#include "board.h"

static_assert(sizeof PINS_LEDS / sizeof PINS_LEDS[0] == LED_COUNT);

const Pin pinsLeds[LED_COUNT] = {PINS_LEDS[0], PINS_LEDS[1], PINS_LEDS[2], PINS_LEDS[3]};

namespace {

const Pin pinPullUp = PIN_USB_PULLUP;

}  // namespace

void board_usb_initialize()
{
    PIO_Configure(&pinPullUp, 1);
}

void board_usb_pullup(bool on)
{
    if (on) {
        PIO_Clear(&pinPullUp);
    } else {
        PIO_Set(&pinPullUp);
    }
}

// The three below run in the USB interrupt, from SRAM like the rest of it.
RAMFUNC void board_usb_resumed()
{
    LED_Configure(LED_USB_POWER);
    LED_Set(LED_USB_POWER);
    LED_Configure(LED_USB_ACTIVITY);
    LED_Clear(LED_USB_ACTIVITY);
}

RAMFUNC void board_usb_suspended()
{
    LED_Clear(LED_USB_POWER);
    LED_Clear(LED_USB_ACTIVITY);
}

RAMFUNC void board_usb_activity(bool on)
{
    if (on) {
        LED_Set(LED_USB_ACTIVITY);
    } else {
        LED_Clear(LED_USB_ACTIVITY);
    }
}
