/*
 * Keeps a process-wide list of last-resort actions and runs it when the process must leave without
 * destructors. add and remove edit the list under one mutex; run_all takes the whole list out and
 * works through it under a second one. exit_process calls run_all, flushes the log and the C
 * streams, then ends the process.
 */
#include "app/EmergencyCleanup.h"

#include "errors/error_handler.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

namespace pelquin {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<EmergencyCleanup::Id, EmergencyCleanup::Action> actions;
    EmergencyCleanup::Id next_id = 1;
    std::mutex run_mutex;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// Empties the registry in one step, so an action taken here is not run twice and none runs under
// the list mutex: an action may call add or remove without deadlock.
std::map<EmergencyCleanup::Id, EmergencyCleanup::Action> take_actions() {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return std::exchange(r.actions, {});
}

}  // namespace

EmergencyCleanup::Id EmergencyCleanup::add(Action action) {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const Id id = r.next_id++;
    r.actions.emplace(id, std::move(action));
    return id;
}

void EmergencyCleanup::remove(Id id) noexcept {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.actions.erase(id);
}

void EmergencyCleanup::run_all() noexcept {
    // An action that itself fails its way out of the process must not wait for itself.
    thread_local bool running = false;
    if (running) {
        return;
    }
    running = true;
    std::lock_guard<std::mutex> lock(registry().run_mutex);
    auto actions = take_actions();
    // Ids grow with each add and the map sorts by them, so ids 1, 2 and 3 run as 3, 2, 1.
    for (auto it = actions.rbegin(); it != actions.rend(); ++it) {
        try {
            it->second();
        } catch (...) {
            logger().critical("Emergency cleanup failed: " +
                              exception_text(std::current_exception()));
        }
    }
    running = false;
}

void EmergencyCleanup::exit_process(int code) noexcept {
    run_all();
    if (const auto backend = logger().backend()) {
        try {
            backend->flush();
        } catch (...) {
        }
    }
    // _Exit need not flush C streams, so buffered output could be lost without this.
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace pelquin
