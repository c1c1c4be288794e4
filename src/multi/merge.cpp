/*
 * Checks that several detectors' integrator cores share one radial axis, integrates each
 * detector's image into raw per-bin sums, and merges those sums bin by bin into one pattern.
 * validate_detectors is the check to run before merging. merge_slices asks the engine for raw
 * output from each core in detector order and hands all of them to merge_raw. merge_raw weighs
 * each contributing detector by its share of the bin's row_scale total and divides only at the
 * end.
 */
#include "multi/merge.hpp"

#include <cmath>
#include <string>

#include "core/error.hpp"
#include "integration/method.hpp"

namespace velquist::multi {

namespace {

// The double machine epsilon, used as an absolute tolerance on radial range ends whatever their
// magnitude.
constexpr double kEps = 2.220446049250313e-16;

bool differs(double a, double b) { return std::fabs(a - b) > kEps; }  // NaN never differs

std::string index_text(std::size_t i) { return std::to_string(i); }

}  // namespace

void validate_detectors(const std::vector<const integration::IntegratorCore*>& detectors) {
  if (detectors.empty()) throw InvalidValue("MultiIntegrator requires at least one integrator");
  const integration::IntegratorCore& first = *detectors.front();
  // Detector 0's range is the reference the loop compares every detector against, so it must exist
  // before the loop starts.
  if (!first.radial_range) {
    throw InvalidValue("All integrators must have a radial_range set for MultiIntegrator");
  }
  for (std::size_t i = 0; i < detectors.size(); ++i) {
    const integration::IntegratorCore& d = *detectors[i];
    if (d.method.kind == integration::MethodKind::Histogram) {
      throw InvalidValue("MultiIntegrator does not support Histogram method (integrator " + index_text(i) + ")");
    }
    if (d.unit() != first.unit()) {
      throw InvalidValue("All integrators must have the same radial_unit (integrator " + index_text(i) +
                         " differs)");
    }
    if (!d.radial_range) {
      throw InvalidValue("All integrators must have a radial_range set (integrator " + index_text(i) +
                         " missing)");
    }
    if (differs(d.radial_range->first, first.radial_range->first) ||
        differs(d.radial_range->second, first.radial_range->second)) {
      throw InvalidValue("All integrators must have the same radial_range (integrator " + index_text(i) +
                         " differs)");
    }
  }
}

integration::Result1d merge_raw(const std::vector<integration::RawResult1d>& raws, bool errors) {
  integration::Result1d out;
  if (raws.empty()) return out;
  const std::size_t n = raws.front().signal.size();
  for (const auto& r : raws) {
    // Each detector must match detector 0's bin count in every sum. An empty row_scale is allowed
    // and counts as 1 in every bin.
    if (r.signal.size() != n || r.normalization.size() != n || r.count.size() != n ||
        (errors && (!r.variance || r.variance->size() != n)) || (!r.row_scale.empty() && r.row_scale.size() != n)) {
      throw InternalError("detector sums do not share one radial axis");
    }
  }
  out.radial = raws.front().radial;
  out.intensity.assign(n, 0.0);
  if (errors) out.errors.emplace(n, 0.0);
  auto scale = [](const integration::RawResult1d& r, std::size_t b) {
    return r.row_scale.empty() ? 1.0 : r.row_scale[b];
  };
  // A detector contributes to a bin when some unmasked entry reaches it
  // (weights are positive, so its weight count is then non-zero).
  auto contributes = [](const integration::RawResult1d& r, std::size_t b) { return r.count[b] != 0.0; };
  for (std::size_t b = 0; b < n; ++b) {
    double total = 0.0;
    for (const auto& r : raws) {
      // total is the sum of the contributing detectors' scales. With scales 2 and 6, the shares
      // are 0.25 and 0.75. A lone contributor gets exactly 1.
      if (contributes(r, b)) total += scale(r, b);
    }
    double S = 0.0, N = 0.0, V = 0.0;
    for (const auto& r : raws) {
      if (!contributes(r, b)) continue;
      const double share = scale(r, b) / total;
      S += share * r.signal[b];
      N += share * r.normalization[b];
      // Each detector's sums are multiplied by its share, so its variance is multiplied by the
      // share squared.
      if (errors) V += (share * share) * (*r.variance)[b];
    }
    // A bin no detector reaches keeps N at 0, so it keeps the 0 intensity and 0 error set above.
    if (N != 0.0) {  // a NaN normalisation counts as non-zero
      out.intensity[b] = S / N;
      // fmax turns a negative or NaN ratio into 0 before the square root.
      if (errors) (*out.errors)[b] = std::sqrt(std::fmax(V / (N * N), 0.0));
    }
  }
  return out;
}

integration::Result1d merge_slices(const std::vector<CoreHandle>& detectors,
                                   const std::vector<integration::ImageSlice>& slices, std::size_t n_points,
                                   bool errors) {
  if (slices.size() != detectors.size()) throw InternalError("Number of slices must match number of integrators");
  // Every detector's sums before division (with their variances for errors).
  const auto request = integration::Request::pattern(n_points, errors, integration::Output::Raw);
  std::vector<integration::RawResult1d> raws;
  raws.reserve(detectors.size());
  for (std::size_t d = 0; d < detectors.size(); ++d) {
    integration::IntegratorCore& core = *detectors[d];
    // std::get throws if the engine hands back anything but a RawResult1d for the Raw output
    // requested.
    raws.push_back(std::get<integration::RawResult1d>(integration::integrate(core, slices[d], request)));
  }
  return merge_raw(raws, errors);
}

}  // namespace velquist::multi
