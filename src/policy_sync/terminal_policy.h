// The policy boundary's place among the application's shared state objects. It holds nothing:
// the application shell registers one instance at start-up, last of its six, and nothing reads
// it; the boundary itself is pure (orvex_terminal_policy::boundary).
#pragma once

namespace terminal_policy {

struct PolicyBoundary {};

}  // namespace terminal_policy
