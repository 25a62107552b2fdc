// Deliberately faulty program. The sanitizer job runs it and must see it
// fail; a job that lets these through would prove nothing.
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/tensor.h"

namespace {

// Reads the element just past the end of a tensor's storage.
int read_past_storage() {
    const Tensor t(std::vector<std::vector<double>>{{1.0, 2.0}, {3.0, 4.0}});
    const double* storage = t.data.data();
    std::printf("%f\n", storage[t.data.size()]);
    return 0;
}

// Signed 32-bit overflow, the fault evaluate() must avoid by computing in unsigned arithmetic.
int overflow_int32() {
    volatile int largest = INT_MAX;
    std::printf("%d\n", largest + 1);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "heap-read") == 0) {
        return read_past_storage();
    }
    if (argc == 2 && std::strcmp(argv[1], "signed-overflow") == 0) {
        return overflow_int32();
    }
    std::fprintf(stderr, "usage: %s heap-read|signed-overflow\n", argv[0]);
    return 2;
}
