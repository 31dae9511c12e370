#pragma once
// Helpers of the tool tests: what a call prints on standard output or standard error.

#include <gtest/gtest.h>

#include <string>

template <class F>
std::string Stdout(F f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

template <class F>
std::string Stderr(F f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}
