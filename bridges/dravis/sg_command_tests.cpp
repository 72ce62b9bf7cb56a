/*
 * Follows one SG_IO command through three stages: build_sg_request fills the header,
 * interpret_sg_answer turns an answered header into an sg_outcome, and sg_send carries out the
 * exchange. The first two are tested with tables of plain values and headers altered by hand. For
 * sg_send, fake_sg_kernel stands in for the driver: its answer callback edits the header and
 * returns 0 or a negated errno, and its calls list shows how often a command went out. That count
 * matters as much as the outcome, because a repeated write or erase is not harmless.
 */
#include <gtest/gtest.h>

#include "fake_linux.h"
#include "sg_command.h"
#include "usb_commands.h"

namespace corvane::dravis {
namespace {

using namespace testing;

// Each case passes the same 8-byte buffer, so the last one shows that the direction decides: with
// none, the length must be 0 and the data pointer null although a buffer was given.
TEST(sg_request, carries_direction_lengths_and_buffers) {
    const std::array<std::uint8_t, 16> block{0xC0, 0x07};
    std::array<std::uint8_t, 8> data{};
    std::array<std::uint8_t, sg_sense_size> sense{};
    const struct {
        sim_wire::data_direction direction;
        int sg_direction;
        unsigned length;
    } cases[] = {{sim_wire::data_direction::in, SG_DXFER_FROM_DEV, 8},
                 {sim_wire::data_direction::out, SG_DXFER_TO_DEV, 8},
                 {sim_wire::data_direction::none, SG_DXFER_NONE, 0}};
    for (const auto& c : cases) {
        const sg_io_hdr request = build_sg_request(block, c.direction, data, sense);
        EXPECT_EQ(request.interface_id, 'S');
        EXPECT_EQ(request.dxfer_direction, c.sg_direction);
        EXPECT_EQ(request.cmd_len, 16);
        EXPECT_EQ(request.cmdp, block.data());
        EXPECT_EQ(request.dxfer_len, c.length);
        EXPECT_EQ(request.dxferp, c.length != 0 ? static_cast<void*>(data.data()) : nullptr);
        EXPECT_EQ(request.mx_sb_len, sg_sense_size);
        EXPECT_EQ(request.sbp, sense.data());
        // The expected time limit is computed from the length actually moved, so the case without
        // data is compared with the limit for 0 bytes, not 8.
        EXPECT_EQ(request.timeout, sg_timeout_ms(block, c.length));
        EXPECT_EQ(request.iovec_count, 0);
        EXPECT_EQ(request.flags, 0u);
    }
}

// Bounds the time limit from both sides: too long and a hung device blocks the caller, too short
// and a slow but working command is given up. The limit must also grow with the length, since a
// read of 0x10000 bytes may get at most 30000 ms while one of 0x400000 bytes needs at least 34000
// ms.
TEST(sg_request, a_hung_device_fails_in_seconds_and_only_a_chip_erase_gets_minutes) {
    const struct {
        usb_command block;
        std::size_t length;
        unsigned at_most_ms;
        unsigned at_least_ms;
    } cases[] = {
        {set_read_id(), 4, 5000, 2000},
        {set_init(2), 0, 5000, 2000},
        {set_read_rf_check(), 14, 5000, 2000},
        {set_start_rf_check(), 0, 5000, 2000},
        {set_run_ram(0x830103), 0, 5000, 2000},
        {set_reset(), 0, 5000, 2000},
        {set_crc(0x30000, 0x10000), 2, 10000, 5000},
        {set_erase_4K(0x1000), 0, 30000, 10000},
        {set_erase_64K(0x10000), 0, 30000, 10000},
        {set_erase_64K_2(0x10000), 0, 30000, 10000},
        {set_write_page(0x10000, 0x10000), 0x10000, 30000, 10000},
        {set_write_page_2(0x10000, 0x10000), 0x10000, 30000, 10000},
        {set_write_ram(0x830000, 0x8000), 0x8000, 30000, 10000},
        {set_read(0, 0x10000), 0x10000, 30000, 10000},
        // A whole 4 MB flash read at about a megabyte a second.
        {set_read(0, 0x400000), 0x400000, 80000, 34000},
        {set_erase_chip(), 0, 300000, 60000},
    };
    for (const auto& c : cases) {
        const unsigned timeout = sg_timeout_ms(c.block, c.length);
        EXPECT_LE(timeout, c.at_most_ms) << "opcode " << int(c.block[1]);
        EXPECT_GE(timeout, c.at_least_ms) << "opcode " << int(c.block[1]);
    }
}

// Answers as the sg driver fills them in for a 4-byte read.
TEST(sg_answer, success_needs_every_layer_to_agree) {
    // Each answer starts from the header as build_sg_request left it and changes only the fields
    // its case is about. The "good" case changes nothing, so an untouched header must count as
    // success.
    const struct {
        const char* name;
        std::function<void(sg_io_hdr&)> answer;
        bool ok;
        const char* reason;  // part of describe()
    } cases[] = {
        {"good", [](sg_io_hdr&) {}, true, "done"},
        {"recovered error", [](sg_io_hdr& r) { check_condition(r, 0x01, 0x17, 0x01); }, true, "done"},
        {"no sense", [](sg_io_hdr& r) { check_condition(r, 0x00, 0x00, 0x00); }, true, "done"},
        {"good status, stale sense data",
         [](sg_io_hdr& r) {
             // Leaves the sense bytes of an illegal request in the buffer but clears the status
             // fields that would announce them. Sense data may only count when the status says it
             // belongs to this command.
             check_condition(r, 0x05, 0x20, 0x00);
             r.status = r.masked_status = 0;
             r.driver_status = 0;
         },
         true, "done"},
        {"illegal request", [](sg_io_hdr& r) { check_condition(r, 0x05, 0x20, 0x00); }, false,
         "sense key 5 (ILLEGAL REQUEST), ASC/ASCQ 20/00"},
        {"medium error, descriptor format",
         [](sg_io_hdr& r) {
             r.status = 0x02;
             r.masked_status = 0x01;
             r.driver_status = 0x08;
             // Descriptor format keeps the sense key in byte 1, here 3. Code that assumed the
             // fixed format would take the low half of byte 2, 0x11, as the key and get 1, a
             // recovered error, which passes as success.
             r.sbp[0] = 0x72;
             r.sbp[1] = 0x03;
             r.sbp[2] = 0x11;
             r.sbp[3] = 0x00;
             r.sb_len_wr = 8;
         },
         false, "MEDIUM ERROR"},
        {"check condition without sense",
         [](sg_io_hdr& r) {
             // Reports a check condition but writes no sense bytes. This differs from the "no
             // sense" case above, where sense data did arrive with key 0 and the command counts as
             // done.
             r.status = 0x02;
             r.masked_status = 0x01;
         },
         false, "without sense data"},
        {"busy",
         [](sg_io_hdr& r) {
             // masked_status is the status shifted right by one bit, so 0x08 goes with 0x04 here
             // just as 0x02 goes with 0x01 above.
             r.status = 0x08;
             r.masked_status = 0x04;
         },
         false, "BUSY"},
        {"command time-out", [](sg_io_hdr& r) { r.host_status = 0x03; }, false, "no answer within 5 s"},
        {"driver time-out", [](sg_io_hdr& r) { r.driver_status = 0x06; }, false, "no answer within 5 s"},
        {"host adapter error", [](sg_io_hdr& r) { r.host_status = 0x07; }, false, "host adapter error 0x07"},
        {"short read", [](sg_io_hdr& r) { r.resid = 2; }, false, "2 of 4 bytes not transferred"},
    };
    for (const auto& c : cases) {
        std::array<std::uint8_t, 4> data{};
        std::array<std::uint8_t, sg_sense_size> sense{};
        // The expected texts depend on this request: its 4-byte buffer gives "2 of 4 bytes" when
        // resid is 2, and its time limit gives the "5 s" in both time-out cases.
        sg_io_hdr request = build_sg_request(set_read_id(), sim_wire::data_direction::in, data, sense);
        c.answer(request);
        const sg_outcome outcome = interpret_sg_answer(request);
        EXPECT_EQ(outcome.ok(), c.ok) << c.name;
        EXPECT_NE(outcome.describe().find(c.reason), std::string::npos) << c.name << ": " << outcome.describe();
        EXPECT_EQ(outcome.kind().empty(), c.ok) << c.name;
    }
}

// Status, host and driver fields all stay good, so resid alone must turn this into a failure:
// 0x600 of the 0x800 bytes went out and 0x200 did not.
TEST(sg_answer, a_write_cut_short_is_a_failure) {
    std::array<std::uint8_t, 0x800> program{};
    std::array<std::uint8_t, sg_sense_size> sense{};
    sg_io_hdr request =
        build_sg_request(set_write_ram(0x830000, 0x800), sim_wire::data_direction::out, program, sense);
    request.resid = 0x200;
    const sg_outcome outcome = interpret_sg_answer(request);
    EXPECT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.kind(), "short");
}

TEST(sg_send, sends_once_with_signals_blocked_and_restores_the_mask) {
    fake_sg_kernel kernel;
    std::array<std::uint8_t, 4> id{};
    kernel.answer = [](sg_io_hdr& r) {
        auto* data = static_cast<std::uint8_t*>(r.dxferp);
        data[0] = 0xEF;
        data[1] = 0x40;
        data[2] = 0x16;
        return 0;
    };
    sigset_t before;
    // With a null new mask this call changes nothing and only reads the current one, to compare
    // with the mask after the command.
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    EXPECT_TRUE(sg_send(kernel, -1, set_read_id(), sim_wire::data_direction::in, id).ok());
    // The callback writes three bytes, so the fourth keeps the zero it was initialised with.
    EXPECT_EQ(id, (std::array<std::uint8_t, 4>{0xEF, 0x40, 0x16, 0x00}));
    // Must be an ASSERT, since calls[0] is read next.
    ASSERT_EQ(kernel.calls.size(), 1u);
    EXPECT_TRUE(kernel.calls[0].signals_blocked);
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    for (const int signal : {SIGINT, SIGTERM, SIGALRM, SIGUSR1}) {
        EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal)) << signal;
    }
}

