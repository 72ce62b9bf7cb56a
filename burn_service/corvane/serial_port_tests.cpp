/*
 * Runs serial_port against a pty whose other end is held by fake_device, so opening, locking,
 * reading and writing go through real kernel calls without hardware. Tests that need a terminal
 * check device.valid() first, since path() is empty when the pty could not be made. Bytes travel
 * from device.send through the terminal into the port's read-ahead buffer, and from port.write to
 * device.receive. Settings are read back through the device end, because the port holds the
 * terminal exclusively while open.
 */
#include <asm/termbits.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <string>
#include <thread>

#include "corvane/serial_port.h"
#include "serial_test_support.h"

using namespace corvane;
using namespace std::chrono_literals;
using corvane::testing::fake_device;

namespace {

std::string text(const serial_read& read) { return std::string(read.bytes.begin(), read.bytes.end()); }

// The span only borrows the characters, so the string must outlive the write that uses it.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Every parity letter is accepted; a pty does not keep parity bits, so only
// rate, data bits, stop bits and HUPCL can be read back.
class SerialSettings : public ::testing::TestWithParam<serial_settings> {};

termios2 terminal_settings(const fake_device& device) {
    termios2 tio{};
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void. On
    // failure the zeroed struct goes back and the caller's checks fail too.
    EXPECT_EQ(::ioctl(device.device_end(), TCGETS2, &tio), 0);
    return tio;
}

}  // namespace

TEST_P(SerialSettings, AppliedToTheTerminal) {
    fake_device device;
    ASSERT_TRUE(device.valid());
    serial_port port;
    ASSERT_TRUE(port.open(device.path(), GetParam()).ok());

    termios2 tio = terminal_settings(device);
    EXPECT_EQ(tio.c_ospeed, GetParam().bit_rate);
    // BOTHER is expected even for standard rates such as 9600, since configure_serial passes each
    // rate as a plain number.
    EXPECT_EQ(tio.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, GetParam().stop_bits == 2);
    // A terminal starts with HUPCL set; closing must not drop DTR and RTS
    // unless asked to.
    EXPECT_EQ((tio.c_cflag & HUPCL) != 0, GetParam().hang_up_on_close);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO), 0u);
    // A pty has no modem lines and no low-latency mode; neither stops the open.
    EXPECT_FALSE(port.low_latency());
}

INSTANTIATE_TEST_SUITE_P(
    RatesParitiesStopBits, SerialSettings,
    ::testing::Values(serial_settings{9600, 'N', 1}, serial_settings{115200, 'E', 1},
                      serial_settings{1500000, 'O', 2}, serial_settings{3000000, 'M', 1},
                      serial_settings{921600, 'S', 2}, serial_settings{12345, 'N', 1},
                      serial_settings{115200, 'N', 1, false, false, true},
                      serial_settings{115200, 'N', 1, true, false, false}));

// The tolerance is inclusive: 250000 against 255000 differs by 5000, exactly 20 per mille, and one
// bit/s more is refused. For 0 against 0 the difference fits, so only the test for a zero request
// refuses it.
TEST(SerialPort, RateReadBackRefusesWhatTheAdapterDidNotMake) {
    const struct {
        std::uint32_t requested, actual;
        bool usable;
    } cases[] = {
        {115200, 115200, true},
        {921600, 923077, true},     // FTDI's nearest divisor, 0.16 % off
        {1000000, 1000000, true},
        {250000, 255000, true},     // 2 % off: the limit
        {250000, 255001, false},
        {1000000, 921600, false},   // a bridge that rounds down to its table
        {4000000, 9600, false},     // a driver's fallback for rates it cannot make
        {0, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bit_rate_usable(c.requested, c.actual), c.usable) << c.requested << " -> " << c.actual;
    }
}

