/*
 * Lets the cycle collector walk and drop the Python objects held in an evaluator's scopes.
 * Dropping swaps in a fresh scope stack first and passes the old one to release_scopes, whose
 * per-thread queue turns nested releases into a loop.
 */
#include "stored_objects.h"

#include <utility>
#include <vector>

int visit_stored_objects(const Evaluator& evaluator, visitproc visit, void* arg) {
    for (const Scope& scope : evaluator.scopes) {
        for (const auto& binding : scope) {
            const auto* object = std::get_if<pybind11::object>(&binding.second);
            // An object may hold a null pointer, which must not reach visit.
            if (object != nullptr && object->ptr() != nullptr) {
                if (const int stop = visit(object->ptr(), arg)) {
                    return stop;
                }
            }
        }
    }
    return 0;
}

namespace {

// The queue of the outermost release running on this thread, if any.
thread_local std::vector<std::vector<Scope>>* pending_releases = nullptr;

}  // namespace

void release_scopes(std::vector<Scope>&& released) {
    if (pending_releases != nullptr) {
        pending_releases->push_back(std::move(released));
        return;
    }
    std::vector<std::vector<Scope>> queue;
    queue.push_back(std::move(released));
    pending_releases = &queue;
    while (!queue.empty()) {
        // Taken out first: releasing it may queue more.
        std::vector<Scope> next = std::move(queue.back());
        queue.pop_back();
        next.clear();
    }
    // Reset before queue is destroyed; otherwise the next release on this thread would push into a
    // dead vector.
    pending_releases = nullptr;
}

void release_stored_objects(Evaluator& evaluator) {
    release_scopes(std::exchange(evaluator.scopes, std::vector<Scope>(1)));
}
