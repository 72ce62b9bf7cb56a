#pragma once
// Test stand-ins for the Linux side of the bridge: a sysfs tree in a
// temporary folder laid out like the kernel's, and a SCSI generic kernel
// interface that plays a device's answers.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sg_command.h"
#include "sysfs_discovery.h"

namespace corvane::dravis::testing {

namespace fs = std::filesystem;

inline void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

struct fake_usb_device {
    std::string sg;       // "sg2"; empty: no SCSI generic node (sg not loaded)
    std::string block;    // "sdb"
    std::string vendor;   // as sysfs shows it: space-padded to 8
    std::string model;    // space-padded to 16
    std::string port;     // USB port name, "1-1"; also names the SCSI host
    std::string serial;
    std::string max_hw_sectors_kb = "120";
    std::string host = "6";    // SCSI host number: the lowest free one, often the same again
    std::string devnum = "2";  // USB device number: counted up on every enumeration
};

// The USB device, its SCSI device below it with its block and scsi_generic
// class folders, and the bus link to the SCSI device. Each test gets its own
// tree and an empty /dev folder in it.
class fake_sysfs : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("fake_sysfs_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "bus" / "scsi" / "devices");
        fs::create_directories(root_ / "dev");
        layout_ = {root_, root_ / "dev"};
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path usb_dir(const fake_usb_device& d) const { return root_ / "devices" / "pci0000:00" / "usb1" / d.port; }
    fs::path scsi_dir(const fake_usb_device& d) const {
        return usb_dir(d) / (d.port + ":1.0") / ("host" + d.host) / ("target" + d.host + ":0:0") /
               (d.host + ":0:0:0");
    }
    fs::path bus_link(const fake_usb_device& d) const { return root_ / "bus" / "scsi" / "devices" / ("scsi-" + d.port); }
    fs::path node(const fake_usb_device& d) const { return root_ / "dev" / d.sg; }

    // Attaches the device; its node is a plain file that the fake kernel opens.
    void plug(const fake_usb_device& d) {
        write_text(usb_dir(d) / "idVendor", "3c4d\n");
        write_text(usb_dir(d) / "idProduct", "4101\n");
        write_text(usb_dir(d) / "busnum", "1\n");
        write_text(usb_dir(d) / "devnum", d.devnum + "\n");
        if (!d.serial.empty()) write_text(usb_dir(d) / "serial", d.serial + "\n");
        write_text(scsi_dir(d) / "vendor", d.vendor + "\n");
        write_text(scsi_dir(d) / "model", d.model + "\n");
        write_text(scsi_dir(d) / "block" / d.block / "queue" / "max_hw_sectors_kb", d.max_hw_sectors_kb + "\n");
        if (!d.sg.empty()) {
            fs::create_directories(scsi_dir(d) / "scsi_generic" / d.sg);
            write_text(node(d), "");
        }
        fs::create_directory_symlink(scsi_dir(d), bus_link(d));
        // Hosts and targets are on the bus as well, without inquiry texts.
        fs::create_directory_symlink(scsi_dir(d).parent_path(), bus_link(d).string() + "-target");
    }
    void unplug(const fake_usb_device& d) {
        fs::remove(bus_link(d));
        fs::remove(bus_link(d).string() + "-target");
        fs::remove_all(usb_dir(d));
        if (!d.sg.empty()) fs::remove(node(d));
    }

    fs::path root_;
    sysfs_layout layout_;
};

inline const fake_usb_device ours{"sg2", "sdb", "QELVARO ", "DEVICE          ", "1-1", "20201111000001"};
inline const fake_usb_device second{"sg3", "sdc", "QELVARO ", "DEVICE          ", "1-2", "20220320000001", "32"};
inline const fake_usb_device stick{"sg4", "sdd", "Kingston", "DataTraveler 3.0", "1-3", "AA00"};
inline const fake_usb_device similar{"sg5", "sde", "QELVARO ", "DEVICE2         ", "1-4", "20201111000001"};

// The SCSI generic side of the kernel. Opens really open the path (a plain
// file in the fake /dev) so locks behave as on a real node, unless an error
// is set for it; each SG_IO is recorded and answered by `answer`.
class fake_sg_kernel final : public sg_kernel {
public:
    struct call {
        std::vector<std::uint8_t> block;
        int direction = 0;
        unsigned length = 0;
        unsigned timeout = 0;
        bool signals_blocked = false;  // SIGINT, SIGTERM, SIGALRM and SIGUSR1 all blocked
        std::vector<std::uint8_t> data_out;
    };

    // Fills `request` as the driver would, or returns -errno.
    std::function<int(sg_io_hdr& request)> answer = [](sg_io_hdr&) { return 0; };

    int open(const char* path, int flags) override {
        const std::lock_guard lock(mutex_);
        open_flags.push_back(flags);
        if (const auto error = open_errors.find(path); error != open_errors.end()) return -error->second;
        const int fd = ::open(path, flags);
        return fd >= 0 ? fd : -errno;
    }

    int sg_io(int, sg_io_hdr& request) override {
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        call c;
        c.block.assign(request.cmdp, request.cmdp + request.cmd_len);
        c.direction = request.dxfer_direction;
        c.length = request.dxfer_len;
        c.timeout = request.timeout;
        c.signals_blocked = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1 &&
                            sigismember(&mask, SIGALRM) == 1 && sigismember(&mask, SIGUSR1) == 1;
        if (request.dxfer_direction == SG_DXFER_TO_DEV) {
            const auto* bytes = static_cast<const std::uint8_t*>(request.dxferp);
            c.data_out.assign(bytes, bytes + request.dxfer_len);
        }
        {
            const std::lock_guard lock(mutex_);
            calls.push_back(c);
        }
        return answer(request);
    }

    std::vector<call> calls;
    std::vector<int> open_flags;
    std::map<std::string, int> open_errors;

private:
    std::mutex mutex_;
};

// Fills a CHECK CONDITION answer with fixed-format sense data, as the sg
// driver hands it over.
inline void check_condition(sg_io_hdr& r, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
    r.status = 0x02;
    r.masked_status = 0x01;
    r.driver_status = 0x08;
    std::memset(r.sbp, 0, r.mx_sb_len);
    r.sbp[0] = 0x70;
    r.sbp[2] = key;
    r.sbp[7] = 10;  // additional length: 18 bytes in all
    r.sbp[12] = asc;
    r.sbp[13] = ascq;
    r.sb_len_wr = 18;
}

}  // namespace corvane::dravis::testing
