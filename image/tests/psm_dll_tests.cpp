// The PSM image bridge: locating the area, the wrap buffer, and rebuilding images
// through the brindle library of the engine folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "image/flash_layout.h"
#include "image/psm_dll.h"
#include "image/up_file.h"

namespace corvane {
namespace {

// flash_with puts the partition table here. It reaches up to 0x1FFF, so 0x2000 is the first
// address behind it where an area may start.
constexpr std::uint32_t table_at = 0x1000;

bytes text(const std::string& s) { return bytes(s.begin(), s.end()); }

// The tag must have at least four characters, because flash_with copies exactly four bytes from
// it.
struct entry_spec {
    const char* tag;
    std::uint32_t address;
    std::uint32_t length;
};

// A flash image of `size` bytes (pattern bytes) with its table at 0x1000.
bytes flash_with(std::size_t size, const std::vector<entry_spec>& entries, std::uint32_t count_override = 0) {
    bytes flash(size);
    // The factor is odd, so 256 neighbouring bytes all differ (7, 38, 69, ...) and data moved by a
    // few bytes shows up in the comparisons.
    for (std::size_t i = 0; i < size; ++i) flash[i] = static_cast<std::uint8_t>(i * 31 + 7);
    std::memcpy(flash.data(), "QZWD", 4);
    // Three bytes at offset 32 give the table's address, low byte first: 00 10 00.
    write_le(flash, 32, table_at, 3);
    // Clears the pattern so that unused entries read as zeros. The image must reach past the table
    // for this; the smallest one built here has 0x3000 bytes.
    std::fill(flash.begin() + table_at, flash.begin() + table_at + partition_table_size, 0);
    // An override of 0 means the real number of entries. Any other value lets the table claim more
    // entries than are written, as the count 50 and 51 cases need.
    write_le(flash, table_at, count_override ? count_override : static_cast<std::uint32_t>(entries.size()), 4);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        partition_entry e;
        std::memcpy(e.tag.data(), entries[i].tag, 4);
        e.address = entries[i].address;
        e.length = entries[i].length;
        // Rounds the length up to units of 4096 bytes: 16 gives 1 and 0x2000 gives 2.
        e.capacity = static_cast<std::uint16_t>((entries[i].length + 4095) / 4096);
        const auto encoded = encode_partition_entry(e);
        // Entries begin 16 bytes into the table and take 16 bytes each, so index 14 lands at
        // 0x1000 + 16 + 224 = 0x10F0.
        std::copy(encoded.begin(), encoded.end(), flash.begin() + table_at + 16 + 16 * static_cast<std::ptrdiff_t>(i));
    }
    return flash;
}

// Puts an erased (empty) PSM area into `flash` at [address, address + length) where it lies.
void erase_area(bytes& flash, std::uint32_t address, std::uint32_t length) {
    // The sum is made in std::size_t so that it cannot wrap at 32 bits where that type is wider.
    // An area at 0x4000 in a 0x3000 image changes nothing.
    for (std::size_t i = address; i < flash.size() && i < std::size_t{address} + length; ++i) flash[i] = 0xFF;
}

// File offsets are flash offsets plus the 256-byte header, so the area at flash address 0x4000
// starts at 0x4100 in the file. Checks on rebuilt files add 256 for this reason.
bytes up_of(const bytes& flash) {
    bytes up(up_header_size, 0);
    std::memcpy(up.data(), "CONFIG", 6);
    up[100] = 0x42;  // a header byte the rebuild must keep
    up.insert(up.end(), flash.begin(), flash.end());
    return up;
}

// Entries with another tag, used to push a PSMP entry to position n + 1 of the table.
std::vector<entry_spec> fillers(int n) {
    std::vector<entry_spec> out;
    for (int i = 0; i < n; ++i) out.push_back({"DATA", 0x3000, 16});
    return out;
}

TEST(get_psm_from_flash, LocatingRules) {
    struct case_t {
        const char* what;
        bytes flash;
        bool found;
        std::uint32_t address;
        bool whole;
    };
    // Fourteen fillers put PSMP at index 14, the last position expected to be found; with one more
    // filler it is out of reach.
    auto fifteenth = fillers(14);
    fifteenth.push_back({"PSMP", 0x4000, 0x2000});
    auto sixteenth = fillers(15);
    sixteenth.push_back({"PSMP", 0x4000, 0x2000});
    // PSMP is the third entry here, well within reach. What varies is the stated count: 50 is
    // accepted, while 51 rejects the whole table.
    auto fiftieth = fillers(2);
    fiftieth.push_back({"PSMP", 0x4000, 0x2000});
    auto cut_before_table = flash_with(0x8000, {{"PSMP", 0x4000, 0x2000}});
    // Keeps the pointer at offset 32 but cuts off the table from its first byte, so the address
    // read there leads past the end.
    cut_before_table.resize(table_at);

    // The last two fields are the expected address and whether the image holds the whole area. In
    // the 16 MiB case 0xFFF000 + 0x2000 = 0x1001000 passes the limit of 0x1000000, so the entry is
    // refused although its start is below it.
    const case_t cases[] = {
        {"inside the image", flash_with(0x8000, {{"CODE", 0x2000, 0x2000}, {"PSMP", 0x4000, 0x2000}}), true, 0x4000,
         true},
        {"fifteenth entry", flash_with(0x8000, fifteenth), true, 0x4000, true},
        {"sixteenth entry", flash_with(0x8000, sixteenth), false, 0, false},
        {"first PSMP wins", flash_with(0x8000, {{"PSMP", 0x4000, 0x2000}, {"PSMP", 0x6000, 0x2000}}), true, 0x4000,
         true},
        {"count 50", flash_with(0x8000, fiftieth, 50), true, 0x4000, true},
        {"count 51", flash_with(0x8000, fiftieth, 51), false, 0, false},
        {"no PSMP", flash_with(0x8000, {{"CODE", 0x2000, 0x2000}}), false, 0, false},
        {"image ends inside the area", flash_with(0x5000, {{"PSMP", 0x4000, 0x2000}}), true, 0x4000, false},
        {"area beyond the image", flash_with(0x3000, {{"PSMP", 0x4000, 0x2000}}), true, 0x4000, false},
        {"area beyond 16 MiB", flash_with(0x3000, {{"PSMP", 0xFFF000, 0x2000}}), false, 0, false},
        {"table beyond the image", cut_before_table, false, 0, false},
        // Areas that would overwrite the bootloader header or the partition table.
        {"area at address 0", flash_with(0x8000, {{"PSMP", 0x0000, 0x2000}}), false, 0, false},
        {"area over the table", flash_with(0x8000, {{"PSMP", 0x0800, 0x2000}}), false, 0, false},
        {"area inside the table", flash_with(0x8000, {{"PSMP", 0x1800, 0x2000}}), false, 0, false},
        {"area right after the table", flash_with(0x8000, {{"PSMP", 0x2000, 0x2000}}), true, 0x2000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto location = get_psm_from_flash(c.flash);
        ASSERT_EQ(location.has_value(), c.found);
        // The assertion above has already settled that a missing location was expected, so there
        // is nothing more to compare.
        if (!location) continue;
        EXPECT_EQ(location->address, c.address);
        EXPECT_EQ(location->has_psm_data, c.whole);
        ASSERT_EQ(location->area.size(), 0x2000u);
        for (std::size_t i = 0; i < location->area.size(); ++i) {
            const std::size_t at = c.address + i;
            // Area bytes past the end of the image must read as 0xFF. With a 0x5000 image and the
            // area at 0x4000, the first 0x1000 bytes come from the image and the other 0x1000 are
            // filled.
            ASSERT_EQ(location->area[i], at < c.flash.size() ? c.flash[at] : 0xFF) << i;
        }
    }
}

TEST(psm_area_overlaps_layout, ImagesWhoseAreaCoversTheHeaderTableOrAnotherPartitionAreNoImages) {
    struct case_t {
        const char* what;
        std::vector<entry_spec> entries;
        bool overlaps;
    };
    const case_t cases[] = {
        {"area at address 0", {{"PSMP", 0x0000, 0x2000}}, true},
        {"area ending inside the bootloader header", {{"PSMP", 0x0000, 0x20}}, true},
        {"area ending right before the table", {{"PSMP", 0x0800, 0x0800}}, false},
        {"area over the table's last byte", {{"PSMP", 0x1FFF, 0x10}}, true},
        {"empty area at address 0", {{"PSMP", 0x0000, 0}}, false},
        {"area after the table", {{"CODE", 0x2000, 0x2000}, {"PSMP", 0x4000, 0x2000}}, false},
        {"area over the program's last sector", {{"CODE", 0x2000, 0x3000}, {"PSMP", 0x4000, 0x2000}}, true},
        {"area inside the program", {{"CODE", 0x2000, 0x6000}, {"PSMP", 0x4000, 0x1000}}, true},
        {"program listed after the area, over it", {{"PSMP", 0x4000, 0x2000}, {"CODE", 0x5FFF, 0x10}}, true},
        {"area ending where the next partition begins", {{"PSMP", 0x2000, 0x2000}, {"PICS", 0x4000, 0x10}}, false},
        {"empty partition at the area", {{"CODE", 0x4000, 0}, {"PSMP", 0x4000, 0x2000}}, false},
        {"no area", {{"CODE", 0x2000, 0x2000}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto flash = flash_with(0x8000, c.entries);
        flash.resize(std::max<std::size_t>(flash.size(), up_file_min_size));
        EXPECT_EQ(psm_area_overlaps_layout(flash), c.overlaps);
        EXPECT_EQ(is_up_file(up_of(flash)), !c.overlaps);
    }
}

TEST(get_all_flash_data_from_new_psm, SplicesTheAreaAtItsAddress) {
    const bytes area(0x2000, 0xA5);
    struct case_t {
        const char* what;
        std::size_t flash_size;
    };
    const case_t cases[] = {
        {"image shorter than the address: 0xFF up to it", 0x3000},
        {"image ends inside the old area", 0x5000},
        {"image ends with the area", 0x6000},
        {"data behind the area is kept", 0x7000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto flash = flash_with(c.flash_size, {{"PSMP", 0x4000, 0x2000}});
        const auto rebuilt = get_all_flash_data_from_new_psm(flash, area);
        ASSERT_TRUE(rebuilt);
        // The result ends at the area's end or the old image's end, whichever is later: 0x3000
        // grows to 0x6000, and 0x7000 stays.
        ASSERT_EQ(rebuilt->size(), std::max<std::size_t>(0x6000, c.flash_size));
        for (std::size_t i = 0; i < 0x4000; ++i)
            ASSERT_EQ((*rebuilt)[i], i < flash.size() ? flash[i] : 0xFF) << i;
        EXPECT_TRUE(std::equal(area.begin(), area.end(), rebuilt->begin() + 0x4000));
        // Runs for the 0x7000 image alone; the others have no bytes behind the area.
        for (std::size_t i = 0x6000; i < c.flash_size; ++i) ASSERT_EQ((*rebuilt)[i], flash[i]) << i;
    }
    // Without a PSMP entry there is no address to splice at, so the result is empty.
    EXPECT_FALSE(get_all_flash_data_from_new_psm(flash_with(0x8000, {{"CODE", 0x2000, 0x10}}), area));
}

// A burn reads the image block by block: every range is the rebuilt image's,
// and a range that holds none of the new area's bytes is the shared image
// itself, not a copy.
TEST(flash_with_new_psm, RangesAreTheRebuiltImagesAndShareTheImage) {
    bytes area(0x2000, 0xA5);
    area[0] = 0x11;
    area.back() = 0x22;
    for (const std::size_t flash_size : {0x3000, 0x5000, 0x6000, 0x7000, 0x9000}) {
        SCOPED_TRACE(flash_size);
        const auto flash = flash_with(flash_size, {{"PSMP", 0x4000, 0x2000}});
        const auto image = flash_with_new_psm(flash, area);
        ASSERT_TRUE(image);
        const bytes whole = *get_all_flash_data_from_new_psm(flash, area);
        EXPECT_EQ(image->to_bytes(), whole);
        ASSERT_EQ(image->size(), whole.size());
        for (const std::size_t step : {0x1000, 0x1800, 0x10000}) {
            for (std::size_t at = 0; at < whole.size(); at += step) {
                const std::size_t length = std::min(step, whole.size() - at);
                bytes scratch;
                const auto got = image->range(at, length, scratch);
                ASSERT_TRUE(std::equal(got.begin(), got.end(), whole.begin() + static_cast<std::ptrdiff_t>(at),
                                       whole.begin() + static_cast<std::ptrdiff_t>(at + length)))
                    << at << "+" << length;
                const bool own = at + length <= flash.size() && (at + length <= 0x4000 || at >= 0x6000);
                EXPECT_EQ(got.data() == flash.data() + at, own) << at << "+" << length;
            }
        }
    }
    // An area of another length than the image's is not spliced.
    EXPECT_FALSE(flash_with_new_psm(flash_with(0x8000, {{"PSMP", 0x4000, 0x2000}}), bytes(0x1000, 0)));
}

// Builds the image most bridge tests start from: a CODE entry followed by a PSMP entry whose area
// is erased. A bridge made from it lists no variables, so what a test reads back later is what it
// set.
class psm_bridge : public ::testing::Test {
protected:
    static bytes sample_up(std::size_t flash_size = 0x8000, std::uint32_t psm_at = 0x4000,
                           std::uint32_t psm_length = 0x2000) {
        auto flash = flash_with(flash_size, {{"CODE", 0x2000, 0x2000}, {"PSMP", psm_at, psm_length}});
        erase_area(flash, psm_at, psm_length);
        return up_of(flash);
    }
};

TEST_F(psm_bridge, NothingGivenHoldsNoArea) {
    auto bridge = psm_dll::create(0, {}, {});
    ASSERT_TRUE(bridge);
    EXPECT_FALSE(bridge->psm_buff());
    EXPECT_FALSE(bridge->wrap_buff());
    EXPECT_FALSE(bridge->has_psm_data());
    EXPECT_TRUE(bridge->get_vars().empty());
    EXPECT_FALSE(bridge->set_vars({{text("a"), {1}}}));
    // This compares an optional with empty bytes. A present but empty result means there was
    // nothing to rebuild; nullopt stands for a failed rebuild and would not match.
    EXPECT_EQ(bridge->get_up_file_data(), bytes{});
}

TEST_F(psm_bridge, ImageWithoutPsmPartitionRebuildsToNothing) {
    const auto up = up_of(flash_with(0x8000, {{"CODE", 0x2000, 0x2000}}));
    auto bridge = psm_dll::create(1, up, {});
    ASSERT_TRUE(bridge);
    // The header is kept even though no area was found, while the address stays unset.
    EXPECT_EQ(bridge->up_header()->size(), up_header_size);
    EXPECT_FALSE(bridge->psm_addr());
    EXPECT_EQ(bridge->get_up_file_data(), bytes{});
}

TEST_F(psm_bridge, VariablesRoundTripThroughTheRebuiltImage) {
    // The flash goes on for 0x3000 bytes after the area's end at 0x6000, which gives the tail
    // check below something to compare.
    const auto up = sample_up(0x9000);
    auto bridge = psm_dll::create(2, up, {});
    ASSERT_TRUE(bridge);
    EXPECT_EQ(bridge->psm_addr(), 0x4000u);
    EXPECT_EQ(bridge->psm_length(), 0x2000u);
    EXPECT_TRUE(bridge->has_psm_data());
    EXPECT_TRUE(bridge->get_vars().empty());

    // Covers text, binary bytes, an empty value and a single byte with its high bit set.
    const std::vector<psm_variable> vars{
        {text("bt_name"), text("Corvane Watch")},
        {text("bt_addr"), {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
        {text("empty"), {}},
        {text("freq_drift"), {0x80}},
    };
    ASSERT_TRUE(bridge->set_vars(vars));
    EXPECT_EQ(bridge->get_vars(), vars);
    const auto rebuilt = bridge->get_up_file_data();
    ASSERT_TRUE(rebuilt);
    ASSERT_EQ(rebuilt->size(), up.size());
    // Only the area changed: header, bytes before it and the tail behind it stay.
    EXPECT_TRUE(std::equal(up.begin(), up.begin() + 256 + 0x4000, rebuilt->begin()));
    EXPECT_TRUE(std::equal(up.begin() + 256 + 0x6000, up.end(), rebuilt->begin() + 256 + 0x6000));

    // Reading through a second bridge shows that the variables are in the rebuilt file and not
    // just in the first bridge's wrap buffer.
    auto reread = psm_dll::create(2, *rebuilt, {});
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->get_vars(), vars);
}

TEST_F(psm_bridge, AreaBeyondTheImageEndIsPaddedAndAppended) {
    const auto up = sample_up(0x3000);  // PSMP at 0x4000 lies wholly past the end
    auto bridge = psm_dll::create(3, up, {});
    ASSERT_TRUE(bridge);
    EXPECT_FALSE(bridge->has_psm_data());
    // With no area bytes in the image the bridge starts from an erased buffer of the length named
    // in the table entry.
    EXPECT_EQ(*bridge->psm_buff(), bytes(0x2000, 0xFF));
    ASSERT_TRUE(bridge->set_vars({{text("bt_name"), text("x")}}));
    const auto rebuilt = bridge->get_up_file_data();
    ASSERT_TRUE(rebuilt);
    // The flash grows from 0x3000 bytes to the area's end, 0x4000 + 0x2000 = 0x6000, plus the
    // header.
    ASSERT_EQ(rebuilt->size(), 256u + 0x6000);
    EXPECT_TRUE(std::equal(up.begin(), up.end(), rebuilt->begin()));
    // The gap between the old end at 0x3000 and the area at 0x4000 must look erased.
    EXPECT_TRUE(std::all_of(rebuilt->begin() + 256 + 0x3000, rebuilt->begin() + 256 + 0x4000,
                            [](auto b) { return b == 0xFF; }));
    auto reread = psm_dll::create(3, *rebuilt, {});
    ASSERT_TRUE(reread);
    EXPECT_TRUE(reread->has_psm_data());
    EXPECT_EQ(reread->get_vars(), (std::vector<psm_variable>{{text("bt_name"), text("x")}}));
}

TEST_F(psm_bridge, DeviceAreaIsReadOnly) {
    auto writer = psm_dll::create(4, sample_up(), {});
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->set_vars({{text("dev_id"), text("1234")}}));
    // get_psm_buff() carries the variables from the wrap buffer into the area, so it has to follow
    // set_vars() for them to be in the returned bytes.
    const auto area = writer->get_psm_buff();
    ASSERT_TRUE(area);

    // An empty image with an area given stands for data read from a device: variables can be
    // listed, but there is no address and no file to rebuild.
    auto device = psm_dll::create(4, {}, *area);
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->psm_addr());
    EXPECT_TRUE(device->has_psm_data());
    EXPECT_EQ(device->get_vars(), (std::vector<psm_variable>{{text("dev_id"), text("1234")}}));
    EXPECT_EQ(device->get_up_file_data(), bytes{});
}

TEST_F(psm_bridge, SetVarsRefusesWhatDoesNotFitAndKeepsTheOldWrap) {
    auto bridge = psm_dll::create(5, sample_up(), {});
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(bridge->set_vars({{text("keep"), {7}}}));
    // A copy, so that later calls on the bridge cannot change what the refused cases are compared
    // with.
    const auto before = *bridge->wrap_buff();

    // The wrap buffer holds a 4-byte count, then for each variable 256 bytes of name, 4 bytes of
    // length and the value. One record therefore leaves 8192 - 4 - 260 = 7928 bytes for its value.
    const std::size_t room = 0x2000 - 4 - 260;  // one record with the largest value that fits
    struct case_t {
        const char* what;
        std::vector<psm_variable> vars;
        bool accepted;
    };
    // The accepted case must stay last, since it replaces the contents that the refused ones are
    // checked against. Two half-size values need 4 + 2 x (260 + 3964) = 8452 bytes, more than the
    // 8192 there are.
    const case_t cases[] = {
        {"257-byte name", {{bytes(257, 'n'), {1}}}, false},
        {"value one byte too long", {{text("v"), bytes(room + 1, 1)}}, false},
        {"two records past the end", {{text("a"), bytes(room / 2, 1)}, {text("b"), bytes(room / 2, 1)}}, false},
        {"value exactly filling the area", {{text("v"), bytes(room, 1)}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(bridge->set_vars(c.vars), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(*bridge->wrap_buff(), before);
        }
    }
}

// What the library cannot store (a name longer than it lists, a value the area
// has no room for although the wrap buffer has) fails the rebuild instead of
// leaving the variable out.
TEST_F(psm_bridge, VariablesTheAreaCannotHoldFailTheRebuild) {
    const std::size_t room = 0x2000 - 4 - 260;
    struct case_t {
        const char* what;
        std::vector<psm_variable> vars;
        bool written;
    };
    // The flag tells whether the rebuild succeeds; set_vars() accepts these lists in any case,
    // because they fit the wrap buffer. Names may have 64 bytes at most to be written to the area.
    const case_t cases[] = {
        {"64-byte name", {{bytes(64, 'n'), {1}}}, true},
        {"65-byte name", {{bytes(65, 'n'), {1}}}, false},
        {"255-byte name", {{bytes(255, 'n'), {1}}}, false},
        {"value filling the wrap buffer", {{text("v"), bytes(room, 1)}}, false},
        {"a name given twice: the last value", {{text("a"), {1}}, {text("a"), {2}}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new bridge for each case, so that variables from an earlier one cannot affect the
        // area.
        auto bridge = psm_dll::create(7, sample_up(), {});
        ASSERT_TRUE(bridge);
        ASSERT_TRUE(bridge->set_vars(c.vars));
        const auto before = *bridge->psm_buff();
        const auto rebuilt = bridge->get_up_file_data();
        EXPECT_EQ(rebuilt.has_value(), c.written);
        if (!c.written) {
            EXPECT_NE(bridge->error().find("cannot hold the variable"), std::string::npos) << bridge->error();
            // A failed rebuild must leave the bridge's area as it was.
            EXPECT_EQ(*bridge->psm_buff(), before);
            continue;
        }
        auto reread = psm_dll::create(8, *rebuilt, {});
        ASSERT_TRUE(reread);
        // Comparing the last variable is enough for the single ones and picks the surviving value,
        // 2, for the name given twice.
        EXPECT_EQ(reread->get_vars().back(), c.vars.back());
    }
}

TEST_F(psm_bridge, SetVarsListFormAndWrapLayout) {
    auto bridge = psm_dll::create(6, sample_up(), {});
    ASSERT_TRUE(bridge);
    // Fills the name field completely, leaving no room for a zero behind it.
    const bytes name256(256, 'q');
    // Length list entries shorter than the values write only that many bytes.
    ASSERT_TRUE(bridge->set_vars(3, {2, 256, 2}, {text("ab"), name256, text("ab")}, {1, 2, 0},
                                 {{1, 9}, {5, 6, 7}, {}}));
    const auto& wrap = *bridge->wrap_buff();
    // Count 3, then the first name padded with zeros to 256 bytes, its value length 1 and one
    // value byte. The 9 in {1, 9} is left out because the length list says 1.
    bytes expected{3, 0, 0, 0, 'a', 'b'};
    expected.resize(4 + 256, 0);
    expected.insert(expected.end(), {1, 0, 0, 0, 1});
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), wrap.begin()));
    const auto vars = bridge->get_vars();
    ASSERT_EQ(vars.size(), 3u);
    EXPECT_EQ(vars[1].name.size(), 256u);  // no terminating zero needed
    EXPECT_EQ(vars[1].value, (bytes{5, 6}));
    EXPECT_EQ(vars[2], (psm_variable{text("ab"), {}}));  // duplicates kept in order

    EXPECT_FALSE(bridge->set_vars(2, {1}, {text("a")}, {1}, {{1}}));     // lists shorter than the count
    EXPECT_FALSE(bridge->set_vars(1, {1}, {text("a")}, {5}, {{1, 2}}));  // length beyond the value

    ASSERT_TRUE(bridge->set_vars({}));
    // An empty list clears the whole wrap buffer, the count included, not just the first record.
    EXPECT_EQ(*bridge->wrap_buff(), bytes(0x2000, 0));
    const auto rebuilt = bridge->get_up_file_data();
    ASSERT_TRUE(rebuilt);
    auto reread = psm_dll::create(6, *rebuilt, {});
    ASSERT_TRUE(reread);
    EXPECT_TRUE(reread->get_vars().empty());
    // Rebuilding from an empty list gives an area that reads as erased throughout.
    EXPECT_EQ(*reread->psm_buff(), bytes(0x2000, 0xFF));
}

// A closed, active record with a checksum the listing does not look at.
bytes raw_record(const std::string& name, std::uint8_t value, std::uint16_t id) {
    // Twelve bytes come before the name. The id is stored low byte first and the last of the
    // twelve is the name's length, so a four-character name with its one-byte value makes 12 + 4 +
    // 1 = 17 bytes.
    bytes r{0x55, 0xAA, 0xFF, 0, 0, 0, 0, 1, 0, static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(name.size())};
    r.insert(r.end(), name.begin(), name.end());
    r.push_back(value);
    return r;
}

TEST_F(psm_bridge, MoreVariablesThanTheWrapBufferHoldsEndTheList) {
    // 60 short records take 60 x 17 bytes in the area but 60 x 261 in the wrap buffer.
    bytes area(0x2000, 0xFF);
    std::size_t at = 0;
    for (int i = 0; i < 60; ++i) {
        // Counting from 100 keeps the names at four characters, v100 to v159, so the records have
        // equal size.
        const auto r = raw_record("v" + std::to_string(100 + i), static_cast<std::uint8_t>(i), static_cast<std::uint16_t>(i + 1));
        std::copy(r.begin(), r.end(), area.begin() + static_cast<std::ptrdiff_t>(at));
        at += r.size();
    }
    auto bridge = psm_dll::create(7, {}, area);
    ASSERT_TRUE(bridge);
    // The count field still gives the number found in the area, so a reader of the wrap buffer
    // must stop at its end and not trust the count.
    EXPECT_EQ(read_u32(*bridge->wrap_buff(), 0), 60u);
    const auto vars = bridge->get_vars();
    // A record with a one-byte value takes 256 + 4 + 1 = 261 bytes, and 8188 / 261 leaves room for
    // 31 whole ones. The last name listed is then v130.
    ASSERT_EQ(vars.size(), (0x2000u - 4) / 261);
    EXPECT_EQ(vars.back().name, text("v" + std::to_string(100 + vars.size() - 1)));
}

TEST_F(psm_bridge, ConstructionRefusals) {
    const bytes up = sample_up();
    struct case_t {
        const char* name;
        std::uint32_t slot;
        bool with_image;
        const char* library;  // nullptr: the engine folder's brindle
        // Slots run from 0 to 31. A library that cannot be loaded matters when there is an area to
        // work on; with neither image nor area the bridge is built without it.
        bool built;
    } cases[] = {
        {"missing library with an area", 0, true, "/nonexistent/libbrindle.so", false},
        {"missing library without an area (none needed)", 0, false, "/nonexistent/libbrindle.so", true},
        {"last slot", 31, true, nullptr, true},
        {"slot beyond the last", 32, true, nullptr, false},
        {"largest slot number", 0xFFFFFFFF, true, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const byte_view image = c.with_image ? byte_view(up) : byte_view();
        // A null library must not be passed on: the shorter call leaves the choice to the default
        // argument.
        const auto bridge = c.library ? psm_dll::create(c.slot, image, {}, c.library)
                                      : psm_dll::create(c.slot, image, {});
        EXPECT_EQ(bridge.has_value(), c.built);
    }
}

TEST_F(psm_bridge, TwoBridgesOnTwoSlotsAtOnce) {
    const auto up = sample_up();
    // Results go out through a flag per thread and are checked on the main thread. The image is
    // shared by reference but only read, and it outlives both threads.
    auto worker = [&up](std::uint32_t slot, bool* ok) {
        *ok = true;
        for (int round = 0; round < 20 && *ok; ++round) {
            const std::vector<psm_variable> vars{{text("slot"), {static_cast<std::uint8_t>(slot)}},
                                                 {text("round"), bytes(static_cast<std::size_t>(round) + 1, 0x33)}};
            auto bridge = psm_dll::create(slot, up, {});
            // Yields nullopt when a step before the rebuild fails, so the comparison below is
            // reached with a usable file or not at all.
            auto rebuilt = bridge && bridge->set_vars(vars) ? bridge->get_up_file_data() : std::nullopt;
            auto reread = rebuilt ? psm_dll::create(slot, *rebuilt, {}) : std::nullopt;
            *ok = reread && reread->get_vars() == vars;
        }
    };
    bool ok_a = false, ok_b = false;
    std::thread a(worker, 10, &ok_a), b(worker, 11, &ok_b);
    // Both joins must come before the flags are read, since the threads write them until they end.
    a.join();
    b.join();
    EXPECT_TRUE(ok_a);
    EXPECT_TRUE(ok_b);
}

// brindle keeps a slot's area length from init to uninit; two threads on one
// slot (the manager's requests and the job of device 0 share slot 0) take turns.
TEST_F(psm_bridge, TwoThreadsOnOneSlotTakeTurns) {
    auto worker = [](std::uint32_t psm_length, std::uint8_t tag, bool* ok) {
        const auto up = sample_up(0x8000, 0x4000, psm_length);
        *ok = true;
        for (int round = 0; round < 40 && *ok; ++round) {
            const std::vector<psm_variable> vars{{text("tag"), {tag}},
                                                 {text("round"), bytes(static_cast<std::size_t>(round) + 1, tag)}};
            std::optional<bytes> rebuilt;
            // The bridge ends with this if statement, so the other thread may use slot 12 between
            // the rebuild and the reread. The result must hold up regardless.
            if (auto bridge = psm_dll::create(12, up, {}); bridge && bridge->set_vars(vars))
                rebuilt = bridge->get_up_file_data();
            auto reread = rebuilt ? psm_dll::create(12, *rebuilt, {}) : std::nullopt;
            *ok = reread && reread->psm_length() == psm_length && reread->get_vars() == vars;
        }
    };
    bool ok_a = false, ok_b = false;
    // Different area lengths and tag bytes make a mix-up visible: a length or value taken from the
    // other thread fails the comparison in the worker.
    std::thread a(worker, 0x2000, 0xA1, &ok_a), b(worker, 0x3000, 0xB2, &ok_b);
    a.join();
    b.join();
    EXPECT_TRUE(ok_a);
    EXPECT_TRUE(ok_b);
}

// Writing back twice: the second write still uses this bridge's own length,
// even when another bridge used the slot in between.
TEST_F(psm_bridge, SecondWriteBackAfterTheSlotWasUsedElsewhere) {
    auto bridge = psm_dll::create(13, sample_up(), {});  // a 0x2000 area
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(bridge->set_vars({{text("a"), {1}}}));
    ASSERT_TRUE(bridge->get_psm_buff());
    {
        // Leaves slot 13 last used with a length of 0x3000, which the first bridge must not pick
        // up for its 0x2000 area.
        auto other = psm_dll::create(13, sample_up(0x8000, 0x4000, 0x3000), {});
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->get_psm_buff());
    }
    // Replaces the whole list, so the variable from the first write-back has to be gone from the
    // area afterwards.
    ASSERT_TRUE(bridge->set_vars({{text("b"), {2}}}));
    const auto area = bridge->get_psm_buff();
    ASSERT_TRUE(area);
    ASSERT_EQ(area->size(), 0x2000u);
    auto device = psm_dll::create(13, {}, *area);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->get_vars(), (std::vector<psm_variable>{{text("b"), {2}}}));
}

}  // namespace
}  // namespace corvane
