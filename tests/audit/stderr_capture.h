/*
 * Take ends the capture and returns its text; the flag it clears keeps the destructor from ending
 * the same capture again.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace kelvoe::audit::testing {

/// Captures standard error from construction until Take (or destruction).
class StderrCapture {
 public:
  StderrCapture() { ::testing::internal::CaptureStderr(); }
  ~StderrCapture() {
    if (active_) ::testing::internal::GetCapturedStderr();
  }
  // A copy would end the one capture twice.
  StderrCapture(StderrCapture const&) = delete;
  StderrCapture& operator=(StderrCapture const&) = delete;

  std::string Take() {
    active_ = false;
    return ::testing::internal::GetCapturedStderr();
  }

 private:
  bool active_ = true;
};

}  // namespace kelvoe::audit::testing
