#include "python/data_argument.h"

#include <cstring>

#include <pybind11/numpy.h>

#include "core/machinery/matrix_storage.h"
#include "core/messages.h"
#include "python_boundary/lock_releasing_call.h"
#include "python_boundary/numpy_api.h"

namespace py = pybind11;

PyObject*& argument_refused_by_rows() {
    thread_local PyObject* refused = nullptr;
    return refused;
}

namespace {

// A failure after Python code of the argument ran is final: the array
// constructor would run that code again. An interrupt or MemoryError leaves
// the call as itself.
RowsLoad failed(bool ran_python_code) {
    if (PyErr_Occurred() != nullptr) {
        py::detail::clear_conversion_error();
    }
    return ran_python_code ? RowsLoad::refused_after_conversion : RowsLoad::mismatch;
}

std::shared_ptr<Tensor> unwritten_tensor(Py_ssize_t n_rows, Py_ssize_t n_cols) {
    // Zero extents give 0 x 0, as an empty outer or first inner list does.
    if (n_rows == 0 || n_cols == 0) {
        return std::make_shared<Tensor>();
    }
    return std::make_shared<Tensor>(unwritten_matrix(n_rows, n_cols));
}

bool is_list_or_tuple(PyObject* object) { return PyList_Check(object) || PyTuple_Check(object); }

// An int subclass may convert differently (its own __float__); a bool cannot.
bool is_plain_int(PyObject* element) { return PyLong_CheckExact(element) || PyBool_Check(element); }

// A number that only its own conversion code can convert (__float__,
// __index__); floats and ints convert without running any. A sequence is
// never taken for one: NumPy reads it as one more dimension.
bool needs_conversion_code(PyObject* element) {
    if (PyFloat_Check(element) || is_plain_int(element)) {
        return false;
    }
    const PyNumberMethods* number = Py_TYPE(element)->tp_as_number;
    return number != nullptr && (number->nb_float != nullptr || number->nb_index != nullptr) &&
           PySequence_Check(element) == 0;
}

bool is_number(PyObject* element) {
    return PyFloat_Check(element) || is_plain_int(element) || needs_conversion_code(element);
}

// Whether reading the rows runs Python code (a row's __iter__ or __len__, a
// generator), which may change the outer list while it is read.
bool has_rows_read_by_python_code(PyObject* list) {
    for (Py_ssize_t r = 0; r < PyList_GET_SIZE(list); ++r) {
        if (!is_list_or_tuple(PyList_GET_ITEM(list, r))) {
            return true;
        }
    }
    return false;
}

// The argument's outer collection and each row as lists or tuples, read
// before any element is converted. Any other collection is read once into a
// tuple (as the binding library reads one), which runs its Python code
// (__iter__, __len__) unless it is NumPy's own array.
class RowsSource {
public:
    // Fails (with a pending error or none) when the rows cannot be read.
    bool read(PyObject* source, bool convert) {
        const guarded_object outer = outer_rows(source, convert);
        if (!outer) {
            return false;
        }
        const Py_ssize_t n_rows = PySequence_Fast_GET_SIZE(outer.ptr());
        rows_.reserve(static_cast<std::size_t>(n_rows));
        for (Py_ssize_t r = 0; r < n_rows; ++r) {
            PyObject* row = PySequence_Fast_GET_ITEM(outer.ptr(), r);
            if (!py::detail::object_is_convertible_to_std_vector(row)) {
                return false;
            }
            guarded_object held = as_list_or_tuple(row, convert);
            if (!held) {
                return false;
            }
            rows_.push_back(std::move(held));
        }
        return true;
    }

    const std::vector<guarded_object>& rows() const { return rows_; }
    bool ran_python_code() const { return ran_python_code_; }
    void note_python_code() { ran_python_code_ = true; }

private:
    // An outer list whose rows run Python code when read is read from a copy
    // taken first, which also holds each row while its own code runs: that
    // code may shrink, clear or refill the list. Lists of lists and tuples,
    // read without any, are read in place.
    guarded_object outer_rows(PyObject* source, bool convert) {
        if (PyList_Check(source) && convert && has_rows_read_by_python_code(source)) {
            return guarded_object::steal(PyList_AsTuple(source));
        }
        return as_list_or_tuple(source, convert);
    }

    guarded_object as_list_or_tuple(PyObject* collection, bool convert) {
        if (is_list_or_tuple(collection)) {
            return guarded_object::borrow(collection);
        }
        if (!convert) {
            return guarded_object();
        }
        ran_python_code_ = ran_python_code_ || !is_exact_ndarray(collection);
        return guarded_object::steal(call_releasing_lock([collection] { return PySequence_Tuple(collection); }));
    }

    // Held, so that Python code run for an element cannot free a row under the conversion.
    std::vector<guarded_object> rows_;
    bool ran_python_code_ = false;
};

class RowsConversion {
public:
    RowsConversion(RowsSource& source, bool convert) : source_(source), convert_(convert) {}

