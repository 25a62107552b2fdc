#include <optional>

#include "core/gradient_rules.h"
#include "core/machinery/parallel_ranges.h"

namespace {

bool is_one_value(const Contribution& c) {
    return c.g.values == nullptr && (c.term == Term::g || c.term == Term::scaled_g);
}

double one_value_of(const Contribution& c) { return c.term == Term::g ? c.g.value : c.factor * c.g.value; }

// Where the contribution's loop writes, recording the parent's gradient as
// written; or nothing, when the contribution only changes the one value of a
// uniform gradient, which is then done at once.
std::optional<Accumulator> plan(const ToParent& to) {
    Tensor& p = to.parent;
    const Contribution& c = to.contribution;
    if (p.grad_is_uniform() && is_one_value(c)) {
        const double base = p.grad_uniform_value();
        p.set_grad_uniform(c.subtract ? base - one_value_of(c) : base + one_value_of(c));
        return std::nullopt;
    }
    const Accumulator accumulator{p.grad_block().data(), p.grad_is_uniform(), p.grad_uniform_value()};
    p.set_grad_written();
    return accumulator;
}

void run(const Contribution& c, const std::optional<Accumulator>& to, std::int64_t begin, std::int64_t end) {
    if (to) {
        contribute(offset(c, begin), offset(*to, begin), end - begin);
    }
}

}  // namespace

void add_to_parents(std::int64_t count, const ToParent& first) {
    const std::optional<Accumulator> to = plan(first);
    if (to) {
        for_each_range(count, [&](std::int64_t begin, std::int64_t end) { run(first.contribution, to, begin, end); });
    }
}

// The second is planned after the first, so that when both are one tensor it
// adds to what the first wrote.
void add_to_parents(std::int64_t count, const ToParent& first, const ToParent& second) {
    const std::optional<Accumulator> to_first = plan(first);
    const std::optional<Accumulator> to_second = plan(second);
    if (!to_first && !to_second) {
        return;
    }
    for_each_range(count, [&](std::int64_t begin, std::int64_t end) {
        run(first.contribution, to_first, begin, end);
        run(second.contribution, to_second, begin, end);
    });
}
