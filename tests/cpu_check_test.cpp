// The processor check of the 287 build.
#include <gtest/gtest.h>

#include "control/cpu_check.h"

namespace {

class CpuCheckTest : public ::testing::Test {
 protected:
  void TearDown() override { ProcessorProbeProc = ProcessorHasRequiredFeatures; }
};

TEST_F(CpuCheckTest, MissingFeatureEndsWith255BeforeAnythingElse) {
  ProcessorProbeProc = [] { return false; };
  EXPECT_EXIT(CheckProcessor(true), ::testing::ExitedWithCode(255),
              "^Numeric co-processor required\n$");
}

TEST_F(CpuCheckTest, ProcessorWithTheFeatureStarts) {
  ProcessorProbeProc = [] { return true; };
  CheckProcessor(true);
  SUCCEED();
}

TEST_F(CpuCheckTest, OtherBuildsDoNotAsk) {
  ProcessorProbeProc = [] {
    ADD_FAILURE() << "asked";
    return false;
  };
  CheckProcessor(false);
}

TEST_F(CpuCheckTest, OnlyThe287BuildChecks) {
  EXPECT_EQ(kProcessorCheckBuild, TARVEX_CPU_LEVEL == 287);
  // A 287 test binary runs only where its own instructions run.
  if (kProcessorCheckBuild) {
    EXPECT_TRUE(ProcessorHasRequiredFeatures());
  }
}

}  // namespace
