// Register map of the AT91SAM7S256's system peripherals (AIC, DBGU, PMC/CKGR,
// RSTC, RTT, PIT, WDT, VREG, MC) and the peripheral identifiers, under the
// chip manual's names. Addresses are absolute; fields are masks in place.
#pragma once

#include <stdint.h>

namespace at91 {

// One memory-mapped register.
inline volatile uint32_t& reg(uint32_t address)
{
    return *reinterpret_cast<volatile uint32_t*>(address);
}

}  // namespace at91

// Peripheral identifiers: AIC source numbers and PMC_PCER/PCDR/PCSR bits.
// ID_PIOA (2) and ID_SSC (8) stand with their controllers in regs_pio.h and regs_ssc.h.
constexpr uint32_t ID_FIQ = 0;  // advanced interrupt controller, FIQ
constexpr uint32_t ID_SYSC = 1;  // system peripherals (DBGU, PIT, RTT, WDT, RSTC, PMC, MC)
constexpr uint32_t ID_ADC = 4;
constexpr uint32_t ID_SPI = 5;
constexpr uint32_t ID_US0 = 6;
constexpr uint32_t ID_US1 = 7;
constexpr uint32_t ID_TWI = 9;
constexpr uint32_t ID_PWMC = 10;
constexpr uint32_t ID_UDP = 11;
constexpr uint32_t ID_TC0 = 12;
constexpr uint32_t ID_TC1 = 13;
constexpr uint32_t ID_TC2 = 14;
constexpr uint32_t ID_IRQ0 = 30;
constexpr uint32_t ID_IRQ1 = 31;

// ---------------------------------------------------------------- memories
constexpr uint32_t FLASH_BASE = 0x00100000;
constexpr uint32_t FLASH_SIZE = 0x00040000;
constexpr uint32_t SRAM_BASE = 0x00200000;
constexpr uint32_t SRAM_SIZE = 0x00010000;

// ---------------------------------------------------------------- AIC
constexpr uint32_t AIC_BASE = 0xFFFFF000;
constexpr uint32_t AIC_SMR0 = AIC_BASE + 0x000;  // source mode, 32 registers
constexpr uint32_t AIC_SVR0 = AIC_BASE + 0x080;  // source vector, 32 registers
constexpr uint32_t AIC_IVR = AIC_BASE + 0x100;
constexpr uint32_t AIC_FVR = AIC_BASE + 0x104;
constexpr uint32_t AIC_ISR = AIC_BASE + 0x108;
constexpr uint32_t AIC_IPR = AIC_BASE + 0x10C;
constexpr uint32_t AIC_IMR = AIC_BASE + 0x110;
constexpr uint32_t AIC_CISR = AIC_BASE + 0x114;
constexpr uint32_t AIC_IECR = AIC_BASE + 0x120;
constexpr uint32_t AIC_IDCR = AIC_BASE + 0x124;
constexpr uint32_t AIC_ICCR = AIC_BASE + 0x128;
constexpr uint32_t AIC_ISCR = AIC_BASE + 0x12C;
constexpr uint32_t AIC_EOICR = AIC_BASE + 0x130;
constexpr uint32_t AIC_SPU = AIC_BASE + 0x134;
constexpr uint32_t AIC_DCR = AIC_BASE + 0x138;
constexpr uint32_t AIC_FFER = AIC_BASE + 0x140;
constexpr uint32_t AIC_FFDR = AIC_BASE + 0x144;
constexpr uint32_t AIC_FFSR = AIC_BASE + 0x148;

constexpr uint32_t AIC_SMR(uint32_t source)
{
    return AIC_SMR0 + 4 * source;
}
constexpr uint32_t AIC_SVR(uint32_t source)
{
    return AIC_SVR0 + 4 * source;
}

