/*
 * Computes elementwise results and gradient contributions over flat arrays of doubles, with a
 * single loop shape built once for each packet width. A small element object knows how to work out
 * position i for any packet type, and store_each walks it over the output. Operation, term, sign
 * and the unwritten state are settled by switches and branches before the walk starts, so they
 * become template arguments and the loop itself tests none of them. The public functions reach the
 * SSE2 or AVX2 build through one shared table of function pointers, which is picked on first use
 * and can be replaced later.
 */
#include "core/machinery/vector_loops.h"

#include <atomic>
#include <cstring>

#include "core/machinery/cpu_features.h"

namespace {

// Packets of two doubles (SSE2) or four (AVX2); a lone double is the packet
// of every loop's tail. Every loop below is a template inlined into one
// function per instruction set, so that it is compiled for that set alone
// and nothing wider reaches a caller built for the baseline.
using DoublesX2 = double __attribute__((vector_size(16)));
using DoublesX4 = double __attribute__((vector_size(32)));

// Doubles per packet: 16 / 8 = 2, 32 / 8 = 4, and 1 for a lone double, which lets splat serve the
// tail as well.
template <typename Packet>
constexpr std::int64_t lanes = sizeof(Packet) / sizeof(double);

// Packets travel through references: returning a 32-byte vector from a
// function built for the baseline would change its calling convention.
template <typename Packet>
[[gnu::always_inline]] inline void load(const double* p, Packet& x) {
    // A memcpy puts no alignment demand on p. Ranges may begin at any double, and dereferencing p
    // as a packet pointer would assume 16 or 32-byte alignment.
    std::memcpy(&x, p, sizeof x);
}

template <typename Packet>
[[gnu::always_inline]] inline void store(double* p, const Packet& x) {
    std::memcpy(p, &x, sizeof x);
}

// Copied into each lane rather than added to zeros, which would turn -0 into +0.
template <typename Packet>
[[gnu::always_inline]] inline void splat(double value, Packet& x) {
    for (std::int64_t k = 0; k < lanes<Packet>; ++k) {
        std::memcpy(reinterpret_cast<char*>(&x) + k * static_cast<std::int64_t>(sizeof(double)), &value,
                    sizeof value);
    }
}

// out[i] = element.at(i) for every i: whole packets, then one double at a time.
template <typename Packet, typename Element>
[[gnu::always_inline]] inline void store_each(const Element& element, double* out, std::int64_t count) {
    // With four lanes and a count of 7, one packet covers 0 to 3, then 4 + 4 <= 7 fails and
    // elements 4, 5 and 6 go one by one. Nothing past count is read or written, and a count of 0
    // touches no memory.
    std::int64_t i = 0;
    for (; i + lanes<Packet> <= count; i += lanes<Packet>) {
        Packet x;
        // The whole packet is computed before any of it is stored, so out may be the very array an
        // operand is read from, as add_term relies on. An output shifted by less than a packet
        // against its input would not have that guarantee.
        element.at(i, x);
        store(out + i, x);
    }
    for (; i < count; ++i) {
        // Passing a double makes at() deduce a one-element packet, so the tail runs the same
        // expression as the packets and rounds the same way.
        element.at(i, out[i]);
    }
}

// The operation is a template argument, so if constexpr leaves just one arithmetic expression in
// each instantiated loop.
template <Combine op>
struct Combined {
    const double* a;
    const double* b;

    template <typename Packet>
    [[gnu::always_inline]] void at(std::int64_t i, Packet& out) const {
        Packet x;
        Packet y;
        load(a + i, x);
        load(b + i, y);
        if constexpr (op == Combine::add) {
            out = x + y;
        } else if constexpr (op == Combine::subtract) {
            out = x - y;
        } else if constexpr (op == Combine::multiply) {
            out = x * y;
        } else {
            out = x / y;
        }
    }
};

struct Scaled {
    double factor;
    const double* a;

    template <typename Packet>
    [[gnu::always_inline]] void at(std::int64_t i, Packet& out) const {
        Packet f;
        Packet x;
        splat(factor, f);
        load(a + i, x);
        out = f * x;
    }
};

struct Uniform {
    double value;

    template <typename Packet>
    [[gnu::always_inline]] void at(std::int64_t, Packet& out) const {
        splat(value, out);
    }
};

struct Block {
    const double* values;

    template <typename Packet>
    [[gnu::always_inline]] void at(std::int64_t i, Packet& out) const {
        load(values + i, out);
    }
};

// Computes one contribution's term, with g either a Block or a Uniform. x and y are loaded just in
// the branches that use them, so they may be null for the other terms.
template <Term term, typename G>
struct TermOf {
    G g;
    double factor;
    const double* x;
    const double* y;

