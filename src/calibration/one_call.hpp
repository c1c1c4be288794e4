#pragma once
// The one-call calibration after its first geometry: the rings are measured
// along their whole length on the frame, the geometry is refined on those
// positions (measured again from each refined geometry until it settles), and the
// outcome is judged: residuals per ring, uncertainties with the rings'
// systematic offsets, and whether it can be trusted, with the reasons.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "calibration/consensus.hpp"
#include "calibration/massif.hpp"
#include "calibration/point.hpp"
#include "calibration/refinement.hpp"
#include "calibration/ring_measure.hpp"
#include "poni/poni.hpp"

namespace velquist::calibration {

// Fewer ring positions than this are not refined on: the geometry then rests
// on the picked peaks.
constexpr std::size_t kMinRingPoints = 8;
// Ring positions farther than this many robust standard deviations (or
// kOutlierFloorPx pixels, whichever is more) from the median residual are
// dropped before the fit: a neighbouring ring in the band, a defect.
constexpr double kOutlierSigmas = 5.0;
constexpr double kOutlierFloorPx = 0.5;
// Huber threshold of the refinement on ring positions, pixels radially.
constexpr double kRingHuberPx = 1.0;
// A ring's position is measured in a window about where the geometry puts
// it, and a ring wider than the window's core (a few pixels: small pixels,
// a long distance) leaves part of its profile in the flanks that give the
// background: the position comes out drawn towards the geometry it was
// measured from. So positions are measured again from each refined geometry
// until a refinement moves no parameter by more than kSettledSigmas of its
// standard deviation (what is left of the pull is then well inside the
// uncertainty), in at most kMeasureRounds rounds; a geometry still moving
// after those is not trusted. The pull shrinks by a steady share each round;
// a move that no longer shrinks to kShrinking of the one before is the
// positions' own jitter from round to round (sectors passing their
// thresholds at one geometry and not at the next), and the geometry has
// settled when that jitter stays within kJitterSigmas.
constexpr double kSettledSigmas = 0.1;
constexpr double kShrinking = 0.5;
constexpr double kJitterSigmas = 0.5;
constexpr std::size_t kMeasureRounds = 8;
// A picked peak within this many pixels of a ring counts for it when the
// geometry has to rest on the peaks.
constexpr double kPeakRingPx = 2.0;
// Below this share of peaks explained, rings measured or above this rms
// residual (pixels) a calibration is of low confidence; so is one whose PONI
// or distance the ring positions do not pin down (beyond_tolerance).
constexpr double kConfidentShare = 0.8;
constexpr std::size_t kConfidentRings = 3;
constexpr double kConfidentRmsPx = 1.0;
// A correlation beyond this means the frame hardly separates the two
// parameters (typically a tilt and the PONI at long distance); it is worth a
// warning only when it leaves the PONI beyond its tolerance.
constexpr double kNearDegenerate = 0.99;

struct RingsSettings {
  FixFlags fixed = default_fix_flags();
  // Share of the picked peaks the first geometry explained.
  double share_explained = 0.0;
  // Rings are listed up to the frame's largest 2θ plus this margin (radians).
  double margin_rad = 0.0;
  std::size_t max_iter = 100;
};

// One ring's share of the fit: its angle (radians), points, mean and rms
// residual (radians).
struct RingResidual {
  std::size_t ring = 0;
  double tth = 0.0;
  std::size_t n_points = 0;
  double mean_rad = 0.0;
  double rms_rad = 0.0;
};

struct RingsResult {
  poni::PoniParams poni;
  // The points the geometry was judged on and their rings (ring positions, or
  // picked peaks near a ring when too few positions could be measured).
  std::vector<Point> points;
  std::vector<std::size_t> ring_of;
  bool from_peaks = false;
  std::vector<RingResidual> rings;  // ascending ring index
  double rms_rad = 0.0;             // NaN without points
  double rms_px = 0.0;
  std::optional<Uncertainty> uncertainty;  // none without points
  // The parameters reported: free and not the wavelength.
  std::array<bool, kNumParams> reported{};
  std::vector<std::string> warnings;
  bool confident = false;
  // The rings listed for the frame (up to its largest 2θ), ascending.
  std::vector<RingAngle> listed;
};

// From the first geometry `start` (the peak-based one) to the final one on
// `image` (row-major, masked pixels may hold anything), for the calibrant's
// `d_spacings` (Å, ring order) at `wavelength_m`; `peaks` are the picked
// peaks the fallback rests on. Throws InvalidValue when the refinement fails.
RingsResult refine_on_rings(const ImageView& image, std::span<const std::uint8_t> masked,
                            const poni::PoniParams& start, const std::vector<double>& d_spacings,
                            double wavelength_m, std::span<const Point> peaks, const RingsSettings& settings);

}  // namespace velquist::calibration