// AIC_SMR
constexpr uint32_t AIC_PRIOR = 0x7u << 0;
constexpr uint32_t AIC_PRIOR_LOWEST = 0x0u;
constexpr uint32_t AIC_PRIOR_HIGHEST = 0x7u;
constexpr uint32_t AIC_SRCTYPE = 0x3u << 5;
constexpr uint32_t AIC_SRCTYPE_INT_LEVEL_SENSITIVE = 0x0u << 5;
constexpr uint32_t AIC_SRCTYPE_INT_EDGE_TRIGGERED = 0x1u << 5;
constexpr uint32_t AIC_SRCTYPE_EXT_LOW_LEVEL = 0x0u << 5;
constexpr uint32_t AIC_SRCTYPE_EXT_NEGATIVE_EDGE = 0x1u << 5;
constexpr uint32_t AIC_SRCTYPE_EXT_HIGH_LEVEL = 0x2u << 5;
constexpr uint32_t AIC_SRCTYPE_EXT_POSITIVE_EDGE = 0x3u << 5;
// AIC_CISR
constexpr uint32_t AIC_NFIQ = 1u << 0;
constexpr uint32_t AIC_NIRQ = 1u << 1;
// AIC_DCR
constexpr uint32_t AIC_DCR_PROT = 1u << 0;
constexpr uint32_t AIC_DCR_GMSK = 1u << 1;

// ---------------------------------------------------------------- DBGU
constexpr uint32_t DBGU_BASE = 0xFFFFF200;
constexpr uint32_t DBGU_CR = DBGU_BASE + 0x00;
constexpr uint32_t DBGU_MR = DBGU_BASE + 0x04;
constexpr uint32_t DBGU_IER = DBGU_BASE + 0x08;
constexpr uint32_t DBGU_IDR = DBGU_BASE + 0x0C;
constexpr uint32_t DBGU_IMR = DBGU_BASE + 0x10;
constexpr uint32_t DBGU_SR = DBGU_BASE + 0x14;
constexpr uint32_t DBGU_RHR = DBGU_BASE + 0x18;
constexpr uint32_t DBGU_THR = DBGU_BASE + 0x1C;
constexpr uint32_t DBGU_BRGR = DBGU_BASE + 0x20;
constexpr uint32_t DBGU_CIDR = DBGU_BASE + 0x40;
constexpr uint32_t DBGU_EXID = DBGU_BASE + 0x44;
constexpr uint32_t DBGU_FNR = DBGU_BASE + 0x48;
// The debug unit's PDC channel
constexpr uint32_t DBGU_RPR = DBGU_BASE + 0x100;
constexpr uint32_t DBGU_RCR = DBGU_BASE + 0x104;
constexpr uint32_t DBGU_TPR = DBGU_BASE + 0x108;
constexpr uint32_t DBGU_TCR = DBGU_BASE + 0x10C;
constexpr uint32_t DBGU_RNPR = DBGU_BASE + 0x110;
constexpr uint32_t DBGU_RNCR = DBGU_BASE + 0x114;
constexpr uint32_t DBGU_TNPR = DBGU_BASE + 0x118;
constexpr uint32_t DBGU_TNCR = DBGU_BASE + 0x11C;
constexpr uint32_t DBGU_PTCR = DBGU_BASE + 0x120;
constexpr uint32_t DBGU_PTSR = DBGU_BASE + 0x124;

