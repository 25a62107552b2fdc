#include "stored_objects.h"

#include <utility>
#include <vector>

int visit_stored_objects(const Evaluator& evaluator, visitproc visit, void* arg) {
    for (const Scope& scope : evaluator.scopes) {
        for (const auto& binding : scope) {
            const auto* object = std::get_if<pybind11::object>(&binding.second);
            if (object != nullptr && object->ptr() != nullptr) {
                if (const int stop = visit(object->ptr(), arg)) {
                    return stop;
                }
            }
        }
    }
    return 0;
}

void release_stored_objects(Evaluator& evaluator) {
    std::vector<Scope> released = std::exchange(evaluator.scopes, std::vector<Scope>(1));
}
