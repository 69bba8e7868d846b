/*
 * Runs the seven check groups in sequence on one script, whose globals carry bindings from group
 * to group.
 */
#include "checks/checks.hpp"

namespace checks {

void run_all(engine::script& s) {
    source_checks(s);
    extraction_checks(s);
    markup_checks(s);
    recovery_b_a(s);
    recovery_c_d(s);
    recovery_e_f(s);
    regression_checks(s);
}

}  // namespace checks
