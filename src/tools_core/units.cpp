// The radial unit table: names, aliases, NeXus units and axis names.
#include "geometry/radial_unit.hpp"
#include "tools_core/registration.hpp"

namespace velquist::tools_core {

namespace {

py::dict unit_dict(const geometry::RadialUnitInfo& info) {
  py::list aliases;
  // Entries of the alias array may be null; skipping them leaves only real names in the tuple.
  for (const char* alias : info.aliases) {
    if (alias) aliases.append(alias);
  }
  py::dict d;
  d["name"] = info.name;
  d["aliases"] = py::tuple(aliases);
  d["nexus_units"] = info.nexus_units;
  d["axis_name"] = info.axis_name;
  d["symbol"] = info.symbol;
  // is_q is not a field of the table entry; it is worked out from the unit each time.
  d["is_q"] = geometry::is_q_unit(info.unit);
  return d;
}

}  // namespace

void register_units(py::module_& m) {
  m.def(
      "radial_units",
      [] {
        py::list out;
        // The list follows the order of radial_unit_table().
        for (const auto& info : geometry::radial_unit_table()) out.append(unit_dict(info));
        return out;
      },
      "Every radial unit, in the engine's order, as dicts with keys name (canonical), aliases "
      "(lower-cased names accepted), nexus_units, axis_name, symbol (for pictures) and is_q.");
  m.def(
      "radial_unit",
      [](const std::string& name) {
        // parse_radial_unit throws for an unknown name before unit_dict runs, so no partial dict
        // is built.
        return unit_dict(geometry::radial_unit_info(geometry::parse_radial_unit(name, geometry::UnitSet::All)));
      },
      py::arg("name"),
      "The unit a name selects (any letter case, any alias), as radial_units() describes it. "
      "Raises ValueError for an unknown name.");
}

}  // namespace velquist::tools_core
