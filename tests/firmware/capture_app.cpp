// Test image of the capture path: the real start-up, kit drivers and app_capture.cpp,
// with stand-ins for the two USB calls it makes and a main loop that takes commands from
// a word in RAM. The stand-in of CDCDSerialDriver_Write records every block handed over
// in a RAM ring that the test reads; the test sets what USBD_GetState answers.
#include "app.h"

#include "at91/aic.h"
#include "at91/cdc_serial.h"
#include "at91/led.h"
#include "at91/pio_it.h"
#include "at91/regs_ssc.h"
#include "at91/usbd.h"

constexpr unsigned int RING = 128;  // frames kept; frame n is at n % RING

extern "C" {

// Commands, written by the test: 'D' Spusteni, 'E' Vypnuti, 'P' Vypnuti while ENDRX is
// pending (the SSC interrupt held off until the DMA has completed a buffer), 'H' Spusteni once
// the SSC interrupt has been held off until the DMA ran out of buffers.
volatile uint32_t test_command;
volatile uint32_t test_commands_done;
volatile uint32_t test_ready;

volatile unsigned char test_usb_state = USBD_STATE_CONFIGURED;
volatile unsigned char test_write_result = 0;  // 1: the endpoint is busy
volatile uint32_t test_state_queries;  // USBD_GetState calls (one per ISR_SSC entry)
volatile uint32_t test_refused_writes;  // writes answered with test_write_result

volatile uint32_t test_frame_count;  // 64-byte blocks handed over
volatile uint8_t test_frames[RING][64];
volatile uint32_t test_frame_source[RING];  // the buffer each came from
volatile uint32_t test_notice_count;  // 4-byte blocks (the error notice)
volatile uint8_t test_notice[4];
volatile uint32_t test_other_writes;  // any other size
volatile uint32_t test_frames_at_stop;  // frames handed over when 'P' stopped

volatile unsigned char usbBuffer;

void UsbDataReceived(void*, unsigned char, unsigned int, unsigned int) { }

}  // extern "C"

unsigned char USBD_GetState()
{
    test_state_queries = test_state_queries + 1;
    return test_usb_state;
}

unsigned char CDCDSerialDriver_Write(const void* data, unsigned int size, TransferCallback, void*)
{
    const unsigned char refused = test_write_result;
    if (refused) {
        test_refused_writes = test_refused_writes + 1;
        return refused;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (size == 64) {
        const uint32_t n = test_frame_count;
        for (unsigned int i = 0; i < 64; ++i) {
            test_frames[n % RING][i] = bytes[i];
        }
        test_frame_source[n % RING] = reinterpret_cast<uint32_t>(data);
        test_frame_count = n + 1;
    } else if (size == 4) {
        for (unsigned int i = 0; i < 4; ++i) {
            test_notice[i] = bytes[i];
        }
        test_notice_count = test_notice_count + 1;
    } else {
        test_other_writes = test_other_writes + 1;
    }
    return 0;
}

namespace {

void stop_with_endrx_pending()
{
    AIC_DisableIT(ID_SSC);
    while ((at91::reg(SSC_BASE, SSC_SR) & SSC_SR_ENDRX) == 0) { }
    Vypnuti();
    test_frames_at_stop = test_frame_count;
    AIC_EnableIT(ID_SSC);
}

// A start while the SSC interrupt is held off and the DMA has run out of buffers, a
// word waiting in RHR, as a handler that fell far behind would leave it.
void start_after_overrun()
{
    AIC_DisableIT(ID_SSC);
    const uint32_t both = SSC_SR_RXBUFF | SSC_SR_RXRDY;
    while ((at91::reg(SSC_BASE, SSC_SR) & both) != both) { }
    Spusteni();
    AIC_EnableIT(ID_SSC);
}

}  // namespace

int main()
{
    LED_Configure(2);
    LED_Configure(3);
    LED_Clear(2);
    LED_Clear(3);
    PIO_InitializeInterrupts(0);
    SSC_Config();
    test_ready = 1;
    for (;;) {
        const uint32_t command = test_command;
        if (command == 0) {
            continue;
        }
        test_command = 0;
        switch (command) {
        case 'D': Spusteni(); break;
        case 'E': Vypnuti(); break;
        case 'P': stop_with_endrx_pending(); break;
        case 'H': start_after_overrun(); break;
        default: break;
        }
        test_commands_done = test_commands_done + 1;
    }
}