    template <typename Packet>
    [[gnu::always_inline]] void at(std::int64_t i, Packet& out) const {
        Packet gi;
        g.at(i, gi);
        Packet f;
        Packet xi;
        Packet yi;
        if constexpr (term == Term::g) {
            out = gi;
        } else if constexpr (term == Term::scaled_g) {
            splat(factor, f);
            out = f * gi;
        } else if constexpr (term == Term::g_times_x) {
            load(x + i, xi);
            out = gi * xi;
        } else if constexpr (term == Term::scaled_g_times_x) {
            splat(factor, f);
            load(x + i, xi);
            // The grouping decides the result: with factor 1e200, g 1e200 and x 1e-200 this gives
            // about 1e200, while (f * gi) * xi would overflow to infinity.
            out = f * (gi * xi);
        } else if constexpr (term == Term::g_over_x) {
            load(x + i, xi);
            out = gi / xi;
        } else {
            load(x + i, xi);
            load(y + i, yi);
            out = (gi * xi) / (yi * yi);
        }
    }
};

// Joins a term to what the accumulator holds. When unwritten is true, the base comes from value
// and the memory at into is never read, so it may be uninitialized.
template <bool subtract, bool unwritten, typename TermAt>
struct Added {
    TermAt term;
    const double* into;
    double value;

    template <typename Packet>
    [[gnu::always_inline]] void at(std::int64_t i, Packet& out) const {
        Packet base;
        if constexpr (unwritten) {
            // The addition is still done when value is +0: +0 plus a term of -0 gives +0, just as
            // over a block filled with zeros, whereas copying the term would keep -0.
            splat(value, base);
        } else {
            load(into + i, base);
        }
        Packet added;
        term.at(i, added);
        if constexpr (subtract) {
            out = base - added;
        } else {
            out = base + added;
        }
    }
};

// The switch runs once per call, outside the loop, and each case instantiates a loop of its own. A
// new enumerator needs a case here, or the call falls through and writes nothing.
template <typename Packet>
[[gnu::always_inline]] inline void combine_in(Combine op, const double* a, const double* b, double* out,
                                              std::int64_t count) {
    switch (op) {
        case Combine::add:
            return store_each<Packet>(Combined<Combine::add>{a, b}, out, count);
        case Combine::subtract:
            return store_each<Packet>(Combined<Combine::subtract>{a, b}, out, count);
        case Combine::multiply:
            return store_each<Packet>(Combined<Combine::multiply>{a, b}, out, count);
        case Combine::divide:
            return store_each<Packet>(Combined<Combine::divide>{a, b}, out, count);
    }
}

// Reads and writes the same block, into. The accumulator is const, so its unwritten flag stays set
// afterwards: the caller must record that the block is now written, since a second call with the
// same flag would start from value again and lose the first contribution.
template <typename Packet, bool subtract, typename TermAt>
[[gnu::always_inline]] inline void add_term(const TermAt& term, const Accumulator& to, std::int64_t count) {
    if (to.unwritten) {
        store_each<Packet>(Added<subtract, true, TermAt>{term, to.into, to.value}, to.into, count);
    } else {
        store_each<Packet>(Added<subtract, false, TermAt>{term, to.into, to.value}, to.into, count);
    }
}

// Turns the run-time subtract flag into a template argument. The term object copies the pointers
// and factor but not the arrays, which must outlive the loop.
template <typename Packet, Term term, typename G>
[[gnu::always_inline]] inline void add_term_of(const Contribution& c, const G& g, const Accumulator& to,
                                               std::int64_t count) {
    const TermOf<term, G> at{g, c.factor, c.x, c.y};
    if (c.subtract) {
        add_term<Packet, true>(at, to, count);
    } else {
        add_term<Packet, false>(at, to, count);
    }
}

template <typename Packet, typename G>
[[gnu::always_inline]] inline void contribute_from(const Contribution& c, const G& g, const Accumulator& to,
                                                   std::int64_t count) {
    switch (c.term) {
        case Term::g:
            return add_term_of<Packet, Term::g>(c, g, to, count);
        case Term::scaled_g:
            return add_term_of<Packet, Term::scaled_g>(c, g, to, count);
        case Term::g_times_x:
            return add_term_of<Packet, Term::g_times_x>(c, g, to, count);
        case Term::scaled_g_times_x:
            return add_term_of<Packet, Term::scaled_g_times_x>(c, g, to, count);
        case Term::g_over_x:
            return add_term_of<Packet, Term::g_over_x>(c, g, to, count);
        case Term::g_times_x_over_y_squared:
            return add_term_of<Packet, Term::g_times_x_over_y_squared>(c, g, to, count);
    }
}

// A null g.values selects the single value g.value for every element, so no block has to be filled
// with it first.
template <typename Packet>
[[gnu::always_inline]] inline void contribute_in(const Contribution& c, const Accumulator& to, std::int64_t count) {
    if (c.g.values == nullptr) {
        contribute_from<Packet>(c, Uniform{c.g.value}, to, count);
    } else {
        contribute_from<Packet>(c, Block{c.g.values}, to, count);
    }
}

// One entry per public loop. A table is swapped as a whole, so all four entries come from the same
// instruction set.
struct Loops {
    void (*combine)(Combine, const double*, const double*, double*, std::int64_t);
    void (*scale)(double, const double*, double*, std::int64_t);
    void (*fill)(double, double*, std::int64_t);
    void (*contribute)(const Contribution&, const Accumulator&, std::int64_t);
};

void combine_sse2(Combine op, const double* a, const double* b, double* out, std::int64_t count) {
    combine_in<DoublesX2>(op, a, b, out, count);
}
void scale_sse2(double factor, const double* a, double* out, std::int64_t count) {
    store_each<DoublesX2>(Scaled{factor, a}, out, count);
}
void fill_sse2(double value, double* out, std::int64_t count) { store_each<DoublesX2>(Uniform{value}, out, count); }
void contribute_sse2(const Contribution& c, const Accumulator& to, std::int64_t count) {
    contribute_in<DoublesX2>(c, to, count);
}

// The target names avx2 without fma, so a product followed by a sum stays two instructions with
// two roundings. Enabling fma here would let the compiler fuse them and break bit equality with
// the SSE2 loops. These functions may run only after avx2_usable() has said yes.
__attribute__((target("avx2"))) void combine_avx2(Combine op, const double* a, const double* b, double* out,
                                                  std::int64_t count) {
    combine_in<DoublesX4>(op, a, b, out, count);
}
__attribute__((target("avx2"))) void scale_avx2(double factor, const double* a, double* out, std::int64_t count) {
    store_each<DoublesX4>(Scaled{factor, a}, out, count);
}
__attribute__((target("avx2"))) void fill_avx2(double value, double* out, std::int64_t count) {
    store_each<DoublesX4>(Uniform{value}, out, count);
}
__attribute__((target("avx2"))) void contribute_avx2(const Contribution& c, const Accumulator& to,
                                                     std::int64_t count) {
    contribute_in<DoublesX4>(c, to, count);
}

// The initializers are positional and must follow the member order of Loops.
constexpr Loops baseline_loops{combine_sse2, scale_sse2, fill_sse2, contribute_sse2};
constexpr Loops avx2_loops{combine_avx2, scale_avx2, fill_avx2, contribute_avx2};

const Loops* widest_loops() { return avx2_usable() ? &avx2_loops : &baseline_loops; }

// Relaxed: the choice only ever changes between tests, never while a loop runs.
std::atomic<const Loops*>& chosen() {
    // Initialized on the first call, which the language makes safe between threads, so the loops
    // also work when called during another object's static initialization.
    static std::atomic<const Loops*> loops{widest_loops()};
    return loops;
}

const Loops& loops() { return *chosen().load(std::memory_order_relaxed); }

}  // namespace

