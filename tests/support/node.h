// Runs the local hosted service's scripts under Node for tests that hold the C++ side against
// the service's own implementation.
//
//   auto answers = test_support::service_sign({request1, request2});   // tests/service/sign.js
//   ASSERT_TRUE(answers) << answers.error();
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace test_support {

// Runs `node <script> <args...>` with `input` on its standard input and returns its standard
// output; fails with a sentence carrying its standard error when it exits unsuccessfully.
core::Result<std::string> run_node(const std::string& script, std::string_view input,
                                   const std::vector<std::string>& args = {});

// Path of a file under tests/service/.
std::string service_script(std::string_view name);

// One answer per request from the service's JSON-lines signer; fails when Node fails or an
// answer is not `"ok": true`.
core::Result<std::vector<core::json::Value>> service_sign(
    const std::vector<core::json::Value>& requests);

}  // namespace test_support
