// The udev rules read and applied as udev does, to the devices they are for
// and to look-alikes they must leave alone. Only the syntax and keys the
// file uses are understood; anything else in it fails the test.

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

// One KEY{attribute}op"value" pair, a test or an assignment depending on op; attribute is empty
// when the key has no braces.
struct rule_key {
    std::string name;       // "ATTRS"
    std::string attribute;  // "vendor" in ATTRS{vendor}
    std::string op;         // == != = += :=
    std::string value;
};
using rule = std::vector<rule_key>;

const std::set<std::string> match_keys{"ACTION",  "SUBSYSTEM", "SUBSYSTEMS", "DRIVER", "DRIVERS",
                                       "KERNEL",  "KERNELS",   "ATTR",       "ATTRS",  "ENV",
                                       "TEST"};
// ENV and ATTR stand in both sets: the operator decides whether they are tested or assigned.
const std::set<std::string> assign_keys{"TAG", "GROUP", "MODE", "OWNER", "ENV", "ATTR", "RUN"};
const std::set<std::string> keys_with_attribute{"ATTR", "ATTRS", "ENV", "RUN"};

// One line of KEY{attr}=="value" pairs joined by commas; nothing when the
// line is not of that form.
std::optional<rule> parse_rule(const std::string& line) {
    // Groups 1, 3, 4 and 5 are the name, the text inside the braces, the operator and the value;
    // group 2 is the braces with their text and may be missing. For KERNEL=="sd*" group 3 is
    // unmatched and gives an empty attribute.
    static const std::regex pair(R"(\s*([A-Z]+)(\{([^}]*)\})?\s*(==|!=|\+=|:=|=)\s*\"([^\"]*)\"\s*(,|$))");
    rule parsed;
    auto at = line.cbegin();
    std::smatch m;
    while (at != line.cend()) {
        // match_continuous makes the pair begin right at the current position, so stray text
        // between pairs fails the line instead of being passed over.
        if (!std::regex_search(at, line.cend(), m, pair, std::regex_constants::match_continuous)) {
            return std::nullopt;
        }
        parsed.push_back({m[1], m[3], m[4], m[5]});
        at = m[0].second;
    }
    return parsed;
}

std::vector<rule> load_rules() {
    // A file that cannot be opened gives no lines and so no rules, which
    // every_line_is_a_rule_of_known_keys reports by its check for an empty list.
    std::ifstream in(CORVANE_UDEV_RULES);
    std::vector<rule> rules;
    std::string line;
    while (std::getline(in, line)) {
        if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#') {
            continue;
        }
        auto parsed = parse_rule(line);
        EXPECT_TRUE(parsed.has_value()) << "not a rule: " << line;
        if (parsed) rules.push_back(std::move(*parsed));
    }
    return rules;
}

// One device in the chain udev walks for the *S keys.
struct sysfs_device {
    std::string kernel;
    std::string subsystem;
    std::string driver;
    std::map<std::string, std::string> attributes;  // trailing spaces as sysfs shows them
};

// An event: the device itself first, then its parents.
struct event {
    std::string action = "add";
    std::vector<sysfs_device> chain;
    std::map<std::string, std::string> env;
    std::set<std::string> existing;  // what TEST finds ("latency_timer", "[module/sg]")
};

// What the rules did to the event.
struct outcome {
    std::set<std::string> tags;
    std::optional<std::string> group, mode;
    std::map<std::string, std::string> env, written;
    std::vector<std::string> run;
};

bool glob(const std::string& pattern, const std::string& text) {
    // udev drops trailing white space of sysfs values before comparing.
    std::string trimmed = text;
    while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
    // With no flags, * also matches a slash, and the pattern must cover the whole text.
    return ::fnmatch(pattern.c_str(), trimmed.c_str(), 0) == 0;
}

// A missing value equals nothing: == fails on it and != holds. An operator other than == is taken
// as !=, so callers must pass test keys only.
bool holds(const rule_key& key, const std::optional<std::string>& value) {
    const bool equal = value && glob(key.value, *value);
    return key.op == "==" ? equal : !equal;
}

std::optional<std::string> lookup(const std::map<std::string, std::string>& map, const std::string& key) {
    const auto found = map.find(key);
    return found == map.end() ? std::nullopt : std::optional(found->second);
}

