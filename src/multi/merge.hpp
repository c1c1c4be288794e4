#pragma once
// Several detectors, each with its own integrator core (geometry, mask,
// method, polarization), merged into one one-dimensional pattern.
//
// Each detector's image is integrated into per-bin sums (signal, normalisation,
// variance) over a common radial axis; the sums of all detectors are added
// bin by bin and divided once at the end, so that every pixel of every
// detector weighs as if all pixels belonged to one detector.
#include <cstddef>
#include <memory>
#include <vector>

#include "integration/engine.hpp"
#include "integration/integrator_core.hpp"
#include "integration/results.hpp"

namespace velquist::multi {

using CoreHandle = std::shared_ptr<integration::IntegratorCore>;

// The rules that make the detectors' axes identical: at least one detector,
// detector 0 with a radial range, and every detector without the histogram
// method, in detector 0's unit, with detector 0's radial range (each end
// within one machine epsilon). Throws InvalidValue with the first rule broken.
void validate_detectors(const std::vector<const integration::IntegratorCore*>& detectors);

// Merge one image per detector (InternalError "Number of slices must match
// number of integrators" otherwise). The result has radial (detector 0's bin
// centres), intensity and, with `errors`, errors. Engine failures (say a mask
// of another shape) propagate.
integration::Result1d merge_slices(const std::vector<CoreHandle>& detectors,
                                   const std::vector<integration::ImageSlice>& slices, std::size_t n_points,
                                   bool errors);

// The merge proper, over every detector's raw sums (same number of bins).
// Per bin, each contributing detector's sums are weighed by its share of the
// bin's total pre-normalisation weight; the weights of a bin that only one
// detector reaches are exactly 1, so there the merge equals that detector's
// own integration to the last bit. intensity = S / N and error =
// sqrt(max(V / N², 0)) where N ≠ 0, else 0 and 0.
integration::Result1d merge_raw(const std::vector<integration::RawResult1d>& raws, bool errors);

}  // namespace velquist::multi