TEST(SerialPort, TakesTheTerminalExclusivelyAndLeavesItOnClose) {
    fake_device device;
    ASSERT_TRUE(device.valid());
    // Probes with a plain open that takes no flock, so the result depends on exclusive mode and
    // not on the lock.
    const auto exclusive = [&] {
        int fd = ::open(device.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return errno == EBUSY;  // refused: exclusive (as a plain user)
        int excl = 0;  // CAP_SYS_ADMIN opens anyway; the terminal still says it
        EXPECT_EQ(::ioctl(fd, TIOCGEXCL, &excl), 0);
        ::close(fd);
        return excl != 0;
    };
    serial_port port;
    ASSERT_TRUE(port.open(device.path(), {}).ok());
    EXPECT_TRUE(exclusive());
    port.close();
    EXPECT_FALSE(exclusive());
    serial_port again;
    // Needs both the flock and exclusive mode to be gone, as either one would refuse this open.
    EXPECT_TRUE(again.open(device.path(), {}).ok());
}

TEST(SerialPort, OpenFailuresAreReportedAsValues) {
    fake_device device;
    ASSERT_TRUE(device.valid());
    struct failure {
        std::string device;
        serial_settings settings;
    };
    // The rows stop open at different steps: the missing path at ::open, /dev/null at TIOCEXCL,
    // and the rest in configure_serial, before any settings are applied.
    const failure failures[] = {
        {"/nonexistent/ttyX", {}},
        {"/dev/null", {}},  // not a terminal
        {device.path(), {0, 'N', 1}},
        {device.path(), {115200, 'X', 1}},
        {device.path(), {115200, 'N', 3}},
    };
    for (const auto& f : failures) {
        serial_port port;
        auto status = port.open(f.device, f.settings);
        EXPECT_FALSE(status.ok()) << f.device;
        EXPECT_FALSE(status.error.empty());
        EXPECT_FALSE(port.is_open());
    }
}

TEST(SerialPort, SecondOpenOfTheSamePortIsBusyUntilTheFirstCloses) {
    fake_device device;
    ASSERT_TRUE(device.valid());
    serial_port first, second;
    ASSERT_TRUE(first.open(device.path(), {}).ok());
    EXPECT_FALSE(first.open(device.path(), {}).ok());  // already open
    auto busy = second.open(device.path(), {});
    // The word comes from either of two places. A plain user is refused by ::open with EBUSY,
    // whose text ends in "busy"; with CAP_SYS_ADMIN that open succeeds and the flock fails
    // instead.
    EXPECT_NE(busy.error.find("busy"), std::string::npos) << busy.error;
    first.close();
    EXPECT_TRUE(second.open(device.path(), {}).ok());
}

TEST(SerialPort, ReadLineKeepsTheRestForTheNextRead) {
    fake_device device;
    ASSERT_TRUE(device.valid());
    serial_port port;
    ASSERT_TRUE(port.open(device.path(), {}).ok());
    device.send("first\nsecond\nthird");
    EXPECT_EQ(text(port.read_line(2s)), "first\n");
    EXPECT_EQ(text(port.read_line(2s)), "second\n");
    // No line feed: whatever came when the time-out ends.
    auto rest = port.read_line(200ms);
    // A time-out is not an error: fill reports success with nothing new, and read_line hands over
    // the partial line.
    EXPECT_TRUE(rest.ok());
    EXPECT_EQ(text(rest), "third");
}

TEST(SerialPort, ReadGivesWhatArrivedWithinTheTimeout) {
    fake_device device;
    ASSERT_TRUE(device.valid());
    serial_port port;
    ASSERT_TRUE(port.open(device.path(), {}).ok());
    device.send("abcdef");
    EXPECT_EQ(text(port.read(4, 2s)), "abcd");
    // Only two bytes are left of the six, so this read waits out its 100 ms before returning them.
    EXPECT_EQ(text(port.read(4, 100ms)), "ef");
    auto nothing = port.read(4, 50ms);
    EXPECT_TRUE(nothing.ok());
    EXPECT_TRUE(nothing.bytes.empty());
    device.send("xyz");
    EXPECT_EQ(text(port.read_available(2s)), "xyz");
}

TEST(SerialPort, InputBeforeOpenAndDiscardedInputIsGone) {
    fake_device device;
    ASSERT_TRUE(device.valid());
    serial_port port;
    ASSERT_TRUE(port.open(device.path(), {}).ok());
    device.send("old\n");
    // One byte is asked for, but fill takes up to 4096 at once, so the rest of "old\n" can already
    // sit in the port's own buffer. That makes the discard below cover this buffer as well as the
    // driver's.
    ASSERT_EQ(port.read(1, 2s).bytes.size(), 1u);  // some of it read ahead
    port.discard_buffers();
    EXPECT_EQ(port.bytes_waiting(), 0u);
    device.send("new\n");
    EXPECT_EQ(text(port.read_line(2s)), "new\n");
}

TEST(SerialPort, VanishedDeviceIsAReadError) {
    fake_device device;
    ASSERT_TRUE(device.valid());
    serial_port port;
    ASSERT_TRUE(port.open(device.path(), {}).ok());
    device.unplug();
    EXPECT_FALSE(port.read_line(2s).ok());
    // A failed read does not close the port, so the next one meets the hang-up again and must also
    // fail.
    EXPECT_FALSE(port.read(4, 2s).ok());
}

TEST(SerialPort, WriteOnClosedPortFailsAndWritesNothing) {
    serial_port port;
    EXPECT_FALSE(port.write(bytes_of("x")).ok());
    // fill refuses a closed port before it polls, so the 10 ms are not waited out.
    EXPECT_FALSE(port.read_line(10ms).ok());
}

TEST(SerialPort, OneReaderAndOneWriterAtOnce) {
    fake_device device;
    ASSERT_TRUE(device.valid());
    serial_port port;
    ASSERT_TRUE(port.open(device.path(), {3000000, 'N', 1}).ok());
    std::string payload(20000, 'w');
    // The writer holds write_mutex_ for the whole transfer, and reads must not need it. Its time
    // budget is 1000 ms plus 20000 * 20000 / 3000000 = 133 ms.
    std::thread writer([&] { EXPECT_TRUE(port.write(bytes_of(payload)).ok()); });
    device.send("ping\n");
    EXPECT_EQ(text(port.read_line(5s)), "ping\n");
    // Draining comes before the join: if the pty fills up, the writer waits in poll until these
    // bytes are taken, and would time out otherwise.
    EXPECT_EQ(device.receive(payload.size()), payload);
    writer.join();
}
