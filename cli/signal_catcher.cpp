#include "signal_catcher.h"

#include <atomic>

namespace corvane::cli {
namespace {

std::atomic<int> last_caught{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_caught_signal(int number) { last_caught.store(number); }

}  // namespace

signal_catcher::signal_catcher(std::initializer_list<int> caught, std::initializer_list<int> ignored) {
    last_caught.store(0);
    const auto install = [&](int number, void (*handler)(int)) {
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = 0;
        sigemptyset(&action.sa_mask);
        saved entry{number, {}};
        ::sigaction(number, &action, &entry.action);
        saved_.push_back(entry);
    };
    for (int number : caught) install(number, on_caught_signal);
    for (int number : ignored) install(number, SIG_IGN);
}

signal_catcher::~signal_catcher() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) ::sigaction(it->number, &it->action, nullptr);
}

int signal_catcher::caught() { return last_caught.load(); }

}  // namespace corvane::cli
