#pragma once
// `records report --html FILE`: the line's figures (records_stats.h) as one
// self-contained HTML page for a line manager's browser: the tables, and
// charts drawn as inline SVG. The page loads nothing (no script, no style
// sheet, font or image from elsewhere; its Content-Security-Policy forbids
// it), and every text taken from the records is escaped.

#include <string>
#include <string_view>

#include "records/records_stats.h"

namespace corvane::cli {

struct report_heading {
    std::string records;    // where the records are (a file, a URL without its password)
    std::string generated;  // UTC time text
    stats_filter filter;
};

std::string records_report_html(const line_stats& stats, const report_heading& heading);

// `text` for HTML text or a quoted attribute value: & < > " ' as character
// references; control characters and bytes that are not UTF-8 as "\xNN".
std::string html_text(std::string_view text);

}  // namespace corvane::cli
