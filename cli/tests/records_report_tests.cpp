// `corvane-cli records stats` and `records report --html` on the records of a
// data directory: the figures as JSON and text, the page's escaping of hostile
// records, that it loads nothing from elsewhere, that it is written safely,
// and that headless Chromium draws its charts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QColor>
#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "records/records_db.h"
#include "records_stats_fixture.h"
#include "runtime/json.h"
#include "runtime/protocol.h"
#include "support/sim_process.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using testing::quoted;

struct run_result {
    int status = -1;
    std::string out;
};

class records_report : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = fs::temp_directory_path() /
                ("corvane-report-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_);
    }
    void TearDown() override { fs::remove_all(home_); }

    fs::path records() const { return records_db::file_in(home_); }
    records_location station(const std::string& name) const {
        return {records_location::sqlite, records(), {}, {}, name};
    }
    // corvane-cli with the test's data directory; standard error joined.
    run_result cli(const std::string& arguments) const {
        run_result run;
        run.status = testing::run_command("CORVANE_HOME=" + quoted(home_) + " " +
                                              quoted(testing::program_path("corvane-cli")) + " " +
                                              arguments + " 2>&1",
                                          &run.out);
        return run;
    }

    fs::path home_;
};

operation_row burn_row(const std::string& ended, int slot, const std::string& device_id, int code) {
    operation_row row;
    row.started = row.ended = ended;
    row.mode = "fac";
    row.operation = "burn";
    row.slot = slot;
    row.device = "/dev/ttyUSB" + std::to_string(slot);
    row.chip = "tz4106";
    row.image_path = "/srv/firmware/tz4106-app-2.4.1.up";
    row.device_id = device_id;
    row.error_code = code;
    row.error_message = code ? std::string(error_meaning(code)) : "";
    row.process = "test";
    return row;
}

// A day of a line: three stations of four slots, a device every ten minutes
// per slot, failures of a few kinds (deterministic), each failed device
// retried once on its slot.
void write_line_day(const std::function<records_location(const std::string&)>& station_of) {
    static const int causes[] = {1008, 1008, 1008, 1010, 1010, 1003, 1012, 1201, 1017};
    unsigned long long random = 12345;
    const auto next = [&] {
        random = random * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<unsigned>(random >> 33);
    };
    int device = 0;
    for (int s = 1; s <= 3; ++s) {
        records_db db(station_of("line1-st" + std::to_string(s)));
        for (int slot = 0; slot < 4; ++slot) {
            std::string retry;
            for (int minute = 0; minute < 8 * 60; minute += 10) {
                char ended[40];
                std::snprintf(ended, sizeof ended, "2026-12-18T%02d:%02d:%02d.000Z",
                              7 + minute / 60, minute % 60, slot * 7 + s);
                const bool again = !retry.empty();
                const std::string id = again ? retry : "-dev-" + std::to_string(++device);
                // Station 3's slot 2 fixture is worn: it fails more often.
                const unsigned limit = s == 3 && slot == 2 ? 40 : 10 + static_cast<unsigned>(s) * 2;
                const bool fails = next() % 100 < (again ? limit / 2 : limit);
                const int code = fails ? causes[next() % std::size(causes)] : 0;
                ASSERT_TRUE(db.add_operation(burn_row(ended, slot, id, code)));
                retry = fails && !again ? id : "";
            }
        }
    }
}

// Every tag of a page, its name and its attributes' text.
std::vector<std::pair<std::string, std::string>> tags_of(const std::string& page) {
    std::vector<std::pair<std::string, std::string>> out;
    static const std::regex tag(R"(<(/?[!A-Za-z][-A-Za-z0-9:]*)([^>]*)>)");
    for (std::sregex_iterator it(page.begin(), page.end(), tag), end; it != end; ++it)
        out.emplace_back((*it)[1].str(), (*it)[2].str());
    return out;
}

// A page that loads nothing: only the page's own kinds of element, no
// attribute that names something to load, no style that does.
void expect_self_contained(const std::string& page) {
    static const std::set<std::string> elements = {
        "!DOCTYPE", "html", "head", "meta",  "title", "style", "body",    "h1",
        "h2",       "p",    "br",   "table", "thead", "tbody", "tfoot",   "tr",
        "th",       "td",   "svg",  "line",  "rect",  "text",  "polyline"};
    static const std::regex loading(
        R"((^|\s)(src|href|xlink:href|srcset|action|data|poster|on[a-z]+)\s*=)", std::regex::icase);
    for (const auto& [name, attributes] : tags_of(page)) {
        EXPECT_TRUE(elements.count(name[0] == '/' ? name.substr(1) : name))
            << "<" << name << attributes << ">";
        EXPECT_FALSE(std::regex_search(attributes, loading)) << "<" << name << attributes << ">";
    }
    for (const char* never : {"url(", "@import", "<script", "<link", "<img", "<iframe", "<object"})
        EXPECT_EQ(page.find(never), std::string::npos) << never;
    EXPECT_NE(page.find("Content-Security-Policy\" content=\"default-src 'none'"),
              std::string::npos);
}