    RowsLoad run(NestedRows& into) {
        const std::vector<guarded_object>& rows = source_.rows();
        const auto n_rows = static_cast<Py_ssize_t>(rows.size());
        const Py_ssize_t n_cols = n_rows == 0 ? 0 : PySequence_Fast_GET_SIZE(rows.front().ptr());
        if (n_cols == 0) {
            into.tensor = unwritten_tensor(0, 0);
            return RowsLoad::loaded;
        }
        for (const guarded_object& row : rows) {
            if (PySequence_Fast_GET_SIZE(row.ptr()) != n_cols) {
                return ragged_or_refused();
            }
        }
        auto tensor = unwritten_tensor(n_rows, n_cols);
        for (Py_ssize_t r = 0; r < n_rows; ++r) {
            const RowsLoad row = convert_row(r, n_cols, tensor->data.row(r).data());
            if (row != RowsLoad::loaded) {
                return row;
            }
        }
        into.tensor = std::move(tensor);
        return RowsLoad::loaded;
    }

private:
    RowsLoad verdict() { return failed(source_.ran_python_code()); }

    // Rows of unequal lengths whose elements are all numbers are the ragged-rows error;
    // otherwise NumPy decides (a row holding a string, say).
    RowsLoad ragged_or_refused() {
        for (const guarded_object& row : source_.rows()) {
            if (!all_numbers(row.ptr(), 0)) {
                return verdict();
            }
        }
        throw std::runtime_error(message::ragged_rows);
    }

    static bool all_numbers(PyObject* row, Py_ssize_t from) {
        for (Py_ssize_t c = from; c < PySequence_Fast_GET_SIZE(row); ++c) {
            if (!is_number(PySequence_Fast_GET_ITEM(row, c))) {
                return false;
            }
        }
        return true;
    }

    // Before the first conversion code runs, every element still to come must
    // be a number: otherwise the argument goes to NumPy, which then runs that
    // code for the first time.
    bool rest_are_numbers(Py_ssize_t r, Py_ssize_t c) {
        if (checked_rest_) {
            return true;
        }
        checked_rest_ = true;
        const std::vector<guarded_object>& rows = source_.rows();
        for (auto next = static_cast<std::size_t>(r); next < rows.size(); ++next) {
            if (!all_numbers(rows[next].ptr(), next == static_cast<std::size_t>(r) ? c : 0)) {
                return false;
            }
        }
        return true;
    }

    RowsLoad convert_row(Py_ssize_t r, Py_ssize_t n_cols, double* out) {
        PyObject* row = source_.rows()[static_cast<std::size_t>(r)].ptr();
        for (Py_ssize_t c = 0; c < n_cols; ++c) {
            // Conversion code run for an earlier element may have changed this row.
            if (PySequence_Fast_GET_SIZE(row) != n_cols) {
                throw std::runtime_error(message::ragged_rows);
            }
            PyObject* item = PySequence_Fast_GET_ITEM(row, c);
            if (PyFloat_Check(item)) {
                out[c] = PyFloat_AS_DOUBLE(item);
            } else if (is_plain_int(item)) {
                out[c] = PyLong_AsDouble(item);
                if (out[c] == -1.0 && PyErr_Occurred() != nullptr) {
                    return verdict();
                }
            } else if (!convert_ || !needs_conversion_code(item) || !rest_are_numbers(r, c)) {
                return verdict();
            } else {
                source_.note_python_code();
                // Held: the element's own code may remove it from its row.
                const guarded_object element = guarded_object::borrow(item);
                out[c] = call_releasing_lock([item] { return PyFloat_AsDouble(item); });
                if (out[c] == -1.0 && PyErr_Occurred() != nullptr) {
                    return verdict();
                }
            }
        }
        return RowsLoad::loaded;
    }