// DBGU_CR
constexpr uint32_t DBGU_RSTRX = 1u << 2;
constexpr uint32_t DBGU_RSTTX = 1u << 3;
constexpr uint32_t DBGU_RXEN = 1u << 4;
constexpr uint32_t DBGU_RXDIS = 1u << 5;
constexpr uint32_t DBGU_TXEN = 1u << 6;
constexpr uint32_t DBGU_TXDIS = 1u << 7;
constexpr uint32_t DBGU_RSTSTA = 1u << 8;
// DBGU_MR
constexpr uint32_t DBGU_PAR = 0x7u << 9;
constexpr uint32_t DBGU_PAR_EVEN = 0x0u << 9;
constexpr uint32_t DBGU_PAR_ODD = 0x1u << 9;
constexpr uint32_t DBGU_PAR_SPACE = 0x2u << 9;
constexpr uint32_t DBGU_PAR_MARK = 0x3u << 9;
constexpr uint32_t DBGU_PAR_NONE = 0x4u << 9;
constexpr uint32_t DBGU_CHMODE = 0x3u << 14;
constexpr uint32_t DBGU_CHMODE_NORMAL = 0x0u << 14;
constexpr uint32_t DBGU_CHMODE_AUTO = 0x1u << 14;
constexpr uint32_t DBGU_CHMODE_LOCAL = 0x2u << 14;
constexpr uint32_t DBGU_CHMODE_REMOTE = 0x3u << 14;
// DBGU_SR, DBGU_IER/IDR/IMR
constexpr uint32_t DBGU_RXRDY = 1u << 0;
constexpr uint32_t DBGU_TXRDY = 1u << 1;
constexpr uint32_t DBGU_ENDRX = 1u << 3;
constexpr uint32_t DBGU_ENDTX = 1u << 4;
constexpr uint32_t DBGU_OVRE = 1u << 5;
constexpr uint32_t DBGU_FRAME = 1u << 6;
constexpr uint32_t DBGU_PARE = 1u << 7;
constexpr uint32_t DBGU_TXEMPTY = 1u << 9;
constexpr uint32_t DBGU_TXBUFE = 1u << 11;
constexpr uint32_t DBGU_RXBUFF = 1u << 12;
constexpr uint32_t DBGU_COMMTX = 1u << 30;
constexpr uint32_t DBGU_COMMRX = 1u << 31;
// DBGU_PTCR
constexpr uint32_t DBGU_PTCR_RXTEN = 1u << 0;
constexpr uint32_t DBGU_PTCR_RXTDIS = 1u << 1;
constexpr uint32_t DBGU_PTCR_TXTEN = 1u << 8;
constexpr uint32_t DBGU_PTCR_TXTDIS = 1u << 9;

// ---------------------------------------------------------------- PMC and CKGR
constexpr uint32_t PMC_BASE = 0xFFFFFC00;
constexpr uint32_t PMC_SCER = PMC_BASE + 0x00;
constexpr uint32_t PMC_SCDR = PMC_BASE + 0x04;
constexpr uint32_t PMC_SCSR = PMC_BASE + 0x08;
constexpr uint32_t PMC_PCER = PMC_BASE + 0x10;
constexpr uint32_t PMC_PCDR = PMC_BASE + 0x14;
constexpr uint32_t PMC_PCSR = PMC_BASE + 0x18;
constexpr uint32_t CKGR_MOR = PMC_BASE + 0x20;
constexpr uint32_t CKGR_MCFR = PMC_BASE + 0x24;
constexpr uint32_t CKGR_PLLR = PMC_BASE + 0x2C;
constexpr uint32_t PMC_MCKR = PMC_BASE + 0x30;
constexpr uint32_t PMC_PCKR0 = PMC_BASE + 0x40;
constexpr uint32_t PMC_PCKR1 = PMC_BASE + 0x44;
constexpr uint32_t PMC_PCKR2 = PMC_BASE + 0x48;
constexpr uint32_t PMC_IER = PMC_BASE + 0x60;
constexpr uint32_t PMC_IDR = PMC_BASE + 0x64;
constexpr uint32_t PMC_SR = PMC_BASE + 0x68;
constexpr uint32_t PMC_IMR = PMC_BASE + 0x6C;

