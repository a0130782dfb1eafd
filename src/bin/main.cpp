#include <cstdio>
#include <exception>

#include "util/log.h"
#include "util/panic.h"

namespace {

int run() {
  selvane::util::init_logging();
  selvane::util::logger("selvane")->info("Selvane starting");
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const selvane::util::Panic&) {
    // Already reported by the panic hook.
    return selvane::util::kPanicExitStatus;
  }
}