    RowsSource& source_;
    const bool convert_;
    bool checked_rest_ = false;
};

RowsLoad load_rows(PyObject* source, bool convert, NestedRows& into) {
    RowsSource rows;
    if (!rows.read(source, convert)) {
        return failed(rows.ran_python_code());
    }
    return RowsConversion(rows, convert).run(into);
}

bool has_real_numeric_elements(const py::array& source) {
    const py::dtype type = source.dtype();
    const char kind = type.kind();
    // Wider floats can overflow double, and NumPy's cast then warns where the element path does not.
    return kind == 'b' || kind == 'i' || kind == 'u' || (kind == 'f' && type.itemsize() <= 8);
}

// Native aligned doubles in one block, in the given order (py::array::c_style or f_style).
template <int Order>
bool is_double_block(const py::array& source) {
    return py::array_t<double, Order>::check_(source) &&
           py::detail::check_flags(source.ptr(), py::detail::npy_api::NPY_ARRAY_ALIGNED_);
}

// Any other array NumPy casts in one pass, straight into the tensor's storage.
RowsLoad cast_numeric_array(const py::array& source, NestedRows& into) {
    auto tensor = unwritten_tensor(source.shape(0), source.shape(1));
    if (tensor->data.size() > 0) {
        const auto item = static_cast<py::ssize_t>(sizeof(double));
        const Eigen::Index n_cols = tensor->data.cols();
        // Any base object keeps NumPy from copying, so the view writes straight into
        // the tensor (an array as base would pass on its read-only flag).
        py::array_t<double> target({tensor->data.rows(), n_cols}, {item * n_cols, item}, tensor->data.data(), py::none());
        PyObject* into_view = target.ptr();
        PyObject* from = source.ptr();
        const auto& api = numpy_api();
        const int copied = call_releasing_lock([&api, into_view, from] { return api.PyArray_CopyInto_(into_view, from); });
        if (copied < 0) {
            throw py::error_already_set();
        }
    }
    into.tensor = std::move(tensor);
    return RowsLoad::loaded;
}

// A subclass may iterate differently (numpy.matrix does), and NumPy's own
// conversion reads it as an array: the array constructor takes it.
RowsLoad load_ndarray(const py::array& source, bool convert, NestedRows& into) {
    if (source.ndim() != 2 || !is_exact_ndarray(source.ptr())) {
        return RowsLoad::mismatch;
    }
    if (std::shared_ptr<Tensor> block = tensor_from_double_block(source.ptr())) {
        into.tensor = std::move(block);
        return RowsLoad::loaded;
    }
    if (has_real_numeric_elements(source)) {
        return cast_numeric_array(source, into);
    }
    // Fails with bad_alloc now rather than after reading every element into Python objects.
    unwritten_matrix(source.shape(0), source.shape(1));
    return load_rows(source.ptr(), convert, into);
}

// Releases the buffer however the copy ends (the allocation may throw).
struct BufferView {
    Py_buffer view{};
    ~BufferView() {
        if (view.obj != nullptr) {
            call_releasing_lock([this] { PyBuffer_Release(&view); });
        }
    }
};

RowsLoad load_double_buffer(PyObject* source, NestedRows& into) {
    BufferView held;
    if (call_releasing_lock([&held, source] { return PyObject_GetBuffer(source, &held.view, PyBUF_RECORDS_RO); }) != 0) {
        py::detail::clear_conversion_error();
        return RowsLoad::mismatch;
    }
    const Py_buffer& view = held.view;
    const bool native_double =
        view.format != nullptr && (std::strcmp(view.format, "d") == 0 || std::strcmp(view.format, "@d") == 0);
    if (view.ndim != 2 || view.itemsize != sizeof(double) || !native_double) {
        return RowsLoad::mismatch;
    }
    auto tensor = unwritten_tensor(view.shape[0], view.shape[1]);
    // Row-major, as the tensor stores its values; any strides, aligned or not.
    if (PyBuffer_ToContiguous(tensor->data.data(), &view, view.len, 'C') != 0) {
        throw py::error_already_set();
    }
    into.tensor = std::move(tensor);
    return RowsLoad::loaded;
}

}  // namespace

std::shared_ptr<Tensor> tensor_from_double_block(PyObject* source) {
    if (!is_exact_ndarray(source)) {
        return nullptr;
    }
    numpy_api();
    const auto array = py::reinterpret_borrow<py::array>(source);
    if (array.ndim() != 2 || array.size() == 0) {
        return nullptr;
    }
    const auto* values = static_cast<const double*>(array.data());
    if (is_double_block<py::array::c_style>(array)) {
        return std::make_shared<Tensor>(copied_matrix(values, array.shape(0), array.shape(1)));
    }
    // A transposed array: NumPy's cast would read it element by element across the columns.
    if (is_double_block<py::array::f_style>(array)) {
        return std::make_shared<Tensor>(copied_matrix_from_column_major(values, array.shape(0), array.shape(1)));
    }
    return nullptr;
}

RowsLoad load_nested_rows(PyObject* source, bool convert, NestedRows& into) {
    // Lists and tuples, the common case, must not load NumPy.
    if (is_list_or_tuple(source)) {
        return load_rows(source, convert, into);
    }
    if (is_ndarray(source)) {
        numpy_api();
        return load_ndarray(py::reinterpret_borrow<py::array>(source), convert, into);
    }
    // Other buffers (float32 or big-endian memoryviews, bytes) go to NumPy, which reads their format.
    if (PyObject_CheckBuffer(source) != 0) {
        return convert ? load_double_buffer(source, into) : RowsLoad::mismatch;
    }
    // What the binding library takes for a list: any sequence but a string, and the common one-pass iterables.
    return py::detail::object_is_convertible_to_std_vector(source) ? load_rows(source, convert, into) : RowsLoad::mismatch;
}