TEST_F(records_report, StatsPrintTheFiguresAsJsonAndText) {
    const auto none = cli("records stats");
    EXPECT_EQ(none.status, 0) << none.out;
    EXPECT_NE(none.out.find("no burns recorded"), std::string::npos) << none.out;
    EXPECT_FALSE(fs::exists(records()));  // reading makes no database

    testing_fixture::write_fixture([&](const std::string& name) { return station(name); });
    const auto listed = cli("records stats --json --station st2 --since 2026-12-18T10:00");
    ASSERT_EQ(listed.status, 0) << listed.out;
    const json stats = json::parse(listed.out, nullptr, false);
    ASSERT_TRUE(stats.is_object()) << listed.out;
    ASSERT_EQ(stats["groups"].size(), 2u);
    EXPECT_EQ(stats["groups"][0]["station"], "st2");
    EXPECT_EQ(stats["groups"][0]["slot"], 0);
    EXPECT_EQ(stats["groups"][0]["image_path"], "/fw/a.up");
    EXPECT_EQ(stats["line"]["devices"], 4);
    EXPECT_EQ(stats["line"]["first_pass"], 1);
    EXPECT_DOUBLE_EQ(stats["line"]["first_pass_yield"].get<double>(), 0.25);
    EXPECT_EQ(stats["line"]["failures"][0]["code"], 1008);
    EXPECT_DOUBLE_EQ(stats["line"]["failures"][2]["cumulative_share"].get<double>(), 1.0);
    EXPECT_EQ(stats["line"]["failures"][2]["rejected"], true);
    EXPECT_EQ(stats["line"]["hours"][0],
              (json{{"hour", "2026-12-18T10"}, {"burns", 4}, {"passed", 2}}));
    EXPECT_EQ(stats["groups"][1]["failures"], json::array());
    EXPECT_EQ(cli("records stats --json --image /fw/b.up").out.find("/fw/a.up"), std::string::npos);

    const auto text = cli("records stats");
    ASSERT_EQ(text.status, 0) << text.out;
    EXPECT_TRUE(std::regex_search(
        text.out, std::regex(R"(\nline +9 +2 +22\.2% +12 +5 +7 +1\.7 +1008 x3, 1201 x2)")))
        << text.out;
    EXPECT_NE(text.out.find("2026-12-18T09:00  4      2"), std::string::npos) << text.out;
    EXPECT_EQ(cli("records stats --since yesterday").status, 2);
}

// Hostile text in every column the page shows is shown as text, and the page
// still loads nothing.
TEST_F(records_report, TheReportEscapesHostileRecordsAndLoadsNothing) {
    const std::string hostile_station = "st<script>alert(\"s\")</script>";
    records_db db(station(hostile_station));
    operation_row row = burn_row("2026-12-18T09:00:00.000Z", 1, "<svg onload=alert(1)>", 1008);
    row.device = "\"><img src=http://evil.example/x.png>";
    row.image_path = "/fw/<b>&amp;'a\".up";
    row.error_message = "</td></tr></table><script src=\"http://evil.example/x.js\"></script>\xff";
    ASSERT_TRUE(db.add_operation(row));
    const fs::path page_file = home_ / "report.html";
    const auto made = cli("records report --html " + quoted(page_file));
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string page = testing::read_text(page_file);
    for (const std::string& raw : {hostile_station, row.device, row.image_path, row.device_id})
        EXPECT_EQ(page.find(raw), std::string::npos) << raw;
    for (const char* shown :
         {"st&lt;script&gt;alert(&quot;s&quot;)&lt;/script&gt;",
          "&quot;&gt;&lt;img src=http://evil.example/x.png&gt;",
          "/fw/&lt;b&gt;&amp;amp;&#39;a&quot;.up", "&lt;svg onload=alert(1)&gt;",
          "&lt;/td&gt;&lt;/tr&gt;&lt;/table&gt;&lt;script "
          "src=&quot;http://evil.example/x.js&quot;&gt;"
          "&lt;/script&gt;\\xFF"})
        EXPECT_NE(page.find(shown), std::string::npos) << shown;
    expect_self_contained(page);
    EXPECT_EQ(std::count(page.begin(), page.end(), '<') - std::count(page.begin(), page.end(), '>'),
              0);
}

