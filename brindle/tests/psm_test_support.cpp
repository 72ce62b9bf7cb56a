/*
 * Builds flash images in memory and reads them back without the library's parser. make_record and
 * walk_log share record_crc, so writing and checking follow one layout, and clean_objects adds the
 * rules for a whole area on top of walk_log. store_handle, set and get go through the library
 * instead, which works on the same image bytes, so a test can change a variable and then walk the
 * image to see the result.
 */
#include "psm_test_support.h"

#include <set>

namespace corvane::brindle_test {

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

flash_desc image_desc(bytes& image, uint32_t index, uint32_t block_size, uint32_t sector_size)
{
    flash_desc desc{};
    desc.kind = PSM_FLASH_KIND_IMAGE;
    desc.base = 0;
    desc.size = static_cast<uint32_t>(image.size());
    desc.sector_size = sector_size;
    desc.block_size = block_size;
    // The descriptor points into the vector's storage: the image must outlive the attached store
    // and must not be reallocated meanwhile.
    desc.image = image.data();
    desc.index = index;
    return desc;
}

// Works least significant bit first and returns the register without a final inversion, so passing
// one result as `reg` continues the sum over further data.
uint32_t reference_crc(const bytes& data, uint32_t reg)
{
    for (uint8_t b : data) {
        reg ^= b;
        for (int i = 0; i < 8; ++i)
            reg = (reg & 1) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
    }
    return reg;
}

static void put16(bytes& b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}

static uint16_t get16(const bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

static uint32_t get32(const bytes& b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

static uint32_t record_crc(const bytes& header, const std::string& name, const bytes& value)
{
    bytes fed(name.begin(), name.end());
    fed.insert(fed.end(), value.begin(), value.end());
    fed.insert(fed.end(), header.begin(), header.begin() + 3);
    // Four 0xFF bytes stand in for the checksum field (bytes 3 to 6), so the sum is the same
    // whether that field is still zero, as in make_record, or filled, as in walk_log.
    fed.insert(fed.end(), 4, 0xFF);
    fed.insert(fed.end(), header.begin() + 7, header.begin() + 12);
    return reference_crc(fed);
}

bytes make_record(const std::string& name, const bytes& value, uint16_t id, uint8_t flags, bool good_crc)
{
    // Header offsets: magic 0, flags 2, checksum 3, data length 7, id 9, name length 11. Name and
    // value follow, so "b" with two data bytes takes 12 + 1 + 2 = 15 bytes.
    bytes r(12);
    put16(r, 0, 0xAA55);
    r[2] = flags;
    put16(r, 7, static_cast<uint16_t>(value.size()));
    put16(r, 9, id);
    r[11] = static_cast<uint8_t>(name.size());
    // Computed last because it covers the other header fields; the XOR with a nonzero constant
    // guarantees a mismatch.
    uint32_t crc = record_crc(r, name, value) ^ (good_crc ? 0 : 0x1234u);
    for (int i = 0; i < 4; ++i)
        r[3 + i] = static_cast<uint8_t>(crc >> (8 * i));
    r.insert(r.end(), name.begin(), name.end());
    r.insert(r.end(), value.begin(), value.end());
    return r;
}

// Overwrites bytes outright, even raising bits that flash could not; the record must fit in the
// image.
void put(bytes& image, size_t offset, const bytes& record)
{
    std::copy(record.begin(), record.end(), image.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::vector<walked_record> walk_log(const bytes& image, uint32_t T)
{
    std::vector<walked_record> out;
    size_t o = 0;
    // The last 12 bytes belong to the swap descriptor, so no record starts there. `T` must be at
    // least 12, or the unsigned subtraction wraps.
    while (o < T - 12) {
        if (get16(image, o) != 0xAA55)
            break;
        uint16_t length = get16(image, o + 7);
        uint8_t name_length = image[o + 11];
        // Checked before any copy, so a length running past `T` never leads to a read outside the
        // area. A bad checksum does not stop the walk; it is only noted in the result.
        if (length == 0xFFFF || o + 12 + name_length + length > T)
            break;
        bytes header(image.begin() + static_cast<std::ptrdiff_t>(o), image.begin() + static_cast<std::ptrdiff_t>(o + 12));
        std::string name(image.begin() + static_cast<std::ptrdiff_t>(o + 12),
                         image.begin() + static_cast<std::ptrdiff_t>(o + 12 + name_length));
        bytes value(image.begin() + static_cast<std::ptrdiff_t>(o + 12 + name_length),
                    image.begin() + static_cast<std::ptrdiff_t>(o + 12 + name_length + length));
        out.push_back({static_cast<uint32_t>(o), image[o + 2], get16(image, o + 9), name, value,
                       record_crc(header, name, value) == get32(image, o + 3)});
        o += 12 + name_length + length;
    }
    return out;
}

std::optional<std::map<std::string, bytes>> clean_objects(const bytes& image, uint32_t T, std::string* why)
{
    auto fail = [&](const std::string& reason) -> std::optional<std::map<std::string, bytes>> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    auto records = walk_log(image, T);
    size_t end = records.empty() ? 0 : records.back().offset + 12 + records.back().name.size() + records.back().value.size();
    // An unfinished or broken record ends the walk early and is caught here, since its bytes are
    // not all 0xFF. The swap region and descriptor must be erased too.
    for (size_t i = end; i < T; ++i)
        if (image[i] != 0xFF)
            return fail("byte " + std::to_string(i) + " after the log end " + std::to_string(end) + " is not erased");
    std::map<std::string, bytes> objects;
    std::set<uint16_t> ids;
    for (const auto& r : records) {
        // Skipped before the checksum test: the sum covers the flags, so a record closed as active
        // stops matching once its active bit is cleared.
        if (!r.active())
            continue;
        if (!r.crc_ok)
            return fail("active record '" + r.name + "' has a bad checksum");
        if (!ids.insert(r.id).second)
            return fail("two active records with id " + std::to_string(r.id));
        if (!objects.emplace(r.name, r.value).second)
            return fail("two active records named '" + r.name + "'");
    }
    return objects;
}

store_handle::store_handle(bytes& image, uint32_t index, const psm_config* config)
{
    flash_desc desc = image_desc(image, index);
    // A failed attach shows only in status(), so tests have to check it before using the store.
    status_ = psm_module_init(&desc, &store_, config);
}

store_handle::store_handle(bytes& image, uint32_t block_size, uint32_t sector_size)
{
    flash_desc desc = image_desc(image, 0, block_size, sector_size);
    status_ = psm_module_init(&desc, &store_, nullptr);
}

store_handle::~store_handle() { detach(); }

void store_handle::detach()
{
    if (store_)
        psm_module_deinit(&store_);
    // Lets a test detach early and the destructor run detach() again without a second deinit.
    store_ = nullptr;
}

int32_t set(psm_module* store, const std::string& name, const bytes& value)
{
    // An empty vector may have a null data(), and the library refuses a null value even with
    // length 0.
    static const uint8_t none = 0;
    return psm_set_variable(store, name.c_str(), value.empty() ? &none : value.data(),
                            static_cast<uint32_t>(value.size()));
}

std::optional<bytes> get(psm_module* store, const std::string& name, int32_t* status)
{
    psm_object* object = nullptr;
    int32_t length = psm_object_open(store, name.c_str(), PSM_MODE_READ, 0, nullptr, &object);
    if (object)
        psm_object_close(&object);
    // Opening the object gave the length. A missing or empty variable still gets one byte, because
    // a buffer length of 0 is refused; the read below then reports the real outcome.
    bytes buf(length > 0 ? static_cast<size_t>(length) : 1);
    int32_t rc = psm_get_variable(store, name.c_str(), buf.data(), static_cast<uint32_t>(buf.size()));
    if (status)
        *status = rc;
    if (rc < 0)
        return std::nullopt;
    // An empty value gives rc 0 and comes back as empty bytes, not as nullopt.
    buf.resize(static_cast<size_t>(rc));
    return buf;
}

}  // namespace corvane::brindle_test
