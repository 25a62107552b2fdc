#pragma once

#include <memory>
#include <utility>

#include <pybind11/pybind11.h>

#include "python/fast_paths/tensor_instances.h"

// Runs make() and returns its result; a C++ exception becomes the Python
// exception the binding library makes of it, and `failed` is returned, as in
// the library's own dispatcher, which also lets a thread's forced unwind through.
template <typename Result, typename Make>
Result translated(Make&& make, Result failed) {
    try {
        return make();
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (...) {
        pybind11::detail::try_translate_exceptions();
        return failed;
    }
}

// A new reference made by make(), or nullptr with the exception set.
template <typename Make>
PyObject* translated_result(Make&& make) {
    return translated<PyObject*>(std::forward<Make>(make), nullptr);
}

// A new tensor result computed by compute(), as translated_result.
template <typename Compute>
PyObject* new_result(Compute&& compute) {
    return translated_result([&compute] { return new_tensor_object(std::make_shared<Tensor>(compute())); });
}