// The page replaces a regular file beside it, and never writes through a
// link, over the records, or into a folder.
TEST_F(records_report, TheReportIsWrittenSafely) {
    testing_fixture::write_fixture([&](const std::string& name) { return station(name); });
    const fs::path page = home_ / "report.html";
    std::ofstream(page) << "old";
    ASSERT_EQ(cli("records report --html " + quoted(page)).status, 0);
    EXPECT_NE(testing::read_text(page).find("<svg"), std::string::npos);

    const fs::path elsewhere = home_ / "elsewhere.txt";
    std::ofstream(elsewhere) << "keep";
    fs::create_symlink(elsewhere, home_ / "link.html");
    const auto linked = cli("records report --html " + quoted(home_ / "link.html"));
    EXPECT_EQ(linked.status, 1) << linked.out;
    EXPECT_NE(linked.out.find("is a link"), std::string::npos) << linked.out;
    EXPECT_EQ(testing::read_text(elsewhere), "keep");

    const auto over_records = cli("records report --html " + quoted(records()));
    EXPECT_EQ(over_records.status, 1) << over_records.out;
    EXPECT_EQ(cli("records report --html " + quoted(home_)).status, 1);
    EXPECT_EQ(cli("records stats").status, 0);  // the records are intact
    for (const auto& entry : fs::directory_iterator(home_))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

// The Chromium program of the system, or empty.
std::string chromium_program() {
    for (const char* name : {"chromium", "chromium-browser"}) {
        std::string found;
        if (testing::run_command(std::string("command -v ") + name, &found) == 0 &&
            !found.empty()) {
            while (!found.empty() && (found.back() == '\n' || found.back() == ' '))
                found.pop_back();
            return found;
        }
    }
    return "";
}

// Headless Chromium renders the page of a day of a line: the picture holds
// the charts' bars in both colours. CORVANE_REPORT_SCREENSHOT names a file to
// keep the picture in (docs/images/records-report.png is made so).
TEST_F(records_report, HeadlessChromiumDrawsTheCharts) {
    const std::string chromium = chromium_program();
    if (chromium.empty())
        GTEST_SKIP()
            << "no chromium installed (Debian's chromium package): the page is not rendered";
    write_line_day([&](const std::string& name) { return station(name); });
    const fs::path page = home_ / "report.html";
    const auto made = cli("records report --html " + quoted(page));
    ASSERT_EQ(made.status, 0) << made.out;
    expect_self_contained(testing::read_text(page));

    const fs::path picture = home_ / "report.png";
    // Chromium refuses to run as root inside its sandbox (as CI runs).
    const std::string sandbox = ::geteuid() == 0 ? " --no-sandbox" : "";
    std::string out;
    const int status = testing::run_command(
        "HOME=" + quoted(home_) + " timeout 120 " + quoted(fs::path(chromium)) + " --headless" +
            sandbox + " --disable-gpu --hide-scrollbars --no-first-run --user-data-dir=" +
            quoted(home_ / "chromium") + " --window-size=900,1400 --screenshot=" + quoted(picture) +
            " " + quoted(fs::path("file://" + page.string())) + " 2>&1",
        &out);
    ASSERT_EQ(status, 0) << out;
    QImage image(QString::fromStdString(picture.string()));
    ASSERT_FALSE(image.isNull()) << "no PNG made: " << out;
    EXPECT_EQ(image.width(), 900);
    EXPECT_EQ(image.height(), 1400);
    std::set<QRgb> colours;
    int passed = 0, failed = 0;
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) {
            const QRgb pixel = image.pixel(x, y) & 0xFFFFFF;
            colours.insert(pixel);
            passed += pixel == 0x3a8a3a;
            failed += pixel == 0xc0392b;
        }
    EXPECT_GT(colours.size(), 20u) << "a blank picture";
    EXPECT_GT(passed, 1000) << "no yield or throughput bars drawn";
    EXPECT_GT(failed, 200) << "no Pareto bars drawn";
    if (const char* keep = std::getenv("CORVANE_REPORT_SCREENSHOT"); keep && *keep)
        fs::copy_file(picture, keep, fs::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace corvane
