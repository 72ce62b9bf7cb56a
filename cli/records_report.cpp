/*
 * Turns line statistics that are already computed into one HTML page held in a string, with three
 * charts as inline SVG and the tables that carry the numbers. A single page object is passed by
 * reference through the helpers and each appends to it, so the order of calls is the order of the
 * document. Markup goes in through add unchanged, while text from the records goes in through
 * text, which escapes it; mixing up the two would let a path or message be read as markup. In the
 * charts y grows downward, so a bar starts at the base line minus its height.
 */
#include "records_report.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "runtime/utility.h"

namespace corvane::cli {
namespace {

// Hours of a throughput chart drawn one by one, empty ones included; a longer
// span shows only the hours with a burn.
constexpr long long continuous_hours = 7 * 24;
// Causes drawn in the Pareto chart; the rest are one bar "other".
constexpr std::size_t pareto_bars = 12;
// All three charts use this width for both the element and its viewBox, so one unit of the
// coordinates below is one pixel at normal size.
constexpr int chart_width = 760;

// `format` must take exactly one double. The default of one decimal serves coordinates as well as
// figures, and the axis counts pass "%.0f".
std::string number(double value, const char* format = "%.1f") {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Takes a fraction: 0.5 gives "50.0%". The dash stands for no value, as distinct from "0.0%".
std::string percent(std::optional<double> share) {
    return share ? number(*share * 100.0) + "%" : "–";
}

std::string slot_text(const std::optional<long long>& slot) {
    return slot ? std::to_string(*slot) : "–";
}

std::string cause_text(const failure_count& cause) {
    return cause.rejected ? "rejected" : std::to_string(cause.code);
}

// Shortens the image path to its file name to fit beside the bar. Without a slash find_last_of
// gives npos, and npos + 1 wraps to 0, so the whole path is kept.
std::string group_label(const burn_group& group) {
    return (group.station.empty() ? "(no station)" : group.station) + " · slot " +
           slot_text(group.slot) + " · " +
           group.image_path.substr(group.image_path.find_last_of('/') + 1);
}

// "2026-12-18T09" as seconds since the epoch, or -1.
long long hour_seconds(const std::string& hour) {
    // Zero-initialised, so minutes and seconds are 0 and the result falls on the full hour. All
    // four numbers must be read, or the text is refused with -1.
    std::tm parts{};
    if (std::sscanf(hour.c_str(), "%4d-%2d-%2dT%2d", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour) != 4)
        return -1;
    // tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. timegm reads the
    // parts as UTC, where mktime would apply the local time zone.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return static_cast<long long>(::timegm(&parts));
}

// The inverse of hour_seconds. Its format must match the hour text of the records exactly, because
// chart_hours compares the two as strings.
std::string hour_text(long long seconds) {
    const std::time_t at = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&at, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H", &parts);
    return text;
}

// The hours a throughput chart shows: every hour from the first to the last
// when the span is short, else the hours with a burn.
std::vector<hour_count> chart_hours(const std::vector<hour_count>& hours) {
    if (hours.empty()) return {};
    // Takes the front and back as the earliest and latest hour, so the list must be in ascending
    // order.
    const long long first = hour_seconds(hours.front().hour),
                    last = hour_seconds(hours.back().hour);
    // An hour that cannot be read (-1) or a wrong order falls back to the list as it is. A
    // distance of 167 hours is still filled, giving 168 slots; from 168 on it is not.
    if (first < 0 || last < first || (last - first) / 3600 >= continuous_hours) return hours;
    std::vector<hour_count> out;
    auto next = hours.begin();
    // `next` moves on only when its hour is reached, so each given hour is placed once and the
    // gaps get zero counts. Hours 08 and 11 come out as 08, 09, 10, 11, with 09 and 10 empty.
    for (long long at = first; at <= last; at += 3600) {
        const std::string name = hour_text(at);
        if (next != hours.end() && next->hour == name)
            out.push_back(*next++);
        else
            out.push_back({name, 0, 0});
    }
    return out;
}

// The page as it grows. Both methods return the page itself so that calls can be chained, and the
// choice between them decides whether the content is escaped.
struct page {
    std::string html;
    page& add(std::string_view text) {
        html += text;
        return *this;
    }
    page& text(std::string_view outside) {
        html += html_text(outside);
        return *this;
    }
};

// Text in an SVG at (x, y); `anchor` start, middle or end.
void svg_label(page& p, double x, double y, std::string_view content, const char* anchor = "start",
               const char* css = "label") {
    // y is the base line of the text, not its top. Only the content is escaped; anchor and css go
    // in as they are, so they must be fixed strings from the code.
    p.add("<text x=\"" + number(x) + "\" y=\"" + number(y) + "\" text-anchor=\"" + anchor +
          "\" class=\"" + css + "\">")
        .text(content)
        .add("</text>");
}

void svg_rect(page& p, double x, double y, double width, double height, const char* css) {
    // A negative width or height is an error in SVG, so both are held at 0 or above.
    p.add("<rect x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" +
          number(std::max(width, 0.0)) + "\" height=\"" + number(std::max(height, 0.0)) +
          "\" class=\"" + css + "\"/>");
}

// A legend entry at the top right: a square of `css` and its text.
void svg_legend(page& p, double x, std::string_view content, const char* css) {
    svg_rect(p, x, 2, 10, 10, css);
    svg_label(p, x + 14, 11, content, "start", "axis");
}

void svg_open(page& p, int height, std::string_view title) {
    // Leaves the svg element open; each chart adds the closing tag after its last shape. The title
    // gives the image a name for screen readers.
    p.add("<svg role=\"img\" width=\"" + std::to_string(chart_width) + "\" height=\"" +
          std::to_string(height) + "\" viewBox=\"0 0 " + std::to_string(chart_width) + " " +
          std::to_string(height) + "\"><title>")
        .text(title)
        .add("</title>");
}

// First-pass yield of each group: one horizontal bar each, 0..100 %.
void yield_chart(page& p, const line_stats& stats) {
    // The left margin holds the group labels and the right one the text behind a full bar, which
    // leaves 760 - 300 - 90 = 370 units for 100 %.
    const double left = 300, right = 90, row = 24, top = 10;
    const double width = chart_width - left - right;
    // The height grows with the number of groups: three give 20 + 72 + 20 = 112, the last 20 being
    // the strip for the axis labels.
    const int height =
        static_cast<int>(top * 2 + row * static_cast<double>(stats.groups.size()) + 20);
    svg_open(p, height, "First-pass yield per station, slot and image");
    for (int tick = 0; tick <= 100; tick += 25) {
        const double x = left + width * tick / 100.0;
        p.add("<line x1=\"" + number(x) + "\" y1=\"" + number(top) + "\" x2=\"" + number(x) +
              "\" y2=\"" + number(height - 20.0) + "\" class=\"grid\"/>");
        svg_label(p, x, height - 6.0, std::to_string(tick) + "%", "middle", "axis");
    }
    double y = top;
    for (const auto& group : stats.groups) {
        // A group without a yield gets a bar of width 0 and the dash as its figure, followed by
        // its device count. Each bar is 16 high in a row of 24, which leaves the gap between bars.
        const auto yield = group.figures.first_pass_yield();
        svg_label(p, left - 8, y + row * 0.65, group_label(group), "end");
        svg_rect(p, left, y + 4, width * yield.value_or(0.0), row - 8, "bar-pass");
        svg_label(p, left + width * yield.value_or(0.0) + 6, y + row * 0.65,
                  percent(yield) + " of " + std::to_string(group.figures.devices));
        y += row;
    }
    p.add("</svg>");
}

// The failures by cause, count descending, with their cumulative share as a line.
void pareto_chart(page& p, const burn_figures& figures) {
    // The first 12 causes get a bar each, the 13th opens "other" and later ones are added to it:
    // 15 causes give 13 bars, the last summing three. This relies on the causes coming in
    // descending order of count.
    std::vector<std::pair<std::string, long long>> bars;
    for (const auto& cause : figures.failures) {
        if (bars.size() < pareto_bars)
            bars.emplace_back(cause_text(cause), cause.count);
        else if (bars.size() == pareto_bars)
            bars.emplace_back("other", cause.count);
        else
            bars.back().second += cause.count;
    }
    const double left = 50, right = 50, top = 16, bottom = 40, height = 260;
    const double width = chart_width - left - right, inner = height - top - bottom;
    svg_open(p, static_cast<int>(height), "Failures by code (Pareto)");
    // Starts at 1 so that the divisions below work when there are no failures.
    long long highest = 1;
    for (const auto& bar : bars) highest = std::max(highest, bar.second);
    // One grid serves two scales: the share on the right and the count on the left. The top line
    // is therefore both 100 % and the highest bar's count.
    for (int tick = 0; tick <= 100; tick += 25) {
        const double y = top + inner * (1.0 - tick / 100.0);
        p.add("<line x1=\"" + number(left) + "\" y1=\"" + number(y) + "\" x2=\"" +
              number(left + width) + "\" y2=\"" + number(y) + "\" class=\"grid\"/>");
        svg_label(p, left + width + 6, y + 4, std::to_string(tick) + "%", "start", "axis");
        svg_label(p, left - 6, y + 4, number(static_cast<double>(highest) * tick / 100.0, "%.0f"),
                  "end", "axis");
    }
    const double slot = bars.empty() ? width : width / static_cast<double>(bars.size());
    std::string points;
    long long so_far = 0;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        const double x = left + slot * static_cast<double>(i);
        // Scaled to the highest bar. With a highest count of 8, a count of 2 gives 204 * 2 / 8 =
        // 51 units, so its bar starts at y = 16 + 204 - 51 = 169.
        const double bar_height =
            inner * static_cast<double>(bars[i].second) / static_cast<double>(highest);
        svg_rect(p, x + slot * 0.15, top + inner - bar_height, slot * 0.7, bar_height, "bar-fail");
        svg_label(p, x + slot / 2, top + inner - bar_height - 4, std::to_string(bars[i].second),
                  "middle", "axis");
        svg_label(p, x + slot / 2, top + inner + 16, bars[i].first, "middle");
        so_far += bars[i].second;
        // The share is taken of all failed burns, so the curve ends at 100 % when the counts of
        // the causes add up to `failed`. It follows the right-hand scale, not that of the bars.
        const double share = static_cast<double>(so_far) / static_cast<double>(figures.failed);
        points += number(x + slot / 2) + "," + number(top + inner * (1.0 - share)) + " ";
    }
    if (!points.empty()) p.add("<polyline points=\"" + points + "\" class=\"cumulative\"/>");
    svg_legend(p, left + width - 230, "failed burns", "bar-fail");
    svg_legend(p, left + width - 130, "cumulative share", "legend-cumulative");
    if (bars.empty()) svg_label(p, left + width / 2, top + inner / 2, "no failed burns", "middle");
    p.add("</svg>");
}

// Burns per hour, the passed ones and the failed ones stacked.
void throughput_chart(page& p, const burn_figures& figures) {
    // The empty hours are filled in here for the chart only; the table further down the page lists
    // the hours as given.
    const std::vector<hour_count> hours = chart_hours(figures.hours);
    const double left = 50, right = 20, top = 16, bottom = 60, height = 260;
    const double width = chart_width - left - right, inner = height - top - bottom;
    svg_open(p, static_cast<int>(height), "Burns per hour (UTC): passed and failed");
    long long highest = 1;
    // Scaled by all burns of an hour and not by the passed ones, so the stack of passed and failed
    // fits under the top line.
    for (const auto& hour : hours) highest = std::max(highest, hour.burns);
    for (int tick = 0; tick <= 4; ++tick) {
        const double y = top + inner * (1.0 - tick / 4.0);
        p.add("<line x1=\"" + number(left) + "\" y1=\"" + number(y) + "\" x2=\"" +
              number(left + width) + "\" y2=\"" + number(y) + "\" class=\"grid\"/>");
        svg_label(p, left - 6, y + 4, number(static_cast<double>(highest) * tick / 4.0, "%.0f"),
                  "end", "axis");
    }
    const double slot = hours.empty() ? width : width / static_cast<double>(hours.size());
    // At most about 12 hour labels.
    const std::size_t every = std::max<std::size_t>(1, (hours.size() + 11) / 12);
    for (std::size_t i = 0; i < hours.size(); ++i) {
        const double x = left + slot * static_cast<double>(i);
        const double passed =
            inner * static_cast<double>(hours[i].passed) / static_cast<double>(highest);
        const double failed = inner * static_cast<double>(hours[i].burns - hours[i].passed) /
                              static_cast<double>(highest);
        // Passed burns stand on the base line and the failed ones on top of them, hence the second
        // rectangle starts higher by both heights. This needs passed to be no more than burns.
        svg_rect(p, x + slot * 0.1, top + inner - passed, slot * 0.8, passed, "bar-pass");
        svg_rect(p, x + slot * 0.1, top + inner - passed - failed, slot * 0.8, failed, "bar-fail");
        if (i % every == 0) {
            // Cuts "2026-12-18T09" into "09" and, on the line below it, "12-18". A text shorter
            // than 11 characters would make substr throw.
            svg_label(p, x + slot / 2, top + inner + 16, hours[i].hour.substr(11) + ":00", "middle",
                      "axis");
            svg_label(p, x + slot / 2, top + inner + 30, hours[i].hour.substr(5, 5), "middle",
                      "axis");
        }
    }
    if (hours.empty()) svg_label(p, left + width / 2, top + inner / 2, "no burns", "middle");
    svg_legend(p, left + width - 130, "passed", "bar-pass");
    svg_legend(p, left + width - 60, "failed", "bar-fail");
    p.add("</svg>");
}

// Numeric cells get the class that aligns them to the right. The content is escaped here, so
// callers hand over the text as it is.
void cell(page& p, std::string_view content, bool numeric = false) {
    p.add(numeric ? "<td class=\"n\">" : "<td>").text(content).add("</td>");
}

// A cell of free text (a message), wrapped.
void text_cell(page& p, std::string_view content) {
    p.add("<td class=\"wrap\">").text(content).add("</td>");
}

void header_row(page& p, std::initializer_list<const char*> names) {
    p.add("<thead><tr>");
    for (const char* name : names) p.add("<th>").text(name).add("</th>");
    p.add("</tr></thead>");
}

// Gives text such as "7×3, rejected×1", and an empty string when nothing failed.
std::string failures_text(const burn_figures& figures) {
    std::string out;
    for (const auto& cause : figures.failures)
        out += (out.empty() ? "" : ", ") + cause_text(cause) + "×" + std::to_string(cause.count);
    return out;
}

// Seven cells in the order of the headings from "Devices" to "Passed per hour". Three rows are
// built with it, so a new figure here needs a new heading in both header rows that name them.
void figure_cells(page& p, const burn_figures& f) {
    cell(p, std::to_string(f.devices), true);
    cell(p, std::to_string(f.first_pass), true);
    cell(p, percent(f.first_pass_yield()), true);
    cell(p, std::to_string(f.burns), true);
    cell(p, std::to_string(f.passed), true);
    cell(p, std::to_string(f.failed), true);
    const auto per_hour = f.passed_per_hour();
    cell(p, per_hour ? number(*per_hour) : "–", true);
}

// The class names must match those the cell and chart helpers write. The shapes carry no colours
// of their own, so a renamed class would leave them in the default black.
constexpr const char* style = R"css(
body { font: 14px/1.4 sans-serif; margin: 2em; color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 2em; }
table { border-collapse: collapse; margin: 0.5em 0; }
th, td { border: 1px solid #ccc; padding: 0.25em 0.6em; text-align: left; vertical-align: top; }\ntd { white-space: nowrap; } td.wrap { white-space: normal; max-width: 30em; }
th { background: #f0f0f0; } td.n { text-align: right; font-variant-numeric: tabular-nums; }
tfoot td { font-weight: bold; }
.meta { color: #555; }
svg { display: block; margin: 0.5em 0; background: #fff; }
svg .label { font: 12px sans-serif; fill: #222; } svg .axis { font: 11px sans-serif; fill: #555; }
svg .grid { stroke: #ddd; stroke-width: 1; }
svg .bar-pass { fill: #3a8a3a; } svg .bar-fail { fill: #c0392b; }
svg .cumulative { fill: none; stroke: #1f4e9c; stroke-width: 2; } svg .legend-cumulative { fill: #1f4e9c; }
)css";

}  // namespace

std::string html_text(std::string_view text) {
    // The display escaping runs first, so whatever characters it puts in are escaped for HTML as
    // well. Each character is then handled once, which keeps the & of a new entity from being
    // escaped again. Quotes are covered too, so the result also fits inside an attribute value.
    const std::string shown = escape_for_display(text);
    std::string out;
    out.reserve(shown.size());
    for (char c : shown) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string records_report_html(const line_stats& stats, const report_heading& heading) {
    page p;
    // The policy lets the page load nothing and run no script; inline style is the one exception,
    // without which the browser would ignore the page's own style element.
    p.add(
         "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
         "'unsafe-inline'\">"
         "<title>Burn records: line report</title><style>")
        .add(style)
        .add("</style></head><body><h1>Burn records: line report</h1><p class=\"meta\">Records: ")
        .text(heading.records)
        .add("<br>Made: ")
        .text(heading.generated)
        .add(" (times in UTC)<br>Burns: ")
        .text(heading.filter.since.empty() ? "all" : "ended at or after " + heading.filter.since)
        .add("; station: ")
        .text(heading.filter.station.empty() ? "all" : heading.filter.station)
        .add("; image: ")
        .text(heading.filter.image_path.empty() ? "all" : heading.filter.image_path)
        .add("</p>");

    // The line's figures, then the three charts, then the tables behind them.
    p.add("<table>");
    header_row(p, {"", "Devices", "First pass", "First-pass yield", "Burns", "Passed", "Failed",
                   "Passed per hour"});
    p.add("<tbody><tr><td>Line</td>");
    figure_cells(p, stats.line);
    p.add("</tr></tbody></table>");
    p.add("<h2>First-pass yield per station, slot and image</h2>");
    yield_chart(p, stats);
    p.add("<h2>Failures by code (Pareto)</h2>");
    pareto_chart(p, stats.line);
    p.add("<h2>Burns per hour (UTC)</h2>");
    throughput_chart(p, stats.line);

    p.add("<h2>Per station, slot and image</h2><table>");
    // Three naming columns, the seven from figure_cells and the failures. The body rows and the
    // footer must both fill these eleven.
    header_row(p, {"Station", "Slot", "Image", "Devices", "First pass", "First-pass yield", "Burns",
                   "Passed", "Failed", "Passed per hour", "Failures by code"});
    p.add("<tbody>");
    for (const auto& group : stats.groups) {
        p.add("<tr>");
        cell(p, group.station);
        cell(p, slot_text(group.slot), true);
        cell(p, group.image_path);
        figure_cells(p, group.figures);
        text_cell(p, failures_text(group.figures));
        p.add("</tr>");
    }
    // The label spans station, slot and image, so the line's figures fall under the same headings
    // as the groups' figures.
    p.add("</tbody><tfoot><tr><td colspan=\"3\">Line</td>");
    figure_cells(p, stats.line);
    text_cell(p, failures_text(stats.line));
    p.add("</tr></tfoot></table>");

    p.add("<h2>Failed burns by code</h2><table>");
    header_row(p, {"Code", "Meaning", "Failed burns", "Share", "Cumulative share"});
    p.add("<tbody>");
    // Lists each cause by itself, including those the chart adds up under "other".
    for (const auto& cause : stats.line.failures) {
        p.add("<tr>");
        cell(p, cause_text(cause), true);
        text_cell(p, cause.meaning);
        cell(p, std::to_string(cause.count), true);
        cell(p, percent(cause.share), true);
        cell(p, percent(cause.cumulative), true);
        p.add("</tr>");
    }
    p.add("</tbody></table>");

    p.add("<h2>Throughput per hour (UTC)</h2><table>");
    header_row(p, {"Hour", "Burns", "Passed"});
    p.add("<tbody>");
    for (const auto& hour : stats.line.hours) {
        p.add("<tr>");
        cell(p, hour.hour + ":00");
        cell(p, std::to_string(hour.burns), true);
        cell(p, std::to_string(hour.passed), true);
        p.add("</tr>");
    }
    p.add("</tbody></table>");

    p.add("<h2>Latest failed burns</h2><table>");
    header_row(p, {"Ended", "Station", "Slot", "Device", "Device id", "Address", "Image", "Code",
                   "Message"});
    p.add("<tbody>");
    for (const auto& failed : stats.latest_failures) {
        p.add("<tr>");
        cell(p, failed.ended);
        cell(p, failed.station);
        cell(p, slot_text(failed.slot), true);
        cell(p, failed.device);
        cell(p, failed.device_id);
        cell(p, failed.address);
        cell(p, failed.image_path);
        // The same rule as in cause_text, written out because a failed burn is of another type
        // than a counted cause.
        cell(p, failed.rejected ? "rejected" : std::to_string(failed.code), true);
        text_cell(p, failed.message);
        p.add("</tr>");
    }
    p.add("</tbody></table></body></html>\n");
    // `html` is a member of a local object, so a plain return would copy the whole page; the move
    // hands it over instead.
    return std::move(p.html);
}

}  // namespace corvane::cli
