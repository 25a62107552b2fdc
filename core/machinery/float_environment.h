#pragma once

// The floating-point environment a thread computes in, carried from the
// thread that starts a shared job to every helper that works on it: a helper
// keeps whatever mode it was started in, and a program may turn on
// flush-to-zero or change the rounding after that.
//
// On x86-64 it is the control half of MXCSR (rounding, flush-to-zero,
// denormals-are-zero, the exception masks); tarnex's arithmetic is SSE's, so
// the x87 control word plays no part. Elsewhere it is the rounding direction.
// The exception flags a job raises are gathered apart (raised_exceptions), so
// that the caller sees them as if it had done all the work.

#if defined(__x86_64__)

#include <xmmintrin.h>

class FloatEnvironment {
public:
    static FloatEnvironment current() { return FloatEnvironment(_mm_getcsr() & ~exception_flags); }

    // Makes this the thread's environment with no exception raised. MXCSR is
    // read first and written only when it differs: writing it stalls the
    // pipeline, reading it does not.
    void enter() const {
        if (_mm_getcsr() != control_) {
            _mm_setcsr(control_);
        }
    }

    static unsigned raised_exceptions() { return _mm_getcsr() & exception_flags; }

    static void raise_exceptions(unsigned flags) {
        const unsigned csr = _mm_getcsr();
        if ((csr | flags) != csr) {
            _mm_setcsr(csr | flags);
        }
    }

private:
    static constexpr unsigned exception_flags = 0x3f;

    explicit FloatEnvironment(unsigned control) : control_(control) {}

    unsigned control_;
};

#else

#include <cfenv>

class FloatEnvironment {
public:
    static FloatEnvironment current() { return FloatEnvironment(std::fegetround()); }

    void enter() const {
        if (std::fegetround() != rounding_) {
            std::fesetround(rounding_);
        }
        std::feclearexcept(FE_ALL_EXCEPT);
    }

    static unsigned raised_exceptions() { return static_cast<unsigned>(std::fetestexcept(FE_ALL_EXCEPT)); }

    static void raise_exceptions(unsigned flags) { std::feraiseexcept(static_cast<int>(flags)); }

private:
    explicit FloatEnvironment(int rounding) : rounding_(rounding) {}

    int rounding_;
};

#endif
