#pragma once
// Failure texts shared by the auto-calibration routes (the grid search among
// them). Each route reports them as InvalidValue.
namespace velquist::calibration {

inline constexpr const char* kNoEllipsesMessage = "no ellipses detected by RANSAC";
inline constexpr const char* kNotConfidentMessage =
    "could not confidently assign ellipses to calibrant rings";
inline constexpr const char* kRefinementFailedPrefix = "refinement failed: ";

}  // namespace velquist::calibration