TEST(sg_send, kernel_errors_are_failures_and_nothing_is_sent_twice) {
    const struct {
        int error;
        const char* reason;
    } cases[] = {
        {EINTR, "not sent again"},
        {EPERM, "opened for reading and writing"},
        {ENODEV, "gone"},
        {EINVAL, "more than the device takes at once"},
        {EIO, "Input/output error"},
    };
    for (const auto& c : cases) {
        fake_sg_kernel kernel;
        // The kernel interface reports failure as a negated errno, while outcome.error must hold
        // the positive value.
        kernel.answer = [&](sg_io_hdr&) { return -c.error; };
        std::array<std::uint8_t, 0x100> page{};
        const sg_outcome outcome =
            sg_send(kernel, -1, set_write_page(0, 0x100), sim_wire::data_direction::out, page);
        EXPECT_FALSE(outcome.ok()) << c.error;
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_NE(outcome.describe().find(c.reason), std::string::npos) << outcome.describe();
        // The command is a write, and after an error like EINTR the device may already have run
        // it. One recorded call proves that no error led to a second attempt.
        EXPECT_EQ(kernel.calls.size(), 1u) << c.error;
    }
}

TEST(sg_send, a_command_refused_with_unit_attention_is_sent_once_more) {
    // A unit attention means the device refused the command without running it, so one repeat is
    // harmless. With 1 refusal the second call succeeds; with 2 the second refusal is final, so
    // the count stays at 2 and the result is a failure.
    const struct {
        int unit_attentions;  // answers with UNIT ATTENTION before the device runs the command
        bool ok;
        std::size_t calls;
    } cases[] = {{0, true, 1}, {1, true, 2}, {2, false, 2}};
    for (const auto& c : cases) {
        fake_sg_kernel kernel;
        int refused = 0;
        kernel.answer = [&](sg_io_hdr& r) {
            // The counter rises on every call, so exactly the first unit_attentions calls are
            // refused. The callback returns 0 even then, because the ioctl itself worked and the
            // refusal travels in the header.
            if (refused++ < c.unit_attentions) check_condition(r, 0x06, 0x29, 0x00);  // reset occurred
            return 0;
        };
        std::array<std::uint8_t, 4> id{};
        const sg_outcome outcome = sg_send(kernel, -1, set_read_id(), sim_wire::data_direction::in, id);
        EXPECT_EQ(outcome.ok(), c.ok) << c.unit_attentions;
        EXPECT_EQ(kernel.calls.size(), c.calls) << c.unit_attentions;
    }
    // Any other refusal is final.
    fake_sg_kernel kernel;
    kernel.answer = [](sg_io_hdr& r) {
        check_condition(r, 0x02, 0x04, 0x01);  // not ready, becoming ready
        return 0;
    };
    std::array<std::uint8_t, 4> id{};
    EXPECT_FALSE(sg_send(kernel, -1, set_read_id(), sim_wire::data_direction::in, id).ok());
    EXPECT_EQ(kernel.calls.size(), 1u);
}

}  // namespace
}  // namespace corvane::dravis
