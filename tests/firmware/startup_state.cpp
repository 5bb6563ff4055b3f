// Test image: what main finds, console printing, and the way out through exit.
// main records its entry state; the test also stops at main and looks itself.
#include "at91/dbgu.h"
#include "at91/regs_dbgu.h"
#include "board_memories.h"
#include "rt/rt.h"

extern "C" {
// Initialised and zero-initialised variables, checked by the test at main.
volatile uint32_t initialised_word = 0x5EED1234u;
volatile uint8_t initialised_bytes[5] = {1, 2, 3, 4, 5};
volatile uint32_t zeroed_words[16];
// A constructor's work, also to be done before main.
volatile uint32_t constructed_word;
// Entry state as main saw it.
volatile uint32_t entry_cpsr;
volatile uint32_t entry_sp;
volatile uint32_t seen_sum;
// The word at address 0 after BOARD_RemapFlash, and after BOARD_RemapRam again.
volatile uint32_t word0_flash;
volatile uint32_t word0_ram;
}

namespace {

struct Constructed {
    Constructed() { constructed_word = 0xC0457; }
};
Constructed constructed;

// Address 0 is memory on this chip; read it where the compiler cannot object.
uint32_t read_word0()
{
    uint32_t value;
    const uint32_t zero = 0;
    __asm__ volatile("ldr %0, [%1]" : "=r"(value) : "r"(zero) : "memory");
    return value;
}

void last_handler()
{
    printf("[exit 1]");
}
void first_handler()
{
    printf("[exit 2]");
}

}  // namespace

int main()
{
    uint32_t cpsr;
    uint32_t sp;
    __asm__ volatile("mrs %0, cpsr" : "=r"(cpsr));
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    entry_cpsr = cpsr;
    entry_sp = sp;
    // Read them here so that the linker keeps them for the test to inspect.
    seen_sum = initialised_word + initialised_bytes[4] + zeroed_words[15];

    DBGU_Configure(DBGU_PAR_NONE | DBGU_CHMODE_NORMAL, 115200, 48000000);
    // The formatter's cases; the test holds the expected text line by line.
    printf("plain\n");
    printf("%d|%i|%u|%d\n", 0, -42, 4000000000u, -2147483647 - 1);
    printf("%x|%X|%08x|%#x\n", 0xBEEFu, 0xBEEFu, 0x1Au, 7u);
    printf("[%5d][%-5d][%05d][%+d][% d][%#o][%#X]\n", 42, 42, -42, 5, 5, 8u, 255u);
    printf("[%s][%8s][%-8s][%.2s][%c][%%]\n", "abc", "abc", "abc", "abc", 'Z');
    printf("[%lu][%lld][%llx][%hhu][%hd]\n", 123456789ul, -9000000000ll, 0x123456789ABull, 257u, 65537);
    printf("[%.3d][%.0d][%*d][%-*d]\n", 5, 0, 4, 9, 3, 1);
    const char* volatile missing = nullptr;
    printf("[%s]\n", missing);
    char small[6];
    const int n = snprintf(small, sizeof small, "%d-%s", 1234, "abcdef");
    printf("[%s][%d]\n", small, n);
    putchar('!');
    puts("");

    // Each command asked twice: the second finds the mapping already done.
    BOARD_RemapFlash();
    BOARD_RemapFlash();
    word0_flash = read_word0();
    BOARD_RemapRam();
    BOARD_RemapRam();
    word0_ram = read_word0();

    atexit(last_handler);
    atexit(first_handler);
    return 3;
}
