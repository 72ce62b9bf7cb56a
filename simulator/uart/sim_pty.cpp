#include "uart/sim_pty.h"

// termios2 (any bit rate) comes from the kernel headers; glibc's <termios.h>
// must stay out of this file because it defines a different struct termios.
#include <asm/termbits.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::sim {

bool sim_pty::open(std::string& error) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const char* slave_name =
        master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0 ? ::ptsname(master_) : nullptr;
    if (slave_name == nullptr) {
        error = std::string("cannot create a pty: ") + std::strerror(errno);
        close();
        return false;
    }
    device_ = slave_name;
    held_slave_ = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios2 tio{};
    if (held_slave_ < 0 || ::ioctl(held_slave_, TCGETS2, &tio) != 0) {
        error = "cannot open " + device_ + ": " + std::strerror(errno);
        close();
        return false;
    }
    // A UART passes bytes unchanged: no echo, no line editing, no translation.
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= CS8 | CREAD | CLOCAL | BOTHER;
    tio.c_ispeed = tio.c_ospeed = 115200;
    if (::ioctl(held_slave_, TCSETS2, &tio) != 0) {
        error = "cannot set up " + device_ + ": " + std::strerror(errno);
        close();
        return false;
    }
    return true;
}

void sim_pty::close() {
    if (master_ >= 0) ::close(master_);
    if (held_slave_ >= 0) ::close(held_slave_);
    master_ = held_slave_ = -1;
}

std::uint32_t sim_pty::bit_rate() const {
    termios2 tio{};
    if (held_slave_ < 0 || ::ioctl(held_slave_, TCGETS2, &tio) != 0) return 0;
    return tio.c_ospeed;
}

}  // namespace corvane::sim
