// Tserial_event where no port is needed, so that the Windows build runs it too,
// against the system's own events and threads.
#include <gtest/gtest.h>

#include <atomic>

#include "serial_event.h"

namespace {

std::atomic<int> notifications{0};

void count_notification(Tserial_event*, int)
{
    notifications.fetch_add(1);
}

TEST(SerialEventWithoutPort, RefusedOpensStartNothing)
{
    Tserial_event serial;
    serial.set_handler(&count_notification);
    struct Case {
        const char* name;
        int status;
    };
    const Case cases[] = {
        {nullptr, OPEN_ERR_NO_NAME},
        // Ten characters do not fit the name with its terminator: refused, not cut.
        {"\\\\.\\COM1xx", OPEN_ERR_CREATE},
        {"COM1234567890", OPEN_ERR_CREATE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.status, serial.open_port(c.name, 1400000, 0, 8, 0)) << (c.name ? c.name : "(none)");
        EXPECT_FALSE(serial.is_running());
    }
    serial.close_port();  // nothing runs: returns at once
    EXPECT_EQ(0, notifications.load());
}

TEST(SerialEventWithoutPort, ReadSizeIsKeptBetweenOneAnd256)
{
    Tserial_event serial;
    EXPECT_EQ(1, serial.current_read_size());
    const int cases[][2] = {{64, 64}, {52, 52}, {256, 256}, {257, 256}, {300, 256}, {1, 1}, {0, 1}, {-3, 1}};
    for (const auto& c : cases) {
        serial.set_read_size(c[0]);
        EXPECT_EQ(c[1], serial.current_read_size()) << c[0];
    }
}

}  // namespace
