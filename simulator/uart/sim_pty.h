#pragma once
// A pty that stands for the device end of a serial line: the master side is
// the device's, the slave is the port a client opens. The simulator keeps its
// own slave descriptor open so the pty lives while no client has it open, and
// reads the line's bit rate from it (the rate the client set).

#include <cstdint>
#include <string>

namespace corvane::sim {

class sim_pty {
public:
    sim_pty() = default;
    ~sim_pty() { close(); }
    sim_pty(const sim_pty&) = delete;
    sim_pty& operator=(const sim_pty&) = delete;

    // Creates the pair in raw mode at 115200 bit/s; false with `error` set.
    bool open(std::string& error);
    // Closing the master is what unplugging looks like to a client.
    void close();
    bool is_open() const { return master_ >= 0; }

    int master() const { return master_; }
    const std::string& device() const { return device_; }
    // The bit rate the client set on the port; 0 when unknown.
    std::uint32_t bit_rate() const;

private:
    int master_ = -1;
    int held_slave_ = -1;
    std::string device_;
};

}  // namespace corvane::sim
