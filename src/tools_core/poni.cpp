// PONI files through the engine's own parser and writer.
#include <string>
#include <vector>

#include "poni/poni.hpp"
#include "tools_core/registration.hpp"

namespace velquist::tools_core {

// Fields whose key is missing from the dict keep PoniParams' defaults. Each present value goes
// through Python's float() first, so ints and NumPy scalars are accepted, and a value float()
// refuses raises a Python exception. The keys read are exactly those listed in kPoniFields, and
// each is set through that entry's member pointer.
poni::PoniParams poni_from_dict(const py::dict& d) {
  poni::PoniParams p;
  for (const poni::PoniField& f : poni::kPoniFields) {
    if (d.contains(f.dict_key)) p.*f.member = py::cast<double>(py::float_(d[f.dict_key]));
  }
  return p;
}

py::dict poni_to_dict(const poni::PoniParams& p) {
  py::dict d;
  // Every entry of kPoniFields is written, so the dict always holds all of them and poni_from_dict
  // reads it back unchanged.
  for (const poni::PoniField& f : poni::kPoniFields) d[f.dict_key] = p.*f.member;
  return d;
}

void register_poni(py::module_& m) {
  m.def(
      "read_poni",
      [](const std::string& path) {
        // p is declared outside the unlocked block because poni_to_dict builds Python objects and
        // must run after the lock is taken back.
        poni::PoniParams p;
        {
          py::gil_scoped_release unlocked;  // a file on a slow disk
          p = poni::read_regular_poni_file(checked_path(path));
        }
        return poni_to_dict(p);
      },
      py::arg("path"),
      "The nine PONI parameters of a PONI file as a dict, read by the engine's rules (a Detector "
      "line gives the pixel size a file leaves out). Only regular files of at most 4 MiB are "
      "read. Raises ValueError with the bare description of what went wrong.");
  m.def(
      "format_poni",
      [](const py::dict& poni, const std::vector<std::string>& comments) {
        return poni::format_poni(poni_from_dict(poni), comments);
      },
      py::arg("poni"), py::arg("comments") = std::vector<std::string>{},
      "PONI text for a PONI dict that read_poni reads back exactly, each comment on a '# ' line first.");
  m.def(
      "write_poni",
      [](const std::string& path, const py::dict& poni, const std::vector<std::string>& comments) {
        // The dict is converted and the path checked while the lock is still held, because both
        // handle Python objects or may raise. Only the file write runs unlocked.
        const poni::PoniParams p = poni_from_dict(poni);
        checked_path(path);
        py::gil_scoped_release unlocked;
        poni::write_poni_file(path, p, comments);
      },
      py::arg("path"), py::arg("poni"), py::arg("comments") = std::vector<std::string>{},
      "Write format_poni(poni, comments) to path, complete or not at all (a new file renamed over "
      "path). Raises OSError.");
}

}  // namespace velquist::tools_core
