/*
 * Runs sim_backend against a small server on a real local socket, and once with no server at all.
 * The server thread plays the simulator's side of the watch handshake: it accepts, reads the watch
 * request, sends the arrivals and ends the list. After that thread is joined, the test itself
 * sends removals and closes the sockets, then polls the back end's queues, since the back end
 * reads the frames on its own thread.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "dravis_wire/socket.h"
#include "sim_backend.h"

namespace corvane::dravis {
namespace {

using namespace std::chrono_literals;

// The product is the same for each device, so the vendor alone decides whether the back end wants
// it.
sim_wire::device_record device(const std::string& volume, const std::string& vendor) {
    return {volume, "4101", "3c4d", "/x/" + volume, "20201111000001", vendor, "DEVICE"};
}

// Waits until a condition holds (the back end hears the server on its own thread).
template <typename Condition>
bool eventually(Condition condition) {
    // Waits at most about 3 seconds, 300 rounds of 10 ms. The condition is evaluated once more for
    // the result, so it must not consume what it checks.
    for (int i = 0; i < 300 && !condition(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// A server that speaks only the watch side of the simulator socket.
class watch_server : public testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's folder.
        dir_ = std::filesystem::temp_directory_path() / ("sim_backend_test_" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        std::string error;
        // Listening starts before a test creates its back end, so the first connection attempt
        // finds the socket.
        listener_ = sim_wire::listen_local(sim_wire::usb_socket_path(dir_), error);
        ASSERT_TRUE(listener_.valid()) << error;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Accepts the back end's watch connection and sends the attached devices.
    std::thread serve_watch(std::vector<sim_wire::device_record> attached) {
        // The list is captured by copy because the thread outlives this call.
        return std::thread([this, attached] {
            client_ = sim_wire::unique_fd(::accept(listener_.get(), nullptr, nullptr));
            const auto request = sim_wire::read_frame(client_.get());
            ASSERT_TRUE(request && request->kind == sim_wire::frame_kind::watch);
            for (const auto& d : attached) {
                sim_wire::write_frame(client_.get(), sim_wire::frame_kind::arrival, d.to_json());
            }
            sim_wire::write_frame(client_.get(), sim_wire::frame_kind::snapshot_end, std::string());
        });
    }

    std::filesystem::path dir_;
    sim_wire::unique_fd listener_;
    sim_wire::unique_fd client_;
};

TEST_F(watch_server, attached_devices_are_queued_before_init_returns_and_removed_when_the_simulator_goes) {
    // Must run before the back end is created: its constructor waits for the end of the list that
    // this thread sends.
    std::thread server = serve_watch({device("sim1", "QELVARO"), device("sim2", "OTHER"), device("sim3", "QELVARO")});
    sim_backend backend(dir_, "QELVARO", "DEVICE");
    // From here on client_ is used by the test thread, so the server thread has to be finished
    // with it.
    server.join();
    EXPECT_EQ(backend.size(mass_storage_arrival), 2);  // the other vendor's device is not ours

    sim_wire::write_frame(client_.get(), sim_wire::frame_kind::removal, device("sim1", "QELVARO").to_json());
    // sim2 was never queued as an arrival, so its removal must not show up either; the exact count
    // and order checked below would reveal it.
    sim_wire::write_frame(client_.get(), sim_wire::frame_kind::removal, device("sim2", "OTHER").to_json());
    ASSERT_TRUE(eventually([&] { return backend.size(mass_storage_removal) == 1; }));

    // The simulator ends: whatever was still attached leaves.
    client_.reset();
    // With the listener gone too, the back end's next attempt after its 250 ms pause cannot
    // connect.
    listener_.reset();
    // The count is 2 because sim1's removal has not been taken yet; only sim3 was still attached.
    ASSERT_TRUE(eventually([&] { return backend.size(mass_storage_removal) == 2; }));
    DevMsg msg{};
    ASSERT_TRUE(backend.get(mass_storage_removal, msg));
    EXPECT_EQ(dev_msg_text(msg.volume), "sim1");
    ASSERT_TRUE(backend.get(mass_storage_removal, msg));
    EXPECT_EQ(dev_msg_text(msg.volume), "sim3");
    const std::array<std::uint8_t, 16> block{0xC0, 0x83};
    // The link was cleared with the watch connection, and nobody listens for a new one, so the
    // command fails.
    EXPECT_FALSE(backend.transfer("sim3", block, sim_wire::data_direction::none, {}));
}

TEST(sim_backend_without_simulator, starts_at_once_with_no_devices) {
    sim_backend backend(std::filesystem::temp_directory_path() / "no_simulator_here", "QELVARO", "DEVICE");
    EXPECT_EQ(backend.size(mass_storage_arrival), 0);
    const std::array<std::uint8_t, 16> block{0xC0, 0x83};
    EXPECT_FALSE(backend.transfer("sim1", block, sim_wire::data_direction::none, {}));
}

}  // namespace
}  // namespace corvane::dravis
