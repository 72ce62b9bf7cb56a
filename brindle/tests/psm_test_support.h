// Helpers for the brindle tests: areas, an independent reader of the log
// format, and store handles that always detach.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "brindle.h"
#include "psm_store.h"

namespace corvane::brindle_test {

using bytes = std::vector<uint8_t>;

constexpr uint32_t sector = 4096;

inline bytes erased(size_t size) { return bytes(size, 0xFF); }
bytes text(const std::string& s);

flash_desc image_desc(bytes& image, uint32_t index = 0, uint32_t block_size = sector,
                      uint32_t sector_size = sector);

// Reference record checksum (bitwise, independent of the library's table).
uint32_t reference_crc(const bytes& data, uint32_t reg = 0);

// A closed record exactly as the format lays it out.
bytes make_record(const std::string& name, const bytes& value, uint16_t id, uint8_t flags = 0xFF,
                  bool good_crc = true);

// Places `record` at `offset` of `image`.
void put(bytes& image, size_t offset, const bytes& record);

struct walked_record {
    uint32_t offset;
    uint8_t flags;
    uint16_t id;
    std::string name;
    bytes value;
    bool crc_ok;
    bool active() const { return flags & 1; }
};

// Walks the log of a 4096-byte-sector area of logical size `T` the way the
// format defines it; stops at the end marker, a bad magic or an open length.
std::vector<walked_record> walk_log(const bytes& image, uint32_t T);

// Active objects by name, or nullopt when the log breaks a format rule
// (two active copies of one id, a bad checksum on an active record, a log
// that does not end with an end marker followed by erased bytes).
std::optional<std::map<std::string, bytes>> clean_objects(const bytes& image, uint32_t T, std::string* why);

// Attaches on construction, detaches on destruction.
class store_handle {
public:
    store_handle() = default;
    explicit store_handle(bytes& image, uint32_t index = 0, const psm_config* config = nullptr);
    // An area of `block_size` usable bytes at the start of each `sector_size` sector.
    store_handle(bytes& image, uint32_t block_size, uint32_t sector_size);
    ~store_handle();
    store_handle(const store_handle&) = delete;
    store_handle& operator=(const store_handle&) = delete;

    int32_t status() const { return status_; }
    psm_module* get() const { return store_; }
    psm_module* operator->() const { return store_; }
    void detach();

private:
    psm_module* store_ = nullptr;
    int32_t status_ = PSM_EFAIL;
};

int32_t set(psm_module* store, const std::string& name, const bytes& value);
// The value, or the error code when it cannot be read.
std::optional<bytes> get(psm_module* store, const std::string& name, int32_t* status = nullptr);

}  // namespace corvane::brindle_test
