// The per-test watchdog (watchdog.cpp), installed in every test program that links it.
#ifndef ZVT_TEST_WATCHDOG_H
#define ZVT_TEST_WATCHDOG_H

#include <string>

namespace zvt_test {

// Starts the running test's bound again. A test of many rounds calls it after each round: it then
// fails when one round takes longer than the bound (a hang), however long all rounds take on a
// slow or loaded machine.
void watchdog_progress();

// Folders the watchdog removes, with everything in them, when it ends the program: a test it ends
// runs no destructor, so what the test made would stay behind. TempDir adds its folder on
// creation and drops it once it has removed the folder itself.
void watchdog_remove_on_expiry(const std::string &path);
void watchdog_forget(const std::string &path);

}  // namespace zvt_test

#endif  // ZVT_TEST_WATCHDOG_H
