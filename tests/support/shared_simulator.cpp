/*
 * Ties one simulator process to GoogleTest's global set-up and tear-down. Constructing a
 * shared_simulator only registers an environment; the process starts in that environment's SetUp
 * and ends in its TearDown, and the dereference operators reach it in between.
 */
#include "support/shared_simulator.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvane::testing {

class shared_simulator::environment : public ::testing::Environment {
public:
    environment(std::string serve_args, std::function<void(sim_process&)> set_up)
        : serve_args_(std::move(serve_args)), set_up_(std::move(set_up)) {}

    void SetUp() override {
        sim_ = std::make_unique<sim_process>(serve_args_);
        try {
            if (set_up_) set_up_(*sim_);
        } catch (...) {
            sim_.reset();  // its folder goes with it: no TearDown follows a failed SetUp
            throw;
        }
    }
    void TearDown() override { sim_.reset(); }

    sim_process* sim() const { return sim_.get(); }

private:
    std::string serve_args_;
    std::function<void(sim_process&)> set_up_;
    std::unique_ptr<sim_process> sim_;
};

// GoogleTest deletes the environment after registration, so it is never deleted here.
shared_simulator::shared_simulator(std::string serve_args, std::function<void(sim_process&)> set_up)
    : environment_(new environment(std::move(serve_args), std::move(set_up))) {
    ::testing::AddGlobalTestEnvironment(environment_);
}

sim_process& shared_simulator::operator*() const {
    sim_process* sim = environment_->sim();
    // The pointer is null outside the running span, so use from a static initializer, for example,
    // throws instead of dereferencing null.
    if (!sim)
        throw std::logic_error("the shared simulator is used before it starts or after it stops");
    return *sim;
}

}  // namespace corvane::testing
