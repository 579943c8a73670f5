// Test support: a workflow document the test expects to parse.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "workflow/workflow.h"

namespace vorna::testing {

// The parsed workflow; a failure of the test and an empty workflow when it does not parse.
inline workflow::Workflow parsedWorkflow(const std::string& doc) {
  auto wf = workflow::Parse(doc);
  EXPECT_TRUE(wf.has_value()) << (wf ? "" : wf.error().message()) << "\n" << doc;
  return wf ? *wf : workflow::Workflow{};
}

}  // namespace vorna::testing
