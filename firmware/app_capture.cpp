// The capture path: the converter's control lines, the SSC receiver and its DMA filling
// two capture buffers in turn, and the end-of-buffer handler that averages a buffer of
// four converter frames to two, tags the sixteen words and hands them to USB.
#include "app.h"

#include "at91/aic.h"
#include "at91/cdc_serial.h"
#include "at91/cpu.h"
#include "at91/led.h"
#include "at91/pio.h"
#include "at91/regs_aic.h"
#include "at91/regs_pmc.h"
#include "at91/ssc.h"
#include "at91/usbd.h"
#include "board.h"

namespace {

using at91::reg;

constexpr unsigned int BUFFER_WORDS = 32;  // four frames of eight channels
constexpr unsigned int FRAME_BYTES = 64;  // sixteen tagged words
constexpr uint32_t FRAME_PERIOD = 227;  // a frame pulse every 2 x (227 + 1) = 456 receive clocks
constexpr uint32_t WORD_BITS = 24;
constexpr uint32_t FRAME_WORDS = 8;  // one word per channel
// The divided clock out on RK without gaps, data and frame sampled on its rising edge, and a
// frame started by each rising edge of RF, which the receiver itself drives.
constexpr uint32_t RCMR = SSC_CKS_DIV | SSC_CKO_CONTINUOUS | SSC_CKI | SSC_CKG_NONE | SSC_START_RISE_RF |
    (0u << SSC_STTDLY_SHIFT) | (FRAME_PERIOD << SSC_PERIOD_SHIFT);
// Eight 24-bit words from RD, most significant bit first, after a one-clock positive pulse on RF.
constexpr uint32_t RFMR = ((WORD_BITS - 1) << SSC_DATLEN_SHIFT) | SSC_MSBF | ((FRAME_WORDS - 1) << SSC_DATNB_SHIFT) |
    (0u << SSC_FSLEN_SHIFT) | SSC_FSOS_POSITIVE;
constexpr unsigned int SSC_PRIORITY = AIC_PRIOR_LOWEST;  // below USB, which may preempt it
constexpr unsigned int BIT_RATE = 12000000;

}  // namespace

