/*
 * Keeps a simulated NOR flash in a memory-mapped file, so changes land in the file without
 * explicit writes. Erasing sets bytes to 0xFF and programming can only clear bits, so a range has
 * to be erased before new data is sure to read back as written. Ranges outside the flash are
 * refused with no byte changed.
 */
#include "usb/nor_flash.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::sim {

std::unique_ptr<nor_flash> nor_flash::create(const std::filesystem::path& file, std::size_t size,
                                              std::string& error) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot create " + file.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    void* mapping = MAP_FAILED;
    // The truncated file is empty, so it must be grown before use; touching pages past its end
    // would raise SIGBUS.
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0) {
        mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    // Saved here because close may overwrite it.
    const int saved = errno;
    ::close(fd);  // the mapping keeps the file
    if (mapping == MAP_FAILED) {
        error = "cannot map " + file.string() + ": " + std::strerror(saved);
        return nullptr;
    }
    std::unique_ptr<nor_flash> flash(new nor_flash(static_cast<std::uint8_t*>(mapping), size));
    flash->erase_all();
    return flash;
}

nor_flash::~nor_flash() { ::munmap(data_, size_); }

bool nor_flash::erase_sector(std::uint32_t address, std::uint32_t sector_size) {
    // Rounds down to the sector start: 5000 with 4096-byte sectors gives 4096.
    const std::uint32_t start = address - address % sector_size;
    if (!contains(start, sector_size)) {
        return false;
    }
    std::memset(data_ + start, 0xFF, sector_size);
    return true;
}

void nor_flash::erase_all() { std::memset(data_, 0xFF, size_); }

bool nor_flash::program(std::uint32_t address, std::span<const std::uint8_t> data) {
    if (!contains(address, data.size())) {
        return false;
    }
    std::uint8_t* target = data_ + address;
    for (std::size_t i = 0; i < data.size(); ++i) {
        target[i] &= data[i];
    }
    return true;
}

std::optional<std::span<const std::uint8_t>> nor_flash::bytes(std::uint32_t address, std::uint32_t length) const {
    if (!contains(address, length)) {
        return std::nullopt;
    }
    // A view into the live mapping, valid only while this object exists.
    return std::span<const std::uint8_t>(data_ + address, length);
}

}  // namespace corvane::sim