// The table is read once per call, so a range runs entirely on one instruction set even if the
// choice changes meanwhile.
void combine(Combine op, const double* a, const double* b, double* out, std::int64_t count) {
    loops().combine(op, a, b, out, count);
}

void scale(double factor, const double* a, double* out, std::int64_t count) { loops().scale(factor, a, out, count); }

void fill(double value, double* out, std::int64_t count) { loops().fill(value, out, count); }

void contribute(const Contribution& c, const Accumulator& to, std::int64_t count) {
    loops().contribute(c, to, count);
}

// Index 0 of the moved copy is index begin of the original: with begin 8192, x[0] reads the old
// x[8192]. Null pointers stay null, because a null g.values means one value everywhere and a
// shifted null would be taken for a block.
Contribution offset(const Contribution& c, std::int64_t begin) {
    Contribution moved = c;
    if (moved.g.values != nullptr) {
        moved.g.values += begin;
    }
    if (moved.x != nullptr) {
        moved.x += begin;
    }
    if (moved.y != nullptr) {
        moved.y += begin;
    }
    return moved;
}

// The flag and value are carried over unchanged, so each range of an unwritten block starts from
// the same value. Ranges that together cover the block without overlap therefore write every
// element once.
Accumulator offset(const Accumulator& to, std::int64_t begin) { return {to.into + begin, to.unwritten, to.value}; }

// The choice is global to the process and lasts until the next call. Passing false asks
// avx2_usable() again, so a CPU without AVX2 stays on the baseline.
void use_baseline_vector_loops(bool baseline) {
    chosen().store(baseline ? &baseline_loops : widest_loops(), std::memory_order_relaxed);
}
