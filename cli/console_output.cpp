#include "console_output.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>

#include "runtime/protocol.h"
#include "runtime/utility.h"

namespace corvane::cli {
namespace {

// Standard error as the user sees it: lines written by anyone, and at its
// bottom the bars of the running operation, redrawn in place.
class error_screen {
public:
    // Built on first use, which the language makes thread-safe, so all writers share one mutex and
    // one count of drawn lines.
    static error_screen& instance() {
        static error_screen screen;
        return screen;
    }

    // Writes whole lines above the bars.
    void write_above(std::string_view text) {
        // The lock spans erase, text and redraw, so a line from another thread cannot land between
        // them and upset the cursor position. The text must end in a newline, or the first bar
        // would continue its last line.
        std::lock_guard lock(mutex_);
        erase_bars();
        put(text);
        draw_bars();
    }

    // The bars at the bottom (empty: no bars; those drawn stay as they are).
    void set_bars(std::vector<std::string> bars) {
        std::lock_guard lock(mutex_);
        erase_bars();
        bars_ = std::move(bars);
        draw_bars();
    }
    // Leaves the bars on screen but forgets them: with drawn_ at 0 the next write does not move
    // the cursor up, so later text follows below the final state.
    void release_bars() {
        std::lock_guard lock(mutex_);
        bars_.clear();
        drawn_ = 0;
    }

private:
    // Takes no lock itself; the callers already hold mutex_, which is not recursive.
    void put(std::string_view text) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
    // Back to the first bar line and clear to the end of the screen.
    void erase_bars() {
        if (drawn_ == 0) return;
        // With three bars drawn the cursor stands on the line below them, so this moves up three
        // lines, returns to the first column and clears from there down.
        put("\x1b[" + std::to_string(drawn_) + "A\r\x1b[J");
        drawn_ = 0;
    }
    void draw_bars() {
        if (bars_.empty()) return;
        // A line as wide as the terminal would wrap and move the bars apart.
        const std::size_t width = columns();
        std::string text;
        for (const auto& bar : bars_) text += fit_columns(bar, width > 1 ? width - 1 : width) + "\x1b[K\n";
        put(text);
        // Counts one terminal line per bar, which holds because each bar was cut to fit;
        // erase_bars moves up by exactly this number.
        drawn_ = bars_.size();
    }
    // Asked on every draw, so a resized window takes effect at the next redraw. Falls back to 80
    // when the size cannot be read or is reported as 0.
    static std::size_t columns() {
        struct winsize size {};
        if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
        return 80;
    }

    std::mutex mutex_;
    std::vector<std::string> bars_;
    std::size_t drawn_ = 0;
};

bool error_is_terminal() {
    const char* term = std::getenv("TERM");
    return ::isatty(STDERR_FILENO) != 0 && !(term && std::string_view(term) == "dumb");
}

// Success hides the code. A failure with code 7 and no known meaning gives "failed: 7", without
// empty brackets.
std::string outcome_text(int code, bool success) {
    if (success) return "done";
    const std::string_view meaning = error_meaning(code);
    return "failed: " + std::to_string(code) + (meaning.empty() ? "" : " (" + std::string(meaning) + ")");
}

}  // namespace

output_options& output_settings() {
    static output_options options;
    return options;
}

void add_output_options(CLI::App& app) {
    auto& options = output_settings();
    app.add_flag("-v,--verbose", options.verbose, "also show the burn service's console lines (standard error)");
    app.add_flag("-q,--quiet", options.quiet, "no progress and no console lines; errors and results only");
    // The transformer turns the typed word into the enum value and rejects words outside this map
    // as a parse error.
    const std::map<std::string, progress_style> styles = {{"auto", progress_style::automatic},
                                                           {"bar", progress_style::bar},
                                                           {"plain", progress_style::plain},
                                                           {"none", progress_style::none}};
    app.add_option("--progress", options.progress,
                   "progress on standard error: bar, plain, none, or auto (bars on a terminal, else plain)")
        ->transform(CLI::CheckedTransformer(styles))
        ->default_str("auto");
}

void note(std::string_view line) { error_screen::instance().write_above(std::string(line) + "\n"); }

namespace {
std::mutex watcher_mutex;
std::function<void(std::string_view)> service_watcher;  // guarded by watcher_mutex
}  // namespace

void watch_service_lines(std::function<void(std::string_view)> watcher) {
    std::lock_guard lock(watcher_mutex);
    service_watcher = std::move(watcher);
}

void service_line(std::string_view line) {
    {
        std::lock_guard lock(watcher_mutex);
        if (service_watcher) service_watcher(line);
    }
    const auto& options = output_settings();
    if (!options.verbose || options.quiet) return;
    error_screen::instance().write_above(escape_for_display(line) + "\n");
}

// Steps through UTF-8 by lead byte, so a cut never splits a character. With 3 columns, "ab"
// followed by a wide character gives "ab", since the third character would reach column 4. A
// sequence cut short by the end of the text is dropped.
std::string fit_columns(std::string_view text, std::size_t columns) {
    std::size_t used = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // Everything from U+1100 on is counted as wide: at worst a line ends early.
        const std::size_t width = lead >= 0xE1 ? 2 : 1;
        if (used + width > columns || at + length > text.size()) break;
        used += width;
        at += length;
    }
    return std::string(text.substr(0, at));
}