extern "C" {

// Capture buffers, filled by the DMA.
volatile uint32_t data_ADC_1[BUFFER_WORDS];
volatile uint32_t data_ADC_2[BUFFER_WORDS];
volatile uint32_t* volatile p_dataADC_1 = nullptr;
volatile uint32_t* volatile p_dataADC_2 = nullptr;
volatile unsigned char* volatile p_cislo_cteni = nullptr;  // the buffer tagged last
volatile int32_t pocet_cteni = 0;  // 0: data_ADC_1 completes next, 1: data_ADC_2
volatile int32_t cislo_cteni = 10;  // frame counter of the tags
volatile char eror = 0;
volatile unsigned char poslat[64];
// Set by every stop; Spusteni clears it on entry and checks it before it enables.
volatile unsigned char stop_seen = 0;

// The converter interface: RD, RK, RF to the SSC; format and mode selects; PA26 high.
const Pin pPins[9] = {
    PIN_CONVERTER_RD,
    PIN_CONVERTER_RK,
    PIN_CONVERTER_RF,
    PIN_CONVERTER_F0,
    PIN_CONVERTER_F1,
    PIN_CONVERTER_F2,
    PIN_CONVERTER_M0,
    PIN_CONVERTER_M1,
    PIN_CONVERTER_PA26,
};
const Pin pinSync = PIN_CONVERTER_SYNC;
const Pin pinF0 = PIN_CONVERTER_F0;
const Pin pinF1 = PIN_CONVERTER_F1;
const Pin pinF2 = PIN_CONVERTER_F2;
const Pin pinM0 = PIN_CONVERTER_M0;
const Pin pinM1 = PIN_CONVERTER_M1;

void SSC_Config()
{
    PIO_Configure(pPins, 9);
    PIO_Configure(&pinSync, 1);
    PIO_Clear(&pinSync);
    PIO_Set(&pinF2);
    PIO_Set(&pinM0);
    PIO_Clear(&pinF0);
    PIO_Clear(&pinF1);
    PIO_Clear(&pinM1);
    reg(PMC_BASE, PMC_PCER) = 1u << ID_PIOA;
    SSC_Configure(SSC_BASE, ID_SSC, BIT_RATE, BOARD_MCK);
    SSC_ConfigureReceiver(SSC_BASE, RCMR, RFMR);
    reg(SSC_BASE, SSC_RCR) = BUFFER_WORDS;
    reg(SSC_BASE, SSC_RNCR) = BUFFER_WORDS;
    SSC_EnableInterrupts(SSC_BASE, SSC_SR_ENDRX);
    AIC_ConfigureIT(ID_SSC, SSC_PRIORITY | AIC_SRCTYPE_INT_LEVEL_SENSITIVE, ISR_SSC);
    AIC_EnableIT(ID_SSC);
}

void Spusteni()
{
    // A stop (an "E" in the USB interrupt, an unplug, the error path) may come while this
    // runs; it is noted here and honoured at the end, where the check and the enabling
    // are one step: otherwise the receiver would be enabled again after it, with the
    // light dark and SYNC low.
    stop_seen = 0;
    LED_Set(LED_CAPTURE);
    PIO_Set(&pinSync);
    p_dataADC_1 = data_ADC_1;
    p_dataADC_2 = data_ADC_2;
    // A start also restarts a running or interrupted capture: with the receiver and its
    // DMA halted and ENDRX masked (so ISR_SSC cannot run half-way through), both buffers
    // are handed over whole and the toggle names data_ADC_1 again. The receiver then
    // begins at its next frame pulse, so every buffer starts with channel 1.
    SSC_DisableReceiver(SSC_BASE);
    reg(SSC_BASE, SSC_PTCR) = PDC_RXTDIS;
    SSC_DisableInterrupts(SSC_BASE, SSC_SR_ENDRX);
    // A word left in RHR (the DMA having run out of buffers) would otherwise be the
    // first the DMA stores once enabled.
    const uint32_t stale = reg(SSC_BASE, SSC_RHR);
    (void)stale;
    reg(SSC_BASE, SSC_RPR) = reinterpret_cast<uint32_t>(p_dataADC_1);
    reg(SSC_BASE, SSC_RCR) = BUFFER_WORDS;
    reg(SSC_BASE, SSC_RNPR) = reinterpret_cast<uint32_t>(p_dataADC_2);
    reg(SSC_BASE, SSC_RNCR) = BUFFER_WORDS;  // the count writes also clear ENDRX
    pocet_cteni = 0;
    // The counter restarts only now: an ISR_SSC that ran between the top of this
    // procedure and the mask above would have moved it on again.
    cislo_cteni = 10;
    SSC_EnableInterrupts(SSC_BASE, SSC_SR_ENDRX);  // also undoes the error path's mask
    const uint32_t old = at91::irq_save();
    if (stop_seen) {
        Vypnuti();  // the light and SYNC may have been set again after the stop
    } else {
        reg(SSC_BASE, SSC_PTCR) = PDC_RXTEN;
        SSC_EnableReceiver(SSC_BASE);
    }
    at91::irq_restore(old);
}

void Vypnuti()
{
    stop_seen = 1;
    LED_Clear(LED_CAPTURE);
    SSC_DisableReceiver(SSC_BASE);
    reg(SSC_BASE, SSC_PTCR) = PDC_RXTDIS;
    PIO_Clear(&pinSync);
}

// The mean of two right-aligned 24-bit two's-complement readings, rounded toward
// minus infinity. A plain unsigned mean of the patterns is right only for readings
// of the same sign: for +1 and -1 it gives 0x800000, full scale negative. Flipping
// bit 23 maps the readings onto offset binary, where the unsigned mean is exact,
// and flipping it back returns to two's complement.
static inline uint32_t mean24(uint32_t a, uint32_t b)
{
    return (((a ^ 0x800000u) + (b ^ 0x800000u)) >> 1) ^ 0x800000u;
}

RAMFUNC void ISR_SSC()
{
    eror = 1;

    if (USBD_GetState() == USBD_STATE_DEFAULT) {
        Vypnuti();
        LED_Set(LED_ERROR);
        poslat[0] = 'E';
        poslat[1] = 'R';
        poslat[2] = 'O';
        poslat[3] = 'R';
        CDCDSerialDriver_Write(const_cast<const unsigned char*>(poslat), 4, UsbDataReceived, nullptr);
        // No counter is written here, so ENDRX stays set: mask it until the next start,
        // or the level-sensitive source would enter this handler again at once.
        SSC_DisableInterrupts(SSC_BASE, SSC_SR_ENDRX);
        return;
    }

    const bool second = pocet_cteni == 1;
    volatile uint32_t* const b = second ? data_ADC_2 : data_ADC_1;
    // The DMA does not write into B until B is handed back to it below, and then only
    // once the other buffer is full: within this handler B is plain memory, which lets
    // the compiler keep the words in registers.
    uint32_t* const w = const_cast<uint32_t*>(b);

    // Frames 1+2 into words 0..7, frames 3+4 into words 8..15; each step reads word c+8
    // before overwriting it, so the result equals the computation on the untouched buffer.
#pragma GCC unroll 8
    for (unsigned int c = 0; c < 8; ++c) {
        w[c] = mean24(w[c], w[c + 8]);
        w[c + 8] = mean24(w[c + 16], w[c + 24]);
    }

    reg(SSC_BASE, SSC_RNPR) = reinterpret_cast<uint32_t>(second ? p_dataADC_2 : p_dataADC_1);
    reg(SSC_BASE, SSC_RNCR) = BUFFER_WORDS;

    unsigned char* const bytes = reinterpret_cast<unsigned char*>(w);
    p_cislo_cteni = bytes;
    // Only this handler and Spusteni (which cannot preempt it) write the counter.
    int32_t counter = cislo_cteni;
#pragma GCC unroll 8
    for (unsigned int k = 1; k <= 8; ++k) {
        bytes[4 * (k - 1) + 3] = static_cast<unsigned char>(counter + static_cast<int32_t>(k));
    }
    counter += 10;
#pragma GCC unroll 8
    for (unsigned int k = 1; k <= 8; ++k) {
        bytes[32 + 4 * (k - 1) + 3] = static_cast<unsigned char>(counter + static_cast<int32_t>(k));
    }
    cislo_cteni = counter >= 220 ? 10 : counter + 10;

    // A frame refused because the endpoint is still busy is lost; the counter has moved on.
    CDCDSerialDriver_Write(w, FRAME_BYTES, UsbDataReceived, nullptr);

    pocet_cteni = second ? 0 : 1;
    eror = 0;
}

}  // extern "C"
