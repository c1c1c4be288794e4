// Methods as real method descriptors.
//
// pybind11 puts each method in the class as a builtin function whose
// __self__ is an internal capsule. Introspection then takes the builtin for
// an already-bound one: it drops "$self" from the text signature and, for a
// bound method, drops the next argument too. Replacing each method by a
// CPython method descriptor (the kind builtin types have) makes
// `Integrator.set_method.__text_signature__` read "($self, method, n_ss=None)"
// and `inspect.signature` report the arguments correctly on the class, on
// instances and for the constructor.
//
// A descriptor's C function receives only (self, args), so each one needs its
// own trampoline that knows which pybind11 function to forward to: a fixed
// table of template instances, one per slot.
//
// The trampolines also refuse objects whose __init__ never ran (made by
// calling __new__ directly): pybind11 would hand the method a null object and
// crash the interpreter. Property getters get the same protection.
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "python/common.hpp"
#include "python/registration.hpp"

namespace velquist::python {

namespace {

constexpr int kSlots = 192;
PyObject* g_target[kSlots];
PyMethodDef g_defs[kSlots];
bool g_needs_init[kSlots];  // false only for __init__ itself
int g_used = 0;

template <int I>
PyObject* trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Forward (self, *args, **kwargs) to the pybind11 function; keyword values
  // follow the positional ones in `args`.
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  if (g_needs_init[I] && !inst->get_value_and_holder().holder_constructed()) {
    PyErr_Format(PyExc_TypeError, "%s object is not initialized: its __init__ was not called",
                 Py_TYPE(self)->tp_name);
    return nullptr;
  }
  constexpr Py_ssize_t kInline = 16;
  const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
  if (total + 1 > kInline) {
    PyErr_SetString(PyExc_TypeError, "too many arguments");
    return nullptr;
  }
  PyObject* forwarded[kInline];
  forwarded[0] = self;
  for (Py_ssize_t i = 0; i < total; ++i) forwarded[i + 1] = args[i];
  return PyObject_Vectorcall(g_target[I], forwarded, static_cast<std::size_t>(nargs + 1), kwnames);
}

using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

template <int... I>
constexpr std::array<Fast, sizeof...(I)> make_trampolines(std::integer_sequence<int, I...>) {
  return {&trampoline<I>...};
}

constexpr auto kTrampolines = make_trampolines(std::make_integer_sequence<int, kSlots>{});

// The pybind11 function behind a class attribute, if it is a method whose
// docstring begins with "<name>($self".
PyObject* method_function(PyObject* value, const std::string& name) {
  if (!PyInstanceMethod_Check(value)) return nullptr;
  PyObject* func = PyInstanceMethod_GET_FUNCTION(value);
  if (!PyCFunction_Check(func)) return nullptr;
  const char* doc = reinterpret_cast<PyCFunctionObject*>(func)->m_ml->ml_doc;
  const std::string head = name + "($self";
  if (!doc || std::strncmp(doc, head.c_str(), head.size()) != 0) return nullptr;
  return func;
}

// A method descriptor of `type` forwarding to the pybind11 function `func`.
py::object make_descriptor(PyTypeObject* type, const std::string& name, PyObject* func) {
  if (g_used == kSlots) throw std::runtime_error("too many methods for the descriptor table");
  const int slot = g_used++;
  Py_INCREF(func);
  g_target[slot] = func;
  g_needs_init[slot] = name != "__init__";
  const char* doc = reinterpret_cast<PyCFunctionObject*>(func)->m_ml->ml_doc;
  // Names and docstrings must outlive the module: they are kept for the process.
  g_defs[slot] = PyMethodDef{strdup(name.c_str()),
                             reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(kTrampolines[slot])),
                             METH_FASTCALL | METH_KEYWORDS, doc ? strdup(doc) : nullptr};
  py::object descr = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, &g_defs[slot]));
  if (!descr) throw py::error_already_set();
  return descr;
}

// The getter of a pybind11 read-only property, if `value` is one.
PyObject* property_getter(PyObject* value) {
  if (!PyObject_TypeCheck(value, &PyProperty_Type)) return nullptr;
  py::object fget = py::reinterpret_borrow<py::object>(value).attr("fget");
  if (!PyInstanceMethod_Check(fget.ptr()) && !PyCFunction_Check(fget.ptr())) return nullptr;
  PyObject* func = PyInstanceMethod_Check(fget.ptr()) ? PyInstanceMethod_GET_FUNCTION(fget.ptr()) : fget.ptr();
  return PyCFunction_Check(func) ? func : nullptr;
}

void install_for_class(py::handle cls) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  py::dict attrs = py::reinterpret_borrow<py::dict>(type->tp_dict);
  std::vector<std::pair<std::string, py::object>> replaced;
  for (auto item : attrs) {
    const std::string name = py::str(item.first);
    if (PyObject* func = method_function(item.second.ptr(), name)) {
      replaced.emplace_back(name, make_descriptor(type, name, func));
    } else if (PyObject* getter = property_getter(item.second.ptr())) {
      py::object doc = item.second.attr("__doc__");
      py::object fget = make_descriptor(type, name, getter);
      replaced.emplace_back(name, py::module_::import("builtins").attr("property")(fget, py::none(), py::none(), doc));
    }
  }
  for (auto& [name, value] : replaced) {
    if (PyObject_SetAttrString(cls.ptr(), name.c_str(), value.ptr()) != 0) throw py::error_already_set();
  }
}

}  // namespace

void install_method_descriptors(py::module_& m) {
  for (auto item : m.attr("__dict__").cast<py::dict>()) {
    if (PyType_Check(item.second.ptr())) install_for_class(item.second);
  }
}

}  // namespace velquist::python