// PMC_SCER/SCDR/SCSR
constexpr uint32_t PMC_PCK = 1u << 0;
constexpr uint32_t PMC_UDP = 1u << 7;
constexpr uint32_t PMC_PCK0 = 1u << 8;
constexpr uint32_t PMC_PCK1 = 1u << 9;
constexpr uint32_t PMC_PCK2 = 1u << 10;
// CKGR_MOR
constexpr uint32_t CKGR_MOSCEN = 1u << 0;
constexpr uint32_t CKGR_OSCBYPASS = 1u << 1;
constexpr uint32_t CKGR_OSCOUNT = 0xFFu << 8;
constexpr uint32_t CKGR_OSCOUNT_SHIFT = 8;
// CKGR_MCFR
constexpr uint32_t CKGR_MAINF = 0xFFFFu << 0;
constexpr uint32_t CKGR_MAINRDY = 1u << 16;
// CKGR_PLLR
constexpr uint32_t CKGR_DIV = 0xFFu << 0;
constexpr uint32_t CKGR_DIV_SHIFT = 0;
constexpr uint32_t CKGR_PLLCOUNT = 0x3Fu << 8;
constexpr uint32_t CKGR_PLLCOUNT_SHIFT = 8;
constexpr uint32_t CKGR_OUT = 0x3u << 14;
constexpr uint32_t CKGR_OUT_SHIFT = 14;
constexpr uint32_t CKGR_MUL = 0x7FFu << 16;
constexpr uint32_t CKGR_MUL_SHIFT = 16;
constexpr uint32_t CKGR_USBDIV = 0x3u << 28;
constexpr uint32_t CKGR_USBDIV_SHIFT = 28;
// PMC_MCKR
constexpr uint32_t PMC_CSS = 0x3u << 0;
constexpr uint32_t PMC_CSS_SLOW_CLK = 0x0u;
constexpr uint32_t PMC_CSS_MAIN_CLK = 0x1u;
constexpr uint32_t PMC_CSS_PLL_CLK = 0x3u;
constexpr uint32_t PMC_PRES = 0x7u << 2;
constexpr uint32_t PMC_PRES_CLK = 0x0u << 2;
constexpr uint32_t PMC_PRES_CLK_2 = 0x1u << 2;
constexpr uint32_t PMC_PRES_CLK_4 = 0x2u << 2;
constexpr uint32_t PMC_PRES_CLK_8 = 0x3u << 2;
constexpr uint32_t PMC_PRES_CLK_16 = 0x4u << 2;
constexpr uint32_t PMC_PRES_CLK_32 = 0x5u << 2;
constexpr uint32_t PMC_PRES_CLK_64 = 0x6u << 2;
// PMC_SR, PMC_IER/IDR/IMR
constexpr uint32_t PMC_MOSCS = 1u << 0;
constexpr uint32_t PMC_LOCK = 1u << 2;
constexpr uint32_t PMC_MCKRDY = 1u << 3;
constexpr uint32_t PMC_PCKRDY0 = 1u << 8;
constexpr uint32_t PMC_PCKRDY1 = 1u << 9;
constexpr uint32_t PMC_PCKRDY2 = 1u << 10;

// ---------------------------------------------------------------- RSTC
constexpr uint32_t RSTC_BASE = 0xFFFFFD00;
constexpr uint32_t RSTC_CR = RSTC_BASE + 0x00;
constexpr uint32_t RSTC_SR = RSTC_BASE + 0x04;
constexpr uint32_t RSTC_MR = RSTC_BASE + 0x08;

// ---------------------------------------------------------------- RTT
constexpr uint32_t RTT_BASE = 0xFFFFFD20;
constexpr uint32_t RTT_MR = RTT_BASE + 0x00;
constexpr uint32_t RTT_AR = RTT_BASE + 0x04;
constexpr uint32_t RTT_VR = RTT_BASE + 0x08;
constexpr uint32_t RTT_SR = RTT_BASE + 0x0C;
// RTT_MR
constexpr uint32_t RTT_RTPRES = 0xFFFFu << 0;
constexpr uint32_t RTT_ALMIEN = 1u << 16;
constexpr uint32_t RTT_RTTINCIEN = 1u << 17;
constexpr uint32_t RTT_RTTRST = 1u << 18;
// RTT_SR
constexpr uint32_t RTT_ALMS = 1u << 0;
constexpr uint32_t RTT_RTTINC = 1u << 1;

