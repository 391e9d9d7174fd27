#pragma once
// Helpers shared by the SRAM tests: a per-test temporary folder and whole-file
// reads and writes.
#include "fixtures/tempdir.hpp"

namespace selka::sram::testing {
using selka::testing::TempDir;
using selka::testing::readFile;
using selka::testing::writeFile;
}  // namespace selka::sram::testing
