#include "checks/checks.hpp"

namespace checks {

void run_all(module::script&) {}

}  // namespace checks
