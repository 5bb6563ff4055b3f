// USB Device Port (UDP) register map of the AT91SAM7S256 (see at91/regs.h for the convention).
#pragma once

#include <stdint.h>

#include "at91/regs.h"

constexpr uint32_t UDP_BASE = 0xFFFB0000u;

constexpr uint32_t UDP_FRM_NUM = 0x00u;  // frame number
constexpr uint32_t UDP_GLB_STAT = 0x04u;  // global state
constexpr uint32_t UDP_FADDR = 0x08u;  // function address
constexpr uint32_t UDP_IER = 0x10u;  // interrupt enable
constexpr uint32_t UDP_IDR = 0x14u;  // interrupt disable
constexpr uint32_t UDP_IMR = 0x18u;  // interrupt mask
constexpr uint32_t UDP_ISR = 0x1Cu;  // interrupt status
constexpr uint32_t UDP_ICR = 0x20u;  // interrupt clear
constexpr uint32_t UDP_RST_EP = 0x28u;  // reset endpoint
constexpr uint32_t UDP_CSR = 0x30u;  // endpoint control and status, one per endpoint (4)
constexpr uint32_t UDP_FDR = 0x50u;  // endpoint FIFO data, one per endpoint (4)
constexpr uint32_t UDP_TXVC = 0x74u;  // transceiver control

// The device port's endpoints: 0 (control, 8 bytes, one bank), 1 and 2 (64 bytes,
// two banks each), 3 (64 bytes, one bank).
constexpr unsigned int UDP_NUM_ENDPOINTS = 4;

// UDP_FRM_NUM
constexpr uint32_t UDP_FRM_NUM_MASK = 0x7FFu << 0;
constexpr uint32_t UDP_FRM_ERR = 1u << 16;
constexpr uint32_t UDP_FRM_OK = 1u << 17;

// UDP_GLB_STAT
constexpr uint32_t UDP_FADDEN = 1u << 0;  // function address enabled (Address state)
constexpr uint32_t UDP_CONFG = 1u << 1;  // configured
constexpr uint32_t UDP_ESR = 1u << 2;  // enable send resume
constexpr uint32_t UDP_RSMINPR = 1u << 3;
constexpr uint32_t UDP_RMWUPE = 1u << 4;  // remote wake-up enable

// UDP_FADDR
constexpr uint32_t UDP_FADD = 0x7Fu << 0;  // function address
constexpr uint32_t UDP_FEN = 1u << 8;  // function enable

// UDP_IER / IDR / IMR / ISR / ICR
constexpr uint32_t UDP_EPINT0 = 1u << 0;
constexpr uint32_t UDP_EPINT1 = 1u << 1;
constexpr uint32_t UDP_EPINT2 = 1u << 2;
constexpr uint32_t UDP_EPINT3 = 1u << 3;
constexpr uint32_t UDP_RXSUSP = 1u << 8;  // suspend
constexpr uint32_t UDP_RXRSM = 1u << 9;  // resume
constexpr uint32_t UDP_EXTRSM = 1u << 10;  // external resume
constexpr uint32_t UDP_SOFINT = 1u << 11;  // start of frame
constexpr uint32_t UDP_ENDBUSRES = 1u << 12;  // end of bus reset (ISR, ICR; always enabled)
constexpr uint32_t UDP_WAKEUP = 1u << 13;  // bus activity while suspended
constexpr uint32_t UDP_EPINT(uint32_t ep)
{
    return 1u << ep;
}

// UDP_RST_EP
constexpr uint32_t UDP_EP(uint32_t ep)
{
    return 1u << ep;
}

// UDP_CSRx
constexpr uint32_t UDP_TXCOMP = 1u << 0;  // IN packet sent and acknowledged; cleared by writing 0
constexpr uint32_t UDP_RX_DATA_BK0 = 1u << 1;  // bank 0 holds an OUT packet; cleared by writing 0
constexpr uint32_t UDP_RXSETUP = 1u << 2;  // SETUP packet in the FIFO; cleared by writing 0
constexpr uint32_t UDP_STALLSENT = 1u << 3;  // STALL handshake sent; cleared by writing 0
constexpr uint32_t UDP_TXPKTRDY = 1u << 4;  // IN packet ready; set by software, cleared by hardware
constexpr uint32_t UDP_FORCESTALL = 1u << 5;  // answer with STALL
constexpr uint32_t UDP_RX_DATA_BK1 = 1u << 6;  // bank 1 holds an OUT packet; cleared by writing 0
constexpr uint32_t UDP_DIR = 1u << 7;  // control data stage is IN (device to host)
constexpr uint32_t UDP_EPTYPE = 0x7u << 8;
constexpr uint32_t UDP_EPTYPE_SHIFT = 8;
constexpr uint32_t UDP_EPTYPE_CTRL = 0x0u << 8;
constexpr uint32_t UDP_EPTYPE_ISO_OUT = 0x1u << 8;
constexpr uint32_t UDP_EPTYPE_BULK_OUT = 0x2u << 8;
constexpr uint32_t UDP_EPTYPE_INT_OUT = 0x3u << 8;
constexpr uint32_t UDP_EPTYPE_ISO_IN = 0x5u << 8;
constexpr uint32_t UDP_EPTYPE_BULK_IN = 0x6u << 8;
constexpr uint32_t UDP_EPTYPE_INT_IN = 0x7u << 8;
constexpr uint32_t UDP_DTGLE = 1u << 11;  // data toggle (read only)
constexpr uint32_t UDP_EPEDS = 1u << 15;  // endpoint enabled
constexpr uint32_t UDP_RXBYTECNT = 0x7FFu << 16;
constexpr uint32_t UDP_RXBYTECNT_SHIFT = 16;

// The CSR flags that hardware sets and software clears by writing 0: writing 1
// leaves them as they are, so every CSR write carries them as 1 except the one
// being cleared.
constexpr uint32_t UDP_CSR_CLEAR_BY_ZERO = UDP_TXCOMP | UDP_RX_DATA_BK0 | UDP_RXSETUP | UDP_STALLSENT | UDP_RX_DATA_BK1;

// UDP_TXVC
constexpr uint32_t UDP_TXVDIS = 1u << 8;  // transceiver disabled