// ---------------------------------------------------------------- PIT
constexpr uint32_t PIT_BASE = 0xFFFFFD30;
constexpr uint32_t PIT_MR = PIT_BASE + 0x00;
constexpr uint32_t PIT_SR = PIT_BASE + 0x04;
constexpr uint32_t PIT_PIVR = PIT_BASE + 0x08;
constexpr uint32_t PIT_PIIR = PIT_BASE + 0x0C;
// PIT_MR
constexpr uint32_t PIT_PIV = 0xFFFFFu << 0;
constexpr uint32_t PIT_PITEN = 1u << 24;
constexpr uint32_t PIT_PITIEN = 1u << 25;
// PIT_SR
constexpr uint32_t PIT_PITS = 1u << 0;

// ---------------------------------------------------------------- WDT
constexpr uint32_t WDT_BASE = 0xFFFFFD40;
constexpr uint32_t WDT_CR = WDT_BASE + 0x00;
constexpr uint32_t WDT_MR = WDT_BASE + 0x04;
constexpr uint32_t WDT_SR = WDT_BASE + 0x08;
// WDT_CR
constexpr uint32_t WDT_WDRSTT = 1u << 0;
constexpr uint32_t WDT_KEY = 0xA5u << 24;
// WDT_MR
constexpr uint32_t WDT_WDV = 0xFFFu << 0;
constexpr uint32_t WDT_WDFIEN = 1u << 12;
constexpr uint32_t WDT_WDRSTEN = 1u << 13;
constexpr uint32_t WDT_WDRPROC = 1u << 14;
constexpr uint32_t WDT_WDDIS = 1u << 15;
constexpr uint32_t WDT_WDD = 0xFFFu << 16;
constexpr uint32_t WDT_WDDBGHLT = 1u << 28;
constexpr uint32_t WDT_WDIDLEHLT = 1u << 29;
// WDT_SR
constexpr uint32_t WDT_WDUNF = 1u << 0;
constexpr uint32_t WDT_WDERR = 1u << 1;

// ---------------------------------------------------------------- VREG
constexpr uint32_t VREG_BASE = 0xFFFFFD60;
constexpr uint32_t VREG_MR = VREG_BASE + 0x00;

// ---------------------------------------------------------------- MC
constexpr uint32_t MC_BASE = 0xFFFFFF00;
constexpr uint32_t MC_RCR = MC_BASE + 0x00;
constexpr uint32_t MC_ASR = MC_BASE + 0x04;
constexpr uint32_t MC_AASR = MC_BASE + 0x08;
constexpr uint32_t MC_FMR = MC_BASE + 0x60;
constexpr uint32_t MC_FCR = MC_BASE + 0x64;
constexpr uint32_t MC_FSR = MC_BASE + 0x68;
// MC_RCR
constexpr uint32_t MC_RCB = 1u << 0;
// MC_FMR
constexpr uint32_t MC_FRDY = 1u << 0;
constexpr uint32_t MC_LOCKE = 1u << 2;
constexpr uint32_t MC_PROGE = 1u << 3;
constexpr uint32_t MC_NEBP = 1u << 7;
constexpr uint32_t MC_FWS = 0x3u << 8;
constexpr uint32_t MC_FWS_0FWS = 0x0u << 8;
constexpr uint32_t MC_FWS_1FWS = 0x1u << 8;
constexpr uint32_t MC_FWS_2FWS = 0x2u << 8;
constexpr uint32_t MC_FWS_3FWS = 0x3u << 8;
constexpr uint32_t MC_FMCN = 0xFFu << 16;