// Checks the keys about the device itself at once and sets aside the ones that a parent may meet,
// which need a search along the chain. The chain must not be empty, since its first device is read
// unconditionally.
bool matches(const rule& r, const event& e) {
    const sysfs_device& self = e.chain.front();
    std::vector<rule_key> parent_keys;
    for (const rule_key& key : r) {
        if (key.op != "==" && key.op != "!=") continue;
        std::optional<std::string> value;
        if (key.name == "ACTION") value = e.action;
        else if (key.name == "SUBSYSTEM") value = self.subsystem;
        else if (key.name == "DRIVER") value = self.driver;
        else if (key.name == "KERNEL") value = self.kernel;
        else if (key.name == "ATTR") value = lookup(self.attributes, key.attribute);
        else if (key.name == "ENV") value = lookup(e.env, key.attribute);
        else if (key.name == "TEST") {
            // Leaves when presence and wish differ. TEST!="[module/sg]" with the module present
            // compares true with false, so the rule does not match. The name is looked up
            // literally, not as a pattern.
            if ((e.existing.count(key.value) != 0) != (key.op == "==")) return false;
            continue;
        } else {
            parent_keys.push_back(key);
            continue;
        }
        if (!holds(key, value)) return false;
    }
    if (parent_keys.empty()) return true;
    // All parent keys must hold on one device of the chain.
    for (const sysfs_device& d : e.chain) {
        bool all = true;
        for (const rule_key& key : parent_keys) {
            std::optional<std::string> value;
            if (key.name == "SUBSYSTEMS") value = d.subsystem;
            else if (key.name == "DRIVERS") value = d.driver;
            else if (key.name == "KERNELS") value = d.kernel;
            else if (key.name == "ATTRS") value = lookup(d.attributes, key.attribute);
            all = all && holds(key, value);
        }
        if (all) return true;
    }
    return false;
}

// Takes the event by value, so an ENV assignment can be seen by later rules without changing the
// caller's event. Rules run in file order; a later GROUP or MODE replaces an earlier one, while
// tags and RUN entries add up.
outcome run_rules(const std::vector<rule>& rules, event e) {
    outcome result;
    for (const rule& r : rules) {
        if (!matches(r, e)) continue;
        for (const rule_key& key : r) {
            // Tests were settled by matches before any assignment, so a rule cannot react to its
            // own ENV change.
            if (key.op == "==" || key.op == "!=") continue;
            if (key.name == "TAG") result.tags.insert(key.value);
            else if (key.name == "GROUP") result.group = key.value;
            else if (key.name == "MODE") result.mode = key.value;
            else if (key.name == "ENV") result.env[key.attribute] = e.env[key.attribute] = key.value;
            else if (key.name == "ATTR") result.written[key.attribute] = key.value;
            else if (key.name == "RUN") result.run.push_back(key.attribute + ":" + key.value);
        }
    }
    return result;
}

const sysfs_device usb_device(const std::string& vid, const std::string& pid) {
    return {"1-1", "usb", "usb", {{"idVendor", vid}, {"idProduct", pid}}};
}
const sysfs_device scsi_device(const std::string& vendor, const std::string& model) {
    return {"6:0:0:0", "scsi", "sd", {{"vendor", vendor}, {"model", model}}};
}
// Vendor and model are padded to 8 and 16 characters, as SCSI inquiry strings are; glob trims the
// spaces.
const sysfs_device ours = scsi_device("QELVARO ", "DEVICE          ");
const sysfs_device stick = scsi_device("Kingston", "DataTraveler 3.0");
const sysfs_device burn_usb = usb_device("3c4d", "4101");

class udev_rules : public ::testing::Test {
protected:
    // GoogleTest builds a fresh fixture for each test, so the file is loaded anew and a bad line
    // fails each test of this fixture.
    std::vector<rule> rules_ = load_rules();
};

TEST_F(udev_rules, every_line_is_a_rule_of_known_keys) {
    ASSERT_FALSE(rules_.empty());
    for (const rule& r : rules_) {
        for (const rule_key& key : r) {
            const bool match = key.op == "==" || key.op == "!=";
            EXPECT_TRUE(match ? match_keys.count(key.name) != 0 : assign_keys.count(key.name) != 0)
                << key.name << key.op;
            // Catches both mistakes: a key that needs braces but has none, and braces on a key
            // that takes none.
            EXPECT_EQ(!key.attribute.empty(), keys_with_attribute.count(key.name) != 0) << key.name;
        }
    }
}

