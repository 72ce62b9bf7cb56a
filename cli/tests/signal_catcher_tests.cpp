// The signal catcher of the device commands and the console: the signals it
// catches are noted instead of ending the process, those it ignores do
// nothing, and the handlers from before are back once it ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "signal_catcher.h"

namespace corvane::cli {
namespace {

std::atomic<int> before_seen{0};
extern "C" void handler_from_before(int number) { before_seen.store(number); }

struct handlers_from_before {
    explicit handlers_from_before(std::initializer_list<int> numbers) {
        for (int number : numbers) {
            struct sigaction action {};
            action.sa_handler = handler_from_before;
            sigemptyset(&action.sa_mask);
            ::sigaction(number, &action, nullptr);
        }
    }
};

TEST(signal_catcher, CaughtSignalsAreNotedAndTheFormerHandlersComeBack) {
    const struct {
        const char* what;
        std::initializer_list<int> caught;
        std::initializer_list<int> ignored;
        int raised;
        int noted;  // what caught() says after the raise
    } cases[] = {
        {"a device command's SIGINT", {SIGINT, SIGTERM}, {}, SIGINT, SIGINT},
        {"a device command's SIGTERM", {SIGINT, SIGTERM}, {}, SIGTERM, SIGTERM},
        {"the console's SIGHUP", {SIGINT, SIGTERM, SIGHUP, SIGQUIT}, {SIGPIPE}, SIGHUP, SIGHUP},
        {"the console's SIGQUIT", {SIGINT, SIGTERM, SIGHUP, SIGQUIT}, {SIGPIPE}, SIGQUIT, SIGQUIT},
        {"the console ignores SIGPIPE", {SIGINT, SIGTERM, SIGHUP, SIGQUIT}, {SIGPIPE}, SIGPIPE, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        handlers_from_before before({c.raised});
        before_seen = 0;
        {
            signal_catcher catcher(c.caught, c.ignored);
            EXPECT_EQ(signal_catcher::caught(), 0);
            ::raise(c.raised);
            EXPECT_EQ(signal_catcher::caught(), c.noted);
            EXPECT_EQ(before_seen.load(), 0);
        }
        ::raise(c.raised);
        EXPECT_EQ(before_seen.load(), c.raised);
    }
}

TEST(signal_catcher, TheLastSignalIsTheOneNotedAndANewCatcherStartsAfresh) {
    {
        signal_catcher catcher;
        ::raise(SIGINT);
        ::raise(SIGTERM);
        EXPECT_EQ(signal_catcher::caught(), SIGTERM);
    }
    handlers_from_before before({SIGINT});
    signal_catcher next;
    EXPECT_EQ(signal_catcher::caught(), 0);
}

}  // namespace
}  // namespace corvane::cli
