// melvorn's application frame: start-up order, bus-power supervision, the one-byte
// command read and the command loop ("D" start, "E" stop, "F" test reply).
#include "app.h"

#include "at91/cdc_serial.h"
#include "at91/cpu.h"
#include "at91/dbgu.h"
#include "at91/led.h"
#include "at91/pio.h"
#include "at91/pio_it.h"
#include "at91/regs_aic.h"
#include "at91/regs_dbgu.h"
#include "at91/usbd.h"
#include "board.h"
#include "rt/rt.h"

volatile unsigned char usbBuffer = 0;

namespace {

constexpr unsigned char CMD_START = 'D';
constexpr unsigned char CMD_STOP = 'E';
constexpr unsigned char CMD_TEST = 'F';

constexpr unsigned int PIO_PRIORITY = AIC_PRIOR_LOWEST;  // bus power changes: USB may preempt it
constexpr unsigned int CONSOLE_MODE = DBGU_PAR_NONE | DBGU_CHMODE_NORMAL;  // 8 data bits, 1 stop bit always
constexpr unsigned int CONSOLE_BAUD = 115200;

// High while the USB bus supplies power.
const Pin pinVbus = PIN_USB_VBUS;

// The IRQ bit of the core, for the short critical sections below.
using at91::irq_restore;
using at91::irq_save;

// Takes the command out of the slot in one step, so that a byte the USB interrupt
// stores between the read and the clearing is kept for the next pass.
unsigned char take_command()
{
    uint32_t old = irq_save();
    unsigned char c = usbBuffer;
    usbBuffer = 0;
    irq_restore(old);
    return c;
}

// The command read must be pending whenever the device is configured; a bus reset
// drops it without its callback, so it is armed again here once the host has
// configured the device anew. Refused (and harmless) while one is pending.
RAMFUNC void arm_command_read()
{
    CDCDSerialDriver_Read(const_cast<unsigned char*>(&usbBuffer), 1, UsbDataReceived, nullptr);
}

// The 52-byte test reply "AaBb...Zz", as 26 two-byte writes, each started only after the previous
// one was taken. The piece is written into poslat before every attempt: the error path
// of ISR_SSC may have put its notice there while the endpoint was refusing us.
void send_test_reply()
{
    for (unsigned char c = 'A'; c <= 'Z'; ++c) {
        for (;;) {
            poslat[0] = c;
            poslat[1] = static_cast<unsigned char>(c + ('a' - 'A'));
            if (CDCDSerialDriver_Write(const_cast<unsigned char*>(poslat), 2, nullptr, nullptr) == 0) {
                break;
            }
            arm_command_read();
        }
    }
}

void ISR_Vbus(const Pin*)
{
    printf("VBUS ");
    if (PIO_Get(&pinVbus) == 1) {
        printf("conn\n\r");
        USBD_Connect();
    } else {
        printf("discon\n\r");
        USBD_Disconnect();
        Vypnuti();
    }
}

void VBus_Configure()
{
    printf("VBus configuration\n\r");
    PIO_Configure(&pinVbus, 1);
    PIO_ConfigureIt(&pinVbus, ISR_Vbus);
    PIO_EnableIt(&pinVbus);
    if (PIO_Get(&pinVbus) == 1) {
        printf("conn\n\r");
        USBD_Connect();
    } else {
        USBD_Disconnect();
        Vypnuti();
    }
}

}  // namespace

RAMFUNC void UsbDataReceived(void*, unsigned char, unsigned int, unsigned int)
{
    arm_command_read();
    if (usbBuffer == CMD_STOP) {
        LED_Clear(LED_ERROR);
        usbBuffer = 0;
        Vypnuti();
        eror = 0;
    }
}

int main()
{
    const Pin pinsDbgu = PINS_DBGU;

    PIO_Configure(&pinsDbgu, 1);
    DBGU_Configure(CONSOLE_MODE, CONSOLE_BAUD, BOARD_MCK);
    LED_Configure(LED_ERROR);
    LED_Configure(LED_CAPTURE);
    LED_Clear(LED_ERROR);
    LED_Clear(LED_CAPTURE);
    PIO_InitializeInterrupts(PIO_PRIORITY);
    SSC_Config();
    CDCDSerialDriver_Initialize();
    VBus_Configure();

    while (USBD_GetState() < USBD_STATE_CONFIGURED) {
        DBGU_Poll();
    }
    arm_command_read();

    for (;;) {
        DBGU_Poll();
        arm_command_read();
        unsigned char command = take_command();
        if (command == CMD_START) {
            Spusteni();
        } else if (command == CMD_TEST) {
            send_test_reply();
        }
        // Checked and acted on in one step: a stop command between the two would
        // otherwise be followed by the light coming on again for good.
        uint32_t old = irq_save();
        if (eror == 1) {
            LED_Set(LED_ERROR);
        }
        irq_restore(old);
    }
}