TEST_F(udev_rules, load_the_sg_module_for_our_devices_only_when_missing) {
    // The SCSI device comes first because the event is about it; the USB device is its parent.
    event added{"add", {ours, burn_usb}, {{"DEVTYPE", "scsi_device"}}, {}};
    EXPECT_EQ(run_rules(rules_, added).run, std::vector<std::string>{"builtin:kmod load sg"});
    event loaded = added;
    loaded.existing.insert("[module/sg]");
    EXPECT_TRUE(run_rules(rules_, loaded).run.empty());
    event changed = added;
    changed.action = "change";
    EXPECT_TRUE(run_rules(rules_, changed).run.empty());
    event other{"add", {stick, usb_device("0951", "1666")}, {{"DEVTYPE", "scsi_device"}}, {}};
    EXPECT_TRUE(run_rules(rules_, other).run.empty());
}

TEST_F(udev_rules, our_generic_nodes_go_to_the_session_user_and_plugdev) {
    // The generic node has no vendor of its own, so the rule has to find it on the parent device.
    const sysfs_device sg{"sg2", "scsi_generic", "", {}};
    const outcome ours_sg = run_rules(rules_, {"add", {sg, ours, burn_usb}, {}, {}});
    EXPECT_EQ(ours_sg.tags, std::set<std::string>{"uaccess"});
    EXPECT_EQ(ours_sg.group, "plugdev");
    EXPECT_EQ(ours_sg.mode, "0660");
    const outcome stick_sg = run_rules(rules_, {"add", {sg, stick, usb_device("0951", "1666")}, {}, {}});
    EXPECT_TRUE(stick_sg.tags.empty());
    EXPECT_FALSE(stick_sg.group);
}

TEST_F(udev_rules, no_desktop_or_probe_touches_our_block_nodes) {
    // The whole disk and a partition get events of their own, and both must be left alone.
    for (const char* kernel : {"sdb", "sdb1"}) {
        const sysfs_device block{kernel, "block", "", {}};
        const outcome o = run_rules(rules_, {"add", {block, ours, burn_usb}, {}, {}});
        EXPECT_EQ(o.env.at("UDISKS_IGNORE"), "1") << kernel;
        EXPECT_EQ(o.env.at("UDEV_DISABLE_PERSISTENT_STORAGE_RULES_FLAG"), "1") << kernel;
        EXPECT_TRUE(run_rules(rules_, {"add", {block, stick, usb_device("0951", "1666")}, {}, {}}).env.empty());
    }
}

TEST_F(udev_rules, fixture_ports_keep_their_group_and_get_the_session_user_and_1ms_latency) {
    const sysfs_device quad = usb_device("0403", "6011");
    const sysfs_device tty{"ttyUSB0", "tty", "", {}};
    const sysfs_device port{"ttyUSB0", "usb-serial", "ftdi_sio", {}};
    const outcome tty_done = run_rules(rules_, {"add", {tty, port, quad}, {}, {}});
    EXPECT_EQ(tty_done.tags, std::set<std::string>{"uaccess"});
    EXPECT_FALSE(tty_done.group);  // stays in dialout, where the system's rules put it
    EXPECT_FALSE(tty_done.mode);

    const std::map<std::string, std::string> one_ms{{"latency_timer", "1"}};
    // Naming latency_timer as existing stands for the attribute file being there, which is the
    // case once the driver is bound. Both bind and add have to write the value.
    EXPECT_EQ(run_rules(rules_, {"bind", {port, quad}, {}, {"latency_timer"}}).written, one_ms);
    EXPECT_EQ(run_rules(rules_, {"add", {port, quad}, {}, {"latency_timer"}}).written, one_ms);
    // Not yet bound (no attribute), leaving, or another adapter: nothing written.
    sysfs_device unbound = port;
    unbound.driver.clear();
    EXPECT_TRUE(run_rules(rules_, {"add", {unbound, quad}, {}, {}}).written.empty());
    EXPECT_TRUE(run_rules(rules_, {"remove", {port, quad}, {}, {"latency_timer"}}).written.empty());
    // Same vendor, other product: the vendor id alone must not be enough.
    const sysfs_device single = usb_device("0403", "6001");
    EXPECT_TRUE(run_rules(rules_, {"bind", {port, single}, {}, {"latency_timer"}}).written.empty());
    EXPECT_TRUE(run_rules(rules_, {"add", {tty, port, single}, {}, {}}).tags.empty());
}

}  // namespace
