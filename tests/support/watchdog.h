// The per-test watchdog (watchdog.cpp), installed in every test program that links it.
#ifndef ZVT_TEST_WATCHDOG_H
#define ZVT_TEST_WATCHDOG_H

namespace zvt_test {

// Starts the running test's bound again. A test of many rounds calls it after each round: it then
// fails when one round takes longer than the bound (a hang), however long all rounds take on a
// slow or loaded machine.
void watchdog_progress();

}  // namespace zvt_test

#endif  // ZVT_TEST_WATCHDOG_H