// states_ takes its size from rows_, not from the parameter, which has been moved from by then;
// this relies on rows_ being declared first.
progress_board::progress_board(std::vector<row> rows, bool json_lines)
    : rows_(std::move(rows)), states_(rows_.size()), json_lines_(json_lines) {
    const auto& options = output_settings();
    style_ = options.progress;
    // JSON output turns the drawn style off, but update tests json_lines_ before the style, so
    // those lines still appear under --quiet.
    if (options.quiet || json_lines_) style_ = progress_style::none;
    if (style_ == progress_style::automatic)
        style_ = error_is_terminal() ? progress_style::bar : progress_style::plain;
    if (style_ == progress_style::bar) redraw();
}

progress_board::~progress_board() {
    if (style_ == progress_style::bar) error_screen::instance().release_bars();
}

std::string progress_board::bar_line(std::size_t position) const {
    const state& s = states_[position];
    // The clamp keeps both repeat counts below from going negative. At 47 %, 47 * 20 / 100 gives 9
    // marks and 11 dots.
    const int percent = std::clamp(s.percent, 0, 100);
    const int filled = percent * 20 / 100;
    std::string line = "slot " + std::to_string(rows_[position].slot) + "  " +
                       escape_for_display(rows_[position].volume) + "  [" + std::string(filled, '#') +
                       std::string(20 - filled, '.') + "] ";
    const std::string number = std::to_string(percent) + "%";
    // Pads the number to four characters, so 5 % and 100 % end in the same column; the min keeps
    // the unsigned subtraction from wrapping.
    line += std::string(4 - std::min<std::size_t>(4, number.size()), ' ') + number;
    std::string tail = s.finished ? outcome_text(s.code, s.success) : s.message;
    if (s.finished && !s.success && !s.message.empty()) tail += " " + s.message;
    if (!tail.empty()) line += "  " + escape_for_display(tail);
    return line;
}

// Rebuilds every bar, since the screen replaces its set as a whole. The board has no lock of its
// own, so calls to update must not overlap.
void progress_board::redraw() {
    std::vector<std::string> bars;
    for (std::size_t i = 0; i < rows_.size(); ++i) bars.push_back(bar_line(i));
    error_screen::instance().set_bars(std::move(bars));
}

void progress_board::update(std::size_t position, const json& item) {
    if (position >= states_.size()) return;
    state& s = states_[position];
    // The first final item settles a row; later items are ignored, so an outcome is reported once.
    if (s.finished) return;
    const state before = s;
    // A missing percent keeps the earlier value, while a missing message clears the earlier one.
    s.percent = item.value("percent", s.percent);
    s.message = item.value("error_message", std::string());
    s.finished = item.value("is_finish", false);
    s.success = item.value("is_success", false);
    s.code = item.value("error_code", 0);
    // A row that was already finished returned above, so finished here means it has just ended,
    // and that is reported even if percent and message are unchanged.
    const bool changed = s.percent != before.percent || s.message != before.message || s.finished;
    if (!changed) return;
    const row& r = rows_[position];

    if (json_lines_) {
        json line = {{"event", "progress"}, {"slot", r.slot},        {"volume", r.volume},
                     {"percent", s.percent}, {"message", s.message}, {"finished", s.finished}};
        if (s.finished) {
            line["success"] = s.success;
            line["error_code"] = s.code;
        }
        std::cout << serialize_message(line) << std::endl;
        return;
    }
    switch (style_) {
        case progress_style::bar:
            redraw();
            return;
        case progress_style::plain: {
            const std::string label = "slot " + std::to_string(r.slot) + " " + escape_for_display(r.volume) + ": ";
            if (s.finished) {
                note(label + outcome_text(s.code, s.success) +
                     (s.success || s.message.empty() ? "" : " " + escape_for_display(s.message)));
                return;
            }
            // A line per 10 % step (messages such as read addresses change far more often).
            const int step = std::clamp(s.percent, 0, 100) / 10;
            // shown_step starts at -1, so 0 % is printed too. After 40 % has been shown, 47 %
            // stays silent even with a new message, and 50 % prints again.
            if (step == s.shown_step) return;
            s.shown_step = step;
            note(label + std::to_string(step * 10) + "%" + (s.message.empty() ? "" : " " + escape_for_display(s.message)));
            return;
        }
        // The constructor has already replaced automatic with bar or plain.
        case progress_style::automatic:
        case progress_style::none:
            return;
    }
}

}  // namespace corvane::cli
