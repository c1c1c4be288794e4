#pragma once
// How well a geometry explains a whole peak set, and the steps that turn a
// rough starting geometry into one that explains as many peaks as it can.
//
// A route's own control points (the peaks of the identified ellipses) can be
// fitted by a wrong geometry: a distance alias off by a factor near 2 or √2
// fits a handful of rings closely. What separates the right geometry is that
// nearly every peak of the image lies on one of its rings, so every
// hypothesis is judged by the share of all peaks it explains, on the same
// points for all hypotheses.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "calibration/point.hpp"
#include "calibration/refinement.hpp"
#include "poni/poni.hpp"

namespace velquist::calibration {

// A peak is explained when its 2θ lies within this many pixels (radially) of
// a calibrant ring. Picked ring peaks scatter by well under a pixel about the
// ring; two pixels also allow for the width of a ring's flat top.
constexpr double kExplainPx = 2.0;
// Rings several pixels wide (fine pixels, broad peaks) scatter their picked
// peaks farther: the tolerance then follows the measured radial spread of
// the peaks about the rings, kExplainSigmas standard deviations, never
// narrower than kExplainPx nor wider than kWidestExplainPx (beyond which
// neighbouring rings' windows would merge on a short distance, and a wrong
// geometry's uniform scatter would pass for width). The share a geometry
// would explain by chance is taken with the same tolerance, so a wider
// window earns nothing by itself.
constexpr double kExplainSigmas = 3.0;
constexpr double kWidestExplainPx = 8.0;
// A widened window never spans more than this share of the local ring
// spacing on either side of a ring: the windows then cover at most half of
// the angles, so the share beyond chance keeps its meaning. Without it a
// wrong geometry with crowded rings (a short distance) scatters the peaks
// evenly, measures a "width" of half a spacing, and explains every peak.
constexpr double kWidestWindowOfGap = 0.25;

// Radial pixel tolerances of the re-assignment stages: wide enough first to
// take in the outer rings that a rough start puts a few pixels off, then
// down to the explained tolerance.
constexpr std::array<double, 3> kGrowStagesPx = {8.0, 4.0, kExplainPx};

// Below this share of explained peaks no geometry is returned.
constexpr double kMinShareExplained = 0.5;
// A peak with no other peak within this many pixels is isolated: ring peaks
// come in chains along their ring, noise peaks and hot pixels alone.
constexpr double kIsolatedPx = 5.0;
// The share of peaks credited as noise never exceeds this: the credit divides
// the chance-corrected share by at most 1 / (1 − 0.2), so a wrong geometry
// cannot pass on it, and a frame with more noise tells too little.
constexpr double kMaxNoiseShare = 0.2;
// A returned geometry must place the PONI within kPoniTolerancePx and the
// distance within kDistanceToleranceRel (relative) at two standard
// deviations: a geometry only as good as its tolerance at one σ would be
// outside it once in three.
constexpr double kPoniTolerancePx = 0.5;
constexpr double kDistanceToleranceRel = 1e-3;
constexpr double kToleranceSigmas = 2.0;
// Nor below this chance-corrected share (see Explained::kappa): at short
// distances the rings crowd so that a wrong geometry explains most peaks by
// chance alone.
constexpr double kMinKappa = 0.9;

struct Explained {
  double tolerance_px = kExplainPx;  // the tolerance it was judged with
  std::size_t n_explained = 0;
  std::size_t n_total = 0;
  double share = 0.0;         // n_explained / n_total (0 for no peaks)
  double rms_rad = 0.0;       // over the explained peaks
  // Share a geometry would explain by chance: per peak, the tolerance
  // window's width over the local ring spacing, averaged. kappa =
  // (share − chance) / (1 − chance) is the share beyond chance; it compares
  // geometries whose ring densities differ, such as distance aliases.
  double chance = 0.0;
  double kappa = 0.0;
  // Share of the peaks that are noise, as far as the peaks tell: isolated
  // peaks off every ring, over the share of noise peaks the ring windows
  // leave (1 − chance), at most kMaxNoiseShare. Zero unless the peaks'
  // isolation is given. The right geometry explains at best
  // (1 − noise) + noise · chance, so `kappa` is taken over that reach:
  // (share − chance) / ((1 − noise) (1 − chance)).
  double noise_share = 0.0;
};

// Ring angles sorted ascending with their ring index; only rings with an angle.
struct RingTable {
  std::vector<double> tth;
  std::vector<std::size_t> ring;
};
RingTable ring_table(const std::vector<double>& d_spacings, double wavelength_m);

// Tolerance in 2θ of `px` pixels measured radially at angle tth on a
// detector at `distance` (metres) with pixels of `pixel` metres:
// d(2θ)/dr = cos²(2θ) / distance for a perpendicular detector.
double radial_tolerance(double px, double pixel, double distance, double tth);

// Nearest ring of each peak within the tolerance of `px` pixels, at `g`.
std::vector<std::optional<std::size_t>> assign_nearest(const poni::PoniParams& g,
                                                       std::span<const Point> peaks,
                                                       const RingTable& rings, double px);

// Per peak, whether no other peak lies within `radius_px` (grid hashing,
// linear time).
std::vector<bool> isolated_peaks(std::span<const Point> peaks, double radius_px = kIsolatedPx);

// The explained tolerance (pixels, radially) that the rings' measured width
// calls for at `g`: kExplainSigmas times the robust spread of the peaks
// within the tolerance about their nearest ring, from the median difference
// of the residuals of peaks next to each other round a ring (so that an
// offset a wrong geometry gives a whole stretch of ring does not count as
// width), iterated from kWidestExplainPx down until it settles.
double explain_tolerance_px(const poni::PoniParams& g, std::span<const Point> peaks, const RingTable& rings);

// Nearest ring of each peak within the explained window of `tolerance_px`
// (never beyond kWidestWindowOfGap of the local spacing when wider than
// kExplainPx), at `g`.
std::vector<std::optional<std::size_t>> assign_explained(const poni::PoniParams& g, std::span<const Point> peaks,
                                                         const RingTable& rings, double tolerance_px);

// Share of `peaks` explained by `g` within `tolerance_px` (radially; a
// tolerance wider than kExplainPx, such as explain_tolerance_px gives for
// wide rings, spans at most kWidestWindowOfGap of the local ring spacing)
// and the rms over those.
// With `isolated` (one flag per peak, from isolated_peaks over the same
// list) the noise among the peaks is estimated and allowed for in kappa.
// Thinned lists must not be given isolation flags: thinning makes ring
// peaks look alone.
Explained explained_by(const poni::PoniParams& g, std::span<const Point> peaks, const RingTable& rings,
                       const std::vector<bool>& isolated = {}, double tolerance_px = kExplainPx);

// Peaks explained by both geometries, and the rms of each over that common set.
struct CommonResidual {
  std::size_t n_common = 0;
  double rms_a = 0.0;
  double rms_b = 0.0;
};
CommonResidual residual_on_common(const poni::PoniParams& a, const poni::PoniParams& b,
                                  std::span<const Point> peaks, const RingTable& rings);

// Distance positive and finite, tilts rot1 and rot2 within ±90°, all finite.
bool physically_plausible(const poni::PoniParams& g);

// Why the peaks cannot determine a geometry (too few distinct positions, all
// on one line), or nothing.
std::optional<std::string> degenerate_peaks(std::span<const Point> peaks);

// Re-assign `peaks` to their nearest rings at each stage tolerance in turn
// and refine on them (assignments fixed within a stage). The result's
// assignments and inliers are per peak. Nothing when a stage leaves too
// few points or the geometry leaves the physical range.
std::optional<CalibrationResult> grow_and_refine(const poni::PoniParams& start, std::span<const Point> peaks,
                                                 const std::vector<double>& d_spacings,
                                                 const RefineSettings& base,
                                                 std::span<const double> stages_px);

// Every k-th peak so that at most `max_count` remain (scan order keeps them
// spread over the image).
std::vector<Point> thin_peaks(std::span<const Point> peaks, std::size_t max_count);

// Statistical uncertainty of the free parameters at `g` from the explained
// peaks (within explain_tolerance_px: a narrower cut through a wide ring
// would hide part of its scatter): covariance s² (JᵀJ)⁻¹ with s² = Σr² / (N − F). Parameters the
// residuals do not determine (rot3 of 2θ alone) are left out.
//
// A ring's points share errors the scatter about the ring does not show (the
// ring's profile, a d-spacing a little off, the picking's bias towards one
// flank), so the errors are modelled as σ_w² I + τ² B: σ_w² the scatter of
// points about their ring's mean residual, τ² the variance of the ring means
// beyond what σ_w explains (over K − F rings, K rings of 8 points or more and
// F parameters; over K when K ≤ F), B one block of ones per such ring. The covariance is then
// (JᵀJ)⁻¹ Jᵀ (σ_w² I + τ² B) J (JᵀJ)⁻¹ = σ_w² (JᵀJ)⁻¹ + τ² (JᵀJ)⁻¹ Σ_k G_k G_kᵀ (JᵀJ)⁻¹
// with G_k the sum of J's rows over ring k.
struct Uncertainty {
  std::array<bool, kNumParams> present{};
  std::array<double, kNumParams> sigma{};
  // Covariance of the present parameters (metres and radians); zero elsewhere.
  std::array<std::array<double, kNumParams>, kNumParams> covariance{};
  // Strongest correlation between two reported parameters.
  std::optional<std::array<std::size_t, 2>> strongest_pair;
  double strongest_correlation = 0.0;
  std::size_t n_points = 0;
  std::size_t n_rings = 0;
  double random_rad = 0.0;      // σ_w
  double systematic_rad = 0.0;  // τ
  // Where the direct beam meets the detector (metres, as poni1 and poni2),
  // and its standard deviations: unlike the PONI, which trades off against
  // the tilts at long distance, this the rings pin down.
  std::array<double, 2> beam_centre{};
  std::array<double, 2> beam_sigma{};
};
Uncertainty fit_uncertainty(const poni::PoniParams& g, std::span<const Point> peaks,
                            const std::vector<double>& d_spacings, const FixFlags& fixed);
// The same on given points with their rings (one ring index per point).
Uncertainty fit_uncertainty(const poni::PoniParams& g, std::span<const Point> points,
                            std::span<const std::size_t> ring_of, const std::vector<double>& d_spacings,
                            const FixFlags& fixed);

// Where the direct beam meets the detector plane, in metres (d1, d2) from
// the detector's origin corner, like poni1 and poni2.
std::array<double, 2> beam_centre(const poni::PoniParams& g);

// Why the geometry is not determined to its tolerance (PONI to
// kPoniTolerancePx, distance to kDistanceToleranceRel, at kToleranceSigmas),
// or nothing. A parameter left out of the estimate counts as determined only
// when it is held fixed.
std::optional<std::string> beyond_tolerance(const poni::PoniParams& g, const Uncertainty& u, const FixFlags& fixed);

// Parameter names in parameter order ("distance", "poni1", ...).
const char* param_name(std::size_t k);

}  // namespace velquist::calibration
