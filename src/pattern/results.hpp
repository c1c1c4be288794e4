#pragma once
// Integrated patterns as the histogram and the tables produce them and the
// engine hands them back: bin values as plain vectors. The Python layer turns
// them into IntegrationResult objects; batch and multi-detector code use them
// directly.
#include <optional>
#include <vector>

namespace velquist::pattern {

// One-dimensional pattern. `radial` holds the bin centres in the integrator's
// radial unit; `errors` and `azimuthal_std` are present only when asked for.
struct Result1d {
  std::vector<double> radial;
  std::vector<double> intensity;
  std::optional<std::vector<double>> errors;
  std::optional<std::vector<double>> azimuthal_std;
  // Per bin, when asked for: Σ weight of the unmasked pixels the bin's mean
  // is taken over (table methods: entries with a non-zero correction, with
  // their table weights; histogram: pixels with a positive correction, one
  // each). 0 exactly for an empty bin, whose intensity is a placeholder.
  std::optional<std::vector<double>> count;
  // Per bin, with an outlier-resistant reduction: the number of pixels (table
  // entries) the value is taken over.
  std::optional<std::vector<double>> kept;
};

// Two-dimensional "cake", flat and azimuth-major: element a·n_radial + r is
// radial bin r of azimuthal bin a. Under the histogram method a cake is the
// radial profile alone (n_radial values, no azimuthal axis).
struct Result2d {
  std::vector<double> intensity;
  std::optional<std::vector<double>> errors;
  // Centres of the bins the engine built the cake on: radial in the
  // integrator's unit, azimuthal in radians (empty for a radial profile).
  // Kept apart from the values: the Python result exposes them only as
  // arrays, its list attributes of a cake stay None.
  std::vector<double> radial;
  std::vector<double> azimuthal;
  // Per cell, when asked for: as Result1d::count; and Result1d::kept.
  std::optional<std::vector<double>> count;
  std::optional<std::vector<double>> kept;
};

// Per-bin sums before division, so that several detectors sharing one axis
// can be added bin by bin and divided afterwards.
struct RawResult1d {
  std::vector<double> radial;         // bin centres
  std::vector<double> signal;         // Σ w·I
  std::vector<double> normalization;  // Σ w·c
  std::vector<double> count;          // Σ w
  std::optional<std::vector<double>> variance;  // Σ w²·var, variance forms only
  // Per bin, the factor that turns the sums above into sums over the weights
  // as built, before the per-row normalisation: the row's weight sum where
  // the row was normalised, 1 where it was not (counting rows, empty rows).
  // Merging detectors weighs each detector's sums by it, so that every pixel
  // counts as if all detectors were one.
  std::vector<double> row_scale;
};

}  // namespace velquist::pattern
